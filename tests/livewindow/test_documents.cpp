// Course documents, slides and the whiteboard through the real class window:
// the local platform's library page applies documents, the studio downloads
// them into its cache and shows them as slides of the scene, the teacher
// pages through them and draws on the whiteboard with the X pointer, and the
// program picture, the stream and nginx's recording show it all. Runs on an
// X display of its own, so that the pointer and the whiteboard window found
// by the capture are this test's alone.

#include <QtTest>

#include "../output/OutputFixture.h"
#include "FrameGrabber.h"
#include "LocalPlatform.h"
#include "LocalRtmp.h"
#include "PageScript.h"
#include "PrivateXvfb.h"
#include "StudioTestProcess.h"
#include "StudioTestRun.h"
#include "TestProcess.h"
#include "PointerLog.h"
#include "XPointer.h"
#include "app/Paths.h"
#include "app/StartUp.h"
#include "program/StartWindows.h"
#include "app/ZentaApp.h"
#include "livewindow/LiveWindow.h"
#include "app/LocaleQText.h"
#include "scene/BasicOutputHandler.h"
#include "livewindow/MainPreview.h"
#include "scene/SourceList.h"
#include "scene/SourceListItem.h"
#include "scene/VexaBasicProperties.h"
#include "tools/DocumentWindow.h"
#include "tools/PPTControlBarView.h"
#include "tools/PicturePreviewList.h"
#include "tools/WhiteBoardView.h"
#include "tools/LoginWindow.h"

#include <QCheckBox>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>
#include <QTabBar>
#include <QTabWidget>
#include <QToolButton>

#include <obs.hpp>

#include <xcb/xcb.h>

#include <algorithm>
#include <atomic>
#include <chrono>

namespace {

// The local platform's page images: 640x360, background #2F5D8A, and a solid
// marker block (x 0-159, y 240-359) whose colour tells the pages apart.
const QSize slideSize(640, 360);
const QColor slideBackground(0x2F, 0x5D, 0x8A);
const QColor pageMarkers[] = {QColor(0x00, 0xC8, 0xC8), QColor(0xC8, 0x00, 0xC8), QColor(0xF0, 0xC8, 0x00)};
const QPointF markerSpot(80, 300);

const QString document101 = QStringLiteral("第一章 一次函数");

qint64 nowMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

bool isStroke(const QColor &c, const QColor &pen)
{
    return c.isValid() && FrameGrabber::near(c, pen, 70);
}

QString cacheRoot()
{
    return QString::fromStdString(configPath()) + "ppt_cache";
}

QStringList tempFolders()
{
    return QDir(cacheRoot()).entryList({".*-*"}, QDir::Dirs | QDir::Hidden | QDir::NoDotAndDotDot);
}

QJsonObject settingsOf(obs_source_t *source)
{
    OBSDataAutoRelease settings = obs_source_get_settings(source);
    return QJsonDocument::fromJson(obs_data_get_json(settings)).object();
}

// The X stacking order of the top-level windows, bottom to top.
QList<quint32> stackingOrder()
{
    QList<quint32> order;
    xcb_connection_t *c = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(c)) {
        xcb_disconnect(c);
        return order;
    }
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
    if (xcb_query_tree_reply_t *tree = xcb_query_tree_reply(c, xcb_query_tree(c, root), nullptr)) {
        const xcb_window_t *children = xcb_query_tree_children(tree);
        for (int i = 0; i < xcb_query_tree_children_length(tree); ++i)
            order << children[i];
        free(tree);
    }
    xcb_disconnect(c);
    return order;
}

} // namespace

class TestDocuments : public QObject {
    Q_OBJECT

public:
    TestDocuments(LocalPlatform &platform, LocalRtmp &rtmp) : platform(platform), rtmp(rtmp) {}

private:
    LocalPlatform &platform;
    LocalRtmp &rtmp;
    LibobsLog log;
    QPointer<LoginWindow> login;
    QPointer<LiveWindow> window;
    std::unique_ptr<FrameGrabber> grabber;
    XPointer pointer;

    PPTControlBarView *bar() const { return window->pptControlBar; }
    WhiteBoardView *board() const { return window->whiteBoardView; }
    template<typename T> T *barChild(const char *name) const { return bar()->findChild<T *>(name); }

    static obs_video_info video()
    {
        obs_video_info ovi = {};
        obs_get_video_info(&ovi);
        return ovi;
    }
    // A canvas point as a pixel of the program picture.
    static QPoint toOutput(const QPointF &canvas)
    {
        const obs_video_info ovi = video();
        return QPoint(int(canvas.x() * ovi.output_width / ovi.base_width),
                      int(canvas.y() * ovi.output_height / ovi.base_height));
    }
    // A point of the slide image (filling the canvas).
    static QPoint slideToOutput(const QPointF &slide)
    {
        const double scale = double(video().base_width) / slideSize.width();
        return toOutput(slide * scale);
    }
    // A point of the whiteboard window (the capture fills the canvas).
    QPoint boardToOutput(const QPointF &local) const
    {
        const obs_video_info ovi = video();
        return toOutput(QPointF(local.x() * ovi.base_width / board()->width(),
                                local.y() * ovi.base_height / board()->height()));
    }
    QPoint boardAt(double fx, double fy) const
    {
        return QPoint(int(board()->width() * fx), int(board()->height() * fy));
    }

    QColor programPixel(const QPoint &at) const { return grabber->pixel(at.x(), at.y()); }
    // Whether a stroke of `pen` passes within 3 pixels of `at`: the pointer
    // moves on whole device pixels (the display scale is 1.04), so a stroke
    // drawn through a point of the board lies up to a few output pixels off
    // it, and a thin stroke's edge is not its colour.
    static bool strokeNear(const QImage &image, const QPoint &at, const QColor &pen)
    {
        for (int dy = -3; dy <= 3; ++dy)
            for (int dx = -3; dx <= 3; ++dx) {
                const QPoint p = at + QPoint(dx, dy);
                if (image.valid(p) && isStroke(image.pixelColor(p), pen))
                    return true;
            }
        return false;
    }
    bool waitForStroke(const QPoint &at, const QColor &pen, bool present = true)
    {
        return grabber->waitFor([&](const QImage &img) { return img.valid(at) && strokeNear(img, at, pen) == present; },
                                20000);
    }
    // Bounds only a hang: a busy machine draws the class seconds late.
    bool waitForProgram(const QPoint &at, const std::function<bool(const QColor &)> &check, int timeoutMs = 20000)
    {
        return grabber->waitFor(
            [&](const QImage &img) { return img.valid(at) && check(QColor::fromRgba(img.pixel(at))); }, timeoutMs);
    }
    bool showsPage(int index, int timeoutMs = 20000)
    {
        return grabber->waitForPixel(slideToOutput(markerSpot).x(), slideToOutput(markerSpot).y(),
                                     pageMarkers[index], 40, timeoutMs);
    }
    QString pageFailure(int index) const
    {
        return QStringLiteral("page %1 marker expected, program shows %2")
            .arg(index + 1)
            .arg(programPixel(slideToOutput(markerSpot)).name());
    }

