/*
 * Drives real properties windows over libobs sources by clicking and typing, then reads back the
 * sources' settings, the scene and the emitted signals. initTestCase starts libobs through env and
 * then registers a source that draws slowly. That source's callbacks fill three atomics, from
 * which the two drawing tests learn whether a draw is under way and whether a source was destroyed
 * during one. The windows delete themselves after closing, so the tests follow them with a
 * QPointer or run the deferred deletes themselves. Type names, letterbox areas, content names and
 * camera switches are checked from tables of rows.
 */
#include <QtTest>

#include "ObsTestEnv.h"
#include "PropertiesTestUtil.h"
#include "Settled.h"
#include "widgets/ObsQtTypes.h"
#include "scene/SourceLetterbox.h"
#include "scene/VexaBasicProperties.h"
#include "scene/VexaPropertiesView.h"
#include "widgets/BaseDisplay.h"

#include <QColorDialog>
#include <QComboBox>
#include <QElapsedTimer>
#include <QLabel>
#include <QSpinBox>

#include <obs.hpp>

#include <atomic>
#include <chrono>
#include <thread>

namespace {

// ---- a source that takes its time to draw -------------------------------------

std::atomic<int> drawsInProgress{0};
// Raised as the last step of video_render, so it counts finished draws; closeWhileDrawing compares
// two readings to show that no draw followed the close.
std::atomic<int> drawsDone{0};
// Set by the destroy callback and never cleared there, so a single bad destruction stays visible
// until the test's final check; switchWhileDrawing clears it before it starts.
std::atomic<bool> destroyedWhileDrawing{false};

// State of one source. The shared counter can't tell which source is being drawn, so the destroy
// callback reads this flag of the very instance it is about to free. It is atomic because drawing
// and destruction may happen on different threads.
struct SlowDraw {
    std::atomic<bool> drawing{false};
};

// libobs has to be running before this is called. It takes plain function pointers, so the lambdas
// capture nothing and share state through data or the atomics above. libobs copies info, which is
// why a local is enough.
void registerSlowDraw()
{
    obs_source_info info = {};
    info.id = "test_slow_draw";
    info.type = OBS_SOURCE_TYPE_INPUT;
    // With OBS_SOURCE_CUSTOM_DRAW libobs leaves the drawing to video_render, which here paints
    // nothing and just takes time.
    info.output_flags = OBS_SOURCE_VIDEO | OBS_SOURCE_CUSTOM_DRAW;
    info.get_name = [](void *) { return "Slow draw"; };
    info.create = [](obs_data_t *, obs_source_t *) -> void * { return new SlowDraw; };
    info.destroy = [](void *data) {
        auto *self = static_cast<SlowDraw *>(data);
        if (self->drawing)
            destroyedWhileDrawing = true;
        delete self;
    };
    info.get_width = [](void *) { return 64u; };
    info.get_height = [](void *) { return 36u; };
    info.video_render = [](void *data, gs_effect_t *) {
        auto *self = static_cast<SlowDraw *>(data);
        // The flag goes up before the counter and comes down after it, so whoever sees
        // drawsInProgress above zero can rely on the drawn source's own flag being set already.
        self->drawing = true;
        ++drawsInProgress;
        // Long enough for a polling test to catch a draw midway and act while it still runs.
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        --drawsInProgress;
        self->drawing = false;
        ++drawsDone;
    };
    obs_register_source(&info);
}

// Asks a throwaway camera source which devices it offers and returns the setting value of the one
// shown as "Test Pattern". The result is empty if there is no such list or entry, so the caller
// has to check it.
QString testPatternId()
{
    OBSSourceAutoRelease probe = obs_source_create_private("dshow_input", "probe", nullptr);
    obs_properties_t *props = obs_source_properties(probe);
    obs_property_t *list = obs_properties_get(props, "video_device_id");
    QString id;
    // The item's name is what the user sees, its string is what goes into the settings; the search
    // goes by the first and returns the second.
    for (size_t i = 0; list && i < obs_property_list_item_count(list); ++i) {
        if (QString(obs_property_list_item_name(list, i)) == "Test Pattern")
            id = obs_property_list_item_string(list, i);
    }
    // The list belongs to props, so it can't be used after this; id is a QString with its own copy
    // of the text.
    obs_properties_destroy(props);
    return id;
}

} // namespace

