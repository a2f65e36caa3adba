#include <QtTest>

#include "LocalPlatform.h"
#include "PrivateXvfb.h"
#include "StudioTestProcess.h"
#include "StudioTestRun.h"
#include "TestProcess.h"
#include "app/StartUp.h"
#include "program/StartWindows.h"
#include "app/ZentaApp.h"
#include "livewindow/LiveWindow.h"
#include "scene/SceneTabBar.h"
#include "scene/SourceList.h"
#include "scene/VexaBasicProperties.h"
#include "tools/LoginWindow.h"

#include <QColorDialog>
#include <QDialogButtonBox>
#include <QFontDialog>
#include <QMenu>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QTabBar>
#include <QTemporaryDir>
#include <QToolButton>

#include <obs.hpp>

#include <cstring>

namespace {

int luma(QRgb c)
{
    return (qRed(c) * 299 + qGreen(c) * 587 + qBlue(c) * 114) / 1000;
}

// The brightest and darkest opaque pixels of an image.
struct LumaRange {
    int darkest = 255, brightest = 0;
};

LumaRange lumaRange(const QImage &image, const QRect &area = QRect())
{
    const QImage img = image.convertToFormat(QImage::Format_ARGB32);
    const QRect r = area.isNull() ? img.rect() : area.intersected(img.rect());
    LumaRange range;
    for (int y = r.top(); y <= r.bottom(); ++y)
        for (int x = r.left(); x <= r.right(); ++x) {
            const QRgb c = img.pixel(x, y);
            if (qAlpha(c) != 255)
                continue;
            range.darkest = qMin(range.darkest, luma(c));
            range.brightest = qMax(range.brightest, luma(c));
        }
    return range;
}

QImage grabbed(QWidget *widget)
{
    return widget->grab().toImage().convertToFormat(QImage::Format_ARGB32);
}

// Where a window shows centred inside area, as far as it fits.
QPoint centredIn(const QSize &size, const QRect &area)
{
    return QStyle::alignedRect(Qt::LeftToRight, Qt::AlignCenter, size, area).topLeft();
}

const char *const sideBarNames[] = {"addMonitorButton", "addRegionButton", "addVideoCallButton",
                                    "addCameraButton",  "addWindowButton", "addTextButton",
                                    "addMediaButton",   "addPPTButton",    "addPictureButton"};

} // namespace

// How the studio looks to a teacher who signs in and opens a class: where its
// windows appear, and whether their texts and pictures can be read.
class TestStudioLook : public QObject {
    Q_OBJECT

    QPointer<LoginWindow> login;
    QPointer<LiveWindow> window;
    QRect signInAtShow, signInAfterResize, signInScreen;

private slots:
    void initTestCase()
    {
        login = showLoginWindow();
        signInAtShow = login->geometry();
        signInScreen = login->screen()->availableGeometry();
        QVERIFY(QTest::qWaitForWindowExposed(login));
        // The page signs in by itself: it resizes the window, then opens a class.
        QTRY_VERIFY_WITH_TIMEOUT(LiveWindow::open(), 60000);
        signInAfterResize = login->geometry();
        window = LiveWindow::open();
        QVERIFY(window->startedUp());
        QVERIFY(QTest::qWaitForWindowExposed(window));
    }

    void init() { QVERIFY2(window, "the class window is gone"); }

    void cleanup()
    {
        if (window && window->propertiesWindow)
            window->propertiesWindow->close();
        if (QWidget *popup = QApplication::activePopupWidget())
            popup->close();
    }

    // The sign-in window opens in the middle of the screen, and stays there
    // when the page makes it bigger after signing in.
    void signInWindowCentred()
    {
        QCOMPARE(signInAtShow.topLeft(), centredIn(signInAtShow.size(), signInScreen));
        QVERIFY2(signInAfterResize.size() != signInAtShow.size(), "the page did not resize the window");
        QVERIFY(qAbs(signInAfterResize.center().x() - signInScreen.center().x()) <= 1);
        QVERIFY(qAbs(signInAfterResize.center().y() - signInScreen.center().y()) <= 1);
    }

