/*
 * Drives the settings window of a running class as a teacher would and compares three things: what
 * the window shows, what the two ini files hold, and what libobs and the stream encoder use. main
 * puts the servers and a fresh home in place before the application exists, and initTestCase opens
 * the one class window that the tests share. Tests open the settings window themselves, and
 * cleanup deletes what a failed one leaves. Stored values carry over from test to test, so
 * firstOpeningWritesSd must run first, while the file has no video choice.
 */
#include <QtTest>

#include "../output/OutputFixture.h"
#include "LocalPlatform.h"
#include "LocalRtmp.h"
#include "StudioTestProcess.h"
#include "StudioTestRun.h"
#include "TestProcess.h"
#include "app/Paths.h"
#include "app/StartUp.h"
#include "app/ZentaApp.h"
#include "livewindow/LiveWindow.h"
#include "scene/AdvancedOutput.h"
#include "tools/LiveBar.h"
#include "tools/SettingsWindow.h"
#include "widgets/BaseComboBox.h"
#include "tools/LoginWindow.h"

#include <QDialogButtonBox>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QRadioButton>
#include <QScreen>
#include <QStackedWidget>

#include <obs.hpp>
#include <util/config-file.h>

namespace {

// What the stream's video encoder and libobs's video run with now.
struct EngineState {
    long long bitrate = 0;
    uint32_t width = 0, height = 0, fps = 0;
};

// The picture of a recorded stream: size, frame rate and video bitrate from
// its packets.
struct VideoProbe {
    // Stays false until enough packets were found, so that a failed or nearly empty probe does not
    // pass for a measurement.
    bool ok = false;
    int width = 0, height = 0;
    double fps = 0, kbps = 0;
    QString error;
};

// One ffprobe run gives both the stream's header and its packets as JSON: size and frame rate come
// from the header, the bitrate is worked out from the packets.
VideoProbe probeVideo(const QString &path)
{
    VideoProbe result;
    QProcess ffprobe;
    ffprobe.start("ffprobe", {"-v", "error", "-select_streams", "v:0", "-show_entries",
                              "stream=width,height,avg_frame_rate:packet=size,pts_time", "-of", "json", path});
    // A timeout or an exit code other than 0 returns with ok still false and whatever ffprobe
    // wrote to its error output.
    if (!ffprobe.waitForFinished(30000) || ffprobe.exitCode() != 0) {
        result.error = QString::fromUtf8(ffprobe.readAllStandardError());
        return result;
    }
    const QJsonObject root = QJsonDocument::fromJson(ffprobe.readAllStandardOutput()).object();
    const QJsonObject stream = root.value("streams").toArray().first().toObject();
    result.width = stream.value("width").toInt();
    result.height = stream.value("height").toInt();
    // The rate comes as a fraction in text: "30000/1001" gives 29.97. For "0/0", an unknown rate,
    // the check below leaves fps at 0 instead of dividing by zero.
    const QStringList rate = stream.value("avg_frame_rate").toString().split('/');
    if (rate.size() == 2 && rate[1].toDouble() > 0)
        result.fps = rate[0].toDouble() / rate[1].toDouble();
    const QJsonArray packets = root.value("packets").toArray();
    double bytes = 0, first = -1, last = 0;
    for (const QJsonValue &p : packets) {
        const QJsonObject packet = p.toObject();
        bytes += packet.value("size").toString().toDouble();
        const double t = packet.value("pts_time").toString().toDouble();
        // Starts at -1 for "none yet", so a packet at time 0 is kept as the first.
        if (first < 0)
            first = t;
        last = t;
    }
    // 1,500,000 bytes over 6 s are 12,000,000 bits, so 2000 kb/s. Packets that span no time leave
    // kbps at 0.
    if (last > first && first >= 0)
        result.kbps = bytes * 8 / (last - first) / 1000;
    result.ok = packets.size() > 10;
    return result;
}

// Answers the next folder dialogs with the given folders, in turn.
class FolderDialogAnswer : public QObject {
public:
    // Taken from the front, one for each dialog; with none left a dialog stays open.
    QStringList answers;
    // The folder a dialog stood in when its answer came, noted before the answer is typed.
    QStringList offered;