// The properties window on its own: what Cancel, Defaults and the source's
// removal leave behind, the camera switch, names taken from the content, the
// preview's letterbox, and its draws on libobs's graphics thread while the
// window switches sources or closes.
class TestPropertiesWindow : public QObject {
    Q_OBJECT

    std::unique_ptr<ObsTestEnv> env;

    // From here on the window owns itself: closing it schedules its deletion, so w must not be
    // used once the event loop has run after a close.
    static VexaBasicProperties *openWindow(VexaBasicProperties *w)
    {
        w->setAttribute(Qt::WA_DeleteOnClose);
        w->show();
        return w;
    }

    // Picks a colour the way a user does, through the button of the property and the dialog it
    // opens. Changing the dialog's colour alone would not do, as it is the Ok click that accepts
    // it.
    static void chooseColour(VexaBasicProperties *w, const char *property, const QColor &colour)
    {
        // Set up before the click, because the dialog appears during the click and needs its
        // handler waiting.
        ModalAction choose([&](QWidget *dialog) {
            qobject_cast<QColorDialog *>(dialog)->setCurrentColor(colour);
            clickDialogButton(dialog, QDialogButtonBox::Ok);
        });
        QTest::mouseClick(controlOf<QPushButton>(w->view()->formWidget, property), Qt::LeftButton);
        // A failure here is recorded but leaves just this helper; the calling test goes on to its
        // next check.
        QVERIFY(choose.opened);
    }

private slots:
    void initTestCase()
    {
        // The Qt types come first, then libobs, then the slow source, which can be registered only
        // with libobs running. If env fails, the check returns early and QtTest skips the test
        // functions.
        registerObsQtTypes();
        env = std::make_unique<ObsTestEnv>();
        QVERIFY2(env->ok(), qPrintable(env->error()));
        registerSlowDraw();
    }

    // Shuts libobs down after the last test function, when the references held in the tests' local
    // variables have already been let go.
    void cleanupTestCase() { env.reset(); }

    // Every type of our modules has its name in each language of the
    // program, from the modules' own locale files.
    void typeNamesInEveryLanguage_data()
    {
        // QtTest calls the function of the same name without _data once for each row; QFETCH finds
        // a column by this name and needs the same type.
        QTest::addColumn<QString>("locale");
        QTest::newRow("zh-CN") << "zh-CN";
        QTest::newRow("zh-TW") << "zh-TW";
        QTest::newRow("en-US") << "en-US";
    }

    void typeNamesInEveryLanguage()
    {
        QFETCH(QString, locale);
        // Has to come before the names are read, as the modules load their texts for the locale
        // set here.
        obs_set_locale(locale.toUtf8());
        // Exact names are checked for these six types in zh-CN; the others, and the other two
        // languages, are checked by missing keys and by script.
        const QMap<QString, QString> chinese{{"text_gdiplus", "文字"},      {"image_source", "图片"},
                                             {"ffmpeg_source", "媒体源"},   {"window_capture", "窗口采集"},
                                             {"dshow_input", "视频采集设备"}, {"color_source", "色块"}};
        QStringList seen;
        for (const char *id : {"color_source", "image_source", "text_gdiplus", "ffmpeg_source", "monitor_capture",
                               "window_capture", "wasapi_input_capture", "wasapi_output_capture", "dshow_input",
                               "zenta_video_call"}) {
            const QString name = QString::fromUtf8(obs_source_get_display_name(id));
            // A missing text shows its key.
            const QStringList keys{"TextGDIPlus", "ImageInput", "MediaSource", "WindowCapture", "Camera",
                                   "ColorSource", "MonitorCapture", "AudioInput", "AudioOutput", "VideoCall"};
            QVERIFY2(!keys.contains(name), qPrintable(QString(id) + ": " + name));
            // U+4E00 opens the block of common Chinese characters. One such character is enough,
            // so a Chinese name may also hold Latin letters: 视 is U+89C6 and counts, while plain
            // English letters lie far below.
            const bool cjk = std::any_of(name.begin(), name.end(), [](QChar c) { return c.unicode() >= 0x4E00; });
            // Works both ways: a Chinese locale must give at least one such character and en-US
            // must give none, which also catches a text that fell back to the wrong language.
            QVERIFY2(cjk == (locale != "en-US"), qPrintable(QString(id) + ": " + name));
            if (locale == "zh-CN" && chinese.contains(id))
                QCOMPARE(name, chinese.value(id));
            seen << id;
        }
        QVERIFY(seen.contains("dshow_input") && seen.contains("text_gdiplus"));
        // The locale is one setting for the whole of libobs, so it's put back for the tests that
        // follow.
        obs_set_locale("en-US");
    }

