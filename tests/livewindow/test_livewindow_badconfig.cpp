#include <QtTest>

#include "../output/OutputFixture.h"
#include "ClassWindowHelpers.h"
#include "LocalPlatform.h"
#include "ObsTestEnv.h"
#include "TestProcess.h"
#include "app/IniConfig.h"
#include "livewindow/ClassOpeningDialog.h"
#include "livewindow/EngineSetup.h"
#include "livewindow/LiveWindow.h"
#include "app/LocaleQText.h"
#include "scene/BasicOutputHandler.h"
#include "widgets/BaseDialog.h"

#include <QLabel>
#include <QMessageBox>
#include <QProcess>
#include <QProgressBar>
#include <QPushButton>
#include <QTemporaryDir>

#include <obs.hpp>

#include <unistd.h>

using classwindow::closeForGood;
using classwindow::strayWindows;

// The class window against damaged class settings, a record folder without
// room, and a platform that does not answer while the class opens: the class
// opens (or the teacher is back at sign-in when they cancelled), nothing
// crashes, the file is repaired or kept aside, and the teacher reads one
// Chinese message.
class TestLiveWindowBadConfig : public QObject {
    Q_OBJECT

    classwindow::Studio studio;
    LocalPlatform *platform = nullptr;
    QWidget *login = nullptr;
    QStringList mounts;

    static QString configDir() { return classwindow::configDir(); }
    static QString basicIni() { return configDir() + "basic.ini"; }

    static void writeFile(const QString &path, const QByteArray &content)
    {
        QDir().mkpath(QFileInfo(path).path());
        QVERIFY(classwindow::writeFile(path, content));
    }

    LiveWindow *open() { return classwindow::open(login); }

    // A file system of its own size for the record folder (needs root).
    QString mountSmallFolder(int megabytes)
    {
        auto *dir = new QTemporaryDir;
        dir->setAutoRemove(false);
        const QString path = dir->path();
        delete dir;
        QProcess mount;
        mount.start("mount", {"-t", "tmpfs", "-o", QString("size=%1m").arg(megabytes), "tmpfs", path});
        if (!mount.waitForFinished(10000) || mount.exitCode() != 0)
            return QString();
        mounts << path;
        return path;
    }

private slots:
    void initTestCase()
    {
        const QString error = studio.start();
        QVERIFY2(error.isEmpty(), qPrintable(error));
        qputenv("ZENTA_REQUEST_TIMEOUT_MS", "8000");
        platform = studio.platform.get();
        login = studio.login.get();
    }

    void cleanup()
    {
        classwindow::closeEveryClassWindow();
        const QList<BaseDialog *> notices = classwindow::prompts();
        qDeleteAll(notices);
        QVERIFY(platform->setSwitch("pushUrl", "ok"));
    }

    void cleanupTestCase()
    {
        studio.stop();
        for (const QString &path : mounts) {
            QProcess::execute("umount", {path});
            QDir().rmdir(path);
        }
    }

