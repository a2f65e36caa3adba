#pragma once

#include "widgets/BaseWindow.h"

#include <QPointer>
#include <QString>

// Stand-in for the class main window until that window is built: shows and
// keeps the class that the sign-in page chose.
class LiveWindowPlaceholder : public BaseWindow {
    Q_OBJECT

public:
    LiveWindowPlaceholder(const QString &className, qlonglong classTime, int classId, bool openClass,
                          QWidget *parent = nullptr);

    const QString className;
    const qlonglong classTime;
    const int classId;
    const bool openClass;

    // The open stand-in, or null.
    static LiveWindowPlaceholder *current();
};

// Hides the sign-in window and opens the stand-in class window (delete on
// close; the sign-in window comes back when it is destroyed). While one is
// open, it is raised instead of building a second.
LiveWindowPlaceholder *openLiveWindowPlaceholder(QWidget *loginWindow, const QString &className,
                                                 qlonglong classTime, int classId, bool openClass);
