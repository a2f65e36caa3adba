#include <QtTest>

#include "FrameGrabber.h"
#include "TestMedia.h"
#include "LocalPlatform.h"
#include "PropertiesTestUtil.h"
#include "StudioTestProcess.h"
#include "StudioTestRun.h"
#include "TestProcess.h"
#include "app/StartUp.h"
#include "app/ZentaApp.h"
#include "livewindow/LiveWindow.h"
#include "scene/VexaBasicProperties.h"
#include "scene/VexaPropertiesView.h"
#include "widgets/BaseSlider.h"
#include "tools/LoginWindow.h"

#include <QCheckBox>
#include <QColorDialog>
#include <QComboBox>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPlainTextEdit>
#include <QSpinBox>
#include <QTemporaryDir>
#include <QToolButton>

#include <obs.hpp>
#include <xcb/xcb.h>

namespace {

// How many pixels of a canvas rectangle show the colour in an output frame.
int pixelsNear(const QImage &frame, const QRect &canvasRect, const QColor &colour, int tolerance = 24)
{
    obs_video_info ovi = {};
    obs_get_video_info(&ovi);
    const double sx = double(frame.width()) / ovi.base_width, sy = double(frame.height()) / ovi.base_height;
    const QRect r(int(canvasRect.x() * sx), int(canvasRect.y() * sy), int(canvasRect.width() * sx),
                  int(canvasRect.height() * sy));
    int count = 0;
    for (int y = r.top(); y <= r.bottom() && y < frame.height(); y += 2)
        for (int x = r.left(); x <= r.right() && x < frame.width(); x += 2)
            count += FrameGrabber::near(frame.pixelColor(x, y), colour, tolerance) ? 1 : 0;
    return count;
}

} // namespace

// Gives a window the class another program's window would have.
static bool setWindowClass(WId window, const QByteArray &name)
{
    xcb_connection_t *conn = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(conn)) {
        xcb_disconnect(conn);
        return false;
    }
    const QByteArray value = name + '\0' + name + '\0';
    xcb_generic_error_t *error = xcb_request_check(
        conn, xcb_change_property_checked(conn, XCB_PROP_MODE_REPLACE, xcb_window_t(window), XCB_ATOM_WM_CLASS,
                                          XCB_ATOM_STRING, 8, uint32_t(value.size()), value.constData()));
    free(error);
    xcb_disconnect(conn);
    return error == nullptr;
}

// Each add-source button of the class window opens an editor that sets its
// source up end to end: the teacher sets it through the form, confirms, and
// the item shows in the program picture as set, named after its content.
// The studio runs in its default language, Chinese.
class TestPropertiesStudio : public QObject {
    Q_OBJECT

    LocalPlatform &platform;
    QTemporaryDir work;
    QPointer<LoginWindow> login;
    QPointer<LiveWindow> window;
    std::unique_ptr<FrameGrabber> grabber;

public:
    explicit TestPropertiesStudio(LocalPlatform &platform) : platform(platform) {}

private:
    // Clicks a side-bar button and returns the editor it opened, checking the
    // Chinese name the new source was given.
    VexaBasicProperties *openFromButton(QToolButton *button, const QString &defaultName)
    {
        QTest::mouseClick(button, Qt::LeftButton);
        if (!window->propertiesWindow)
            return nullptr;
        VexaBasicProperties *props = window->propertiesWindow;
        if (!QTest::qWaitForWindowExposed(props))
            return nullptr;
        const QString name = QString::fromUtf8(obs_source_get_name(props->source()));
        if (name != defaultName) {
            qWarning("new source named '%s', expected '%s'", qPrintable(name), qPrintable(defaultName));
            return nullptr;
        }
        return props;
    }

    QWidget *form() const { return window->propertiesWindow->view()->formWidget; }

