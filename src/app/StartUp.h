#pragma once

#include <QString>
#include <QtGlobal>

#include <cstdarg>
#include <string>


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