    // Polls from the event loop, so it also acts inside a dialog's own nested loop, while the code
    // that opened the dialog is still waiting for it to close.
    FolderDialogAnswer()
    {
        connect(&timer, &QTimer::timeout, this, [this]() {
            // Another modal widget, such as a message box, fails the cast and is left for
            // closeMessageBox.
            auto *dialog = qobject_cast<QFileDialog *>(QApplication::activeModalWidget());
            if (!dialog || !dialog->isVisible() || answers.isEmpty())
                return;
            offered << dialog->directory().absolutePath();
            // The object name of the name field in Qt's own file dialog; a native dialog has no
            // such child and would never be answered.
            auto *name = dialog->findChild<QLineEdit *>(QStringLiteral("fileNameEdit"));
            if (!name)
                return;
            name->setText(answers.takeFirst());
            // accept is protected in QFileDialog but public in QDialog. It is virtual, so the file
            // dialog's own version still runs and checks the folder.
            static_cast<QDialog *>(dialog)->accept();
        });
        timer.start(50);
    }

private:
    QTimer timer;
};

QByteArray fileBytes(const QString &path)
{
    // A file that cannot be read and an empty one both give an empty array, so comparing two
    // results does not show that the file exists.
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

} // namespace

// The settings window over a real class window: what each choice writes into
// "basic.ini" and "global.ini", what libobs and the stream encoder run with
// after OK, and a stream sent to nginx after the change.
class TestSettings : public QObject {
    Q_OBJECT

public:
    TestSettings(LocalRtmp &rtmp, const QString &home) : rtmp(rtmp), home(home) {}

private:
    // Owned by main's AutoClassServers, which outlives the test object.
    LocalRtmp &rtmp;
    const QString home;
    LibobsLog log;
    QPointer<LoginWindow> login;
    // Becomes null when the window is deleted; init checks it before each test, as the helpers
    // below use it unchecked.
    QPointer<LiveWindow> window;

    QString basicPath() const { return QString::fromStdString(window->classSettings.config().path); }
    QString globalPath() const { return QString::fromStdString(configPath()) + "global.ini"; }

    // QSettings reads a "[General]" section as keys without a section.
    QString storedLanguage() const
    {
        return QSettings(globalPath(), QSettings::IniFormat).value("Language").toString();
    }

    QVariant stored(const QString &key) const
    {
        // A key that is not in the file gives an invalid QVariant, which tells "never written"
        // from a stored 0.
        return QSettings(basicPath(), QSettings::IniFormat).value(key);
    }

    // Quality, width, height, bitrate and frame rate as "basic.ini" has them.
    QString storedVideo() const
    {
        // A missing key leaves its place in the text empty, so a value that was not written fails
        // the comparison like a wrong one.
        QSettings ini(basicPath(), QSettings::IniFormat);
        return QString("%1 %2x%3 %4 %5")
            .arg(ini.value("Output/Quality").toString(), ini.value("Video/OutputCX").toString(),
                 ini.value("Video/OutputCY").toString(), ini.value("Output/ZentaBitrate").toString(),
                 ini.value("Video/ZentaFPS").toString());
    }

    // Asks the running encoder and libobs, not the file: a value that was stored but not applied
    // shows as a difference between this and storedVideo.
    EngineState engine() const
    {
        EngineState state;
        // The cast is unchecked: it holds as long as the class window's handler is an
        // AdvancedOutput.
        auto *output = static_cast<AdvancedOutput *>(window->handler.get());
        OBSDataAutoRelease settings = obs_encoder_get_settings(output->streamVideoEncoder);
        state.bitrate = obs_data_get_int(settings, "bitrate");
        obs_video_info ovi = {};
        // Without running video libobs returns false, and size and rate stay 0.
        if (obs_get_video_info(&ovi)) {
            state.width = ovi.output_width;
            state.height = ovi.output_height;
            // Whole frames only: 30000/1001 would give 29. The lower bound of 1 keeps a zero
            // denominator from dividing.
            state.fps = ovi.fps_num / qMax(1u, ovi.fps_den);
        }
        return state;
    }

    // A stored "basic.ini" value; a negative one is removed from the file.
    void store(const char *section, const char *key, int value)
    {
        // Changes the settings in memory only; the file follows when the config is saved.
        if (value < 0)
            config_remove_value(window->classSettings.config().handle, section, key);
        else
            config_set_uint(window->classSettings.config().handle, section, key, uint64_t(value));
    }

    // Finds the window as a child of the class window, so an earlier one must be gone first or it
    // could be returned instead. The wait for exposure lets mouse clicks reach it. Null if none
    // was opened.
    SettingsWindow *open()
    {
        window->openSettingsWindow(window, false);
        auto *settings = window->findChild<SettingsWindow *>();
        if (settings)
            QTest::qWaitForWindowExposed(settings);
        return settings;
    }

