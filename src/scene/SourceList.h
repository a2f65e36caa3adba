#pragma once

#include "ObsQtTypes.h"

#include <QListWidget>

#include <obs.hpp>

// The items of the scene being composed, top item first.
class SourceList : public QListWidget {
    Q_OBJECT

public:
    explicit SourceList(QWidget *parent = nullptr);

    void sceneChanged(OBSScene scene);
    void addItem(OBSSceneItem item);
    OBSSceneItem itemAt(int row) const;

signals:
    void itemCountChanged(int count);
    void itemRemoved(OBSSource source);
    void requireShowProperties(OBSSceneItem item);
    void requireRemoveItem(OBSSceneItem item);

protected:
    void keyPressEvent(QKeyEvent *event) override;

private:
    void appendRow(const OBSSceneItem &item, bool atTop);
};
