#pragma once

// The windows of the program's start: the notice of a second copy, the
// sign-in window and the class window it opens.

#include <QString>
#include <QtGlobal>

class LoginWindow;
class QApplication;

// The program's look: "style.data" from the working directory; closing the
// last window does not end the program (the sign-in window comes back); the
// program's windows resize from their edges. Right after the application
// object is made.
void applyProgramStyle(QApplication &app);

// True when another copy runs: shows the notice and, once it is closed, asks
// the running copy to restore and raise its window. In the first copy it
// arranges for such requests to be answered and returns false.
bool checkSingleInstance();

// Restores and raises the window of this copy that the user sees.
void raiseRunningInstanceWindow();

// The sign-in window, wired to open the class window, shown; with it, once,
// what start-up repaired (ZentaApp::startupNotices) in a prompt titled
// startupNoticeTitle().
LoginWindow *showLoginWindow();
QString startupNoticeTitle();

// Handler of the sign-in page choosing a class.
void openLiveWindowFromLogin(const QString &className, qlonglong classTime, int classId, bool openClass);
