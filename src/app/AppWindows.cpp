/*
 * Adds no code when the real sign-in window is present; otherwise builds a plain widget showing
 * the localized name and ZENTA_VERSION.
 */
#include "AppWindows.h"

#if !ZENTA_HAS_LOGIN_WINDOW
#include "Paths.h"

#include <QLabel>
#include <QVBoxLayout>

LoginWindow::LoginWindow(QWidget *parent) : QWidget(parent)
{
    const QString title = QString::fromStdString(localeText("General.AppName"));
    setWindowTitle(title);
    auto *layout = new QVBoxLayout(this);
    layout->addWidget(new QLabel(title + QStringLiteral(" " ZENTA_VERSION), this), 0, Qt::AlignCenter);
    resize(480, 320);
}
#endif
