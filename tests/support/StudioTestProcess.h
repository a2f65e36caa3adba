#pragma once

// The start of a test process that runs the studio's own windows against the
// local platform: all of it happens in main, before the application object
// and its threads exist.

#include "LocalPlatform.h"
#include "LocalRtmp.h"

#include <QByteArray>
#include <QDir>
#include <QString>

#include <cstdio>

namespace studiotest {

// A fresh configuration, web profile and cache under `home` for this run.
inline void useFreshHome(const QString &home)
{
    qputenv("XDG_CONFIG_HOME", (home + "/config").toUtf8());
    qputenv("XDG_DATA_HOME", (home + "/data").toUtf8());
    qputenv("XDG_CACHE_HOME", (home + "/cache").toUtf8());
    qputenv("ZENTA_REQUEST_TIMEOUT_MS", "8000");
}

inline bool startRtmp(LocalRtmp &rtmp)
{
    if (rtmp.start())
        return true;
    fprintf(stderr, "nginx: %s\n", qPrintable(rtmp.error()));
    return false;
}

// Starts the platform and points the program at it.
inline bool startPlatform(LocalPlatform &platform)
{
    QString error;
    if (!platform.start(&error)) {
        fprintf(stderr, "local platform: %s\n", qPrintable(error));
        return false;
    }
    qputenv("ZENTA_API_BASE_URL", platform.apiBaseUrl().toUtf8());
    qputenv("ZENTA_TEACHER_WEB_BASE", platform.teacherWebBase().toUtf8());
    return true;
}

// The platform in automatic mode (its sign-in page signs in and opens a
// class by itself), handing out push addresses on the given nginx.
inline LocalPlatform::Options autoSignIn(const LocalRtmp *rtmp = nullptr)
{
    LocalPlatform::Options options;
    options.autoMode = true;
    if (rtmp)
        options.rtmpPort = rtmp->port();
    return options;
}

// The program's folder as working directory (images, style, data), before
// the application object exists.
inline void enterProgramFolder()
{
    QDir::setCurrent(QStringLiteral(ZENTA_BIN_DIR));
}

} // namespace studiotest
