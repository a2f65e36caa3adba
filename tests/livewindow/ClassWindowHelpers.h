#pragma once

// What the class-window tests of scenes and collections share: the
// configuration folder's files, libobs lookups, prompts and toasts, opening
// and closing the window, and the process's memory.

#include "LocalPlatform.h"
#include "ObsTestEnv.h"
#include "TestProcess.h"
#include "livewindow/EngineSetup.h"
#include "livewindow/LiveWindow.h"
#include "scene/SceneTabBar.h"
#include "widgets/BaseDialog.h"

#include <QApplication>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QTabBar>
#include <QTemporaryDir>
#include <QtTest>

#include <obs.hpp>

#include <memory>

namespace classwindow {

// libobs with the project's modules, the local platform (its push addresses
// on the given RTMP port) and a stand-in sign-in window, for one test process.
struct Studio {
    std::unique_ptr<ObsTestEnv> env;
    std::unique_ptr<LocalPlatform> platform;
    std::unique_ptr<QWidget> login;

    // An empty text when everything runs, else what did not.
    QString start(int rtmpPort = LocalPlatform::Options().rtmpPort)
    {
        registerObsQtTypes();
        env = std::make_unique<ObsTestEnv>(ObsTestEnv::Video(), false);
        if (!env->ok())
            return env->error();
        // As the program does: our modules two levels above its folder.
        engine::loadModulesOnce(ZENTA_BIN_DIR);
        LocalPlatform::Options options;
        options.rtmpPort = rtmpPort;
        platform = std::make_unique<LocalPlatform>(options);
        QString error;
        if (!platform->start(&error))
            return error;
        qputenv("ZENTA_API_BASE_URL", platform->apiBaseUrl().toUtf8());
        qputenv("ZENTA_TEACHER_WEB_BASE", platform->teacherWebBase().toUtf8());
        // The program's own limit: a busy machine answers a working
        // platform late. A test of a silent server sets a short one.
        qputenv("ZENTA_REQUEST_TIMEOUT_MS", "15000");
        login = std::make_unique<QWidget>();
        login->show();
        return {};
    }

