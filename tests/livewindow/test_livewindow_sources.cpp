#include <QtTest>

#include "../output/OutputFixture.h"
#include "AudioLevels.h"
#include "FrameGrabber.h"
#include "TestMedia.h"
#include "LocalPlatform.h"
#include "LocalRtmp.h"
#include "PulseServer.h"
#include "StudioTestProcess.h"
#include "StudioTestRun.h"
#include "TestProcess.h"
#include "app/Paths.h"
#include "app/StartUp.h"
#include "app/ZentaApp.h"
#include "livewindow/LiveWindow.h"
#include "scene/BasicOutputHandler.h"
#include "scene/SourceList.h"
#include "tools/LoginWindow.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPainter>
#include <QPushButton>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <obs.hpp>
#include <util/base.h>

#include <xcb/xcb.h>

#include <atomic>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <memory>
#include <mutex>

namespace {

// The five sources of the saved class, as written into "scenes.json".
const QString kScene = QStringLiteral("课堂");
const QString kScreen = QStringLiteral("屏幕");
const QString kWindow = QStringLiteral("课件窗口");
const QString kMic = QStringLiteral("讲台话筒");
const QString kDesktop = QStringLiteral("电脑声音");
const QString kMedia = QStringLiteral("片头视频");

const QColor kWindowColour(230, 40, 170);
const QColor kMediaColour(40, 200, 90);
const QSize kWindowSize(240, 160);
const QSize kMediaSize(320, 180);
// Canvas positions of the window and media items (top left).
const QPoint kWindowPos(120, 90);
const QPoint kMediaPos(1500, 60);

// What the X server says of a window: its class (second string of WM_CLASS,
// as the window capture matches it), its size and the size of its screen, in
// pixels.
struct XWindowFacts {
    QString windowClass;
    QSize size, screenSize;
};

XWindowFacts xWindowFacts(quint32 window)
{
    XWindowFacts facts;
    int screenNumber = 0;
    xcb_connection_t *conn = xcb_connect(nullptr, &screenNumber);
    if (xcb_connection_has_error(conn)) {
        xcb_disconnect(conn);
        return facts;
    }
    xcb_get_property_reply_t *cls = xcb_get_property_reply(
        conn, xcb_get_property(conn, 0, window, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 0, 256), nullptr);
    if (cls) {
        const QByteArray value(static_cast<const char *>(xcb_get_property_value(cls)),
                               xcb_get_property_value_length(cls));
        const QList<QByteArray> parts = value.split('\0');
        if (parts.size() > 1)
            facts.windowClass = QString::fromUtf8(parts[1]);
        free(cls);
    }
    if (xcb_get_geometry_reply_t *g = xcb_get_geometry_reply(conn, xcb_get_geometry(conn, window), nullptr)) {
        facts.size = QSize(g->width, g->height);
        free(g);
    }
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(conn));
    for (int i = 0; i < screenNumber && it.rem; ++i)
        xcb_screen_next(&it);
    if (it.rem)
        facts.screenSize = QSize(it.data->width_in_pixels, it.data->height_in_pixels);
    xcb_disconnect(conn);
    return facts;
}

QString escapeIdPart(QString s)
{
    return s.replace("#", "#22").replace(":", "#3A");
}

QJsonObject sourceEntry(const QString &id, const QString &name, const QJsonObject &settings)
{
    return QJsonObject{{"id", id},
                       {"versioned_id", id},
                       {"name", name},
                       {"settings", settings},
                       {"enabled", true},
                       {"muted", false},
                       {"volume", 1.0},
                       {"balance", 0.5},
                       {"mixers", 255},
                       {"flags", 0},
                       {"sync", 0},
                       {"monitoring_type", 0},
                       {"prev_ver", double(LIBOBS_API_VER)},
                       {"private_settings", QJsonObject()}};
}

QJsonObject itemEntry(int id, const QString &name, const QPoint &pos)
{
    auto vec = [](double x, double y) { return QJsonObject{{"x", x}, {"y", y}}; };
    return QJsonObject{{"id", id},
                       {"name", name},
                       {"visible", true},
                       {"locked", false},
                       {"rot", 0.0},
                       {"align", 5}, // top left
                       {"pos", vec(pos.x(), pos.y())},
                       {"scale", vec(1.0, 1.0)},
                       {"bounds_type", 0},
                       {"bounds_align", 0},
                       {"bounds", vec(0.0, 0.0)},
                       {"crop_left", 0},
                       {"crop_top", 0},
                       {"crop_right", 0},
                       {"crop_bottom", 0},
                       {"scale_filter", "disable"},
                       {"blend_method", "default"},
                       {"blend_type", "normal"},
                       {"group_item_backup", false},
                       {"private_settings", QJsonObject()}};
}