    template<typename T> static T *part(SettingsWindow *settings, const char *name)
    {
        // Null when no child has both this type and this object name; most callers use the result
        // directly.
        return settings->findChild<T *>(QString::fromLatin1(name));
    }
    static QRadioButton *radio(SettingsWindow *s, const QString &name)
    {
        // The tables hold the short name: "fhd" finds "fhdRadioButton".
        return s->findChild<QRadioButton *>(name + "RadioButton");
    }
    static BaseComboBox *combo(SettingsWindow *s, const char *name) { return part<BaseComboBox>(s, name); }
    static void choose(BaseComboBox *box, int data)
    {
        // A negative value leaves the box as it is. A value the box does not offer makes findData
        // return -1, which clears the selection.
        if (data >= 0)
            box->setCurrentIndex(box->findData(data));
    }
    // -1 stands for "no current item", as in the shown columns of videoPageRepairs_data.
    static int current(BaseComboBox *box) { return box->currentIndex() < 0 ? -1 : box->currentData().toInt(); }
    static void clickOk(SettingsWindow *s) { QTest::mouseClick(part<QPushButton>(s, "okButton"), Qt::LeftButton); }
    static void clickCancel(SettingsWindow *s)
    {
        QTest::mouseClick(part<QPushButton>(s, "cancelButton"), Qt::LeftButton);
    }

    // Closes the message box of that name once it is up; its text and its
    // button's, or empty when none came.
    static QString closeMessageBox(const char *name)
    {
        // Waits by running the event loop, up to 5 s, since the box may come up only after the
        // call. A modal box of another name does not count and stays open.
        QElapsedTimer waited;
        waited.start();
        QMessageBox *box = nullptr;
        while (!box && waited.elapsed() < 5000) {
            QTest::qWait(20);
            box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
            if (box && box->objectName() != QLatin1String(name))
                box = nullptr;
        }
        if (!box)
            return QString();
        // Read before done, as closing may delete the box. Text and button are joined by " | ", so
        // a caller can check the button with endsWith.
        const QString text = box->text() + " | " + box->button(QMessageBox::Ok)->text();
        box->done(QMessageBox::Ok);
        return text;
    }

private slots:
    void initTestCase()
    {
        // Installed before the class window opens, so that the log has its start too.
        log.install();
        // An empty text means success; otherwise the comparison prints what went wrong.
        QCOMPARE(studiotest::openFirstClass(login, window), QString());
        QVERIFY(window->handler);
    }

    void init()
    {
        QVERIFY2(window, "the class window is gone");
    }

    void cleanup()
    {
        // A failed check returns from the test at once and leaves its window open. That window is
        // modal to the class window and would be in the way of the next test.
        for (SettingsWindow *s : window->findChildren<SettingsWindow *>())
            delete s;
    }

    // A class's first "basic.ini" has no video choice: the window opens on SD,
    // writes it and applies it before the teacher does anything.
    void firstOpeningWritesSd()
    {
        // Holds only in the fresh home and before any other test has opened the settings.
        QVERIFY(!stored("Output/Quality").isValid());
        QCOMPARE(engine().fps, 30u);

        SettingsWindow *settings = open();
        QVERIFY(settings);
        QCOMPARE(settings->windowModality(), Qt::WindowModal);
        QVERIFY(settings->pinButton->isHidden() && settings->minimizeButton->isHidden() &&
                settings->maximizeButton->isHidden());
        const QPoint offset = settings->frameGeometry().center() - window->frameGeometry().center();
        // Two pixels across both axes together leave room for rounding the centres of odd sizes.
        QVERIFY2(offset.manhattanLength() <= 2, qPrintable(QString("%1,%2").arg(offset.x()).arg(offset.y())));

        QVERIFY(radio(settings, "sd")->isChecked());
        QCOMPARE(current(combo(settings, "resolutionComboBox")), 720);
        QVERIFY(!combo(settings, "resolutionComboBox")->isEnabled());
        QCOMPARE(current(combo(settings, "bitrateComboBox")), 600);
        // The rate the stream already runs at: opening the page changes nothing.
        QCOMPARE(current(combo(settings, "fpsComboBox")), 30);
        // In storedVideo's order: quality 1, the size, 600 for the bitrate, 30 for the rate.
        // Choosing SD by a click gives 25 instead, as the SD row of the next test expects.
        QCOMPARE(storedVideo(), QString("1 1280x720 600 30"));
        QCOMPARE(engine().fps, 30u);
        QCOMPARE(engine().bitrate, 600);

        // Cancel writes nothing more; neither does the title bar's close.
        const QByteArray before = fileBytes(basicPath());
        radio(settings, "fhd")->click();
        clickCancel(settings);
        // The window goes only once the event loop has run. Without this wait the next open could
        // find the old one.
        QTRY_VERIFY(!window->findChild<SettingsWindow *>());
        settings = open();
        radio(settings, "hd")->click();
        settings->closeButton->click();
        QTRY_VERIFY(!window->findChild<SettingsWindow *>());
        QCOMPARE(fileBytes(basicPath()), before);
        QCOMPARE(engine().fps, 30u);

        // From the live bar: centred on the live bar's screen.
        window->openSettingsWindow(window->liveBar, true);
        settings = window->liveBar->findChild<SettingsWindow *>();
        QVERIFY(settings);
        const QRect screen = window->liveBar->screen()->availableGeometry();
        QVERIFY((settings->geometry().center() - screen.center()).manhattanLength() <= 2);
        delete settings;
    }