    // A point of the board on the X screen: Qt's coordinates are scaled by
    // the screen's device pixel ratio (Xvfb's 100 dpi make it 1.04).
    QPoint onScreen(const QPoint &local) const
    {
        const QPointF global = board()->mapToGlobal(local);
        return (global * board()->devicePixelRatioF()).toPoint();
    }

    // Where the X server has the pointer and which of our windows lies under
    // it: why a press did not reach the board.
    QString pointerReport() const
    {
        const XPointer::State state = pointer.state();
        auto describe = [](quint32 id) {
            for (QWidget *top : QApplication::topLevelWidgets())
                if (top->internalWinId() == id)
                    return QStringLiteral("%1 \"%2\"%3")
                        .arg(top->metaObject()->className(), top->objectName(),
                             top->isVisible() ? QString() : QStringLiteral(" hidden"));
            return QStringLiteral("0x%1").arg(id, 0, 16);
        };
        QStringList stack;
        for (quint32 id : stackingOrder())
            for (QWidget *top : QApplication::topLevelWidgets())
                if (top->internalWinId() == id && top->isVisible())
                    stack << describe(id);
        const QWidget *popup = QApplication::activePopupWidget();
        const QWidget *grabber = QWidget::mouseGrabber();
        return QStringLiteral("pointer at %1,%2 over %3, buttons held 0x%4; board %5 at %6,%7 %8x%9 topMost %10; "
                              "Qt popup %11, mouse grabber %12; visible windows bottom to top: %13")
            .arg(state.at.x())
            .arg(state.at.y())
            .arg(describe(state.topWindow))
            .arg(state.buttons, 0, 16)
            .arg(QStringLiteral("0x%1").arg(board()->internalWinId(), 0, 16))
            .arg(onScreen(QPoint()).x())
            .arg(onScreen(QPoint()).y())
            .arg(board()->width())
            .arg(board()->height())
            .arg(board()->property("topMost").toBool())
            .arg(popup ? popup->metaObject()->className() : "none", grabber ? grabber->metaObject()->className() : "none")
            .arg(stack.join(", "));
    }

    // The button held down until the scope ends: a check that fails halfway
    // through a stroke must not leave it down for the cases after it.
    class Held {
    public:
        explicit Held(XPointer &pointer) : pointer(pointer) { pointer.press(); }
        ~Held() { release(); }
        void release()
        {
            if (down)
                pointer.release();
            down = false;
        }

    private:
        XPointer &pointer;
        bool down = true;
    };

    // Bounds only a hang: each pointer wait ends with the event it waits for.
    static constexpr int pointerWaitMs = 20000;

    // The pointer put on a point of the board, returning once the board has
    // it: the X server has the board as the window there (raised and placed)
    // and the board has had a move to it. A press sent before goes to the
    // window that lay there. Qt merges moves queued together into the last
    // and drops a move to where its last one was: each step waits for the
    // board's move to that very step (a late move of the step before, or of
    // the first placing, does not count) before the next, and goes where the
    // one before did not.
    void pointAt(const QPoint &local, PointerLog &seen)
    {
        pointer.moveTo(onScreen(local));
        const quint32 id = quint32(board()->internalWinId());
        QTRY_VERIFY2_WITH_TIMEOUT(pointer.state().topWindow == id, qPrintable(pointerReport()), pointerWaitMs);
        const double ratio = board()->devicePixelRatioF();
        for (const QPoint &step : {onScreen(local) + QPoint(2, 0), onScreen(local)}) {
            const QPointF there = QPointF(step) / ratio;
            pointer.moveTo(step);
            QTRY_VERIFY2_WITH_TIMEOUT(seen.moves > 0 && qAbs(seen.lastGlobalMove.x() - there.x()) < 1.0 &&
                                          qAbs(seen.lastGlobalMove.y() - there.y()) < 1.0,
                                      qPrintable(pointerReport()), pointerWaitMs);
        }
    }

    // A stroke with the X pointer through points of the board, each step
    // once the board has had the one before.
    void drawOnBoard(const QVector<QPoint> &points)
    {
        PointerLog seen(board());
        pointAt(points.first(), seen);
        if (QTest::currentTestFailed())
            return;
        Held button(pointer);
        QTRY_VERIFY2_WITH_TIMEOUT(seen.presses > 0, qPrintable(pointerReport()), pointerWaitMs);
        for (int i = 1; i < points.size(); ++i) {
            const QPoint from = points[i - 1], to = points[i];
            for (int step = 1; step <= 8; ++step) {
                const int moves = seen.moves;
                pointer.moveTo(onScreen(from + (to - from) * step / 8));
                QTRY_VERIFY_WITH_TIMEOUT(seen.moves > moves, pointerWaitMs);
            }
        }
        button.release();
        QTRY_VERIFY_WITH_TIMEOUT(seen.releases > 0, pointerWaitMs);
    }
    void strokeAcross(double fy) { drawOnBoard({boardAt(0.35, fy), boardAt(0.9, fy)}); }

    void penOn()
    {
        if (!bar()->penEnabled())
            QTest::mouseClick(barChild<QPushButton>("penButton"), Qt::LeftButton);
        QVERIFY(bar()->penEnabled());
        QTRY_VERIFY(board()->property("topMost").toBool());
    }

    OBSSource slides() const { return window->documentSourceInScene(); }
    QJsonArray ppts() const { return settingsOf(slides()).value("ppts").toArray(); }
    QList<int> tabIds() const
    {
        QList<int> ids;
        for (int i = 0; i < bar()->tabs()->count(); ++i)
            ids << bar()->documentIdAt(i);
        return ids;
    }
    int requestsFor(const QString &part) const { return platform.requests().filter(part).size(); }
    bool pageLogged(const QString &event) const
    {
        return platform.requests().contains("GET /__pagelog?" + event);
    }
    // The teacher picks a document on the library page.
    void applyOnPage(int id)
    {
        window->addPPTButton->click();
        QVERIFY(window->documentWindow);
        QTRY_VERIFY_WITH_TIMEOUT(documentButtonReady(window->documentWindow->page, id), 15000);
        pressDocumentButton(window->documentWindow->page, id);
    }
    // The document page closed again (it covers the preview while open).
    void hideDocumentWindow()
    {
        if (window->documentWindow && window->documentWindow->isVisible())
            window->documentWindow->closeButton->click();
        QTRY_VERIFY(!window->documentWindow || !window->documentWindow->isVisible());
    }
    QStringList toastTexts() const
    {
        QStringList texts;
        for (QWidget *w : QApplication::topLevelWidgets())
            if (w->objectName() == "window" && w->isVisible())
                if (auto *label = w->findChild<QLabel *>("label"))
                    texts << label->text();
        return texts;
    }

    static QString nameOf(obs_source_t *source)
    {
        const char *name = source ? obs_source_get_name(source) : nullptr;
        return QString::fromUtf8(name ? name : "");
    }