    void previewLetterbox_data()
    {
        QTest::addColumn<QSize>("source");
        QTest::addColumn<QSize>("display");
        QTest::addColumn<QRect>("area");
        // The smaller of the two scales wins. Here 180/720 = 0.25 is less than 480/1280 = 0.375,
        // so the picture is 320x180 and the spare 160 pixels split into 80 on each side.
        QTest::newRow("wider display: bars left and right") << QSize(1280, 720) << QSize(480, 180) << QRect(80, 0, 320, 180);
        // Now the width decides: 0.375 makes 480x270, and the spare 130 rows leave 65 above.
        QTest::newRow("taller display: bars top and bottom") << QSize(1280, 720) << QSize(480, 400) << QRect(0, 65, 480, 270);
        QTest::newRow("same shape") << QSize(640, 360) << QSize(480, 270) << QRect(0, 0, 480, 270);
        // A 1x1 source in 100x50 is scaled by 50, giving a 50x50 square with 25 pixels on either
        // side; without the lower limit of 1 the scale would divide by zero.
        QTest::newRow("zero size counts as 1") << QSize(0, 0) << QSize(100, 50) << QRect(25, 0, 50, 50);
    }

    void previewLetterbox()
    {
        QFETCH(QSize, source);
        QFETCH(QSize, display);
        QFETCH(QRect, area);
        QCOMPARE(letterboxSource(uint32_t(source.width()), uint32_t(source.height()), uint32_t(display.width()),
                                 uint32_t(display.height()))
                     .rect,
                 area);
    }