    void damagedClassSettings_data()
    {
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<QString>("told");     // part of the one message
        QTest::addColumn<bool>("keptAside");   // the damaged file is kept as it was
        QTest::addColumn<QString>("key");      // Section/Key to look at on disk afterwards
        QTest::addColumn<QString>("storedNow"); // its value in the file, "" when unset
        QTest::addColumn<int>("fps");

        QByteArray junk(2048, '\0');
        for (int i = 0; i < junk.size(); ++i)
            junk[i] = char((i * 167 + 13) & 0xff);
        QTest::newRow("frame rate 0") << QByteArray("[Video]\nZentaFPS=0\n") << "帧率" << false << "Video/ZentaFPS" << "" << 30;
        QTest::newRow("frame rate -1") << QByteArray("[Video]\nZentaFPS=-1\n") << "帧率" << false << "Video/ZentaFPS" << "" << 30;
        QTest::newRow("frame rate not a number") << QByteArray("[Video]\nZentaFPS=thirty\n") << "帧率" << false << "Video/ZentaFPS" << "" << 30;
        QTest::newRow("sample rate 0") << QByteArray("[Audio]\nSampleRate=0\n") << "采样率" << false << "Audio/SampleRate" << "" << 30;
        QTest::newRow("channels unknown") << QByteArray("[Audio]\nChannelSetup=9.2\n") << "声道" << false << "Audio/ChannelSetup" << "" << 30;
        QTest::newRow("width -5 with own bitrate")
            << QByteArray("[Video]\nOutputCX=-5\nOutputCY=720\n[Output]\nZentaBitrate=1500\n") << "输出分辨率" << false
            << "Video/OutputCX" << "1280" << 30;
        QTest::newRow("width 100000 with own bitrate")
            << QByteArray("[Video]\nOutputCX=100000\nOutputCY=1080\n[Output]\nZentaBitrate=1500\n") << "输出分辨率" << false
            << "Video/OutputCX" << "1280" << 30;
        QTest::newRow("bitrate 0") << QByteArray("[Output]\nZentaBitrate=0\n") << "视频码率" << false << "Output/ZentaBitrate" << "" << 30;
        QTest::newRow("unknown encoder") << QByteArray("[AdvOut]\nEncoder=warp_h264\n") << "推流编码器" << false << "AdvOut/Encoder" << "" << 30;
        QTest::newRow("recording video encoder unknown")
            << QByteArray("[AdvOut]\nRecType=FFmpeg\nFFVEncoder=warp264\n") << "录制视频编码器" << false
            << "AdvOut/FFVEncoder" << "" << 30;
        QTest::newRow("recording sound encoder is a video encoder")
            << QByteArray("[AdvOut]\nRecType=FFmpeg\nFFAEncoder=libx264\n") << "录制音频编码器" << false
            << "AdvOut/FFAEncoder" << "" << 30;
        QTest::newRow("recording container unknown")
            << QByteArray("[AdvOut]\nRecType=FFmpeg\nFFFormat=nonsense\n") << "录制格式" << false
            << "AdvOut/FFFormat" << "" << 30;
        QTest::newRow("recording extension of no container")
            << QByteArray("[AdvOut]\nRecType=FFmpeg\nFFExtension=zzq\n") << "录制格式" << false
            << "AdvOut/FFExtension" << "" << 30;
        QTest::newRow("file recorder format it does not write")
            << QByteArray("[AdvOut]\nRecFormat=avi\n") << "录制格式" << false << "AdvOut/RecFormat" << "" << 30;
        QTest::newRow("recording sent to an address of no protocol here")
            << QByteArray("[AdvOut]\nRecType=FFmpeg\nFFOutputToFile=false\nFFURL=ftp://127.0.0.1/x\n") << "录制地址"
            << false << "AdvOut/FFOutputToFile" << "" << 30;
        QTest::newRow("junk after a good line") << QByteArray("[Video]\nZentaFPS=25\n") + junk << "已另存为" << true
                                                << "Video/ZentaFPS" << "25" << 25;
        QTest::newRow("nothing but junk") << junk << "已另存为" << true << "Video/ZentaFPS" << "" << 30;
    }