    // The class closed and opened again from the sign-in window.
    void reopenClass()
    {
        grabber.reset();
        window->reallyClose();
        QTRY_VERIFY_WITH_TIMEOUT(!window, 15000);
        QTRY_VERIFY(login && login->isVisible());
        auto *bridge = login->findChild<LoginWindowDelegate *>();
        QVERIFY(bridge);
        QMetaObject::invokeMethod(bridge, "openLiveWindow", Q_ARG(QString, QStringLiteral("初二数学·一次函数")),
                                  Q_ARG(qlonglong, 1797332400), Q_ARG(QJsonValue, QJsonValue(3101)), Q_ARG(bool, false));
        openClass();
    }

    void openClass()
    {
        QTRY_VERIFY_WITH_TIMEOUT(LiveWindow::open(), 60000);
        window = LiveWindow::open();
        QVERIFY(window->startedUp());
        QVERIFY(QTest::qWaitForWindowExposed(window));
        QTRY_VERIFY(board() && board()->isVisible());
        // The class chat opens with the class; it is not needed here, but
        // it is placed before the board is drawn on.
        QTRY_VERIFY([] {
            for (QWidget *top : QApplication::topLevelWidgets())
                if (top->inherits("ChatWindow") && top->isVisible())
                    return true;
            return false;
        }());
        grabber = std::make_unique<FrameGrabber>();
        QVERIFY(grabber->waitForFrames(2));
    }

private slots:
    void initTestCase()
    {
        QVERIFY(pointer.ok());
        log.install();
        login = showLoginWindow();
        openClass();
        QVERIFY(platform.setSwitch("auto", false));
        QVERIFY(platform.setSwitch("autoDocument", true));
    }

    void init() { QVERIFY2(window, "the class window is gone"); }

    // The library page applies document 101 by itself: its three pages come
    // down in order with progress on the page, into the cache, and the scene
    // gets the slide source and the whiteboard capture.
    void documentArrivesAsSlides()
    {
        QVERIFY(!slides());
        QVERIFY(!bar()->isVisible());
        window->addPPTButton->click();
        QTRY_VERIFY_WITH_TIMEOUT(slides(), 20000);
        QVERIFY(platform.setSwitch("autoDocument", false));
        QTRY_VERIFY(bar()->isVisible());
        hideDocumentWindow();

        const QStringList pages = platform.requests().filter("/docs/101/");
        QCOMPARE(pages, (QStringList{"GET /docs/101/chapter1.pptx?ci-process=doc-preview&page=1",
                                     "GET /docs/101/chapter1.pptx?ci-process=doc-preview&page=2",
                                     "GET /docs/101/chapter1.pptx?ci-process=doc-preview&page=3"}));
        for (int progress : {33, 66, 100})
            QTRY_VERIFY(pageLogged(QString("page=courseFile&event=progress&file_id=101&progress=%1").arg(progress)));
        QCOMPARE(evalJs(window->documentWindow->page,
                        "document.querySelector('button[data-id=\"101\"]').nextSibling.textContent")
                     .toString(),
                 QStringLiteral("已添加"));

        // The cache: the pages and the marker; the whiteboard's fifty pages.
        QCOMPARE(QDir(cacheRoot() + "/101").entryList(QDir::Files, QDir::Name),
                 (QStringList{"1.jpg", "2.jpg", "3.jpg", document101 + ".name"}));
        const QStringList white = QDir(cacheRoot() + "/0").entryList({"*.jpg"}, QDir::Files);
        QCOMPARE(white.size(), 50);
        QVERIFY(QFile::exists(cacheRoot() + "/0/白板.name"));
        QCOMPARE(QImage(cacheRoot() + "/0/50.jpg").size(), QSize(1920, 1080));
        QVERIFY(tempFolders().isEmpty());

        // The slide source: named after the slides text, the whiteboard first.
        OBSSource source = slides();
        QCOMPARE(QString::fromUtf8(obs_source_get_name(source)), localeQText("SideBar.PPT"));
        QCOMPARE(QString(obs_source_get_unversioned_id(source)), QStringLiteral("image_source"));
        const QJsonObject settings = settingsOf(source);
        QCOMPARE(settings.value("ppts").toArray(),
                 (QJsonArray{QJsonObject{{"id", 0}, {"last_selected", 0}}, QJsonObject{{"id", 101}, {"last_selected", 0}}}));
        QCOMPARE(settings.value("last_selected").toInt(), 101);
        QCOMPARE(settings.value("file").toString(), QFileInfo(cacheRoot() + "/101/1.jpg").absoluteFilePath());
        OBSScene scene = window->activeScene(false);
        obs_sceneitem_t *item = obs_scene_find_source(scene, obs_source_get_name(source));
        QVERIFY(item && obs_sceneitem_visible(item) && obs_sceneitem_locked(item));
        vec2 bounds;
        obs_sceneitem_get_bounds(item, &bounds);
        QCOMPARE(QSizeF(bounds.x, bounds.y), QSizeF(video().base_width, video().base_height));

        // The slide bar: whiteboard and document, the document's first page.
        QCOMPARE(tabIds(), (QList<int>{0, 101}));
        QCOMPARE(bar()->tabs()->tabText(0), QStringLiteral("白板"));
        QCOMPARE(bar()->tabs()->tabText(1), document101);
        QCOMPARE(bar()->currentPPT(), 101);
        QCOMPARE(bar()->currentList()->count(), 3);
        QCOMPARE(bar()->listAt(0)->count(), 50);
        QCOMPARE(barChild<QLabel>("pageLabel")->text(), QStringLiteral("1/3"));
        QCOMPARE(window->mainPreview->minimumHeight(), 438);
        QCOMPARE(board()->currentCanvasDocId(), 101);
        QVERIFY(board()->canvas(0) && board()->canvas(101));
        QCOMPARE(board()->currentCanvas()->currentPage(), 0);

        // The whiteboard capture: on top, keyed on black, found its window.
        OBSSource capture = window->whiteboardCaptureSource();
        QVERIFY(capture);
        QCOMPARE(QString(obs_source_get_unversioned_id(capture)), QStringLiteral("window_capture"));
        const QJsonObject captureSettings = settingsOf(capture);
        QCOMPARE(captureSettings.value("window").toString(), QStringLiteral("Zenta画板:Qt5152QWindow:vexa.exe"));
        QCOMPARE(captureSettings.value("priority").toInt(), 1);
        QCOMPARE(captureSettings.value("cursor").toBool(), false);
        OBSSourceAutoRelease key = obs_source_get_filter_by_name(capture, "Zenta画板色值");
        QVERIFY(key);
        QCOMPARE(QString(obs_source_get_unversioned_id(key)), QStringLiteral("color_key_filter_v2"));
        const QJsonObject keySettings = settingsOf(key);
        QCOMPARE(keySettings.value("key_color_type").toString(), QStringLiteral("custom"));
        QCOMPARE(qint64(keySettings.value("key_color").toDouble()), qint64(0xFF000000));
        QCOMPARE(keySettings.value("similarity").toInt(), 30);
        QCOMPARE(keySettings.value("smoothness").toInt(), 800);
        QCOMPARE(keySettings.value("contrast").toDouble(), 4.0);
        QList<OBSSceneItem> order;
        LiveWindow::enumSceneItems(scene, [&](obs_sceneitem_t *each) {
            order << OBSSceneItem(each);
            return true;
        });
        QTRY_COMPARE(obs_sceneitem_get_source(order.last()), capture.Get());
        // The capture shows the board's own picture (not read back from the
        // X server): nothing drawn yet, a clear one of the board's size.
        QTRY_VERIFY_WITH_TIMEOUT(!log.mentioning("[window_capture] 'Zenta画板': window")
                                      .filter("is drawn by this program: its picture is shown")
                                      .isEmpty(),
                                 10000);
        QVERIFY(log.mentioning("[window_capture] 'Zenta画板': capturing window").isEmpty());
        QTRY_VERIFY_WITH_TIMEOUT(obs_source_get_width(capture) == uint32_t(board()->width()) &&
                                     obs_source_get_height(capture) == uint32_t(board()->height()),
                                 10000);

        // The program picture: the first page, its background keyed through.
        QVERIFY2(showsPage(0), qPrintable(pageFailure(0)));
        const QPoint background = slideToOutput(QPointF(560, 320));
        QVERIFY2(waitForProgram(background, [](const QColor &c) { return FrameGrabber::near(c, slideBackground, 24); }),
                 qPrintable(programPixel(background).name()));
    }