    void stop()
    {
        login.reset();
        platform.reset();
        env.reset();
    }
};

// The process of a class-window test: a configuration folder of its own and
// the program's folder as working directory (images, style, data).
template <typename Test> int runTest(int argc, char **argv)
{
    reserveEnvironment({"ZENTA_API_BASE_URL", "ZENTA_TEACHER_WEB_BASE", "ZENTA_REQUEST_TIMEOUT_MS"});
    QTemporaryDir config;
    qputenv("XDG_CONFIG_HOME", config.path().toUtf8());
    if (qEnvironmentVariableIsEmpty("QT_XCB_GL_INTEGRATION"))
        qputenv("QT_XCB_GL_INTEGRATION", "xcb_egl");
    QDir::setCurrent(ZENTA_BIN_DIR);
    QApplication app(argc, argv);
    Test test;
    return QTest::qExec(&test, argc, argv);
}

inline QString configDir()
{
    return qEnvironmentVariable("XDG_CONFIG_HOME") + "/zenta-v2/basic/";
}

inline QByteArray readFile(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

inline bool writeFile(const QString &path, const QByteArray &bytes)
{
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    return f.write(bytes) == bytes.size();
}

inline QJsonObject readScenes()
{
    return QJsonDocument::fromJson(readFile(configDir() + "scenes.json")).object();
}

// Removes "scenes.json", its backup and every copy kept aside.
inline void clearCollection()
{
    QDir().mkpath(configDir());
    QDir dir(configDir());
    for (const QString &name : dir.entryList({"scenes.json*"}, QDir::Files))
        dir.remove(name);
}

inline QStringList tabTexts(LiveWindow *w)
{
    QStringList texts;
    for (int i = 0; i < w->sceneTabBar->tabBar()->count(); ++i)
        texts << w->sceneTabBar->tabBar()->tabText(i);
    return texts;
}

inline QString nameOf(obs_source_t *source)
{
    const char *name = source ? obs_source_get_name(source) : nullptr;
    return QString::fromUtf8(name ? name : "");
}

inline QString sceneName(obs_scene_t *scene)
{
    return nameOf(obs_scene_get_source(scene));
}

// Names of the scene's items, bottom first.
inline QStringList itemNames(obs_scene_t *scene)
{
    QStringList names;
    obs_scene_enum_items(
        scene,
        [](obs_scene_t *, obs_sceneitem_t *item, void *p) {
            static_cast<QStringList *>(p)->append(nameOf(obs_sceneitem_get_source(item)));
            return true;
        },
        &names);
    return names;
}

inline OBSSceneItem findItem(obs_scene_t *scene, const QString &name)
{
    return OBSSceneItem(obs_scene_find_source(scene, name.toUtf8().constData()));
}

inline OBSScene sceneNamed(const QString &name)
{
    OBSSourceAutoRelease source = obs_get_source_by_name(name.toUtf8().constData());
    return OBSScene(obs_scene_from_source(source));
}

// The open prompt dialogs of the class window, newest last.
inline QList<BaseDialog *> prompts()
{
    QList<BaseDialog *> found;
    for (QWidget *w : QApplication::topLevelWidgets()) {
        if (auto *dialog = qobject_cast<BaseDialog *>(w); dialog && dialog->isVisible())
            found << dialog;
    }
    return found;
}

// The toasts up now, but the notice that the class has no sound device:
// these tests run without a sound server, which each class tells once.
inline QStringList toastTexts()
{
    QStringList texts;
    for (QWidget *w : QApplication::topLevelWidgets()) {
        if (w->objectName() == "window" && w->isVisible()) {
            if (auto *label = w->findChild<QLabel *>("label"))
                if (!label->text().startsWith(QStringLiteral("未检测到声音")))
                    texts << label->text();
        }
    }
    return texts;
}

inline void closeToasts()
{
    for (QWidget *w : QApplication::topLevelWidgets()) {
        if (w->objectName() == "window")
            w->close();
    }
}

inline QList<QWidget *> strayWindows()
{
    QList<QWidget *> found;
    for (QWidget *w : QApplication::topLevelWidgets()) {
        const QString cls = w->metaObject()->className();
        if (cls == "LiveWindow" || cls == "WhiteBoardView" || cls == "LiveBar" || cls == "RegionWindow" ||
            cls == "VideoCallWindow" || cls == "PPTControlBarView" || cls == "MonitorPreview" ||
            cls == "MediaControlWidget" || cls == "BaseDialog" || cls == "ClassOpeningDialog")
            found << w;
    }
    return found;
}

inline LiveWindow *open(QWidget *login, int classId = 42)
{
    return openLiveWindow(login, QStringLiteral("初二数学·函数复习"), 1765700000, classId, false);
}

inline void closeForGood(LiveWindow *window)
{
    for (BaseDialog *dialog : prompts())
        dialog->close();
    closeToasts();
    QPointer<LiveWindow> guard(window);
    window->reallyClose();
    QTRY_VERIFY_WITH_TIMEOUT(!guard, 10000);
    QTRY_VERIFY_WITH_TIMEOUT(strayWindows().isEmpty(), 5000);
}

// Closes the class windows that a failed check left open.
inline void closeEveryClassWindow()
{
    for (;;) {
        LiveWindow *open = nullptr;
        for (QWidget *w : QApplication::topLevelWidgets()) {
            if (auto *window = qobject_cast<LiveWindow *>(w))
                open = window;
        }
        if (!open)
            return;
        closeForGood(open);
    }
}

// A value of /proc/self/status in kB ("VmRSS", "VmHWM").
inline long statusKb(const char *key)
{
    QFile f("/proc/self/status");
    if (!f.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : f.readAll().split('\n')) {
        if (line.startsWith(QByteArray(key) + ":"))
            return line.mid(int(strlen(key)) + 1).trimmed().split(' ').first().toLong();
    }
    return -1;
}

// Resets the process's peak resident set (Linux clear_refs 5).
inline void resetPeak()
{
    QFile f("/proc/self/clear_refs");
    if (f.open(QIODevice::WriteOnly))
        f.write("5");
}

} // namespace classwindow