    // OK, then the item of that name in the scene on screen.
    OBSSceneItem confirm(const QString &expectedName)
    {
        QPointer<VexaBasicProperties> props = window->propertiesWindow.data();
        QTest::mouseClick(props->buttonBox->findChild<QPushButton *>("okButton"), Qt::LeftButton);
        if (!QTest::qWaitFor([&]() { return !props; }, 5000))
            return OBSSceneItem();
        OBSScene scene = window->activeScene(false);
        return OBSSceneItem(obs_scene_find_source(scene, expectedName.toUtf8().constData()));
    }

    void chooseFile(const QString &path)
    {
        ModalAction pick([&](QWidget *w) {
            auto *dialog = qobject_cast<QFileDialog *>(w);
            QVERIFY(dialog);
            auto *name = dialog->findChild<QLineEdit *>("fileNameEdit");
            // Pasted whole: the completer of a typed path grabs the keys.
            name->setText(path);
            QTest::keyClick(name, Qt::Key_Return);
        });
        QPushButton *browse = nullptr;
        for (QPushButton *b : form()->findChildren<QPushButton *>())
            if (!b->property("propertyName").toString().isEmpty() && b->text() == QStringLiteral("浏览"))
                browse = b;
        QVERIFY(browse);
        QTest::mouseClick(browse, Qt::LeftButton);
        QVERIFY(pick.opened);
    }

    void chooseColour(const char *property, const QColor &colour)
    {
        ModalAction choose([&](QWidget *dialog) {
            qobject_cast<QColorDialog *>(dialog)->setCurrentColor(colour);
            clickDialogButton(dialog, QDialogButtonBox::Ok);
        });
        QTest::mouseClick(controlOf<QPushButton>(form(), property), Qt::LeftButton);
        QVERIFY(choose.opened);
    }

    // Down-arrow presses on a combo box until its text contains `text`.
    static bool chooseEntry(QComboBox *combo, const QString &text)
    {
        combo->setFocus();
        for (int i = 0; i <= combo->count() && !combo->currentText().contains(text); ++i)
            QTest::keyClick(combo, i == 0 ? Qt::Key_Home : Qt::Key_Down);
        return combo->currentText().contains(text);
    }

    bool showsColour(const QRect &canvasRect, const QColor &colour, int minimum)
    {
        return grabber->waitFor([&](const QImage &f) { return pixelsNear(f, canvasRect, colour) >= minimum; }, 10000);
    }

private slots:
    void initTestCase()
    {
        QCOMPARE(studiotest::openFirstClass(login, window, &platform), QString());
        grabber = std::make_unique<FrameGrabber>();
        QVERIFY(grabber->waitForFrames(1));
    }

    void init() { QVERIFY2(window, "the class window is gone"); }

    void cleanup()
    {
        if (window && window->propertiesWindow)
            window->propertiesWindow->close();
        // Each case starts from an empty scene.
        if (window)
            LiveWindow::enumSceneItems(window->activeScene(false), [](obs_sceneitem_t *item) {
                obs_sceneitem_remove(item);
                return true;
            });
    }

    void cleanupTestCase() { grabber.reset(); }

    // 文字: the text typed and the colour chosen show at the item's place.
    void textButton()
    {
        VexaBasicProperties *props = openFromButton(window->addTextButton, QStringLiteral("文字"));
        QVERIFY(props);
        QCOMPARE(props->titleLabel->text(), QStringLiteral("文字"));
        auto *text = controlOf<QPlainTextEdit>(form(), "text");
        QCOMPARE(text->placeholderText(), QStringLiteral("请输入文字"));
        typeText(text, QStringLiteral("██"));
        chooseColour("color", QColor(230, 30, 30));
        OBSSceneItem item = confirm(QStringLiteral("██"));
        QVERIFY(item);
        OBSDataAutoRelease settings = obs_source_get_settings(obs_sceneitem_get_source(item));
        QCOMPARE(QString(obs_data_get_string(settings, "text")), QStringLiteral("██"));
        QVERIFY(showsColour(QRect(0, 0, 160, 90), QColor(230, 30, 30), 20));
    }

