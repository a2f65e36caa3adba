#pragma once

#include "widgets/BaseWindow.h"

#include <functional>

#include <obs.hpp>

// The settings window of one libobs source. For a new source, OK puts it into
// the scene being composed (or hands it to onAccepted); Cancel or closing
// drops it, or restores the settings it had when the window opened.
class VexaBasicProperties : public BaseWindow {
    Q_OBJECT

public:
    VexaBasicProperties(QWidget *parent, OBSSource source, bool newSource);
    VexaBasicProperties(QWidget *parent, OBSSource source, OBSSceneItem item);
    VexaBasicProperties(QWidget *parent, OBSSource source, std::function<void(OBSSource)> onAccepted);
    ~VexaBasicProperties() override;

    OBSSource source() const { return editedSource; }

public slots:
    void accept();
    void reject();

signals:
    void accepted();
    void rejected();

protected:
    void closeEvent(QCloseEvent *event) override;

private:
    void build();

    OBSSource editedSource;
    OBSSceneItem sceneItem;
    OBSData originalSettings;
    std::function<void(OBSSource)> onAccepted;
    bool newSource = false;
    bool acceptedFlag = false;
    bool finished = false;
};