    void choicesReachTheFileAndTheEngine_data()
    {
        // The first four columns are what is chosen, the others what must come of it. The file
        // text starts with the quality number: 0 custom, 1 SD, 2 HD, 3 FHD.
        QTest::addColumn<QString>("preset");
        QTest::addColumn<int>("height");
        QTest::addColumn<int>("bitrate");
        QTest::addColumn<int>("fps");
        QTest::addColumn<QString>("file");
        QTest::addColumn<int>("width");
        QTest::addColumn<int>("expectedHeight");
        QTest::addColumn<int>("expectedBitrate");
        QTest::addColumn<int>("expectedFps");
        // -1: the preset's own choice.
        QTest::newRow("FHD") << "fhd" << -1 << -1 << -1 << "3 1920x1080 3000 30" << 1920 << 1080 << 3000 << 30;
        // The preset's 1920x1080 stays, while 4000 and 60 replace its own 3000 and 30.
        QTest::newRow("FHD 4000 60") << "fhd" << -1 << 4000 << 60 << "3 1920x1080 4000 60" << 1920 << 1080 << 4000 << 60;
        QTest::newRow("HD") << "hd" << -1 << -1 << -1 << "2 1280x720 1200 30" << 1280 << 720 << 1200 << 30;
        QTest::newRow("HD 2000 45") << "hd" << -1 << 2000 << 45 << "2 1280x720 2000 45" << 1280 << 720 << 2000 << 45;
        QTest::newRow("SD") << "sd" << -1 << -1 << -1 << "1 1280x720 600 25" << 1280 << 720 << 600 << 25;
        // Only the custom rows choose a height, as the presets keep the resolution box disabled.
        // The width follows at 16:9: 540 gives 960, 900 gives 1600.
        QTest::newRow("custom 960x540") << "custom" << 540 << 2000 << 45 << "0 960x540 2000 45" << 960 << 540 << 2000
                                        << 45;
        QTest::newRow("custom 1600x900") << "custom" << 900 << 600 << 60 << "0 1600x900 600 60" << 1600 << 900 << 600
                                         << 60;
    }

    void choicesReachTheFileAndTheEngine()
    {
        QFETCH(QString, preset);
        QFETCH(int, height);
        QFETCH(int, bitrate);
        QFETCH(int, fps);
        QFETCH(QString, file);
        QFETCH(int, width);
        QFETCH(int, expectedHeight);
        QFETCH(int, expectedBitrate);
        QFETCH(int, expectedFps);

        SettingsWindow *settings = open();
        part<OptionsList>(settings, "optionsList")->setCurrentRow(1);
        // Before the boxes: the click sets them to the preset's own values and would undo choices
        // made earlier.
        radio(settings, preset)->click();
        choose(combo(settings, "resolutionComboBox"), height);
        choose(combo(settings, "bitrateComboBox"), bitrate);
        choose(combo(settings, "fpsComboBox"), fps);
        clickOk(settings);
        // The checks below do not wait, so they rely on the window being gone, with its choices
        // written and applied.
        QTRY_VERIFY(!window->findChild<SettingsWindow *>());

        QCOMPARE(storedVideo(), file);
        const EngineState state = engine();
        QCOMPARE(int(state.width), width);
        QCOMPARE(int(state.height), expectedHeight);
        QCOMPARE(int(state.fps), expectedFps);
        QCOMPARE(int(state.bitrate), expectedBitrate);
    }