    void damagedClassSettings()
    {
        QFETCH(QByteArray, content);
        QFETCH(QString, told);
        QFETCH(bool, keptAside);
        QFETCH(QString, key);
        QFETCH(QString, storedNow);
        QFETCH(int, fps);
        QDir(configDir()).removeRecursively();
        writeFile(basicIni(), content);

        LiveWindow *window = open();
        QVERIFY2(window, "the class did not open");
        QVERIFY(window->isVisible());
        QVERIFY(window->handler);
        QVERIFY(!login->findChild<QMessageBox *>("classWindowErrorBox"));
        obs_video_info ovi = {};
        QVERIFY(obs_get_video_info(&ovi));
        QCOMPARE(int(ovi.fps_num), fps);

        // One message, in Chinese, naming what happened.
        const QList<BaseDialog *> notices = classwindow::prompts();
        QCOMPARE(notices.size(), 1);
        QCOMPARE(notices.first()->objectName(), QString("classSettingsNotice"));
        const QString text = notices.first()->promptLabel->text();
        QVERIFY2(text.contains(told) && text.contains("课堂设置"), qPrintable(text));

        // The file is whole again and holds no bad value.
        const QByteArray now = classwindow::readFile(basicIni());
        QVERIFY2(!iniTextDamaged(now.toStdString()), now.constData());
        IniConfig repaired;
        repaired.open(basicIni().toStdString(), CONFIG_OPEN_EXISTING);
        const QStringList parts = key.split('/');
        const std::string section = parts[0].toStdString(), name = parts[1].toStdString();
        QCOMPARE(repaired.hasUserValue(section, name) ? QString::fromStdString(repaired.get<std::string>(section, name))
                                                      : QString(),
                 storedNow);

        // The damaged file stays as it was, under a name of its own.
        const QStringList asides = QDir(configDir()).entryList({"basic.ini.damaged-*"}, QDir::Files);
        QCOMPARE(asides.size(), keptAside ? 1 : 0);
        if (keptAside) {
            QCOMPARE(classwindow::readFile(configDir() + asides.first()), content);
            QVERIFY2(text.contains(configDir() + asides.first()), qPrintable(text));
        }
        delete notices.first();
        closeForGood(window);

        // Told once: the next class opens without a message.
        window = open();
        QVERIFY(window);
        QVERIFY(classwindow::prompts().isEmpty());
        closeForGood(window);
    }

    // The class settings' folder a file: the class does not open, and the
    // teacher reads what is in the way and what to do, in the interface's
    // language (no library text); once it is gone the class opens.
    void classSettingsFolderNotAFolder()
    {
        QDir(configDir()).removeRecursively();
        const QString folder = configDir().chopped(1);
        writeFile(folder, "a file where the class settings' folder belongs");
        QVERIFY(!open());
        auto *box = login->findChild<QMessageBox *>("classWindowErrorBox");
        QVERIFY(box);
        QCOMPARE(box->text(), "无法打开课堂：“" + folder + "”不是文件夹，程序无法在其中保存设置。请将它移走或改名后重试。");
        delete box;
        QVERIFY(classwindow::prompts().isEmpty());

        QVERIFY(QFile::remove(folder));
        LiveWindow *window = open();
        QVERIFY(window);
        closeForGood(window);
    }