// A setting of a libobs data object as JSON, for comparison with the file.
QJsonValue settingOf(obs_data_t *data, const QString &key)
{
    const QJsonObject all = QJsonDocument::fromJson(obs_data_get_json(data)).object();
    return all.value(key);
}

} // namespace

// A saved class with a screen, a window, a microphone, desktop audio and a
// media file: the class window loads it from "scenes.json" with every source
// as saved, and streams them all to nginx.
class TestLiveWindowSources : public QObject {
    Q_OBJECT

public:
    TestLiveWindowSources(LocalPlatform &platform, LocalRtmp &rtmp, const QString &workDir)
        : platform(platform), rtmp(rtmp), workDir(workDir)
    {
    }

private:
    LocalPlatform &platform;
    LocalRtmp &rtmp;
    const QString workDir;
    LibobsLog log;
    std::unique_ptr<ColourWindow> colourWindow;
    XWindowFacts xFacts;
    QPointer<LoginWindow> login;
    QPointer<LiveWindow> window;
    QList<QProcess *> players;
    // What the file holds for each source: type and settings.
    QMap<QString, QPair<QString, QJsonObject>> saved;

    static QString configDir() { return qEnvironmentVariable("XDG_CONFIG_HOME") + "/zenta-v2/basic/"; }

    static OBSSourceAutoRelease sourceByName(const QString &name)
    {
        return obs_get_source_by_name(name.toUtf8().constData());
    }

    static QJsonArray savedSources()
    {
        QFile f(configDir() + "scenes.json");
        if (!f.open(QIODevice::ReadOnly))
            return {};
        return QJsonDocument::fromJson(f.readAll()).object().value("sources").toArray();
    }

    // Each saved source is in the file's source list with its type and settings.
    void checkFileKeepsSources()
    {
        QMap<QString, QJsonObject> inFile;
        for (const QJsonValue &v : savedSources())
            inFile.insert(v.toObject().value("name").toString(), v.toObject());
        for (auto it = saved.cbegin(); it != saved.cend(); ++it) {
            QVERIFY2(inFile.contains(it.key()), qPrintable(it.key()));
            const QJsonObject entry = inFile.value(it.key());
            QCOMPARE(entry.value("id").toString(), it.value().first);
            const QJsonObject settings = entry.value("settings").toObject();
            for (auto s = it.value().second.begin(); s != it.value().second.end(); ++s)
                QVERIFY2(settings.value(s.key()) == s.value(),
                         qPrintable(it.key() + "/" + s.key() + ": " +
                                    QJsonDocument(settings).toJson(QJsonDocument::Compact)));
        }
    }

    bool live() const
    {
        return window->handler && window->handler->streamActive() && window->streamButton->isEnabled() &&
               window->streamButton->isChecked();
    }
    bool idle() const
    {
        return !window->liveState.streamInProgress() && !window->handler->streamActive() &&
               window->streamButton->isEnabled() && !window->streamButton->isChecked();
    }

    // A canvas point as a pixel of the output (the canvas is scaled down).
    static QPoint toOutput(const QPoint &canvas, const QSize &outputSize)
    {
        obs_video_info ovi = {};
        obs_get_video_info(&ovi);
        return QPoint(int(canvas.x() * double(outputSize.width()) / ovi.base_width),
                      int(canvas.y() * double(outputSize.height()) / ovi.base_height));
    }
    QPoint windowCentre(const QSize &outputSize) const
    {
        return toOutput(kWindowPos + QPoint(xFacts.size.width() / 2, xFacts.size.height() / 2), outputSize);
    }
    static QPoint mediaCentre(const QSize &outputSize)
    {
        return toOutput(kMediaPos + QPoint(kMediaSize.width() / 2, kMediaSize.height() / 2), outputSize);
    }

    // A tone into each sink for the rest of the run: the desktop audio hears
    // the one, the microphone the other.
    void playTones()
    {
        if (!players.isEmpty())
            return;
        for (const auto &[sink, file] : {std::pair{"speakers", "tone440.wav"}, std::pair{"micfeed", "tone880.wav"}}) {
            auto *p = new QProcess(this);
            p->start("paplay", {"-d", sink, workDir + "/" + file});
            players << p;
        }
    }