    // How the Video page repairs what it finds, and what it applies for it.
    void videoPageRepairs_data()
    {
        // The first four columns go into the file before the window opens; the next five are what
        // the page then shows and has written; the last three are what reached the engine and
        // whether OK finds a complete choice.
        QTest::addColumn<int>("quality");  // -1: not in the file
        QTest::addColumn<int>("height");   // -1: no size in the file
        QTest::addColumn<int>("bitrate");  // -1: not in the file
        QTest::addColumn<int>("fps");      // -1: not in the file
        QTest::addColumn<QString>("checked");
        QTest::addColumn<int>("shownHeight"); // -1: no current item
        QTest::addColumn<int>("shownBitrate");
        QTest::addColumn<int>("shownFps");
        QTest::addColumn<QString>("file");
        // Whether libobs's frame rate leaves the 45 it is set to beforehand.
        QTest::addColumn<bool>("videoReset");
        // Whether the encoder's bitrate leaves the 4000 it is set to beforehand.
        QTest::addColumn<bool>("outputUpdate");
        QTest::addColumn<bool>("okValid");
        // The missing bitrate is filled in with 600 and only the encoder is updated: libobs stays
        // at 45 fps although the file says 30.
        QTest::newRow("custom, no bitrate") << 0 << 720 << -1 << 30 << "custom" << 720 << 600 << 30
                                            << "0 1280x720 600 30" << false << true << true;
        // The reverse: 30 is filled in and the video reset, while the encoder keeps 4000 although
        // the file says 2000.
        QTest::newRow("custom, no frame rate") << 0 << 720 << 2000 << -1 << "custom" << 720 << 2000 << 30
                                               << "0 1280x720 2000 30" << true << false << true;
        // With both missing the custom choice is given up for SD, and the stored height of 540
        // becomes 720.
        QTest::newRow("custom, neither") << 0 << 540 << -1 << -1 << "sd" << 720 << 600 << 30 << "1 1280x720 600 30"
                                         << true << true << true;
        // A missing quality counts as custom. The other values are complete and stay, so nothing
        // is applied.
        QTest::newRow("no quality") << -1 << 1080 << 3000 << 30 << "custom" << 1080 << 3000 << 30
                                    << "0 1920x1080 3000 30" << false << false << true;
        // A number that is no known quality falls back to SD, and its values replace the stored
        // ones.
        QTest::newRow("quality 7") << 7 << 1080 << 3000 << 30 << "sd" << 720 << 600 << 30 << "1 1280x720 600 30"
                                   << true << true << true;
        // A size that is not the preset's is left alone: the resolution box has no current item,
        // and neither file nor engine changes.
        QTest::newRow("FHD stored at 720") << 3 << 720 << 3000 << 30 << "fhd" << -1 << 3000 << 30
                                           << "3 1280x720 3000 30" << false << false << false;
        // The same for a bitrate the box does not offer: 2500 stays in the file and the box shows
        // nothing.
        QTest::newRow("FHD at 2500") << 3 << 1080 << 2500 << 30 << "fhd" << 1080 << -1 << 30 << "3 1920x1080 2500 30"
                                     << false << false << false;
    }

    void videoPageRepairs()
    {
        QFETCH(int, quality);
        QFETCH(int, height);
        QFETCH(int, bitrate);
        QFETCH(int, fps);
        QFETCH(QString, checked);
        QFETCH(int, shownHeight);
        QFETCH(int, shownBitrate);
        QFETCH(int, shownFps);
        QFETCH(QString, file);
        QFETCH(bool, videoReset);
        QFETCH(bool, outputUpdate);
        QFETCH(bool, okValid);

        // libobs at 45 fps and the encoder at 4000: any reset or update shows.
        store("Video", "ZentaFPS", 45);
        store("Output", "ZentaBitrate", 4000);
        // Applied and then checked, so the engine is known to start from values that no row stores
        // or expects.
        window->applyVideoSettings();
        window->handler->update();
        QCOMPARE(engine().fps, 45u);
        QCOMPARE(engine().bitrate, 4000);

        // From here the row's values go only into the config and its file. The engine keeps 45 and
        // 4000 until the page itself applies something.
        store("Output", "Quality", quality);
        // The width is derived from the height, 1920 for 1080; a height of -1 removes both keys.
        store("Video", "OutputCX", height < 0 ? -1 : int(SettingsWindow::widthForHeight(uint(height))));
        store("Video", "OutputCY", height);
        store("Output", "ZentaBitrate", bitrate);
        store("Video", "ZentaFPS", fps);
        window->classSettings.config().save("tmp", "");

        SettingsWindow *settings = open();
        QVERIFY(radio(settings, checked)->isChecked());
        QCOMPARE(current(combo(settings, "resolutionComboBox")), shownHeight);
        QCOMPARE(current(combo(settings, "bitrateComboBox")), shownBitrate);
        QCOMPARE(current(combo(settings, "fpsComboBox")), shownFps);
        // Compared before any button is pressed: the repair is written by opening the window
        // alone.
        QCOMPARE(storedVideo(), file);
        // Compared with the flag, so a reset that was not called for fails just like one that is
        // missing.
        QCOMPARE(engine().fps != 45u, videoReset);
        QCOMPARE(engine().bitrate != 4000, outputUpdate);

        if (okValid) {
            clickCancel(settings);
        } else {
            // An incomplete choice changes no video value.
            QTest::ignoreMessage(QtWarningMsg, "Invalid video settings!");
            // The warning has to be announced before the click that causes it. QTest also fails
            // the test if it does not come.
            clickOk(settings);
            QTRY_VERIFY(!window->findChild<SettingsWindow *>());
            QCOMPARE(storedVideo(), file);
        }
    }