    // Next, next, next (round to the first), then the keyboard: each page in
    // turn in the program picture, remembered in the slide source.
    void pagesShowInTurn()
    {
        auto *next = barChild<QPushButton>("nextPageButton");
        auto *prev = barChild<QPushButton>("prevPageButton");
        for (int page : {1, 2, 0}) {
            QTest::mouseClick(next, Qt::LeftButton);
            QVERIFY2(showsPage(page), qPrintable(pageFailure(page)));
            QCOMPARE(barChild<QLabel>("pageLabel")->text(), QString("%1/3").arg(page + 1));
        }
        QTest::mouseClick(prev, Qt::LeftButton);
        QVERIFY2(showsPage(2), qPrintable(pageFailure(2)));
        QCOMPARE(ppts()[1].toObject().value("last_selected").toInt(), 2);
        QCOMPARE(settingsOf(slides()).value("file").toString(), QFileInfo(cacheRoot() + "/101/3.jpg").absoluteFilePath());
        // The arrow keys of the class window turn the pages as well.
        window->activateWindow();
        QTRY_VERIFY(window->isActiveWindow());
        QTest::keyClick(window, Qt::Key_Right);
        QVERIFY2(showsPage(0), qPrintable(pageFailure(0)));
        QTest::keyClick(window, Qt::Key_Left);
        QVERIFY2(showsPage(2), qPrintable(pageFailure(2)));
        QTest::keyClick(window, Qt::Key_Right);
        QVERIFY2(showsPage(0), qPrintable(pageFailure(0)));
        // A thumbnail click.
        QTest::mouseClick(bar()->currentList()->pictureAt(1), Qt::LeftButton, {}, QPoint(50, 30));
        QVERIFY2(showsPage(1), qPrintable(pageFailure(1)));
        QTest::mouseClick(bar()->currentList()->pictureAt(0), Qt::LeftButton, {}, QPoint(50, 30));
        QVERIFY2(showsPage(0), qPrintable(pageFailure(0)));
        QCOMPARE(board()->currentCanvas()->currentPage(), 0);
    }

    // The board lies exactly over the preview's video area and follows the
    // class window when it moves, changes size or is minimised.
    void boardLiesOverTheVideoArea()
    {
        auto expected = [this]() {
            const obs_video_info ovi = video();
            const double ratio = window->mainPreview->devicePixelRatioF();
            const float zoom = window->previewZoom;
            return QRect(window->mainPreview->mapToGlobal(
                             QPoint(int(window->previewLeft / ratio), int(window->previewTop / ratio))),
                         QSize(int(double(float(ovi.base_width) * zoom) / ratio),
                               int(double(float(ovi.base_height) * zoom) / ratio)));
        };
        QTRY_COMPARE(board()->geometry(), expected());
        // The video area of the preview: its aspect is the canvas's.
        QVERIFY(qAbs(double(board()->width()) / board()->height() - 16.0 / 9.0) < 0.01);
        const QRect preview(window->mainPreview->mapToGlobal(QPoint(0, 0)), window->mainPreview->size());
        QVERIFY(preview.contains(board()->geometry()));

        const QRect before = board()->geometry();
        window->move(window->pos() + QPoint(-60, 40));
        QTRY_COMPARE(board()->geometry(), before.translated(-60, 40));
        // A larger preview (the class window grows with it), and back.
        const QSize size = window->size();
        const QSize least = window->mainPreview->minimumSize();
        window->mainPreview->setMinimumSize(window->mainPreview->size() + QSize(200, 120));
        QTRY_VERIFY(board()->width() > before.width());
        QTRY_COMPARE(board()->geometry(), expected());
        window->mainPreview->setMinimumSize(least);
        window->resize(size);
        QTRY_COMPARE(board()->size(), before.size());
        window->move(window->pos() + QPoint(60, -40));
        QTRY_COMPARE(board()->geometry(), before);

        window->showMinimized();
        QTRY_VERIFY(!board()->isVisible());
        window->showNormal();
        QTRY_VERIFY(board()->isVisible());
        QTRY_COMPARE(board()->geometry(), before);
    }

    // Pen on: the board rises above the class window; a stroke drawn with
    // the pointer shows in the program picture over the slide.
    void strokesShowOverTheSlide()
    {
        QVERIFY2(showsPage(0), qPrintable(pageFailure(0)));
        penOn();
        const QList<quint32> order = stackingOrder();
        QVERIFY(order.indexOf(quint32(board()->winId())) > order.indexOf(quint32(window->winId())));
        QTest::mouseClick(barChild<QRadioButton>("boldButton"), Qt::LeftButton);
        QCOMPARE(board()->currentCanvasPenWidth(), Bold);

        strokeAcross(0.8);
        const QColor red("#FE0000");
        const QPoint onStroke = boardToOutput(boardAt(0.6, 0.8));
        QVERIFY2(waitForStroke(onStroke, red), qPrintable(programPixel(onStroke).name()));
        // Beside the stroke the slide shows through, and the page stays.
        const QPoint beside = boardToOutput(boardAt(0.6, 0.9));
        QVERIFY2(FrameGrabber::near(programPixel(beside), slideBackground, 24), qPrintable(programPixel(beside).name()));
        QVERIFY2(showsPage(0), qPrintable(pageFailure(0)));
        // The stroke is on page 1 of the document's layer.
        const QImage layer = board()->canvas(101)->pageImage(0);
        QVERIFY(!layer.isNull());
        QVERIFY(qAlpha(layer.pixel(boardAt(0.6, 0.8))) > 200);
    }

