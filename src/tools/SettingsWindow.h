#pragma once

#include "widgets/BaseWindow.h"

class QTabWidget;

// The settings window: General, Video, Output and About pages.
class SettingsWindow : public BaseWindow {
    Q_OBJECT

public:
    explicit SettingsWindow(QWidget *parent = nullptr);

private:
    QTabWidget *pages = nullptr;
};