    // Custom keeps what was chosen before it; a preset restores its own.
    void customKeepsThePreviousChoice()
    {
        SettingsWindow *settings = open();
        radio(settings, "fhd")->click();
        // Different from FHD's own 3000, so the checks below can tell which of the two Custom
        // takes over.
        choose(combo(settings, "bitrateComboBox"), 4000);
        radio(settings, "custom")->click();
        QCOMPARE(combo(settings, "resolutionComboBox")->count(), 4);
        QVERIFY(combo(settings, "resolutionComboBox")->isEnabled());
        QCOMPARE(current(combo(settings, "resolutionComboBox")), 1080);
        // The preset's own bitrate, not the 4000 picked above: the click on Custom starts from
        // FHD's 1080, 3000 and 30.
        QCOMPARE(current(combo(settings, "bitrateComboBox")), 3000);
        QCOMPARE(current(combo(settings, "fpsComboBox")), 30);
        radio(settings, "hd")->click();
        QCOMPARE(current(combo(settings, "resolutionComboBox")), 720);
        QVERIFY(!combo(settings, "resolutionComboBox")->isEnabled());
        QCOMPARE(current(combo(settings, "bitrateComboBox")), 1200);
        QCOMPARE(current(combo(settings, "fpsComboBox")), 30);
        // The label also carries the mark for a recommended value; current compares the item's
        // data, which is the bare 1200.
        QCOMPARE(combo(settings, "bitrateComboBox")->currentText(), QStringLiteral("1200 (推荐)"));
        clickCancel(settings);
    }

    // The record folder comes from the folder dialog and must be writable;
    // the format and the language are written on OK.
    void outputAndLanguage()
    {
        // An upper-case format and, below, a language that does not exist: the window has to show
        // a valid choice for both.
        window->classSettings.config().set("AdvOut", "RecFormat", "MP4");
        window->classSettings.config().save("tmp", "");
        zentaApp()->globalConfig.set("General", "Language", "xx-XX");
        zentaApp()->globalConfig.save("tmp", "");
        const QString folder = home + "/lessons";
        QVERIFY(QDir().mkpath(folder));

        SettingsWindow *settings = open();
        QCOMPARE(combo(settings, "languageComboBox")->currentText(), QStringLiteral("简体中文"));
        QCOMPARE(combo(settings, "recordFormatComboBox")->currentText(), QStringLiteral("mp4"));
        // The format is already corrected in the file by opening the window, before OK.
        QCOMPARE(stored("AdvOut/RecFormat").toString(), QStringLiteral("mp4"));
        auto *path = part<QLineEdit>(settings, "recordPathEdit");
        const QString before = path->text();
        QVERIFY(!before.isEmpty());

        part<OptionsList>(settings, "optionsList")->setCurrentRow(2);
        FolderDialogAnswer dialogs;
        // Nobody can create a file in /proc, not even root, so the first answer is refused under
        // any user; the second one can be written to.
        dialogs.answers = QStringList{QStringLiteral("/proc"), folder};
        part<QPushButton>(settings, "browseButton")->click();
        QTRY_COMPARE(dialogs.offered.size(), 1);
        // The dialog opens in the folder that is set now.
        QCOMPARE(dialogs.offered[0], before);
        // Also closes the box, which would otherwise stay in front of the second try. The refused
        // folder must not reach the edit field.
        QVERIFY(closeMessageBox("folderNotWritableBox").contains("/proc"));
        QCOMPARE(path->text(), before);
        part<QPushButton>(settings, "browseButton")->click();
        QTRY_COMPARE(path->text(), folder);

        combo(settings, "recordFormatComboBox")->setCurrentText("mkv");
        clickOk(settings);
        QTRY_VERIFY(!window->findChild<SettingsWindow *>());
        QCOMPARE(stored("AdvOut/RecFilePath").toString(), folder);
        QCOMPARE(stored("AdvOut/RecFormat").toString(), QStringLiteral("mkv"));
        // The language box was not touched: OK writes the one shown in place of "xx-XX".
        QCOMPARE(storedLanguage(),
                 QStringLiteral("zh-CN"));
    }