    // Another page has its own clear layer; back on the page the stroke is
    // there again, and so on the whiteboard document.
    void strokesComeBackWithTheirPage()
    {
        const QColor red("#FE0000");
        const QPoint onStroke = boardToOutput(boardAt(0.6, 0.8));
        bar()->pageNext();
        QVERIFY2(showsPage(1), qPrintable(pageFailure(1)));
        QVERIFY2(waitForStroke(onStroke, red, false), qPrintable(programPixel(onStroke).name()));
        QVERIFY2(FrameGrabber::near(programPixel(onStroke), slideBackground, 24), qPrintable(programPixel(onStroke).name()));
        bar()->pagePrev();
        QVERIFY2(showsPage(0), qPrintable(pageFailure(0)));
        QVERIFY(waitForStroke(onStroke, red));

        // The whiteboard: white pages, nothing drawn on them.
        bar()->setCurrentPPT(0);
        QCOMPARE(board()->currentCanvasDocId(), 0);
        QVERIFY2(waitForProgram(slideToOutput(markerSpot), [](const QColor &c) { return FrameGrabber::near(c, Qt::white, 24); }),
                 qPrintable(programPixel(slideToOutput(markerSpot)).name()));
        QVERIFY(waitForProgram(onStroke, [](const QColor &c) { return FrameGrabber::near(c, Qt::white, 24); }));
        // Each canvas has its own pen: the whiteboard's is the default.
        QCOMPARE(board()->currentCanvasPenWidth(), Regular);
        QVERIFY(barChild<QRadioButton>("regularButton")->isChecked());
        bar()->setCurrentPPT(101);
        QVERIFY2(showsPage(0), qPrintable(pageFailure(0)));
        QVERIFY(waitForStroke(onStroke, red));
        QVERIFY(barChild<QRadioButton>("boldButton")->isChecked());
    }

    // The tools through the bar's own buttons and the pointer.
    void toolsFromTheBar()
    {
        const QColor red("#FE0000"), blue("#1500FF");
        penOn();
        const QPoint middle = boardToOutput(boardAt(0.6, 0.8));
        const QPoint end = boardToOutput(boardAt(0.85, 0.8));
        // The eraser through the middle of the stroke.
        QTest::mouseClick(barChild<QRadioButton>("eraserButton"), Qt::LeftButton);
        drawOnBoard({boardAt(0.6, 0.7), boardAt(0.6, 0.9)});
        QVERIFY2(waitForProgram(middle, [](const QColor &c) { return FrameGrabber::near(c, slideBackground, 24); }),
                 qPrintable(programPixel(middle).name()));
        QVERIFY(strokeNear(grabber->latest(), end, red));

        // A blue rectangle.
        QTest::mouseClick(barChild<QCheckBox>("penColorButton"), Qt::LeftButton);
        QTRY_VERIFY(barChild<QWidget>("penColorWidget")->isVisible());
        QTest::mouseClick(barChild<QRadioButton>("blueButton"), Qt::LeftButton);
        QTRY_VERIFY(!barChild<QWidget>("penColorWidget")->isVisible());
        QTest::mouseClick(barChild<QRadioButton>("rectButton"), Qt::LeftButton);
        QCOMPARE(board()->currentCanvasPenType(), Rectangle);
        QCOMPARE(board()->currentCanvasPenColor(), blue);
        drawOnBoard({boardAt(0.4, 0.15), boardAt(0.6, 0.3), boardAt(0.7, 0.35)});
        const QPoint left = boardToOutput(boardAt(0.4, 0.25));
        const QPoint inside = boardToOutput(boardAt(0.55, 0.25));
        // Only the finished rectangle has its right edge this far: the ones
        // drawn on the way also show the left edge, and one of them crosses
        // `inside`, so a busy machine's late frame may still show it.
        const QPoint right = boardToOutput(boardAt(0.7, 0.25));
        QVERIFY2(waitForStroke(left, blue), qPrintable(programPixel(left).name()));
        QVERIFY2(waitForStroke(right, blue), qPrintable(programPixel(right).name()));
        QVERIFY(!strokeNear(grabber->latest(), inside, blue));

        // The laser pointer draws nothing and shows the pointer in the capture.
        QTest::mouseClick(barChild<QRadioButton>("rayButton"), Qt::LeftButton);
        QTRY_VERIFY(settingsOf(window->whiteboardCaptureSource()).value("cursor").toBool());
        drawOnBoard({boardAt(0.2, 0.5), boardAt(0.3, 0.55)});
        // The pen put away with the laser still the tool: the pointer leaves
        // the capture, and comes back with the pen.
        QTest::mouseClick(barChild<QPushButton>("penButton"), Qt::LeftButton);
        QVERIFY(!bar()->penEnabled());
        QTRY_VERIFY(!settingsOf(window->whiteboardCaptureSource()).value("cursor").toBool());
        penOn();
        QCOMPARE(board()->currentCanvasPenType(), Ray);
        QTRY_VERIFY(settingsOf(window->whiteboardCaptureSource()).value("cursor").toBool());
        QTest::mouseClick(barChild<QRadioButton>("pencilButton"), Qt::LeftButton);
        QTRY_VERIFY(!settingsOf(window->whiteboardCaptureSource()).value("cursor").toBool());

        // Clear: the page is clean again.
        QTest::mouseClick(barChild<QCheckBox>("clearButton"), Qt::LeftButton);
        QVERIFY(waitForStroke(end, red, false));
        QVERIFY(waitForStroke(left, blue, false));
        QTest::mouseClick(barChild<QCheckBox>("penColorButton"), Qt::LeftButton);
        QTRY_VERIFY(barChild<QWidget>("penColorWidget")->isVisible());
        QTest::mouseClick(barChild<QRadioButton>("redButton"), Qt::LeftButton);

        // Escape on the board puts the pen away; the board goes down.
        board()->activateWindow();
        QTRY_VERIFY(board()->isActiveWindow());
        QTest::keyClick(board(), Qt::Key_Escape);
        QVERIFY(!bar()->penEnabled());
        QTRY_VERIFY(!board()->property("topMost").toBool());
        const QList<quint32> order = stackingOrder();
        QVERIFY(order.indexOf(quint32(board()->winId())) < order.indexOf(quint32(window->winId())));
        window->activateWindow();
    }

    // The pointer put twice on one point of the board reaches it both times
    // (as it does when the board rises under a pointer that Qt saw there).
    void pointerReachesTheBoardTwiceAtOnePoint()
    {
        penOn();
        for (int i = 0; i < 2; ++i) {
            PointerLog seen(board());
            pointAt(boardAt(0.5, 0.5), seen);
            if (QTest::currentTestFailed())
                return;
        }
    }