    // 图片: the file chosen in the dialog shows, and names the source.
    void pictureButton()
    {
        const QString file = work.path() + "/板书照片.png";
        QImage picture(240, 160, QImage::Format_RGB32);
        picture.fill(QColor(40, 120, 220));
        QVERIFY(picture.save(file));
        VexaBasicProperties *props = openFromButton(window->addPictureButton, QStringLiteral("图片"));
        QVERIFY(props);
        // The form has only the file row.
        QCOMPARE(int(props->view()->rowBindings.size()), 1);
        chooseFile(file);
        OBSSceneItem item = confirm(QStringLiteral("板书照片"));
        QVERIFY(item);
        QVERIFY(showsColour(QRect(40, 30, 160, 100), QColor(40, 120, 220), 100));
    }

    // 媒体: a clip chosen in the dialog plays, looping as ticked.
    void mediaButton()
    {
        const QString clip = work.path() + "/intro.mp4";
        QString error;
        QVERIFY2(runFfmpeg({"-f", "lavfi", "-i", "color=c=0x28c85a:s=320x180:r=30:d=2", "-c:v", "libx264", "-pix_fmt",
                            "yuv420p", clip},
                           &error),
                 qPrintable(error));
        VexaBasicProperties *props = openFromButton(window->addMediaButton, QStringLiteral("媒体源"));
        QVERIFY(props);
        chooseFile(clip);
        auto *looping = controlOf<QCheckBox>(form(), "looping");
        QTest::mouseClick(looping, Qt::LeftButton, {}, QPoint(8, looping->height() / 2));
        OBSSceneItem item = confirm(QStringLiteral("intro"));
        QVERIFY(item);
        OBSDataAutoRelease settings = obs_source_get_settings(obs_sceneitem_get_source(item));
        QVERIFY(obs_data_get_bool(settings, "looping"));
        QCOMPARE(QString(obs_data_get_string(settings, "local_file")), clip);
        QVERIFY(showsColour(QRect(60, 40, 200, 100), QColor(40, 200, 90), 100));
    }

    // 窗口: the window picked from the system's list shows, named after its
    // title; once the window has gone the form says so and keeps the choice.
    void windowButton()
    {
        const QColor colour(230, 40, 170);
        auto target = std::make_unique<ColourWindow>(colour);
        const QString title = QString("板书-%1").arg(QCoreApplication::applicationPid());
        target->setWindowTitle(title);
        target->setFixedSize(240, 160);
        target->move(1500, 850);
        target->show();
        QVERIFY(QTest::qWaitForWindowExposed(target.get()));
        // Another program's window: the studio does not offer its own.
        QVERIFY(setWindowClass(target->winId(), "板书程序"));

        VexaBasicProperties *props = openFromButton(window->addWindowButton, QStringLiteral("窗口采集"));
        QVERIFY(props);
        auto *list = controlOf<QComboBox>(form(), "window");
        QVERIFY2(chooseEntry(list, title), qPrintable(list->currentText()));
        OBSSceneItem item = confirm(title);
        QVERIFY(item);
        QVERIFY(showsColour(QRect(20, 20, 200, 120), colour, 100));

        const QString setting = [&] {
            OBSDataAutoRelease s = obs_source_get_settings(obs_sceneitem_get_source(item));
            return QString(obs_data_get_string(s, "window"));
        }();
        // The teacher closes that program: its window is gone.
        target.reset();
        QTest::qWait(200);
        window->sourceShowProperties(item);
        QTRY_VERIFY(window->propertiesWindow);
        list = controlOf<QComboBox>(form(), "window");
        QVERIFY2(list->currentText().contains(QStringLiteral("窗口未找到")), qPrintable(list->currentText()));
        QVERIFY(list->currentText().contains(title));
        OBSDataAutoRelease after = obs_source_get_settings(obs_sceneitem_get_source(item));
        QCOMPARE(QString(obs_data_get_string(after, "window")), setting);
    }