    // A write that fails is shown, with Qt's own buttons in Chinese, and the
    // window stays for another try.
    void failedWritesAreShown()
    {
        // A folder where each file belongs: nothing can replace them.
        auto block = [](const QString &path) {
            // An existing file is moved aside to be put back later. The inner folder keeps the
            // blocking one from being empty, so it cannot be removed with a plain rmdir either.
            return (!QFile::exists(path) || QFile::rename(path, path + ".kept-by-test")) &&
                   QDir().mkpath(path + "/inside");
        };
        auto unblock = [](const QString &path) {
            // The backup is missing when there was no file before; then the path is just left
            // free.
            QDir(path).removeRecursively();
            if (QFile::exists(path + ".kept-by-test"))
                QFile::rename(path + ".kept-by-test", path);
        };
        QVERIFY(block(basicPath()));
        QVERIFY(block(globalPath()));
        // A failed check returns early; without the guard the blocking folders would stay and
        // spoil the tests that follow.
        auto cleanupDirs = qScopeGuard([&]() {
            unblock(basicPath());
            unblock(globalPath());
        });

        SettingsWindow *settings = open();
        radio(settings, "hd")->click();
        // The third entry, stored as "en-US" once writing works again.
        combo(settings, "languageComboBox")->setCurrentIndex(2);
        clickOk(settings);
        // Where and what to do, in the teacher's words; no library text.
        const QString text = closeMessageBox("settingsFailureBox");
        // The message names the folder that holds the file, not the file. One box reports both
        // failures.
        QVERIFY2(text.contains("设置无法保存到文件夹“" + QFileInfo(basicPath()).path() + "”"), qPrintable(text));
        QVERIFY2(text.contains("设置无法保存到文件夹“" + QFileInfo(globalPath()).path() + "”"), qPrintable(text));
        QVERIFY2(!text.contains("Failed"), qPrintable(text));
        QVERIFY2(text.endsWith(" | 确定"), qPrintable(text));
        QVERIFY(window->findChild<SettingsWindow *>());
        QVERIFY(settings->isVisible());

        // The folders are removed by hand now, as the second OK needs them gone while the test
        // still runs.
        cleanupDirs.dismiss();
        unblock(basicPath());
        unblock(globalPath());
        // The same window again, with nothing chosen anew: the choices must have survived the
        // failed try.
        clickOk(settings);
        QTRY_VERIFY(!window->findChild<SettingsWindow *>());
        QCOMPARE(stored("Output/Quality").toInt(), 2);
        QCOMPARE(storedLanguage(),
                 QStringLiteral("en-US"));
        // Puts the language back, since the global config is shared by the tests after this one.
        zentaApp()->globalConfig.set("General", "Language", "zh-CN");
        zentaApp()->globalConfig.save("tmp", "");
    }

    // The page list: About keeps OK and Cancel, under it and uncovered;
    // dragging with the button held does not change the page; the installed
    // version is shown.
    void pageListAndAbout()
    {
        SettingsWindow *settings = open();
        auto *list = part<OptionsList>(settings, "optionsList");
        auto *buttons = part<QDialogButtonBox>(settings, "buttonBox");
        auto *stack = part<QStackedWidget>(settings, "stackedWidget");
        QWidget *viewport = list->viewport();
        // Sent to the viewport, which is what receives an item view's mouse events and what
        // visualItemRect measures from.
        QTest::mouseClick(viewport, Qt::LeftButton, {}, list->visualItemRect(list->item(3)).center());
        QCOMPARE(stack->currentIndex(), 3);
        QVERIFY(buttons->isVisible());
        // The page's geometry is relative to the stack, so it is moved by the stack's position
        // before it is compared with the buttons.
        QVERIFY2(!stack->geometry().intersects(buttons->geometry()) &&
                     !part<QWidget>(settings, "aboutPage")->geometry().translated(stack->pos()).intersects(buttons->geometry()),
                 "the About page lies over OK and Cancel");
        // childAt gives the topmost widget at that point, so even a transparent one lying over the
        // button would be found.
        QCOMPARE(settings->childAt(buttons->mapTo(settings, part<QPushButton>(settings, "cancelButton")->geometry().center())),
                 part<QPushButton>(settings, "cancelButton"));
        QCOMPARE(part<QLabel>(settings, "versionLabel")->text(), QStringLiteral("版本 " ZENTA_VERSION));
        QVERIFY(!part<QLabel>(settings, "logoLabel")->pixmap()->isNull());

        // The press alone selects row 1. The button stays down until the release further on.
        QTest::mousePress(viewport, Qt::LeftButton, {}, list->visualItemRect(list->item(1)).center());
        QCOMPARE(list->currentRow(), 1);
        QVERIFY(!buttons->isHidden());
        for (int row : {2, 3}) {
            // A move with the button held, as the window system sends it.
            const QPoint at = list->visualItemRect(list->item(row)).center();
            QMouseEvent move(QEvent::MouseMove, at, viewport->mapToGlobal(at), Qt::NoButton, Qt::LeftButton,
                             Qt::NoModifier);
            QApplication::sendEvent(viewport, &move);
        }
        QTest::mouseRelease(viewport, Qt::LeftButton, {}, list->visualItemRect(list->item(3)).center());
        // Pressed on row 1 and released over row 3: the page of the press stays.
        QCOMPARE(list->currentRow(), 1);
        QCOMPARE(stack->currentIndex(), 1);
        clickCancel(settings);
    }