    // How long a stroke takes from the pointer to the program picture, next
    // to how long a page change takes (the same way through libobs). Timed
    // to the frame libobs composed with it, which the preview shows: the
    // read-back this test sees it through converts every frame on the CPU
    // and runs a queue behind, up to a second and more on a busy machine.
    void strokeReachesTheProgramPicture()
    {
        penOn();
        const QColor red("#FE0000");
        std::atomic<qint64> composedAt{0}, readAt{0};
        QPoint target;
        std::function<bool(const QColor &)> check;
        std::mutex guard;
        const auto observation = grabber->observeTimed([&](const QImage &frame, qint64 composedMs) {
            std::lock_guard<std::mutex> lock(guard);
            if (readAt.load() == 0 && check && frame.valid(target) && check(QColor::fromRgba(frame.pixel(target)))) {
                composedAt.store(composedMs);
                readAt.store(nowMs());
            }
        });
        auto arm = [&](const QPoint &at, std::function<bool(const QColor &)> test) {
            std::lock_guard<std::mutex> lock(guard);
            target = at;
            check = std::move(test);
            composedAt.store(0);
            readAt.store(0);
        };
        auto median = [](QVector<qint64> v) {
            std::sort(v.begin(), v.end());
            return v[v.size() / 2];
        };
        auto maximum = [](const QVector<qint64> &v) { return *std::max_element(v.begin(), v.end()); };

        QVector<qint64> strokes, strokesRead;
        for (int i = 0; i < 9; ++i) {
            const double fy = 0.12 + i * 0.05;
            const QPoint a = boardAt(0.3, fy), b = boardAt(0.5, fy);
            PointerLog seen(board());
            pointAt(a, seen);
            if (QTest::currentTestFailed())
                return;
            Held button(pointer);
            QTRY_VERIFY2_WITH_TIMEOUT(seen.presses > 0, qPrintable(pointerReport()), pointerWaitMs);
            arm(boardToOutput(boardAt(0.4, fy)), [&](const QColor &c) { return isStroke(c, red); });
            const qint64 start = nowMs();
            pointer.moveTo(onScreen(b));
            QTRY_VERIFY_WITH_TIMEOUT(readAt.load() != 0, FrameGrabber::waitMs);
            strokes << composedAt.load() - start;
            strokesRead << readAt.load() - start;
            button.release();
            QTRY_VERIFY_WITH_TIMEOUT(seen.releases > 0, pointerWaitMs);
        }
        QVector<qint64> pages, pagesRead;
        for (int i = 0; i < 9; ++i) {
            const int page = (bar()->currentList()->currentIndex() + 1) % 3;
            arm(slideToOutput(markerSpot), [page](const QColor &c) { return FrameGrabber::near(c, pageMarkers[page], 40); });
            const qint64 start = nowMs();
            bar()->pageNext();
            QTRY_VERIFY_WITH_TIMEOUT(readAt.load() != 0, FrameGrabber::waitMs);
            pages << composedAt.load() - start;
            pagesRead << readAt.load() - start;
        }
        const obs_video_info ovi = video();
        const double frameMs = 1000.0 * ovi.fps_den / ovi.fps_num;
        qInfo("stroke to program picture: median %lld ms, max %lld ms; page change to program picture: median %lld ms, "
              "max %lld ms; one frame is %.1f ms",
              median(strokes), maximum(strokes), median(pages), maximum(pages), frameMs);
        qInfo("the whiteboard adds %.1f frames over a change made inside libobs",
              (median(strokes) - median(pages)) / frameMs);
        qInfo("read back by this test: stroke median %lld ms, page change median %lld ms", median(strokesRead),
              median(pagesRead));
        // Generous: a loaded machine slows both.
        QVERIFY2(median(strokes) < 500, qPrintable(QString::number(median(strokes))));
        while (bar()->currentList()->currentIndex() != 0)
            bar()->pageNext();
        QTest::mouseClick(barChild<QCheckBox>("clearButton"), Qt::LeftButton);
    }

    // A live class: what is drawn while live is in nginx's recording, over
    // the slide.
    void recordingShowsTheStrokes()
    {
        QVERIFY2(showsPage(0), qPrintable(pageFailure(0)));
        const QDateTime started = QDateTime::currentDateTime();
        window->streamButton->click();
        QTRY_VERIFY_WITH_TIMEOUT(window->handler->streamActive() && window->streamButton->isChecked() &&
                                     window->streamButton->isEnabled(),
                                 20000);
        // A second of the slide alone in the stream, then the stroke.
        const obs_video_info ovi = video();
        const uint32_t fps = ovi.fps_num / ovi.fps_den;
        auto streamed = [this] {
            OBSOutput out = window->streamingOutput();
            return out ? obs_output_get_total_frames(out) : 0;
        };
        QTRY_VERIFY_WITH_TIMEOUT(streamed() >= fps, 20000);
        penOn();
        strokeAcross(0.8);
        const QColor red("#FE0000");
        const QPoint onStroke = boardToOutput(boardAt(0.6, 0.8));
        QVERIFY(waitForStroke(onStroke, red));
        // Two and a half seconds of the stroke sent before the stream ends.
        const uint32_t atStroke = streamed();
        QTRY_VERIFY_WITH_TIMEOUT(streamed() >= atStroke + fps * 5 / 2, 20000);
        window->streamButton->click();
        QTRY_VERIFY_WITH_TIMEOUT(!window->liveState.streamInProgress() && !window->streamButton->isChecked(), 20000);

        const QStringList received = rtmp.recordingsSince(started);
        QCOMPARE(received.size(), 1);
        const Probe remote = probe(received[0]);
        QVERIFY2(remote.ok, qPrintable(remote.error));
        QString error;
        const QImage last = frameAt(received[0], std::max(0.0, remote.duration - 0.8), &error);
        QVERIFY2(!last.isNull(), qPrintable(error));
        auto scaled = [&](const QPoint &output) {
            const obs_video_info ovi = video();
            return QPoint(output.x() * last.width() / int(ovi.output_width), output.y() * last.height() / int(ovi.output_height));
        };
        QVERIFY2(strokeNear(last, scaled(onStroke), red), qPrintable(last.pixelColor(scaled(onStroke)).name()));
        QVERIFY2(FrameGrabber::near(last.pixelColor(scaled(slideToOutput(markerSpot))), pageMarkers[0], 40),
                 qPrintable(last.pixelColor(scaled(slideToOutput(markerSpot))).name()));
        QVERIFY2(FrameGrabber::near(last.pixelColor(scaled(boardToOutput(boardAt(0.6, 0.9)))), slideBackground, 30),
                 qPrintable(last.pixelColor(scaled(boardToOutput(boardAt(0.6, 0.9)))).name()));
        // And a frame from before the stroke shows the slide alone there.
        const QImage first = frameAt(received[0], 0.3, &error);
        QVERIFY2(!first.isNull(), qPrintable(error));
        QVERIFY(!strokeNear(first, scaled(onStroke), red));
        bar()->setPenEnabled(false);
    }

    // Document 103 announces five pages and has three: the teacher is told,
    // nothing of it stays in the cache or the scene.
    void missingPagesLeaveNothing()
    {
        const QJsonArray before = ppts();
        applyOnPage(103);
        QTRY_VERIFY_WITH_TIMEOUT(pageLogged("page=courseFile&event=progress&file_id=103&progress=-1"), 20000);
        QTRY_VERIFY(toastTexts().contains(QStringLiteral("课件“残缺讲义.pdf”下载失败：第4页无法获取，请稍后重试")));
        QCOMPARE(evalJs(window->documentWindow->page,
                        "document.querySelector('button[data-id=\"103\"]').nextSibling.textContent")
                     .toString(),
                 QStringLiteral("下载失败"));
        QCOMPARE(requestsFor("/docs/103/"), 4);
        QVERIFY(!QFileInfo::exists(cacheRoot() + "/103"));
        QVERIFY(tempFolders().isEmpty());
        QCOMPARE(ppts(), before);
        QCOMPARE(tabIds(), (QList<int>{0, 101}));
        hideDocumentWindow();
    }

