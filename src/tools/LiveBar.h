#pragma once

#include <QTimer>
#include <QWidget>

#include <obs.hpp>

class RegionWindow;

// Floating control bar of the desktop-share mode. Holds the private share
// scene and the share controls; the main window finds the controls by object
// name and wires them.
class LiveBar : public QWidget {
    Q_OBJECT

public:
    explicit LiveBar(QWidget *parent = nullptr);
    ~LiveBar() override;

    OBSScene shareScene;
    obs_source_t *shareSource = nullptr;
    RegionWindow *regionWindow = nullptr;
    bool regionMode = false;
    bool pinned = false;
    QTimer narrowTimer;
    // Set by the main window before it closes the bar for good.
    bool reallyClosing = false;

signals:
    void requireSelectMode();
    void requireHide();
    void requireNarrow();
    void requireExpand();
    void beforeHide();

protected:
    void closeEvent(QCloseEvent *event) override;
    void enterEvent(QEvent *event) override;
    void leaveEvent(QEvent *event) override;
};