    // After a change the stream has the new size, frame rate and bitrate;
    // while it runs, the video and recording settings cannot change and only
    // the language is written.
    void streamTakesTheNewSettings()
    {
        SettingsWindow *settings = open();
        radio(settings, "custom")->click();
        choose(combo(settings, "resolutionComboBox"), 540);
        choose(combo(settings, "bitrateComboBox"), 2000);
        choose(combo(settings, "fpsComboBox"), 30);
        clickOk(settings);
        QTRY_VERIFY(!window->findChild<SettingsWindow *>());

        // Taken before the stream starts, to tell this test's recording from older ones below.
        const QDateTime started = QDateTime::currentDateTime();
        window->streamButton->click();
        QTRY_VERIFY_WITH_TIMEOUT(window->handler->streamRunning, 15000);
        QElapsedTimer live;
        live.start();

        // Read while the stream runs; the OK below must leave these bytes as they are.
        const QByteArray basicBefore = fileBytes(basicPath());
        settings = open();
        for (const char *name : {"fhdRadioButton", "hdRadioButton", "sdRadioButton", "customRadioButton"})
            QVERIFY(!part<QRadioButton>(settings, name)->isEnabled());
        for (const char *name : {"resolutionComboBox", "bitrateComboBox", "fpsComboBox", "recordFormatComboBox"})
            QVERIFY(!combo(settings, name)->isEnabled());
        QVERIFY(!part<QLineEdit>(settings, "recordPathEdit")->isEnabled());
        QVERIFY(!part<QPushButton>(settings, "browseButton")->isEnabled());
        QCOMPARE(settings->findChildren<QLabel *>("lockedNote").size(), 2);
        // The second entry, stored as "zh-TW". It is the one choice made here that may still be
        // written.
        combo(settings, "languageComboBox")->setCurrentIndex(1);
        clickOk(settings);
        QTRY_VERIFY(!window->findChild<SettingsWindow *>());
        QCOMPARE(fileBytes(basicPath()), basicBefore);
        QCOMPARE(storedLanguage(),
                 QStringLiteral("zh-TW"));
        QVERIFY(window->handler->streamRunning);

        // The time spent in the settings window counts as well. At 30 fps, 6 s give about 180
        // packets, far above the ten that probeVideo needs, and enough to average the bitrate.
        QTRY_VERIFY_WITH_TIMEOUT(live.elapsed() > 6000, 10000);
        window->streamButton->click();
        QTRY_VERIFY_WITH_TIMEOUT(!window->handler->streamActive(), 15000);

        QStringList received;
        for (const QString &file : rtmp.recordings())
            if (QFileInfo(file).lastModified() >= started)
                received << file;
        // Stops the test unless there is exactly one file, so the index below is valid.
        QCOMPARE(received.size(), 1);
        const VideoProbe video = probeVideo(received[0]);
        QVERIFY2(video.ok, qPrintable(video.error));
        QCOMPARE(video.width, 960);
        QCOMPARE(video.height, 540);
        // Measured from the recording, so anything between 28.5 and 31.5 passes.
        QVERIFY2(qAbs(video.fps - 30) < 1.5, qPrintable(QString::number(video.fps)));
        // The target is 2000. An encoder meets its bitrate only on average, and the recording is
        // short, hence the wide band.
        QVERIFY2(video.kbps > 1500 && video.kbps < 2600, qPrintable(QString::number(video.kbps)));
        qInfo("nginx received %dx%d at %.1f fps, %.0f kb/s", video.width, video.height, video.fps, video.kbps);
    }

    void cleanupTestCase()
    {
        // Still inside qExec: the windows go before runInStudio destroys the application object.
        zentaApp()->deleteWindows();
    }
};

int main(int argc, char **argv)
{
    // Must come first, while the process has no other thread: it adds the variables that the calls
    // below then only give new values.
    studiotest::prepareStudioProcess();
    // Declared before the servers, so it is removed after they have gone.
    QTemporaryDir home;
    // Before the application reads its folders. The empty home is also why the first "basic.ini"
    // has no video choice.
    studiotest::useFreshHome(home.path());
    studiotest::AutoClassServers servers;
    // The reason has already been printed by the function that failed.
    if (!servers.start())
        return 1;
    // Builds the application first and then TestSettings from the last two arguments; the servers
    // are passed by reference and not copied.
    return studiotest::runInStudio<TestSettings>(argc, argv, servers.rtmp, home.path());
}

#include "test_settings.moc"