    // A download that fails after the library page was closed is told by the
    // class window all the same, with the document's name and what failed.
    void failureToldWithThePageClosed()
    {
        QVERIFY(platform.setSwitch("documentFault", QJsonObject{{"id", 103}, {"page", 2}, {"kind", "stall"}}));
        const int before = requestsFor("/docs/103/");
        applyOnPage(103);
        QTRY_VERIFY_WITH_TIMEOUT(requestsFor("/docs/103/") == before + 2, 20000);
        hideDocumentWindow();
        QTRY_VERIFY_WITH_TIMEOUT(toastTexts().contains(QStringLiteral("课件“残缺讲义.pdf”下载失败：第2页无法获取，请稍后重试")),
                                 20000);
        QVERIFY(!window->documentWindow->isVisible());
        QVERIFY(platform.setSwitch("documentFault", QJsonValue()));
        QVERIFY(!QFileInfo::exists(cacheRoot() + "/103"));
        QCOMPARE(tabIds(), (QList<int>{0, 101}));
    }

    // A page that is no picture fails the download; once the platform serves
    // the document whole, applying it again brings it in.
    void pageThatIsNoPictureFailsAndARetryWorks()
    {
        QVERIFY(platform.setSwitch("documentFault", QJsonObject{{"id", 102}, {"page", 2}, {"kind", "notImage"}}));
        applyOnPage(102);
        QTRY_VERIFY_WITH_TIMEOUT(pageLogged("page=courseFile&event=progress&file_id=102&progress=-1"), 20000);
        QTRY_VERIFY(toastTexts().contains(QStringLiteral("课件“浮力实验讲义.pdf”下载失败：第2页不是有效的图片")));
        QCOMPARE(requestsFor("/docs/102/"), 2);
        QVERIFY(!QFileInfo::exists(cacheRoot() + "/102"));
        QVERIFY(tempFolders().isEmpty());
        QCOMPARE(tabIds(), (QList<int>{0, 101}));

        QVERIFY(platform.setSwitch("documentFault", QJsonValue()));
        applyOnPage(102);
        QTRY_VERIFY_WITH_TIMEOUT(tabIds() == (QList<int>{0, 101, 102}), 20000);
        QCOMPARE(requestsFor("/docs/102/"), 2 + 12);
        QCOMPARE(QDir(cacheRoot() + "/102").entryList({"*.jpg"}, QDir::Files).size(), 12);
        QCOMPARE(bar()->currentPPT(), 102);
        QCOMPARE(bar()->currentList()->count(), 12);
        QCOMPARE(barChild<QLabel>("pageLabel")->text(), QStringLiteral("1/12"));
        QCOMPARE(ppts().last().toObject(), (QJsonObject{{"id", 102}, {"last_selected", 0}}));
        // Page 10 comes after page 9, not after page 1: the thumbnails show
        // the pages' markers in page order (the four colours in turn).
        auto thumbnailMarker = [this](int index) {
            const QList<QLabel *> labels = bar()->currentList()->pictureAt(index)->findChildren<QLabel *>();
            for (QLabel *label : labels) {
                const QPixmap picture = label->pixmap(Qt::ReturnByValue);
                if (!picture.isNull())
                    return picture.toImage().pixelColor(8, picture.height() - 8);
            }
            return QColor();
        };
        QVERIFY2(FrameGrabber::near(thumbnailMarker(4), pageMarkers[0], 40), qPrintable(thumbnailMarker(4).name()));
        QVERIFY2(FrameGrabber::near(thumbnailMarker(9), pageMarkers[1], 40), qPrintable(thumbnailMarker(9).name()));
        QVERIFY2(FrameGrabber::near(thumbnailMarker(10), pageMarkers[2], 40), qPrintable(thumbnailMarker(10).name()));
        bar()->currentList()->setCurrentIndex(9);
        QCOMPARE(QFileInfo(settingsOf(slides()).value("file").toString()).fileName(), QStringLiteral("10.jpg"));
        hideDocumentWindow();
        // Applied again: one entry, no requests.
        const int requests = requestsFor("/docs/102/");
        applyOnPage(102);
        QTRY_VERIFY_WITH_TIMEOUT(
            pageLogged("page=courseFile&event=progress&file_id=102&progress=100") &&
                platform.requests().filter("progress=100").size() >= 3,
            20000);
        // The studio reports the progress once its copy is complete: any
        // download would come before it.
        QCOMPARE(requestsFor("/docs/102/"), requests);
        int entries = 0;
        for (const QJsonValue &v : ppts())
            entries += v.toObject().value("id").toInt() == 102;
        QCOMPARE(entries, 1);
        hideDocumentWindow();

        // Its tab closed: it leaves the slide source.
        const int tab = bar()->tabs()->indexOf(bar()->listAt(2));
        qobject_cast<QPushButton *>(bar()->tabs()->tabBar()->tabButton(tab, QTabBar::RightSide))->click();
        QCOMPARE(tabIds(), (QList<int>{0, 101}));
        for (const QJsonValue &v : ppts())
            QVERIFY(v.toObject().value("id").toInt() != 102);
    }

    // A folder that lost pages (a run that ended half way, a cleaned disk)
    // is not a document: applied again it is downloaded whole.
    void incompleteFolderIsDownloadedAgain()
    {
        QVERIFY(QFile::remove(cacheRoot() + "/101/3.jpg"));
        const int before = requestsFor("/docs/101/");
        applyOnPage(101);
        QTRY_VERIFY_WITH_TIMEOUT(requestsFor("/docs/101/") == before + 3, 20000);
        QTRY_VERIFY(QFile::exists(cacheRoot() + "/101/3.jpg"));
        QCOMPARE(QDir(cacheRoot() + "/101").entryList({"*.jpg"}, QDir::Files).size(), 3);
        QVERIFY(tempFolders().isEmpty());
        hideDocumentWindow();
    }

    // The whiteboard's capture as "scenes.json" keeps it: the source with
    // its settings and its colour key.
    QJsonObject storedBoard() const
    {
        QFile file(QString::fromStdString(window->classSettings.folder()) + "scenes.json");
        if (!file.open(QIODevice::ReadOnly))
            return {};
        const QJsonArray sources = QJsonDocument::fromJson(file.readAll()).object().value("sources").toArray();
        for (const QJsonValue &source : sources)
            if (source.toObject().value("name").toString() == QStringLiteral("Zenta画板"))
                return source.toObject();
        return {};
    }