    void writeCollection(const QString &windowSetting, const QString &clip)
    {
        saved.insert(kScreen, {"monitor_capture", QJsonObject{{"monitor", 0}, {"capture_cursor", false}}});
        saved.insert(kWindow,
                     {"window_capture", QJsonObject{{"window", windowSetting}, {"priority", 1}, {"cursor", false}}});
        saved.insert(kMic, {"wasapi_input_capture", QJsonObject{{"device_id", "classmic"}}});
        saved.insert(kDesktop, {"wasapi_output_capture", QJsonObject{{"device_id", "default"}}});
        saved.insert(kMedia, {"ffmpeg_source", QJsonObject{{"local_file", clip},
                                                           {"is_local_file", true},
                                                           {"looping", true},
                                                           {"restart_on_activate", false},
                                                           {"clear_on_media_end", false}}});

        QJsonArray sources;
        for (auto it = saved.cbegin(); it != saved.cend(); ++it)
            sources.append(sourceEntry(it.value().first, it.key(), it.value().second));
        // Bottom to top: the screen under everything, the window on top.
        const QJsonArray items{itemEntry(1, kScreen, {0, 0}), itemEntry(2, kMic, {0, 0}),
                               itemEntry(3, kDesktop, {0, 0}), itemEntry(4, kMedia, kMediaPos),
                               itemEntry(5, kWindow, kWindowPos)};
        QJsonObject scene = sourceEntry("scene", kScene,
                                        QJsonObject{{"custom_size", false}, {"id_counter", 5}, {"items", items}});
        scene["mixers"] = 0;
        sources.append(scene);
        const QJsonObject file{{"sources", sources},
                               {"scene_order", QJsonArray{QJsonObject{{"name", kScene}}}},
                               {"current_scene", kScene}};
        QDir().mkpath(configDir());
        QFile f(configDir() + "scenes.json");
        QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(QJsonDocument(file).toJson());
    }

private slots:
    void initTestCase()
    {
        // A looping clip of one colour and two tones for the sound server.
        const QString clip = workDir + "/intro.mp4";
        QString error;
        QVERIFY2(runFfmpeg({"-f", "lavfi", "-i",
                            QString("color=c=0x%1:s=%2x%3:r=30:d=2")
                                .arg(kMediaColour.name().mid(1))
                                .arg(kMediaSize.width())
                                .arg(kMediaSize.height()),
                            "-c:v", "libx264", "-pix_fmt", "yuv420p", clip},
                           &error),
                 qPrintable(error));
        for (int frequency : {440, 880}) {
            QVERIFY2(runFfmpeg({"-f", "lavfi", "-i",
                                QString("aevalsrc=0.5*sin(2*PI*%1*t)|0.5*sin(2*PI*%1*t):s=48000:d=60").arg(frequency),
                                QString("%1/tone%2.wav").arg(workDir).arg(frequency)},
                               &error),
                     qPrintable(error));
        }

        // The window to capture, on screen before the class opens.
        colourWindow = std::make_unique<ColourWindow>(kWindowColour);
        const QString title = QString("板书-%1").arg(QCoreApplication::applicationPid());
        colourWindow->setWindowTitle(title);
        colourWindow->setFixedSize(kWindowSize);
        colourWindow->move(1600, 880);
        colourWindow->show();
        QVERIFY(QTest::qWaitForWindowExposed(colourWindow.get()));
        xFacts = xWindowFacts(quint32(colourWindow->winId()));
        QVERIFY(!xFacts.windowClass.isEmpty());
        QVERIFY(!xFacts.size.isEmpty() && !xFacts.screenSize.isEmpty());
        const QString windowSetting = escapeIdPart(title) + ":" + escapeIdPart(xFacts.windowClass) + ":" +
                             escapeIdPart(QFileInfo(QCoreApplication::applicationFilePath()).fileName());
        writeCollection(windowSetting, clip);
        if (QTest::currentTestFailed())
            return;

        log.install();
        QCOMPARE(studiotest::openFirstClass(login, window, &platform), QString());
        QVERIFY(window->handler);
    }

    void init() { QVERIFY2(window, "the class window is gone"); }