    void namesFromContent_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("setting");
        QTest::addColumn<QString>("value");
        QTest::addColumn<QString>("name");
        // Only the last extension is dropped: "logo.final.png" keeps its inner dot and becomes
        // "logo.final".
        QTest::newRow("image base name") << "image_source" << "file" << "/pics/logo.final.png" << "logo.final";
        QTest::newRow("media base name") << "ffmpeg_source" << "local_file" << "/v/intro.mp4" << "intro";
        // A window setting joins title, class and program with ':', and a ':' inside the title is
        // written #3A. The title therefore has to be split off first and decoded afterwards, or
        // "板书:一" would be cut at its own colon.
        QTest::newRow("window title") << "window_capture" << "window" << "板书#3A一:QWidget:vexa" << "板书:一";
        QTest::newRow("window setting ending with ':'") << "window_capture" << "window" << "abc:" << "";
        QTest::newRow("window setting without ':'") << "window_capture" << "window" << "abc" << "";
        QTest::newRow("text") << "text_gdiplus" << "text" << "第一课" << "第一课";
        QTest::newRow("colour has none") << "color_source" << "" << "" << "";
    }

    void namesFromContent()
    {
        QFETCH(QString, kind);
        QFETCH(QString, setting);
        QFETCH(QString, value);
        QFETCH(QString, name);
        OBSDataAutoRelease settings = obs_data_create();
        // A row without a setting key leaves the data untouched, so that source is made from its
        // type's defaults.
        if (!setting.isEmpty())
            obs_data_set_string(settings, setting.toUtf8(), value.toUtf8());
        // Private sources stay out of libobs's lookup by name, so every row can use the same name.
        OBSSourceAutoRelease source = obs_source_create_private(kind.toUtf8(), "named", settings);
        QCOMPARE(VexaBasicProperties::nameFromContent(source), name);
    }

    // A taken name gets " 2", " 3", ...; the source itself counts.
    void uniqueNames()
    {
        QCOMPARE(VexaBasicProperties::uniqueSourceName("logo.final"), QString("logo.final"));
        // Created as a public source, since libobs doesn't find private ones by name and the name
        // would still look free.
        OBSSourceAutoRelease first = obs_source_create("color_source", "logo.final", nullptr, nullptr);
        QCOMPARE(VexaBasicProperties::uniqueSourceName("logo.final"), QString("logo.final 2"));
        OBSSourceAutoRelease second = obs_source_create("color_source", "logo.final 2", nullptr, nullptr);
        QCOMPARE(VexaBasicProperties::uniqueSourceName("logo.final"), QString("logo.final 3"));
        obs_source_remove(first);
        obs_source_remove(second);
    }

    // Cancel puts back the settings of the opening; Defaults clears them;
    // removing the source elsewhere closes the window as Cancel does.
    void cancelDefaultsAndRemoval()
    {
        // Both values are given explicitly, so they are user values that Cancel can be seen to
        // restore and Defaults to clear.
        OBSDataAutoRelease initial = obs_data_create();
        obs_data_set_int(initial, "color", 0xFF0000FF);
        obs_data_set_int(initial, "width", 300);
        OBSSourceAutoRelease source = obs_source_create("color_source", "swatch", initial, nullptr);
        // This is the source's live settings object, not a snapshot, so the checks below see each
        // change the window makes without fetching it again.
        OBSDataAutoRelease settings = obs_source_get_settings(source);

        auto *w = openWindow(new VexaBasicProperties(nullptr, OBSSource(source.Get()), false));
        QVERIFY(w->buttonBox->findChild<QPushButton *>("restoreButton")->isVisibleTo(w));
        chooseColour(w, "color", QColor(0, 255, 0));
        // libobs keeps colours as 0xAABBGGRR: opaque green is 0xFF00FF00 and the starting
        // 0xFF0000FF is red. The new value is already in the source before any OK, which is why
        // Cancel has something to undo.
        QCOMPARE(obs_data_get_int(settings, "color"), 0xFF00FF00);
        QSignalSpy rejected(w, &VexaBasicProperties::rejected);
        QPointer<VexaBasicProperties> guard(w);
        QTest::mouseClick(w->buttonBox->findChild<QPushButton *>("cancelButton"), Qt::LeftButton);
        QCOMPARE(rejected.count(), 1);
        QCOMPARE(obs_data_get_int(settings, "color"), 0xFF0000FF);
        QCOMPARE(obs_data_get_int(settings, "width"), 300);
        // Deletion after a close is deferred, so the event loop has to run before the pointer
        // turns null.
        QTRY_VERIFY(!guard);

        w = openWindow(new VexaBasicProperties(nullptr, OBSSource(source.Get()), false));
        QTest::mouseClick(w->buttonBox->findChild<QPushButton *>("restoreButton"), Qt::LeftButton);
        // With the user value gone, reading the key gives the type's default, here 0xFFFFFFFF. The
        // label is checked as well, to show that the form was refreshed and not just the data.
        QVERIFY(!obs_data_has_user_value(settings, "color"));
        QCOMPARE(obs_data_get_int(settings, "color"), 0xFFFFFFFF);
        QCOMPARE(controlOf<QLabel>(w->view()->formWidget, "color")->text(), QString("#ffffffff"));
        QSignalSpy accepted(w, &VexaBasicProperties::accepted);
        guard = w;
        QTest::mouseClick(w->buttonBox->findChild<QPushButton *>("okButton"), Qt::LeftButton);
        QCOMPARE(accepted.count(), 1);
        QTRY_VERIFY(!guard);
        QCOMPARE(obs_data_get_int(settings, "color"), 0xFFFFFFFF);

        // Written before the third window opens, so 77 and not the earlier 300 is what this window
        // must put back.
        obs_data_set_int(settings, "width", 77);
        w = openWindow(new VexaBasicProperties(nullptr, OBSSource(source.Get()), false));
        QSignalSpy removedRejected(w, &VexaBasicProperties::rejected);
        guard = w;
        QSpinBox *width = controlOf<QSpinBox>(w->view()->formWidget, "width");
        // Selecting first makes the typed 5 replace 77 instead of being inserted beside it.
        width->selectAll();
        QTest::keyClicks(width, "5");
        QCOMPARE(obs_data_get_int(settings, "width"), 5);
        // The test's own reference keeps the source alive after the removal, so its settings can
        // still be read. The value must go from 5 back to 77, with one rejected signal.
        obs_source_remove(source);
        QTRY_VERIFY(!guard);
        QCOMPARE(removedRejected.count(), 1);
        QCOMPARE(obs_data_get_int(settings, "width"), 77);
    }

    // The camera whose device another camera uses: the window moves to that
    // camera, touching neither camera's device; OK replaces the item at its
    // transform, Cancel leaves the scene and emits nothing. A device that no
    // camera uses gets a new camera named after the device; a removed camera
    // that something still holds does not count as using it.
    void cameraSwitch_data()
    {
        QTest::addColumn<bool>("existing");
        QTest::addColumn<bool>("removedHeld");
        QTest::addColumn<bool>("ok");
        QTest::newRow("to an existing camera, OK") << true << false << true;
        QTest::newRow("to an existing camera, Cancel") << true << false << false;
        QTest::newRow("to a new camera, OK") << false << false << true;
        QTest::newRow("to a new camera past a removed one, OK") << false << true << true;
    }

    void cameraSwitch()
    {
        QFETCH(bool, existing);
        QFETCH(bool, removedHeld);
        QFETCH(bool, ok);
        const QString pattern = testPatternId();
        QVERIFY(!pattern.isEmpty());
        OBSDataAutoRelease usesPattern = obs_data_create();
        obs_data_set_string(usesPattern, "video_device_id", pattern.toUtf8());
        OBSSourceAutoRelease other;
        if (existing)
            other = obs_source_create("dshow_input", "讲台摄像头", usesPattern, nullptr);
        // Removed, but its last reference not yet let go (as by a thread of
        // libobs that still has it).
        OBSSourceAutoRelease removed;
        if (removedHeld) {
            removed = obs_source_create("dshow_input", "已删除摄像头", usesPattern, nullptr);
            obs_source_remove(removed);
        }
        // A camera whose device has gone: the form offers the devices there are.
        OBSDataAutoRelease gone = obs_data_create();
        // This device is not in the list, so the form shows another. The checks below expect the
        // window to have switched to the Test Pattern camera on opening, without a click in the
        // form.
        obs_data_set_string(gone, "video_device_id", "Old camera:/dev/video9");
        OBSSourceAutoRelease camera = obs_source_create("dshow_input", "旧摄像头", gone, nullptr);
        OBSSceneAutoRelease scene = obs_scene_create("camera scene");
        obs_sceneitem_t *item = obs_scene_add(scene, camera);
        // Position and rotation differ from a new item's defaults, so finding them on the
        // replacement proves that the transform was carried over.
        const vec2 pos{{{200.0f, 120.0f}}};
        obs_sceneitem_set_pos(item, &pos);
        obs_sceneitem_set_rot(item, 90.0f);

        auto *w = openWindow(new VexaBasicProperties(nullptr, OBSSource(camera.Get()), OBSSceneItem(item)));
        QVERIFY(!w->buttonBox->findChild<QPushButton *>("restoreButton")->isVisibleTo(w));
        QVERIFY(w->openedSource == camera.Get());
        QVERIFY(w->shownSource != camera.Get());
        if (existing) {
            QVERIFY(w->shownSource == other.Get());
        } else {
            QCOMPARE(QString(obs_source_get_name(w->shownSource)), QString("Test Pattern"));
            // The new camera exists as a source, but it enters the scene only with OK.
            QVERIFY(!obs_scene_find_source(scene, "Test Pattern"));
        }
        QVERIFY(w->view()->sourceObject == w->shownSource.Get());
        OBSDataAutoRelease cameraSettings = obs_source_get_settings(camera);
        QCOMPARE(QString(obs_data_get_string(cameraSettings, "video_device_id")), QString("Old camera:/dev/video9"));
        OBSDataAutoRelease shownSettings = obs_source_get_settings(w->shownSource);
        QCOMPARE(QString(obs_data_get_string(shownSettings, "video_device_id")), pattern);

        QSignalSpy accepted(w, &VexaBasicProperties::accepted);
        QSignalSpy rejected(w, &VexaBasicProperties::rejected);
        // A counted reference that outlives the window, so the chosen camera's name can still be
        // read once the window is gone.
        const OBSSource chosen = w->shownSource;
        QPointer<VexaBasicProperties> guard(w);
        QTest::mouseClick(w->buttonBox->findChild<QPushButton *>(ok ? "okButton" : "cancelButton"), Qt::LeftButton);
        QTRY_VERIFY(!guard);
        // Neither signal is sent after a switch, whichever button was pressed.
        QCOMPARE(accepted.count() + rejected.count(), 0);
        obs_sceneitem_t *now = obs_scene_find_source(scene, obs_source_get_name(chosen));
        if (ok) {
            QVERIFY(now);
            QVERIFY(!obs_scene_find_source(scene, "旧摄像头"));
            vec2 at;
            obs_sceneitem_get_pos(now, &at);
            QCOMPARE(QPointF(at.x, at.y), QPointF(200, 120));
            QCOMPARE(obs_sceneitem_get_rot(now), 90.0f);
            QVERIFY(obs_sceneitem_visible(now));
        } else {
            QVERIFY(!now);
            QVERIFY(obs_scene_find_source(scene, "旧摄像头"));
        }
        // The rows reuse these names and this device, so a camera left behind could change which
        // one the next row's window chooses.
        obs_source_remove(obs_scene_get_source(scene));
        if (other)
            obs_source_remove(other);
        obs_source_remove(camera);
    }

    // Closing waits for a draw in progress; afterwards nothing draws for the
    // window any more.
    void closeWhileDrawing()
    {
        OBSSourceAutoRelease slow = obs_source_create("test_slow_draw", "slow", nullptr, nullptr);
        auto *w = openWindow(new VexaBasicProperties(nullptr, OBSSource(slow.Get()), false));
        QVERIFY(QTest::qWaitForWindowExposed(w));
        // The preview's display may be created some time after the window appears, and nothing is
        // drawn for the window until it exists.
        QTRY_VERIFY_WITH_TIMEOUT(w->previewDisplay && w->previewDisplay->displayHandle, 5000);
        QTRY_VERIFY_WITH_TIMEOUT(drawsInProgress.load() > 0, 5000);
        QElapsedTimer clock;
        clock.start();
        w->close();
        // Checked once, without retrying: close() itself must have blocked until the draw ended. A
        // retry would also pass if the draw had merely finished a little later.
        QCOMPARE(drawsInProgress.load(), 0);
        qInfo("close waited %lld ms for the draw", clock.elapsed());
        const int done = drawsDone.load();
        // libobs draws every display once a frame.
        QVERIFY(settled::videoFrame());
        QCOMPARE(drawsDone.load(), done);
        // Runs the window's deferred deletion now, while slow still holds the source.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    // Switching the shown source while it is drawn: the source it replaces is
    // released only after the draw, never during it.
    void switchWhileDrawing()
    {
        destroyedWhileDrawing = false;
        OBSSourceAutoRelease opened = obs_source_create("test_slow_draw", "opened", nullptr, nullptr);
        auto *w = openWindow(new VexaBasicProperties(nullptr, OBSSource(opened.Get()), false));
        QVERIFY(QTest::qWaitForWindowExposed(w));
        // Round 0 replaces opened, which the test still holds. Rounds 1 to 3 each replace the
        // source of the round before, whose test reference ended with that round, so the window's
        // release can destroy it. Waiting for a draw first puts the switch in the middle of one.
        for (int round = 0; round < 4; ++round) {
            OBSSourceAutoRelease next = obs_source_create("test_slow_draw", QString("switched %1").arg(round).toUtf8(), nullptr, nullptr);
            QTRY_VERIFY_WITH_TIMEOUT(drawsInProgress.load() > 0, 5000);
            // The previous switched source (if any) has no other reference.
            w->setSource(OBSSource(next.Get()));
        }
        // The source of round 3 is still shown, so closing has to let it go under the same
        // conditions.
        QTRY_VERIFY_WITH_TIMEOUT(drawsInProgress.load() > 0, 5000);
        w->close();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QVERIFY(!destroyedWhileDrawing);
    }
};

// Creates the application object and runs the private slots in order of declaration. The class
// with Q_OBJECT sits in this .cpp, so its moc output has to be included below.
QTEST_MAIN(TestPropertiesWindow)
#include "test_properties_window.moc"