    // The class opened again: the slides come back from "scenes.json" with
    // the document and page shown last, and the board is captured again. The
    // board's capture comes back as it was stored (a window capture with a
    // colour key), shows the board's own picture, and is stored again the
    // same.
    void slidesComeBackWithTheClass()
    {
        bar()->setCurrentPPT(101);
        bar()->currentList()->setCurrentIndex(2);
        QVERIFY2(showsPage(2), qPrintable(pageFailure(2)));
        reopenClass();
        const QJsonObject stored = storedBoard();
        QCOMPARE(stored.value("id").toString(), QStringLiteral("window_capture"));
        QCOMPARE(stored.value("settings").toObject(),
                 (QJsonObject{{"window", "Zenta画板:Qt5152QWindow:vexa.exe"}, {"priority", 1}, {"cursor", false}}));
        const QJsonArray filters = stored.value("filters").toArray();
        QCOMPARE(filters.size(), 1);
        QCOMPARE(filters[0].toObject().value("id").toString(), QStringLiteral("color_key_filter_v2"));
        QCOMPARE(filters[0].toObject().value("name").toString(), QStringLiteral("Zenta画板色值"));
        QTRY_VERIFY_WITH_TIMEOUT(log.mentioning("[window_capture] 'Zenta画板': window")
                                     .filter("is drawn by this program: its picture is shown")
                                     .size() >= 2,
                                 10000);

        QVERIFY(slides());
        QTRY_VERIFY(bar()->isVisible());
        QCOMPARE(tabIds(), (QList<int>{0, 101}));
        QCOMPARE(bar()->currentPPT(), 101);
        QCOMPARE(bar()->currentList()->currentIndex(), 2);
        QCOMPARE(barChild<QLabel>("pageLabel")->text(), QStringLiteral("3/3"));
        QVERIFY2(showsPage(2), qPrintable(pageFailure(2)));
        QVERIFY(window->whiteboardCaptureSource());
        QCOMPARE(board()->currentCanvasDocId(), 101);
        penOn();
        strokeAcross(0.8);
        const QPoint onStroke = boardToOutput(boardAt(0.6, 0.8));
        QVERIFY2(waitForStroke(onStroke, QColor("#FE0000")), qPrintable(programPixel(onStroke).name()));
        bar()->setPenEnabled(false);
        window->save();
        const QJsonObject again = storedBoard();
        QCOMPARE(again.value("settings").toObject(), stored.value("settings").toObject());
        QCOMPARE(again.value("filters").toArray(), stored.value("filters").toArray());
    }

    // The interface language changed and the class opened anew: the slides
    // are still the slides (bar, no properties window, no renaming), shown
    // under the interface's word, stored under the same name as before; and
    // so again back in Chinese.
    void slidesSurviveALanguageChange()
    {
        const QString stored = nameOf(slides());
        QCOMPARE(stored, QStringLiteral("课件"));
        for (const char *language : {"en-US", "zh-CN"}) {
            zentaApp()->globalConfig.set("General", "Language", std::string(language));
            zentaApp()->initLocale();
            reopenClass();
            QVERIFY2(slides(), language);
            QCOMPARE(nameOf(slides()), stored);
            QTRY_VERIFY(bar()->isVisible());
            QCOMPARE(tabIds(), (QList<int>{0, 101}));
            QCOMPARE(bar()->currentPPT(), 101);
            QVERIFY(window->whiteboardCaptureSource());

            SourceList *list = window->sourceList;
            int row = -1;
            for (int r = 0; r < list->count(); ++r) {
                if (obs_sceneitem_get_source(list->itemAt(r)) == slides().Get())
                    row = r;
            }
            QVERIFY(row >= 0);
            auto *label = list->rowWidget(row)->findChild<QLabel *>("nameLabel");
            QCOMPARE(label->text(), QString::fromStdString(localeText("SideBar.PPT")));
            QCOMPARE(label->text(), QString(language == std::string("en-US") ? "Slides" : "课件"));
            list->rowWidget(row)->findChild<QCheckBox *>("propertyCheckBox")->click();
            // Whatever the click started has run.
            QCoreApplication::sendPostedEvents();
            QCoreApplication::processEvents();
            QVERIFY(!window->propertiesWindow);
            QTest::mouseDClick(label, Qt::LeftButton);
            QVERIFY(!list->rowWidget(row)->nameEdit);
        }
        QCOMPARE(zentaApp()->locale, std::string("zh-CN"));
    }

    // The slide source removed from the scene takes the board's capture and
    // the bar's documents with it.
    void removingTheSlidesTakesTheBoardAlong()
    {
        OBSSource source = slides();
        OBSScene scene = window->activeScene(false);
        obs_sceneitem_t *item = obs_scene_find_source(scene, obs_source_get_name(source));
        QVERIFY(item);
        obs_sceneitem_remove(item);
        QTRY_VERIFY(!window->whiteboardCaptureSource());
        QVERIFY(!bar()->isVisible());
        QCOMPARE(bar()->tabs()->count(), 0);
    }

    // Closing the class while a page does not come: the download stops at
    // once and leaves nothing behind.
    void closingDuringADownloadStopsIt()
    {
        QVERIFY(platform.setSwitch("documentFault", QJsonObject{{"id", 102}, {"page", 3}, {"kind", "stall"}}));
        QDir(cacheRoot() + "/102").removeRecursively();
        const int before = requestsFor("/docs/102/");
        applyOnPage(102);
        QTRY_VERIFY_WITH_TIMEOUT(requestsFor("/docs/102/") == before + 3, 20000);
        // The pages that came are not a document yet.
        QCOMPARE(tempFolders().size(), 1);
        QVERIFY(!QFileInfo::exists(cacheRoot() + "/102"));
        QCOMPARE(window->documentFetcher.running(), 1);
        grabber.reset();
        QElapsedTimer closing;
        closing.start();
        window->reallyClose();
        QTRY_VERIFY_WITH_TIMEOUT(!window, 15000);
        qInfo("closed in %lld ms with a download waiting", closing.elapsed());
        QVERIFY2(closing.elapsed() < 4000, qPrintable(QString::number(closing.elapsed())));
        QVERIFY(!log.mentioning("fetchDocumentImages interrupted on thread").isEmpty());
        QVERIFY(tempFolders().isEmpty());
        QVERIFY(!QFileInfo::exists(cacheRoot() + "/102"));
        QVERIFY(platform.setSwitch("documentFault", QJsonValue()));
    }

    void cleanupTestCase()
    {
        grabber.reset();
        if (window)
            window->reallyClose();
        QTRY_VERIFY_WITH_TIMEOUT(!window, 15000);
        zentaApp()->deleteWindows();
        log.uninstall();
    }
};

int main(int argc, char **argv)
{
    studiotest::prepareStudioProcess({"DISPLAY"});
    PrivateXvfb display;
    if (!display.start()) {
        fprintf(stderr, "Xvfb could not be started\n");
        return 1;
    }
    QTemporaryDir home;
    studiotest::useFreshHome(home.path());
    studiotest::AutoClassServers servers;
    if (!servers.start())
        return 1;
    return studiotest::runInStudio<TestDocuments>(argc, argv, *servers.platform, servers.rtmp);
}

#include "test_documents.moc"
