#include "SettingsWindow.h"

#include "livewindow/LocaleQText.h"

#include <QLabel>
#include <QTabWidget>
#include <QVBoxLayout>

SettingsWindow::SettingsWindow(QWidget *parent) : BaseWindow(parent)
{
    setWindowModality(Qt::WindowModal);
    setTitle(localeQText("LiveWindow.MainMenu.Settings"));
    pages = new QTabWidget(centralWidget());
    pages->setObjectName("settingsPages");
    pages->addTab(new QWidget, localeQText("SettingsWindow.General"));
    pages->addTab(new QWidget, localeQText("SettingsWindow.Video"));
    pages->addTab(new QWidget, localeQText("SettingsWindow.Output"));
    auto *about = new QLabel(localeQText("SettingsWindow.About.Version") + " " + QStringLiteral(ZENTA_VERSION));
    about->setObjectName("aboutVersionLabel");
    about->setAlignment(Qt::AlignCenter);
    pages->addTab(about, localeQText("SettingsWindow.About"));
    auto *layout = new QVBoxLayout(centralWidget());
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(pages);
    resize(640, 480);
}