    // Every source comes back by name with its type and settings, in the
    // scene as saved, and loading said nothing bad about any of them.
    void everySourceLoadsAsSaved()
    {
        OBSSourceAutoRelease sceneSource = sourceByName(kScene);
        QVERIFY(sceneSource);
        OBSScene scene = obs_scene_from_source(sceneSource);
        QVERIFY(scene);
        QVERIFY(window->activeScene(false) == scene);
        QCOMPARE(window->sourceList->count(), saved.size());

        for (auto it = saved.cbegin(); it != saved.cend(); ++it) {
            OBSSourceAutoRelease source = sourceByName(it.key());
            QVERIFY2(source, qPrintable(it.key()));
            QCOMPARE(QString(obs_source_get_unversioned_id(source)), it.value().first);
            QVERIFY2(obs_scene_find_source(scene, it.key().toUtf8().constData()), qPrintable(it.key()));
            OBSDataAutoRelease settings = obs_source_get_settings(source);
            for (auto s = it.value().second.begin(); s != it.value().second.end(); ++s)
                QVERIFY2(settingOf(settings, s.key()) == s.value(),
                         qPrintable(it.key() + "/" + s.key() + ": " + obs_data_get_json(settings)));
            QVERIFY(obs_source_enabled(source));
            QVERIFY(!obs_source_muted(source));

            for (const QString &mention : {it.key(), it.value().first}) {
                const QStringList bad = log.mentioning(mention, LOG_WARNING);
                QVERIFY2(bad.isEmpty(), qPrintable(bad.join("\n")));
            }
        }

        // The item positions of the file.
        obs_sceneitem_t *windowItem = obs_scene_find_source(scene, kWindow.toUtf8().constData());
        vec2 pos;
        obs_sceneitem_get_pos(windowItem, &pos);
        QCOMPARE(QPointF(pos.x, pos.y), QPointF(kWindowPos));

        // The captures found what they were saved with.
        QTRY_VERIFY_WITH_TIMEOUT(!log.mentioning(QString("[window_capture] '%1': capturing window").arg(kWindow)).isEmpty(),
                                 10000);
        QTRY_VERIFY_WITH_TIMEOUT(
            !log.mentioning(QString("[wasapi_input_capture] '%1': recording from 'classmic'").arg(kMic)).isEmpty(), 10000);
        QTRY_VERIFY_WITH_TIMEOUT(
            !log.mentioning(QString("[wasapi_output_capture] '%1': recording from").arg(kDesktop)).isEmpty(), 10000);
        OBSSourceAutoRelease screen = sourceByName(kScreen);
        QTRY_COMPARE_WITH_TIMEOUT(QSize(int(obs_source_get_width(screen)), int(obs_source_get_height(screen))),
                                  xFacts.screenSize, 10000);
        OBSSourceAutoRelease captured = sourceByName(kWindow);
        QTRY_COMPARE_WITH_TIMEOUT(QSize(int(obs_source_get_width(captured)), int(obs_source_get_height(captured))),
                                  xFacts.size, 10000);
        OBSSourceAutoRelease media = sourceByName(kMedia);
        QTRY_COMPARE_WITH_TIMEOUT(obs_source_media_get_state(media), OBS_MEDIA_STATE_PLAYING, 10000);

        // The window wrote the collection back at once, nothing lost.
        checkFileKeepsSources();
    }

    // The microphone and desktop audio hear their devices, and the picture
    // shows the captured window and the clip where the file put them.
    void sourcesDeliverSoundAndPicture()
    {
        OBSSourceAutoRelease mic = sourceByName(kMic);
        OBSSourceAutoRelease desktop = sourceByName(kDesktop);
        SourceLevel micLevel(mic), desktopLevel(desktop);
        playTones();
        // A 0.5 sine has an RMS of 0.354.
        QTRY_VERIFY2_WITH_TIMEOUT(micLevel.sustained() > 0.2f, qPrintable(QString::number(micLevel.sustained())),
                                  10000);
        QTRY_VERIFY2_WITH_TIMEOUT(desktopLevel.sustained() > 0.2f,
                                  qPrintable(QString::number(desktopLevel.sustained())), 10000);

        FrameGrabber grabber;
        QVERIFY(grabber.waitForFrames(1, 10000));
        const QSize size = grabber.latest().size();
        const QPoint w = windowCentre(size), m = mediaCentre(size);
        QVERIFY2(grabber.waitForPixel(w.x(), w.y(), kWindowColour, 24, 10000),
                 qPrintable(grabber.pixel(w.x(), w.y()).name()));
        QVERIFY2(grabber.waitForPixel(m.x(), m.y(), kMediaColour, 24, 10000),
                 qPrintable(grabber.pixel(m.x(), m.y()).name()));
    }