    // 摄像头: the test-pattern device at the size chosen shows its bars,
    // named after the device.
    void cameraButton()
    {
        VexaBasicProperties *props = openFromButton(window->addCameraButton, QStringLiteral("视频采集设备"));
        QVERIFY(props);
        QVERIFY(chooseEntry(controlOf<QComboBox>(form(), "video_device_id"), QStringLiteral("测试图案")));
        QVERIFY(chooseEntry(controlOf<QComboBox>(form(), "res_type"), QStringLiteral("自定义")));
        // The size list is usable once the form is rebuilt for "custom".
        QTRY_VERIFY(controlOf<QComboBox>(form(), "resolution") &&
                    controlOf<QComboBox>(form(), "resolution")->isEnabled());
        QVERIFY(chooseEntry(controlOf<QComboBox>(form(), "resolution"), "640x360"));
        OBSSceneItem item = confirm(QStringLiteral("测试图案"));
        QVERIFY(item);
        obs_source_t *camera = obs_sceneitem_get_source(item);
        QTRY_COMPARE_WITH_TIMEOUT(obs_source_get_width(camera), 640u, 10000);
        QCOMPARE(obs_source_get_height(camera), 360u);
        // The first bar is light grey (the moving bar white).
        QVERIFY(grabber->waitFor(
            [](const QImage &f) {
                return pixelsNear(f, QRect(10, 100, 40, 100), QColor(192, 192, 192), 20) +
                           pixelsNear(f, QRect(10, 100, 40, 100), Qt::white, 20) >=
                       100;
            },
            10000));
    }

    // A colour source: colour and size set in the form fill that rectangle.
    void colourSource()
    {
        window->addSource("color_source");
        QTRY_VERIFY(window->propertiesWindow);
        QVERIFY(QTest::qWaitForWindowExposed(window->propertiesWindow));
        QCOMPARE(QString(obs_source_get_name(window->propertiesWindow->source())), QStringLiteral("色块"));
        chooseColour("color", QColor(250, 200, 20));
        for (const auto &[name, value] : {std::pair{"width", "300"}, std::pair{"height", "200"}}) {
            auto *spin = controlOf<QSpinBox>(form(), name);
            spin->setFocus();
            spin->selectAll();
            QTest::keyClicks(spin, value);
        }
        OBSSceneItem item = confirm(QStringLiteral("色块"));
        QVERIFY(item);
        QVERIFY(showsColour(QRect(20, 20, 260, 160), QColor(250, 200, 20), 200));
        QCOMPARE(pixelsNear(grabber->latest(), QRect(340, 240, 100, 100), QColor(250, 200, 20)), 0);
    }

    // Cancel on a new source adds nothing and leaves no source behind.
    void cancelDropsNewSource()
    {
        VexaBasicProperties *props = openFromButton(window->addTextButton, QStringLiteral("文字"));
        QVERIFY(props);
        QTest::keyClicks(controlOf<QPlainTextEdit>(form(), "text"), "draft");
        OBSWeakSourceAutoRelease weak = obs_source_get_weak_source(props->source());
        QPointer<VexaBasicProperties> guard(props);
        QTest::mouseClick(props->buttonBox->findChild<QPushButton *>("cancelButton"), Qt::LeftButton);
        QTRY_VERIFY(!guard);
        QCOMPARE(LiveWindow::enumSceneItems(window->activeScene(false), [](obs_sceneitem_t *) { return false; }),
                 true);
        QTRY_VERIFY(!OBSSourceAutoRelease(obs_weak_source_get_source(weak)));
    }
};

int main(int argc, char **argv)
{
    studiotest::prepareStudioProcess();
    QTemporaryDir home;
    studiotest::useFreshHome(home.path());
    LocalPlatform platform(studiotest::autoSignIn());
    if (!studiotest::startPlatform(platform))
        return 1;
    // As the program runs: from its own folder, where libobs also finds our
    // modules by itself.
    return studiotest::runInStudio<TestPropertiesStudio>(argc, argv, platform);
}

#include "test_properties_studio.moc"