    // The class asks the platform for its push address: the teacher sees
    // that it is opening and can stop waiting.
    void openingShowsProgressAndCanBeCancelled()
    {
        QDir(configDir()).removeRecursively();
        // A repair made by a class that then does not open is still told.
        writeFile(basicIni(), "[Video]\nZentaFPS=0\n");
        QVERIFY(platform->setSwitch("pushUrl", "stall"));
        bool seen = false;
        bool secondRefused = false;
        QString shownText;
        QTimer watch;
        watch.setInterval(50);
        connect(&watch, &QTimer::timeout, this, [&] {
            ClassOpeningDialog *dialog = nullptr;
            for (QWidget *w : QApplication::topLevelWidgets())
                if (auto *d = qobject_cast<ClassOpeningDialog *>(w); d && d->isVisible())
                    dialog = d;
            if (!dialog || !dialog->isVisible() || seen)
                return;
            seen = true;
            shownText = dialog->promptLabel->text();
            QVERIFY(dialog->progressBar && dialog->progressBar->isVisible());
            // Choosing the class again meanwhile builds nothing.
            secondRefused = open() == nullptr;
            QTest::mouseClick(dialog->cancelButton, Qt::LeftButton);
        });
        watch.start();
        QElapsedTimer elapsed;
        elapsed.start();
        LiveWindow *window = open();
        watch.stop();
        QVERIFY(seen);
        QVERIFY2(shownText.contains("初二数学·函数复习") && shownText.contains("正在进入课堂"), qPrintable(shownText));
        QVERIFY(secondRefused);
        QVERIFY(!window);
        // Well before the request's own 8 s limit.
        QVERIFY2(elapsed.elapsed() < 4000, qPrintable(QString::number(elapsed.elapsed())));
        QVERIFY(login->isVisible());
        QVERIFY(!login->findChild<QMessageBox *>("classWindowErrorBox"));
        QList<BaseDialog *> notices = classwindow::prompts();
        QCOMPARE(notices.size(), 1);
        QVERIFY2(notices.first()->promptLabel->text().contains("帧率"), qPrintable(notices.first()->promptLabel->text()));
        delete notices.first();
        QTRY_VERIFY_WITH_TIMEOUT(strayWindows().isEmpty(), 5000);
        OBSSourceAutoRelease channel0 = obs_get_output_source(0);
        QVERIFY(!channel0);

        // Left to its time limit, the request fails with a reason the
        // teacher can read (the library's words only after it).
        qputenv("ZENTA_REQUEST_TIMEOUT_MS", "1000");
        writeFile(basicIni(), "[Audio]\nSampleRate=0\n");
        QVERIFY(!open());
        qputenv("ZENTA_REQUEST_TIMEOUT_MS", "8000");
        auto *box = login->findChild<QMessageBox *>("classWindowErrorBox");
        QVERIFY(box);
        QVERIFY2(box->text().startsWith("无法打开课堂：无法从教学平台取得课堂信息，请检查网络后重试。") &&
                     box->text().contains("采样率"),
                 qPrintable(box->text()));
        QVERIFY(classwindow::prompts().isEmpty());
        delete box;

        // And the class opens once the platform answers, without a flash of
        // progress when that is at once.
        QVERIFY(platform->setSwitch("pushUrl", "ok"));
        seen = false;
        watch.start();
        window = open();
        watch.stop();
        QVERIFY(window);
        QVERIFY(!seen);
        closeForGood(window);
    }

    // Every kind of recording the class settings can ask for opens the
    // class without a word and records what ffprobe reads: the general
    // FFmpeg recording, its type written in any case, and the file recorder
    // beside a replay buffer of the configured length.
    void everyRecordingKindRecords_data()
    {
        QTest::addColumn<QByteArray>("settings");
        QTest::addColumn<QString>("recorder");
        QTest::addColumn<QString>("files");
        QTest::addColumn<QStringList>("codecs");
        QTest::newRow("FFmpeg") << QByteArray("RecType=FFmpeg\n") << "ffmpeg_output" << "*.mp4"
                                << QStringList{"video:h264", "audio:aac"};
        QTest::newRow("ffmpeg, own encoders and container")
            << QByteArray("RecType=ffmpeg\nFFExtension=mkv\nFFVEncoder=mpeg4\nFFAEncoder=aac\nFFAudioMixes=3\n")
            << "ffmpeg_output" << "*.mkv" << QStringList{"video:mpeg4", "audio:aac", "audio:aac"};
        QTest::newRow("replay buffer") << QByteArray("RecRB=true\nRecRBTime=7\nRecRBSize=64\n") << "ffmpeg_muxer"
                                       << "*.mp4" << QStringList{"video:h264", "audio:aac"};
    }

