/*
 * Declares the shell shared by control strips: a replaceable content widget and a common set of
 * requests about a scene item.
 */
#pragma once

#include <QWidget>
#include "ObsQtTypes.h"

// Base of the control strips shown over the preview. Derived strips emit the
// requests for the scene item they control.
class BaseControlWidget : public QWidget {
    Q_OBJECT

public:
    // With floating set, the strip becomes a frameless, translucent window with a native handle of
    // its own.
    BaseControlWidget(QWidget *parent = nullptr, bool floating = false);

    virtual QWidget *centralWidget();
    virtual void setCentralWidget(QWidget *widget);

signals:
    // These signals only ask. This class changes nothing in the scene, so a receiver has to carry
    // them out.
    void requireFitToScreen(OBSSceneItem sceneItem);
    void requireFitReset(OBSSceneItem sceneItem);
    void requireAlignLeft(OBSSceneItem sceneItem);
    void requireAlignRight(OBSSceneItem sceneItem);
    void requireAlignTop(OBSSceneItem sceneItem);
    void requireAlignBottom(OBSSceneItem sceneItem);
    void requireAlignCenter(OBSSceneItem sceneItem);
    void requireAlignReset(OBSSceneItem sceneItem);
    void requireRotate90cw(OBSSceneItem sceneItem);
    void requireRotate90ccw(OBSSceneItem sceneItem);
    void requireRotate180(OBSSceneItem sceneItem);
    void requireFlipHorizontal(OBSSceneItem sceneItem);
    void requireFlipVertical(OBSSceneItem sceneItem);
    void requireRotateReset(OBSSceneItem sceneItem);
    void requireUpdate();

private:
    // Null after setCentralWidget(nullptr), so test it before use.
    QWidget *central = nullptr;
};