    // About five seconds live: nginx receives H.264 and AAC for the time the
    // class was live, with the tones in the sound and the window and clip in
    // the picture.
    void streamsEverySource()
    {
        QVERIFY(idle());
        playTones();
        const QDateTime started = QDateTime::currentDateTime();
        window->streamButton->click();
        QTRY_VERIFY_WITH_TIMEOUT(live(), 20000);
        QElapsedTimer liveFor;
        liveFor.start();
        QTest::qWait(5000);
        const double liveSeconds = liveFor.elapsed() / 1000.0;
        window->streamButton->click();
        QTRY_VERIFY_WITH_TIMEOUT(idle(), 20000);

        const QStringList received = rtmp.recordingsSince(started);
        QCOMPARE(received.size(), 1);
        QVERIFY2(QFileInfo(received[0]).fileName().startsWith(window->streamName), qPrintable(received[0]));
        const Probe remote = probe(received[0]);
        QVERIFY2(remote.ok, qPrintable(remote.error));
        QVERIFY2(remote.oneH264AndOneAac(), qPrintable(remote.codecs.join(' ')));
        QVERIFY2(remote.duration > liveSeconds - 1.5 && remote.duration < liveSeconds + 2.0,
                 qPrintable(QString("%1 s of %2 s").arg(remote.duration).arg(liveSeconds)));

        // Two 0.5 sines make about -6 dB; silence is -91 dB.
        QString error;
        const double volume = meanVolume(received[0], &error);
        qInfo("streamed %.2f s, nginx recorded %.2f s, mean volume %.1f dB", liveSeconds, remote.duration, volume);
        QVERIFY2(volume > -20.0, qPrintable(QString("%1 dB %2").arg(volume).arg(error)));
        // Each tone on its own, so both the desktop audio and the microphone
        // are in the mix: a narrow band keeps one tone and takes the other
        // (an octave away) down by more than 20 dB.
        for (int frequency : {440, 880}) {
            const double band =
                meanVolume(received[0], &error, QString("bandpass=f=%1:width_type=q:width=10").arg(frequency));
            qInfo("%d Hz: %.1f dB", frequency, band);
            QVERIFY2(band > -20.0, qPrintable(QString("%1 Hz: %2 dB %3").arg(frequency).arg(band).arg(error)));
        }

        const QImage frame = frameAt(received[0], remote.duration / 2, &error);
        QVERIFY2(!frame.isNull(), qPrintable(error));
        const QPoint w = windowCentre(frame.size()), m = mediaCentre(frame.size());
        QVERIFY2(FrameGrabber::near(frame.pixelColor(w), kWindowColour, 30), qPrintable(frame.pixelColor(w).name()));
        QVERIFY2(FrameGrabber::near(frame.pixelColor(m), kMediaColour, 30), qPrintable(frame.pixelColor(m).name()));
    }

    // The window closes cleanly and leaves the collection whole.
    void closesAndKeepsTheCollection()
    {
        window->reallyClose();
        QTRY_VERIFY_WITH_TIMEOUT(!window, 15000);
        QTRY_VERIFY(login && login->isVisible());
        checkFileKeepsSources();
        const QStringList failed = log.mentioning("Could not save scene data");
        QVERIFY2(failed.isEmpty(), qPrintable(failed.join("\n")));
    }

    void cleanupTestCase()
    {
        stopPlayers(players);
        QVERIFY(studiotest::closeClassWindow(window));
        QVERIFY(studiotest::closeSignIn(login));
        colourWindow.reset();
        log.uninstall();
    }
};

int main(int argc, char **argv)
{
    // Every variable set below is in the environment before any thread starts.
    studiotest::prepareStudioProcess({"PULSE_SERVER", "PULSE_RUNTIME_PATH"});

    // A fresh configuration, web profile and sound server for this run.
    QTemporaryDir home;
    studiotest::useFreshHome(home.path());
    const QString pulseDir = home.path() + "/pulse";
    const QString workDir = home.path() + "/work";
    QDir().mkpath(pulseDir);
    QDir().mkpath(workDir);
    // The null sink "speakers" is the default output, heard by the desktop
    // audio; the microphone "classmic" hears what is played into "micfeed".
    PulseServer pulse(pulseDir);
    pulse.useInThisProcess();
    if (!pulse.start({"module-null-sink sink_name=speakers", "module-null-sink sink_name=micfeed",
                      "module-remap-source source_name=classmic master=micfeed.monitor"},
                     {{"set-default-sink", "speakers"}})) {
        fprintf(stderr, "%s\n", qPrintable(pulse.error()));
        return 1;
    }

    studiotest::AutoClassServers servers;
    if (!servers.start())
        return 1;

    return studiotest::runInStudio<TestLiveWindowSources>(argc, argv, *servers.platform, servers.rtmp, workDir);
}

#include "test_livewindow_sources.moc"
