#pragma once

#include <QString>

class QWidget;

// A top-most toast over the main window that says why an action was refused
// and closes itself 3000 ms later. Returns the toast window (it deletes
// itself on close, or goes with the main window).
QWidget *showErrorToast(QWidget *mainWindow, const QString &text);