    // The side bar of add-source buttons is one dark panel with light
    // pictures and texts, with its names and sizes as other code finds them.
    void sideBarIsDarkWithLightTexts()
    {
        QScrollArea *area = window->sourceButtonsScrollArea;
        QCOMPARE(area->objectName(), QStringLiteral("availableSourcesScrollArea"));
        QCOMPARE(area->size(), QSize(290, 230));
        QVERIFY2(!area->verticalScrollBar()->isVisible(), "the nine buttons do not fit without a scroll bar");
        QWidget *view = area->widget();
        QCOMPARE(view->objectName(), QStringLiteral("availableSourcesView"));
        for (const char *name : sideBarNames) {
            auto *button = view->findChild<QToolButton *>(name);
            QVERIFY2(button, name);
            QCOMPARE(button->property("buttonType").toString(), QStringLiteral("SideBarStandard"));
            QCOMPARE(button->height(), 60);
            QCOMPARE(button->toolButtonStyle(), Qt::ToolButtonTextUnderIcon);
            QVERIFY(button->isCheckable());

            // A light picture of our own, lit otherwise under the pointer.
            QVERIFY2(!button->icon().isNull(), name);
            const QImage normal = button->icon().pixmap(24, QIcon::Normal, QIcon::Off).toImage();
            const QImage hover = button->icon().pixmap(24, QIcon::Active, QIcon::Off).toImage();
            QVERIFY2(lumaRange(normal).brightest > 150, name);
            QVERIFY2(normal != hover, name);

            // Dark face (above the picture), light text and picture on it.
            const QImage face = grabbed(button);
            const int background = luma(face.pixel(face.width() / 2, 2));
            QVERIFY2(background < 60, qPrintable(QStringLiteral("%1 background luma %2").arg(name).arg(background)));
            QVERIFY2(lumaRange(face).brightest - background > 120, name);
        }
        // The panel between the buttons (row 0 has no fourth button).
        const QImage panel = grabbed(view);
        auto *video = view->findChild<QToolButton *>("addVideoCallButton");
        const QPoint besideVideo = video->geometry().center() + QPoint(video->width(), 0);
        QVERIFY(luma(panel.pixel(besideVideo)) < 60);

        // The strip between the side bar and the scene tabs, and the empty
        // source list, are of the same dark column.
        QWidget *central = window->centralWidget();
        const QPoint below = area->mapTo(central, QPoint(0, area->height()));
        const int gap = window->sceneTabBar->mapTo(central, QPoint(0, 0)).y() - below.y();
        QVERIFY(gap > 0);
        QVERIFY(lumaRange(grabbed(central), QRect(below, QSize(area->width(), gap))).brightest < 60);
        QCOMPARE(window->sourceList->model()->rowCount(), 0);
        const QImage list = grabbed(window->sourceList);
        QVERIFY(luma(list.pixel(4, 4)) < 60);
        QVERIFY(luma(list.pixel(list.width() - 5, list.height() - 5)) < 60);
    }

    // Checked, a button is lit but its text stays readable; a click acts and
    // the button springs back.
    void sideBarCheckedLook()
    {
        QToolButton *button = window->addTextButton;
        const QImage plain = grabbed(button);
        button->setChecked(true);
        const QImage checked = grabbed(button);
        button->setChecked(false);
        const int plainFace = luma(plain.pixel(plain.width() / 2, 2));
        const int checkedFace = luma(checked.pixel(checked.width() / 2, 2));
        QVERIFY2(checkedFace > plainFace && checkedFace < 100, qPrintable(QString::number(checkedFace)));
        QVERIFY(lumaRange(checked).brightest > 200);

        QTest::mouseClick(button, Qt::LeftButton);
        QTRY_VERIFY(window->propertiesWindow);
        QVERIFY(!button->isChecked());
    }

    // Each side-bar button's properties window opens over the middle of the
    // class window, with OK, Cancel and Defaults free of the icon theme's
    // pictures.
    void propertiesWindowPlacement_data()
    {
        QTest::addColumn<QString>("button");
        QTest::newRow("文字") << "addTextButton";
        QTest::newRow("图片") << "addPictureButton";
        QTest::newRow("窗口") << "addWindowButton";
        QTest::newRow("媒体") << "addMediaButton";
        QTest::newRow("摄像头") << "addCameraButton";
    }

    void propertiesWindowPlacement()
    {
        QFETCH(QString, button);
        QTest::mouseClick(window->findChild<QToolButton *>(button), Qt::LeftButton);
        QTRY_VERIFY(window->propertiesWindow);
        VexaBasicProperties *props = window->propertiesWindow;
        QVERIFY(QTest::qWaitForWindowExposed(props));
        const QRect over = window->frameGeometry();
        const QRect shown = props->frameGeometry();
        QVERIFY2(props->screen()->availableGeometry().contains(shown), "the screen is large enough to hold it");
        QVERIFY2(qAbs(shown.center().x() - over.center().x()) <= 1 && qAbs(shown.center().y() - over.center().y()) <= 1,
                 qPrintable(QStringLiteral("at %1,%2 over %3,%4")
                                .arg(shown.x())
                                .arg(shown.y())
                                .arg(over.x())
                                .arg(over.y())));
        for (const char *name : {"okButton", "cancelButton", "restoreButton"}) {
            auto *b = props->buttonBox->findChild<QPushButton *>(name);
            QVERIFY2(b, name);
            QVERIFY2(b->icon().isNull(), name);
        }
        QPointer<VexaBasicProperties> guard(props);
        QTest::mouseClick(props->buttonBox->findChild<QPushButton *>("cancelButton"), Qt::LeftButton);
        QTRY_VERIFY(!guard);
    }

