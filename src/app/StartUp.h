#pragma once

#include <QString>
#include <QtGlobal>

#include <cstdarg>
#include <string>

class LoginWindow;
class QApplication;

// Process set-up before the application object exists: locale, graphics and
// web-engine environment, high-DPI attributes.
void prepareProcess();

// Part of prepareProcess: Mesa's software renderer draws on the calling
// thread, as the program runs it. Before any other thread starts.
void drawOnCallingThread();

// The interface language stored in global.ini ("zh-CN" when none can be
// read), for what is shown before the settings are opened.
std::string storedInterfaceLanguage();

// Qt formats dates (the file dialogs' columns among them) in the system
// locale, which it reads from the environment once, when the application
// object starts: LC_TIME is set to the stored interface language's.
void datesInInterfaceLanguage();

// Writes "<label> <message>" to standard output, every address in it
// masked (urlmask.h).
void qtMessageHandler(QtMsgType type, const QMessageLogContext &context, const QString &message);

// libobs's log lines as libobs writes them, every address in them masked;
// installed with base_set_log_handler.
void libobsLogHandler(int level, const char *format, va_list args, void *);

// The critical box for a failed start ("Zenta", the error's text).
void showStartupError(const QString &text);

// True when another copy runs: shows the notice and, once it is closed, asks
// the running copy to restore and raise its window. In the first copy it
// arranges for such requests to be answered and returns false.
bool checkSingleInstance();

// Restores and raises the window of this copy that the user sees.
void raiseRunningInstanceWindow();

// The program's look: "style.data" from the working directory; closing the
// last window does not end the program (the sign-in window comes back).
void applyProgramStyle(QApplication &app);

// The sign-in window, wired to open the class window, shown; with it, once,
// what start-up repaired (ZentaApp::startupNotices) in a prompt titled
// startupNoticeTitle().
LoginWindow *showLoginWindow();
QString startupNoticeTitle();

// Handler of the sign-in page choosing a class.
void openLiveWindowFromLogin(const QString &className, qlonglong classTime, int classId, bool openClass);
