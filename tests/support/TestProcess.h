#pragma once

#include <QByteArray>
#include <initializer_list>

// Adding a variable to the environment makes glibc grow the environment array
// with realloc, and a getenv on another thread (the web engine's GPU thread,
// Mesa under libobs) can then read freed memory. Tests whose threads start
// before QTest::qExec put in place, up front, every variable that is set
// later (qExec's own included), so later writes only replace values. An empty
// value counts as unset for the program's own settings.
inline void reserveEnvironment(std::initializer_list<const char *> names = {})
{
    qputenv("QT_QTESTLIB_RUNNING", "1");
    for (const char *name : names)
        if (!qEnvironmentVariableIsSet(name))
            qputenv(name, QByteArray());
}