    void everyRecordingKindRecords()
    {
        QFETCH(QByteArray, settings);
        QFETCH(QString, recorder);
        QFETCH(QString, files);
        QFETCH(QStringList, codecs);
        QTemporaryDir folder;
        QDir(configDir()).removeRecursively();
        writeFile(basicIni(), "[AdvOut]\nRecFilePath=" + folder.path().toUtf8() + "\nFFFilePath=" +
                                  folder.path().toUtf8() + "\n" + settings);

        LiveWindow *window = open();
        QVERIFY2(window, "the class did not open");
        QVERIFY(classwindow::prompts().isEmpty());
        QCOMPARE(QString(obs_output_get_id(window->handler->recordOut)), recorder);
        QCOMPARE(bool(window->handler->replayOut), settings.contains("RecRB=true"));

        window->startRecord();
        QTRY_VERIFY_WITH_TIMEOUT(window->handler->recordRunning, 15000);
        // The outputs are set up for the recording: the buffer's length too.
        if (window->handler->replayOut) {
            QCOMPARE(QString(obs_output_get_id(window->handler->replayOut)), QString("replay_buffer"));
            OBSDataAutoRelease replay = obs_output_get_settings(window->handler->replayOut);
            QCOMPARE(obs_data_get_int(replay, "max_time_sec"), 7);
            QCOMPARE(obs_data_get_int(replay, "max_size_mb"), 64);
            QCOMPARE(QString(obs_data_get_string(replay, "path")), folder.path());
        }
        // Two seconds of pictures reached the recorder.
        QTRY_VERIFY_WITH_TIMEOUT(obs_output_get_total_frames(window->handler->recordOut) >= 60, 20000);
        window->stopRecord();
        QTRY_VERIFY_WITH_TIMEOUT(!window->handler->recordRunning && !window->handler->recordActive(), 15000);
        const QStringList recorded = QDir(folder.path()).entryList({files}, QDir::Files);
        QCOMPARE(recorded.size(), 1);
        const Probe p = probe(folder.filePath(recorded.first()));
        QVERIFY2(p.ok, qPrintable(p.error));
        QCOMPARE(p.codecs, codecs);
        QVERIFY2(p.duration > 1.0, qPrintable(QString::number(p.duration)));
        closeForGood(window);
    }

    // The check runs where the record button starts a recording, on the
    // real record folder: a 64 MiB file system is refused, 160 MiB records.
    void recordStartChecksFreeSpace()
    {
        if (geteuid() != 0)
            QSKIP("mounting a small file system needs root");
        const QString small = mountSmallFolder(64);
        const QString roomy = mountSmallFolder(160);
        QVERIFY(!small.isEmpty() && !roomy.isEmpty());
        QDir(configDir()).removeRecursively();
        writeFile(basicIni(), "[AdvOut]\nRecFilePath=" + small.toUtf8() + "\n");

        LiveWindow *window = open();
        QVERIFY(window);
        QString boxTitle, boxText;
        QTimer::singleShot(0, this, [&] {
            QTRY_VERIFY_WITH_TIMEOUT(qobject_cast<QMessageBox *>(QApplication::activeModalWidget()), 5000);
            auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
            boxTitle = box->windowTitle();
            boxText = box->text();
            box->accept();
        });
        window->startRecord();
        // (Texts by key: this test runs without the program's text files.)
        QCOMPARE(boxTitle, localeQText("Output.RecordNoSpace.Title"));
        QCOMPARE(boxText, localeQText("Output.RecordNoSpace.Msg"));
        QVERIFY(!window->handler->recordActive());
        QVERIFY(QDir(small).entryList(QDir::Files | QDir::NoDotAndDotDot).isEmpty());
        closeForGood(window);

        writeFile(basicIni(), "[AdvOut]\nRecFilePath=" + roomy.toUtf8() + "\n");
        window = open();
        QVERIFY(window);
        window->startRecord();
        QTRY_VERIFY_WITH_TIMEOUT(window->handler->recordActive(), 10000);
        QTest::qWait(500);
        window->stopRecord();
        QTRY_VERIFY_WITH_TIMEOUT(!window->handler->recordActive(), 15000);
        QCOMPARE(QDir(roomy).entryList({"*.mp4"}, QDir::Files).size(), 1);
        closeForGood(window);
    }
};

int main(int argc, char **argv)
{
    return classwindow::runTest<TestLiveWindowBadConfig>(argc, argv);
}

#include "test_livewindow_badconfig.moc"