    // The library's own dialogs opened from forms show their buttons as
    // every dialog of the program does.
    void libraryDialogButtonsWithoutPictures()
    {
        QColorDialog colour;
        QFontDialog font;
        for (QDialog *dialog : std::initializer_list<QDialog *>{&colour, &font}) {
            auto *box = dialog->findChild<QDialogButtonBox *>();
            QVERIFY(box);
            for (QAbstractButton *b : box->buttons())
                QVERIFY2(b->icon().isNull(), qPrintable(b->text()));
        }
    }

    // With one scene the tab menu's 删除 cannot be chosen, and reads so.
    void lastSceneRemoveGreyedOut()
    {
        QTabBar *tabs = window->sceneTabBar->tabBar();
        QCOMPARE(tabs->count(), 1);
        emit tabs->customContextMenuRequested(tabs->tabRect(0).center());
        QTRY_VERIFY(QApplication::activePopupWidget());
        auto *menu = qobject_cast<QMenu *>(QApplication::activePopupWidget());
        QVERIFY(menu);
        QCOMPARE(menu->actions().size(), 1);
        QCOMPARE(menu->actions().first()->text(), QStringLiteral("删除"));
        QVERIFY(!menu->actions().first()->isEnabled());
        QVERIFY(QTest::qWaitForWindowExposed(menu));
        // Grey text: no pixel as dark as the enabled text colour.
        const int darkest = lumaRange(grabbed(menu)).darkest;
        QVERIFY2(darkest > 120, qPrintable(QString::number(darkest)));
        menu->close();
    }

    // The capture methods read in Chinese in the properties form.
    void captureMethodsInChinese_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("method");
        QTest::newRow("window") << "window_capture" << QStringLiteral("窗口合成");
        QTest::newRow("monitor") << "monitor_capture" << QStringLiteral("共享内存");
    }

    void captureMethodsInChinese()
    {
        QFETCH(QString, kind);
        QFETCH(QString, method);
        OBSSourceAutoRelease source = obs_source_create_private(kind.toUtf8().constData(), "look", nullptr);
        QVERIFY(source);
        obs_properties_t *props = obs_source_properties(source);
        obs_property_t *list = obs_properties_get(props, "method");
        QVERIFY(list);
        QCOMPARE(QString::fromUtf8(obs_property_list_item_name(list, 0)), method);
        obs_properties_destroy(props);
    }
};

// On a screen narrower than the window the sign-in window starts maximised
// in the screen's corner, not centred.
class TestNarrowScreen : public QObject {
    Q_OBJECT

private slots:
    void signInWindowKeepsCorner()
    {
        QPointer<LoginWindow> login = showLoginWindow();
        QVERIFY(QTest::qWaitForWindowExposed(login));
        QVERIFY(login->isMaximizeChecked());
        QCOMPARE(login->pos(), login->screen()->availableGeometry().topLeft());
        delete login.data();
    }
};

int main(int argc, char **argv)
{
    // "--narrow-screen": the sign-in window on an X server of its own, 800 px wide.
    const bool narrow = argc > 1 && std::strcmp(argv[1], "--narrow-screen") == 0;
    if (narrow) {
        argv[1] = argv[0];
        ++argv;
        --argc;
    }
    PrivateXvfb xvfb;
    if (narrow && !xvfb.start("800x600x24")) {
        fprintf(stderr, "Xvfb did not start\n");
        return 1;
    }
    studiotest::prepareStudioProcess();
    QTemporaryDir home;
    studiotest::useFreshHome(home.path());
    LocalPlatform platform(narrow ? LocalPlatform::Options() : studiotest::autoSignIn());
    if (!studiotest::startPlatform(platform))
        return 1;
    if (narrow)
        return studiotest::runInStudio<TestNarrowScreen>(argc, argv);
    return studiotest::runInStudio<TestStudioLook>(argc, argv);
}

#include "test_studio_look.moc"
