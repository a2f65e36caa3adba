#include <QtTest>

#include "ClassWindowHelpers.h"
#include "LocalPlatform.h"
#include "ObsTestEnv.h"
#include "PointerLog.h"
#include "PrivateXvfb.h"
#include "StudioTestProcess.h"
#include "TestProcess.h"
#include "app/StartUp.h"
#include "livewindow/EngineSetup.h"
#include "livewindow/LiveWindow.h"
#include "app/LocaleQText.h"
#include "livewindow/MainPreview.h"
#include "scene/ItemTransform.h"
#include "scene/SourceList.h"
#include "scene/VexaBasicProperties.h"
#include "tools/WhiteBoardView.h"
#include "widgets/BaseDialog.h"
#include "widgets/BaseMenu.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPushButton>
#include <QScreen>
#include <QTemporaryDir>

#include <obs.hpp>

#include <cmath>
#include <functional>

namespace {

struct Transform {
    vec2 pos, scale, bounds;
    float rot;
    obs_bounds_type boundsType;
    obs_sceneitem_crop crop;
};

Transform transformOf(obs_sceneitem_t *item)
{
    Transform t = {};
    obs_sceneitem_get_pos(item, &t.pos);
    obs_sceneitem_get_scale(item, &t.scale);
    obs_sceneitem_get_bounds(item, &t.bounds);
    t.rot = obs_sceneitem_get_rot(item);
    t.boundsType = obs_sceneitem_get_bounds_type(item);
    obs_sceneitem_get_crop(item, &t.crop);
    return t;
}

QString show(const vec2 &v)
{
    return QString("(%1, %2)").arg(double(v.x)).arg(double(v.y));
}

bool near(const QColor &a, const QColor &b, int tolerance = 40)
{
    return std::abs(a.red() - b.red()) <= tolerance && std::abs(a.green() - b.green()) <= tolerance &&
           std::abs(a.blue() - b.blue()) <= tolerance;
}

const QColor red(255, 0, 0);
const QColor hoverBlue(0, 128, 255);
const QColor cropGreen(0, 255, 0);
const uint32_t grey = 0xFF808080;      // 0xAABBGGRR
const uint32_t olive = 0xFF307080;
const QColor greyColour(128, 128, 128);

} // namespace

// Editing the class picture in the preview of the real class window, with
// the real pointer (xdotool on the test's own X server): selecting by click
// and box, moving with snapping, stretching and cropping by the handles, the
// transform menu; the overlay read back from the screen; edits saved into
// "scenes.json" and found again when the class is opened anew; and the frames
// libobs lags while a drag goes on.
class TestPreviewEdit : public QObject {
    Q_OBJECT

    classwindow::Studio studio;
    QPointer<LiveWindow> window;
    PointerLog pointer;
    int names = 0;

    static QString configDir() { return qEnvironmentVariable("XDG_CONFIG_HOME") + "/zenta-v2/basic/"; }

    bool openWindow()
    {
        window = openLiveWindow(studio.login.get(), QStringLiteral("八年级物理·光的折射"), 1765700000, 31, false);
        if (!window || !QTest::qWaitForWindowExposed(window))
            return false;
        window->move(0, 0);
        window->raise();
        if (!QTest::qWaitFor([&] { return window->mainPreview->displayHandle != nullptr; }, 5000))
            return false;
        window->mainPreview->installEventFilter(&pointer);
        return window->previewZoom > 0.0f;
    }

    void closeWindow()
    {
        QPointer<LiveWindow> guard(window);
        window->reallyClose();
        QTRY_VERIFY_WITH_TIMEOUT(!guard, 10000);
    }

    OBSScene scene() const { return window->activeScene(false); }
    MainPreview *preview() const { return window->mainPreview; }

    OBSSceneItem addColour(int width, int height, uint32_t colour, float x, float y)
    {
        OBSDataAutoRelease settings = obs_data_create();
        obs_data_set_int(settings, "color", colour);
        obs_data_set_int(settings, "width", width);
        obs_data_set_int(settings, "height", height);
        const QByteArray name = QString("色块%1").arg(++names).toUtf8();
        OBSSourceAutoRelease source = obs_source_create("color_source", name.constData(), settings, nullptr);
        obs_sceneitem_t *item = obs_scene_add(scene(), source);
        vec2 pos;
        vec2_set(&pos, x, y);
        obs_sceneitem_set_pos(item, &pos);
        return OBSSceneItem(item);
    }

    // A 400 x 300 item in bounds of its own size.
    OBSSceneItem addBounded(obs_bounds_type type, float x, float y)
    {
        OBSSceneItem item = addColour(400, 300, olive, x, y);
        obs_sceneitem_set_bounds_type(item, type);
        vec2 bounds;
        vec2_set(&bounds, 400, 300);
        obs_sceneitem_set_bounds(item, &bounds);
        return item;
    }

    void selectOnly(std::initializer_list<obs_sceneitem_t *> items)
    {
        LiveWindow::enumSceneItems(scene(), [](obs_sceneitem_t *each) {
            obs_sceneitem_select(each, false);
            return true;
        });
        for (obs_sceneitem_t *item : items)
            obs_sceneitem_select(item, true);
    }

    QString selection() const
    {
        QStringList names;
        LiveWindow::enumSceneItems(scene(), [&](obs_sceneitem_t *each) {
            if (obs_sceneitem_selected(each))
                names << obs_source_get_name(obs_sceneitem_get_source(each));
            return true;
        });
        return names.join(',');
    }

    static QString nameOf(obs_sceneitem_t *item) { return obs_source_get_name(obs_sceneitem_get_source(item)); }

    // Canvas units to the screen and back, as the preview shows the canvas.
    QPoint screenAt(float x, float y) const
    {
        const float zoom = window->previewZoom;
        const qreal dpr = window->devicePixelRatioF();
        const QPointF local((window->previewLeft + x * zoom) / dpr, (window->previewTop + y * zoom) / dpr);
        return preview()->mapToGlobal(QPoint(qRound(local.x()), qRound(local.y())));
    }

    vec2 canvasAt(const QPoint &screen) const
    {
        const QPoint local = preview()->mapFromGlobal(screen);
        const float zoom = window->previewZoom;
        const float dpr = float(window->devicePixelRatioF());
        vec2 v;
        vec2_set(&v, std::round((local.x() - window->previewLeft / dpr) * dpr / zoom),
                 std::round((local.y() - window->previewTop / dpr) * dpr / zoom));
        return v;
    }

    // libobs applies some changes (a crop, a group's transform) at its next
    // frame: tests that set them directly wait for it.
    static bool framesPass()
    {
        const uint32_t seen = obs_get_total_frames();
        return QTest::qWaitFor([seen] { return obs_get_total_frames() >= seen + 2; }, 5000);
    }

    // One canvas pixel's worth of pointer resolution, and a little.
    float slack() const { return 1.0f / window->previewZoom + 1.0f; }

    static QStringList at(const QPoint &p) { return {"mousemove", QString::number(p.x()), QString::number(p.y())}; }

    static bool xdo(const QStringList &args)
    {
        QProcess p;
        p.start("xdotool", args);
        if (!p.waitForFinished(30000) || p.exitCode() != 0) {
            qWarning("xdotool failed: %s", p.readAllStandardError().constData());
            return false;
        }
        return true;
    }

    // Presses the left button at `from`, moves in steps to `to` and lets go,
    // with the keys held throughout; returns when the preview has the release.
    bool drag(const QPoint &from, const QPoint &to, const QStringList &keys = {}, int steps = 8)
    {
        QStringList args;
        for (const QString &key : keys)
            args << "keydown" << key;
        args << at(from) << "mousedown" << "1";
        for (int i = 1; i <= steps; ++i)
            args << at(from + (to - from) * i / steps);
        args << "mouseup" << "1";
        for (const QString &key : keys)
            args << "keyup" << key;
        const int before = pointer.releases;
        if (!xdo(args))
            return false;
        return QTest::qWaitFor([&] { return pointer.releases > before; }, 5000);
    }

    bool click(const QPoint &p, const QStringList &keys = {}) { return drag(p, p, keys, 0); }

    // A left drag with Alt pressed after the button.
    bool dragThenAlt(const QPoint &from, const QPoint &to, int steps = 8)
    {
        QStringList args = at(from);
        args << "mousedown" << "1" << "keydown" << "alt";
        for (int i = 1; i <= steps; ++i)
            args << at(from + (to - from) * i / steps);
        args << "mouseup" << "1" << "keyup" << "alt";
        const int before = pointer.releases;
        if (!xdo(args))
            return false;
        return QTest::qWaitFor([&] { return pointer.releases > before; }, 5000);
    }

    bool hover(const QPoint &p)
    {
        if (!xdo(at(p)))
            return false;
        const QPoint local = preview()->mapFromGlobal(p);
        return QTest::qWaitFor([&] { return pointer.lastMove == local; }, 5000);
    }

    BaseMenu *openMenu(const QPoint &p, const QStringList &keys = {})
    {
        QStringList args;
        for (const QString &key : keys)
            args << "keydown" << key;
        args << at(p) << "click" << "3";
        for (const QString &key : keys)
            args << "keyup" << key;
        if (!xdo(args))
            return nullptr;
        BaseMenu *menu = nullptr;
        (void)QTest::qWaitFor(
            [&] {
                for (QWidget *w : QApplication::topLevelWidgets()) {
                    if (w->objectName() == "previewMenu" && w->isVisible())
                        menu = static_cast<BaseMenu *>(w);
                }
                return menu != nullptr;
            },
            5000);
        return menu;
    }

    // Opens the menu over the preview for the item selected in the source
    // list, and clicks through it: a submenu's title, then its entry.
    bool menuAction(obs_sceneitem_t *item, const QStringList &path)
    {
        for (int row = 0; row < window->sourceList->count(); ++row) {
            if (window->sourceList->itemAt(row) == item)
                window->sourceList->selectionModel()->select(window->sourceList->model()->index(row, 0),
                                                             QItemSelectionModel::ClearAndSelect);
        }
        QPointer<BaseMenu> menu = openMenu(screenAt(1700, 1000));
        if (!menu) {
            qWarning("no menu came up");
            return false;
        }
        QMenu *current = menu;
        for (const QString &text : path) {
            QAction *action = nullptr;
            for (QAction *each : current->actions()) {
                if (each->text() == text)
                    action = each;
            }
            if (!action) {
                qWarning("no entry %s", qPrintable(text));
                closeMenu(menu);
                return false;
            }
            const QPoint p = current->mapToGlobal(current->actionGeometry(action).center());
            if (QMenu *sub = action->menu()) {
                if (!xdo(at(p) << "click" << "1") || !QTest::qWaitFor([sub] { return sub->isVisible(); }, 5000)) {
                    qWarning("submenu %s did not open", qPrintable(text));
                    return false;
                }
                current = sub;
            } else if (!xdo(at(p) << "click" << "1")) {
                return false;
            }
        }
        return QTest::qWaitFor([&] { return !menu; }, 5000);
    }

    bool closeMenu(QPointer<BaseMenu> menu)
    {
        return xdo({"key", "Escape"}) && QTest::qWaitFor([&] { return !menu; }, 5000);
    }

    QImage grabScreen() const
    {
        return window->screen()->grabWindow(0).toImage();
    }

    // Waits until the screen passes the check (the overlay is drawn with the
    // next frames).
    bool screenShows(const std::function<bool(const QImage &)> &check, QString *why = nullptr)
    {
        QImage last;
        const bool ok = QTest::qWaitFor(
            [&] {
                last = grabScreen();
                return check(last);
            },
            5000);
        if (!ok && why) {
            const QString path = QDir::temp().filePath("preview-edit-failed.png");
            last.save(path);
            *why = "screen saved to " + path;
        }
        return ok;
    }

    // Frames libobs rendered and lagged over `ms` with the preview left alone.
    struct Pace {
        uint32_t lagged = 0, total = 0;
    };
    static Pace paceOver(int ms)
    {
        const uint32_t lagged = obs_get_lagged_frames(), total = obs_get_total_frames();
        QTest::qWait(ms);
        return {obs_get_lagged_frames() - lagged, obs_get_total_frames() - total};
    }

private slots:
    void initTestCase()
    {
        const QString error = studio.start();
        QVERIFY2(error.isEmpty(), qPrintable(error));
        QVERIFY(engine::inputTypeExists("color_source"));
        QVERIFY2(QProcess::execute("xdotool", {"version"}) == 0, "xdotool is needed");
        QVERIFY(openWindow());
        QVERIFY2(window->previewZoom > 0.3f, qPrintable(QString::number(double(window->previewZoom))));
    }

    // Every case starts from an empty scene and a pointer off the preview.
    void init()
    {
        QVERIFY(window);
        for (const OBSSceneItem &item : sceneItems(scene()))
            obs_sceneitem_remove(item);
        window->sourceList->sceneChanged(scene());
        QVERIFY(xdo(at(QPoint(1910, 1070))));
    }

    void cleanupTestCase()
    {
        if (window)
            closeWindow();
        studio.stop();
    }

    void dragMovesTheSelectionAndSnaps()
    {
        OBSSceneItem a = addColour(400, 300, grey, 600, 300);
        OBSSceneItem b = addColour(200, 200, olive, 1300, 350);
        selectOnly({});

        // A press on an unselected item and a drag select it alone and move it.
        const QPoint press = screenAt(800, 450);
        const QPoint release = screenAt(950, 530);
        QVERIFY(drag(press, release));
        QCOMPARE(selection(), nameOf(a));
        const vec2 moved = canvasAt(release);
        const vec2 pressed = canvasAt(press);
        Transform t = transformOf(a);
        QVERIFY2(std::fabs(t.pos.x - (600 + moved.x - pressed.x)) < 0.01f &&
                     std::fabs(t.pos.y - (300 + moved.y - pressed.y)) < 0.01f,
                 qPrintable(show(t.pos)));
        QCOMPARE(transformOf(b).pos.x, 1300.0f);

        // The left edge brought within reach of the canvas's edge lands on it.
        const float x = t.pos.x;
        QVERIFY(drag(screenAt(x + 200, 450), screenAt(206, 450)));
        QCOMPARE(transformOf(a).pos.x, 0.0f);

        // With Ctrl the same drag does not snap.
        QVERIFY(drag(screenAt(200, 450), screenAt(212, 450), {"ctrl"}));
        t = transformOf(a);
        QVERIFY2(t.pos.x > 4.0f && t.pos.x < 12.0f + slack(), qPrintable(show(t.pos)));
        QCOMPARE(selection(), nameOf(a));

        // The right edge meets the other item's left edge.
        t = transformOf(a);
        // (the pointer ends where A's right edge is 6 short of B's left one)
        QVERIFY(drag(screenAt(t.pos.x + 200, 450), screenAt(1300 - 6 - 200, 450)));
        QCOMPARE(transformOf(a).pos.x + 400.0f, 1300.0f);

        // A selected child of an unselected, turned group follows the pointer
        // on the canvas.
        obs_sceneitem_t *group = obs_scene_add_group2(scene(), "移动组", false);
        OBSSceneItem child = addColour(200, 100, olive, 300, 800);
        obs_sceneitem_group_add_item(group, child);
        obs_sceneitem_set_rot(group, 90.0f);
        QVERIFY(framesPass());
        selectOnly({});
        obs_sceneitem_select(child, true);
        auto childCentre = [&]() {
            matrix4 box, draw, m;
            obs_sceneitem_get_box_transform(child, &box);
            obs_sceneitem_get_draw_transform(group, &draw);
            matrix4_mul(&m, &box, &draw);
            vec3 c;
            vec3_set(&c, 0.5f, 0.5f, 0.0f);
            vec3_transform(&c, &c, &m);
            vec2 v;
            vec2_set(&v, c.x, c.y);
            return v;
        };
        const vec2 before = childCentre();
        QVERIFY(drag(screenAt(before.x, before.y), screenAt(before.x + 160, before.y - 60)));
        QVERIFY(framesPass());
        const vec2 after = childCentre();
        QVERIFY2(std::fabs(after.x - before.x - 160) <= slack() && std::fabs(after.y - before.y + 60) <= slack(),
                 qPrintable(show(before) + " -> " + show(after)));
        QVERIFY(!obs_sceneitem_selected(group));
    }

    void clickAndBoxSelect()
    {
        OBSSceneItem a = addColour(400, 300, grey, 200, 200);
        OBSSceneItem b = addColour(400, 300, olive, 400, 300);
        OBSSceneItem turned = addColour(200, 200, grey, 1300, 300);
        obs_sceneitem_set_rot(turned, 45.0f);
        OBSSceneItem hidden = addColour(200, 100, olive, 200, 700);
        obs_sceneitem_set_visible(hidden, false);
        OBSSceneItem locked = addColour(200, 100, olive, 600, 700);
        obs_sceneitem_set_locked(locked, true);
        const QString A = nameOf(a), B = nameOf(b);
        QVERIFY(framesPass());

        // A click on an empty spot deselects everything.
        selectOnly({a, b});
        QVERIFY(click(screenAt(1000, 900)));
        QCOMPARE(selection(), QString());

        QVERIFY(click(screenAt(700, 550)));
        QCOMPARE(selection(), B);
        // The source list follows, so the menu acts on what the teacher clicked.
        QTRY_COMPARE(window->sourceList->firstSelectedItem(), b);
        {
            QPointer<BaseMenu> menu = openMenu(screenAt(700, 550));
            QVERIFY(menu);
            QVERIFY(menu->actions().size() > 1);
            QVERIFY(closeMenu(menu));
        }
        // Over the selected upper item the one beneath is picked; again, the upper one.
        QVERIFY(click(screenAt(500, 400)));
        QCOMPARE(selection(), A);
        QVERIFY(click(screenAt(500, 400)));
        QCOMPARE(selection(), B);
        // Ctrl flips the item under the pointer and keeps the rest.
        QVERIFY(click(screenAt(250, 250), {"ctrl"}));
        QCOMPARE(selection(), A + "," + B);
        QVERIFY(click(screenAt(250, 250), {"ctrl"}));
        QCOMPARE(selection(), B);

        // A locked item is not clicked; a hidden one is.
        QVERIFY(click(screenAt(700, 750)));
        QCOMPARE(selection(), QString());
        QVERIFY(click(screenAt(300, 750)));
        QCOMPARE(selection(), nameOf(hidden));

        // Box selection, from an empty spot across B's bottom-right corner.
        struct Case {
            const char *keys;
            QList<obs_sceneitem_t *> before;
            QString after;
        };
        const QList<Case> cases = {
            {"", {a}, B},
            {"shift", {a}, A + "," + B},
            {"ctrl", {a, b}, A},
            {"alt", {a, b}, A},
        };
        for (const Case &c : cases) {
            selectOnly({});
            for (obs_sceneitem_t *item : c.before)
                obs_sceneitem_select(item, true);
            const QStringList keys = QString(c.keys).isEmpty() ? QStringList() : QStringList{c.keys};
            QVERIFY(drag(screenAt(1100, 650), screenAt(750, 450), keys));
            QVERIFY2(selection() == c.after, qPrintable(QString("%1: %2").arg(c.keys, selection())));
        }

        // Only an edge of the turned item crosses the box.
        QVERIFY(drag(screenAt(1315, 250), screenAt(1345, 320)));
        QCOMPARE(selection(), nameOf(turned));
        // Hidden and locked items are never box-selected.
        QVERIFY(drag(screenAt(150, 650), screenAt(850, 850)));
        QCOMPARE(selection(), QString());

        // A cropped-away part of an item is no longer the item.
        obs_sceneitem_crop crop = {250, 0, 0, 0};
        obs_sceneitem_set_crop(a, &crop);
        QVERIFY(framesPass());
        QVERIFY(click(screenAt(380, 250)));
        QCOMPARE(selection(), QString());
        QVERIFY(click(screenAt(250, 250)));
        QCOMPARE(selection(), A);

        // Children of a group are deselected by a click on an empty spot too.
        obs_sceneitem_t *group = obs_scene_add_group2(scene(), "小组", false);
        OBSSceneItem child = addColour(100, 100, grey, 1500, 800);
        obs_sceneitem_group_add_item(group, child);
        obs_sceneitem_select(child, true);
        QVERIFY(obs_sceneitem_selected(child));
        QVERIFY(click(screenAt(1000, 900)));
        QVERIFY(!obs_sceneitem_selected(child));
    }

    void handlesStretchWithTheirCursors()
    {
        OBSSceneItem a = addColour(400, 300, grey, 300, 200);
        selectOnly({a});
        const QPoint corner = screenAt(700, 500);

        // Each handle shows its cursor; away from the handles the cursor is unset.
        const QList<QPair<QPoint, Qt::CursorShape>> handles = {
            {corner, Qt::SizeFDiagCursor},           {screenAt(300, 200), Qt::SizeFDiagCursor},
            {screenAt(700, 350), Qt::SizeHorCursor}, {screenAt(300, 350), Qt::SizeHorCursor},
            {screenAt(500, 200), Qt::SizeVerCursor}, {screenAt(500, 500), Qt::SizeVerCursor},
            {screenAt(300, 500), Qt::SizeBDiagCursor}, {screenAt(700, 200), Qt::SizeBDiagCursor},
        };
        for (const auto &handle : handles) {
            QVERIFY(hover(screenAt(500, 350)));
            QVERIFY(!preview()->testAttribute(Qt::WA_SetCursor));
            QVERIFY(hover(handle.first));
            QCOMPARE(preview()->cursor().shape(), handle.second);
        }

        // A corner keeps the source's aspect ratio and a top-left item its place.
        QVERIFY(drag(corner, screenAt(900, 560)));
        Transform t = transformOf(a);
        QVERIFY2(std::fabs(t.scale.x - 1.5f) < 0.02f && std::fabs(t.scale.x / t.scale.y - 1.0f) < 0.005f,
                 qPrintable(show(t.scale)));
        QCOMPARE(t.pos.x, 300.0f);
        QCOMPARE(t.pos.y, 200.0f);
        QCOMPARE(selection(), nameOf(a));

        // With Shift it stretches freely.
        const float right = 300 + 400 * t.scale.x, bottom = 200 + 300 * t.scale.y;
        QVERIFY(drag(screenAt(right, bottom), screenAt(1000, 600), {"shift"}));
        t = transformOf(a);
        QVERIFY2(std::fabs(t.scale.x - 1.75f) < 0.02f && std::fabs(t.scale.y - 400.0f / 300) < 0.02f,
                 qPrintable(show(t.scale)));

        // Dragging the left edge past the right one mirrors the item.
        QVERIFY(drag(screenAt(300, 200 + 150 * t.scale.y), screenAt(1200, 200 + 150 * t.scale.y)));
        t = transformOf(a);
        QVERIFY2(t.scale.x < 0 && t.scale.y > 0, qPrintable(show(t.scale)));

        // An item with bounds: free without Shift, and its scale stays.
        OBSSceneItem bounded = addBounded(OBS_BOUNDS_SCALE_INNER, 300, 600);
        selectOnly({bounded});
        QVERIFY(drag(screenAt(700, 900), screenAt(900, 940)));
        t = transformOf(bounded);
        QVERIFY2(std::fabs(t.bounds.x - 600) <= slack() && std::fabs(t.bounds.y - 340) <= slack(),
                 qPrintable(show(t.bounds)));
        QCOMPARE(t.scale.x, 1.0f);
    }

    void altHandleCrops()
    {
        OBSSceneItem a = addColour(400, 300, grey, 300, 200);
        selectOnly({a});

        // The left side cropped: the item's position follows the new edge,
        // its right edge stays where it was.
        QVERIFY(drag(screenAt(300, 350), screenAt(400, 350), {"alt"}));
        Transform t = transformOf(a);
        QVERIFY2(std::abs(t.crop.left - 100) <= int(slack()), qPrintable(QString::number(t.crop.left)));
        QCOMPARE(t.pos.x, 300.0f + float(t.crop.left));
        QCOMPARE(t.scale.x, 1.0f);
        QCOMPARE(itemtransform::boxBounds(a).second.x, 700.0f);

        // Never more than the source: two pixels stay.
        QVERIFY(drag(screenAt(t.pos.x, 350), screenAt(1200, 350), {"alt"}));
        QCOMPARE(transformOf(a).crop.left, 398);
        // And back past the source's edge: nothing cropped.
        QVERIFY(drag(screenAt(698, 350), screenAt(100, 350), {"alt"}));
        t = transformOf(a);
        QCOMPARE(t.crop.left, 0);
        QCOMPARE(t.pos.x, 300.0f);

        // Alt at a right press does not make the next left drag a crop.
        QPointer<BaseMenu> menu = openMenu(screenAt(500, 350), {"alt"});
        QVERIFY(menu);
        QVERIFY(closeMenu(menu));
        QVERIFY(drag(screenAt(700, 500), screenAt(800, 575)));
        t = transformOf(a);
        QCOMPARE(t.crop.right, 0);
        QCOMPARE(t.crop.bottom, 0);
        QVERIFY2(t.scale.x > 1.1f, qPrintable(show(t.scale)));

        // Alt pressed once the handle is held, as under a window manager that
        // takes Alt+press for itself: the drag crops all the same.
        OBSSceneItem late = addColour(400, 300, grey, 1200, 200);
        selectOnly({late});
        QVERIFY(dragThenAlt(screenAt(1200, 350), screenAt(1300, 350)));
        t = transformOf(late);
        QVERIFY2(std::abs(t.crop.left - 100) <= int(slack()), qPrintable(QString::number(t.crop.left)));
        QCOMPARE(t.scale.x, 1.0f);
        QCOMPARE(itemtransform::boxBounds(late).second.x, 1600.0f);
        selectOnly({a});

        // An item with bounds keeps its position while cropped.
        OBSSceneItem bounded = addBounded(OBS_BOUNDS_STRETCH, 300, 650);
        selectOnly({bounded});
        QVERIFY(drag(screenAt(300, 800), screenAt(380, 800), {"alt"}));
        t = transformOf(bounded);
        QVERIFY(t.crop.left > 50);
        QCOMPARE(t.pos.x, 300.0f);
    }

    void overlayIsDrawnOverThePicture()
    {
        OBSSceneItem a = addColour(400, 300, grey, 400, 300);
        OBSSceneItem b = addColour(400, 300, grey, 1000, 300);
        OBSSceneItem c = addColour(400, 300, grey, 400, 700);
        obs_sceneitem_crop crop = {50, 0, 0, 0};
        obs_sceneitem_set_crop(c, &crop);
        selectOnly({a, c});
        QVERIFY(hover(screenAt(1200, 450)));

        const QPoint tl = screenAt(400, 300), br = screenAt(800, 600);
        const int midY = (tl.y() + br.y()) / 2, midX = (tl.x() + br.x()) / 2;
        const QPoint btl = screenAt(1000, 300);
        const QPoint ctl = screenAt(400, 700), cbr = screenAt(750, 1000);
        QString why;
        const bool shown = screenShows(
            [&](const QImage &s) {
                auto at = [&s](int x, int y) { return s.pixelColor(x, y); };
                return
                    // Outline two pixels wide inside the box, in the selection's red.
                    near(at(tl.x(), midY + 20), red) && near(at(tl.x() + 1, midY + 20), red) &&
                    near(at(tl.x() + 4, midY + 20), greyColour) && near(at(br.x() - 1, midY + 20), red) &&
                    // Handles: 8 x 8 squares on the corners and edge middles,
                    // reaching 4 pixels out of the box.
                    near(at(tl.x() - 3, tl.y() - 3), red) && near(at(br.x() + 2, br.y() + 2), red) &&
                    near(at(midX, tl.y() - 3), red) && near(at(tl.x() - 3, midY), red) &&
                    !near(at(tl.x() - 3, midY + 20), red) && !near(at(midX + 20, tl.y() - 3), red) &&
                    // The hovered, unselected item: a blue outline, no handles.
                    near(at(btl.x() + 1, midY + 20), hoverBlue) && !near(at(btl.x() - 3, btl.y() - 3), hoverBlue) &&
                    !near(at(btl.x() - 3, btl.y() - 3), red) &&
                    // The cropped side of a selected item in green, the others red.
                    near(at(ctl.x() + 1, (ctl.y() + cbr.y()) / 2 + 20), cropGreen) &&
                    near(at((ctl.x() + cbr.x()) / 2 + 20, ctl.y() + 1), red);
            },
            &why);
        QVERIFY2(shown, qPrintable(why));

        // Off the preview, nothing is hovered.
        QVERIFY(xdo(at(QPoint(1910, 1070))));
        QVERIFY2(screenShows([&](const QImage &s) { return !near(s.pixelColor(btl.x() + 1, midY + 20), hoverBlue); },
                             &why),
                 qPrintable(why));

        // A box being dragged: grey fill over the picture, white outline.
        const QPoint from = screenAt(1300, 750), to = screenAt(1700, 950);
        QStringList args = at(from);
        args << "mousedown" << "1" << at(from + QPoint(5, 5)) << at(to);
        QVERIFY(xdo(args));
        const bool box = screenShows(
            [&](const QImage &s) {
                const QColor fill = s.pixelColor((from.x() + to.x()) / 2, (from.y() + to.y()) / 2);
                // The box's edges fall within a pixel of the pointer's positions.
                auto whiteNear = [&s](int x, int y, bool across) {
                    for (int d = -2; d <= 1; ++d) {
                        if (near(s.pixelColor(across ? x + d : x, across ? y : y + d), Qt::white, 20))
                            return true;
                    }
                    return false;
                };
                return near(fill, QColor(89, 89, 89), 20) && whiteNear(from.x(), (from.y() + to.y()) / 2, true) &&
                       whiteNear((from.x() + to.x()) / 2, to.y(), false);
            },
            &why);
        const int before = pointer.releases;
        QVERIFY(xdo({"mouseup", "1"}));
        QVERIFY(QTest::qWaitFor([&] { return pointer.releases > before; }, 5000));
        QVERIFY2(box, qPrintable(why));

        // Beyond the canvas's edge a selected item is hatched; unselected, not.
        OBSSceneItem d = addColour(400, 300, grey, 1800, 200);
        const QPoint edge = screenAt(1920, 350);
        auto hatched = [&](const QImage &s) {
            int lighter = 0;
            for (int y = edge.y(); y < edge.y() + 40; ++y) {
                const QColor p = s.pixelColor(edge.x() + 4, y);
                lighter += p.red() > 0x50 ? 1 : 0;
            }
            return lighter >= 4;
        };
        selectOnly({d});
        QVERIFY2(screenShows(hatched, &why), qPrintable(why));
        selectOnly({});
        QVERIFY2(screenShows([&](const QImage &s) { return !hatched(s); }, &why), qPrintable(why));

        selectOnly({a, c, d});
        const QString shot = qEnvironmentVariable("ZENTA_SCREENSHOT_DIR", QDir::tempPath()) + "/preview-edit.png";
        QVERIFY(screenShows([&](const QImage &s) { return hatched(s) && near(s.pixelColor(tl.x() - 3, tl.y() - 3), red); }));
        grabScreen().copy(window->geometry()).save(shot);
        qInfo("screenshot: %s", qPrintable(shot));
    }

    void transformMenuActsThroughLibobs()
    {
        // Nothing selected: one disabled entry.
        window->sourceList->clearSelection();
        QPointer<BaseMenu> menu = openMenu(screenAt(900, 500));
        QVERIFY(menu);
        QCOMPARE(menu->actions().size(), 1);
        QCOMPARE(menu->actions().first()->text(), localeQText("Source.SelectFirst"));
        QVERIFY(!menu->actions().first()->isEnabled());
        QVERIFY(closeMenu(menu));

        OBSSceneItem a = addColour(400, 300, grey, 300, 200);
        OBSSceneItem b = addColour(400, 300, olive, 900, 500);
        const QString align = localeQText("Source.Alignment"), turn = localeQText("Source.Transform"),
                      order = localeQText("Source.Order");
        auto pos = [&]() { return transformOf(a).pos; };

        struct Case {
            QStringList path;
            float x, y;
        };
        const QList<Case> aligns = {
            {{align, localeQText("Source.Alignment.Left")}, 0, 200},
            {{align, localeQText("Source.Alignment.Bottom")}, 0, 780},
            {{align, localeQText("Source.Alignment.Right")}, 1520, 780},
            {{align, localeQText("Source.Alignment.Top")}, 1520, 0},
            {{align, localeQText("Source.Alignment.Center")}, 760, 390},
        };
        for (const Case &c : aligns) {
            QVERIFY2(menuAction(a, c.path), qPrintable(c.path.join('/')));
            QVERIFY2(pos().x == c.x && pos().y == c.y, qPrintable(c.path.join('/') + " " + show(pos())));
        }

        // Turns and flips keep the box's top-left corner in place.
        const vec2 corner = itemtransform::topLeft(a);
        auto cornerKept = [&]() {
            const vec2 now = itemtransform::topLeft(a);
            return std::fabs(now.x - corner.x) < 0.05f && std::fabs(now.y - corner.y) < 0.05f;
        };
        QVERIFY(menuAction(a, {turn, localeQText("Source.Transform.Rotate90CW")}));
        QCOMPARE(transformOf(a).rot, 90.0f);
        QVERIFY(cornerKept());
        QVERIFY(menuAction(a, {turn, localeQText("Source.Transform.Rotate180")}));
        QVERIFY(menuAction(a, {turn, localeQText("Source.Transform.Rotate90CW")}));
        QCOMPARE(transformOf(a).rot, 0.0f);
        QVERIFY(menuAction(a, {turn, localeQText("Source.Transform.Rotate90CCW")}));
        QCOMPARE(transformOf(a).rot, -90.0f);
        QVERIFY(menuAction(a, {turn, localeQText("Source.Transform.FlipHorizontal")}));
        QVERIFY(menuAction(a, {turn, localeQText("Source.Transform.FlipVertical")}));
        Transform t = transformOf(a);
        QVERIFY(t.scale.x < 0 && t.scale.y < 0);
        QVERIFY(cornerKept());
        QVERIFY(menuAction(a, {turn, localeQText("Source.Transform.Reset")}));
        t = transformOf(a);
        QVERIFY(t.rot == 0.0f && t.scale.x == 1.0f && t.scale.y == 1.0f);
        QVERIFY(cornerKept());

        // A flipped item aligned to the left stays whole on the canvas.
        QVERIFY(menuAction(a, {turn, localeQText("Source.Transform.FlipHorizontal")}));
        QVERIFY(menuAction(a, {align, localeQText("Source.Alignment.Left")}));
        QCOMPARE(itemtransform::boxBounds(a).first.x, 0.0f);

        QVERIFY(menuAction(a, {localeQText("Source.FitToScreen")}));
        t = transformOf(a);
        QCOMPARE(t.boundsType, OBS_BOUNDS_SCALE_INNER);
        QVERIFY(t.bounds.x == 1920.0f && t.bounds.y == 1080.0f && t.pos.x == 0.0f && t.pos.y == 0.0f);
        obs_sceneitem_crop crop = {10, 20, 30, 40};
        obs_sceneitem_set_crop(a, &crop);
        QVERIFY(menuAction(a, {localeQText("Source.ResetTransform")}));
        t = transformOf(a);
        QCOMPARE(t.boundsType, OBS_BOUNDS_NONE);
        QVERIFY(t.crop.left == 0 && t.crop.top == 0 && t.crop.right == 0 && t.crop.bottom == 0);
        QVERIFY(t.scale.x == 1.0f && t.pos.x == 0.0f && t.rot == 0.0f);

        // Order: a is below b.
        QCOMPARE(obs_sceneitem_get_order_position(a), 0);
        QVERIFY(menuAction(a, {order, localeQText("Source.Order.MoveUp")}));
        QCOMPARE(obs_sceneitem_get_order_position(a), 1);
        QVERIFY(menuAction(a, {order, localeQText("Source.Order.MoveBottom")}));
        QCOMPARE(obs_sceneitem_get_order_position(a), 0);
        QVERIFY(menuAction(a, {order, localeQText("Source.Order.MoveTop")}));
        QCOMPARE(obs_sceneitem_get_order_position(a), 1);
        QVERIFY(menuAction(a, {order, localeQText("Source.Order.MoveDown")}));
        QCOMPARE(obs_sceneitem_get_order_position(a), 0);

        // A locked item keeps its place, yet can be reordered.
        obs_sceneitem_set_locked(b, true);
        QVERIFY(menuAction(b, {align, localeQText("Source.Alignment.Left")}));
        QVERIFY(menuAction(b, {localeQText("Source.FitToScreen")}));
        t = transformOf(b);
        QVERIFY(t.pos.x == 900.0f && t.boundsType == OBS_BOUNDS_NONE);
        QVERIFY(menuAction(b, {order, localeQText("Source.Order.MoveBottom")}));
        QCOMPARE(obs_sceneitem_get_order_position(b), 0);
        obs_sceneitem_set_locked(b, false);

        // Properties open the item's window.
        QVERIFY(menuAction(a, {localeQText("Source.Settings")}));
        QTRY_VERIFY(window->propertiesWindow);
        window->propertiesWindow->close();
        QTRY_VERIFY(!window->propertiesWindow);

        // Delete asks first, then removes the selected item.
        selectOnly({a});
        QVERIFY(menuAction(a, {localeQText("Source.Remove")}));
        BaseDialog *prompt = nullptr;
        QTRY_VERIFY((prompt = window->findChild<BaseDialog *>()) && prompt->isVisible());
        QVERIFY(obs_scene_find_source(scene(), qPrintable(nameOf(a))));
        prompt->okButton->click();
        QTRY_VERIFY(!obs_scene_find_sceneitem_by_id(scene(), obs_sceneitem_get_id(a)));
    }

    void editsReachTheFileAndSurviveReopening()
    {
        OBSSceneItem a = addColour(400, 300, grey, 300, 200);
        const QString name = nameOf(a);
        selectOnly({a});
        QVERIFY(drag(screenAt(500, 350), screenAt(650, 400)));
        const vec2 p = transformOf(a).pos;
        QVERIFY(drag(screenAt(p.x, p.y + 150), screenAt(p.x + 60, p.y + 150), {"alt"}));
        const vec2 q = transformOf(a).pos;
        const float right = itemtransform::boxBounds(a).second.x, bottom = itemtransform::boxBounds(a).second.y;
        QVERIFY(drag(screenAt(right, bottom), screenAt(right + 100, bottom + 100), {"shift"}));
        const Transform edited = transformOf(a);
        QVERIFY(edited.crop.left > 0 && edited.scale.x > 1.0f && q.x != p.x);

        // Saved a moment after the change, while the class goes on.
        auto saved = [&]() {
            QFile f(configDir() + "scenes.json");
            if (!f.open(QIODevice::ReadOnly))
                return QJsonObject();
            for (const QJsonValue &source : QJsonDocument::fromJson(f.readAll()).object()["sources"].toArray()) {
                for (const QJsonValue &item : source.toObject()["settings"].toObject()["items"].toArray()) {
                    if (item.toObject()["name"].toString() == name)
                        return item.toObject();
                }
            }
            return QJsonObject();
        };
        QTRY_VERIFY_WITH_TIMEOUT(saved()["crop_left"].toInt() == edited.crop.left &&
                                     saved()["scale"].toObject()["x"].toDouble() == double(edited.scale.x) &&
                                     saved()["pos"].toObject()["x"].toDouble() == double(edited.pos.x),
                                 10000);

        a = nullptr;
        closeWindow();
        QVERIFY(openWindow());
        OBSSceneItem loaded = obs_scene_find_source(scene(), qPrintable(name));
        QVERIFY(loaded);
        const Transform t = transformOf(loaded);
        QCOMPARE(t.pos.x, edited.pos.x);
        QCOMPARE(t.pos.y, edited.pos.y);
        QCOMPARE(t.scale.x, edited.scale.x);
        QCOMPARE(t.scale.y, edited.scale.y);
        QCOMPARE(t.crop.left, edited.crop.left);
    }

    void dragKeepsUpWithThePointer()
    {
        OBSSceneItem a = addColour(400, 300, grey, 700, 350);
        selectOnly({a});
        // Ten seconds of a pointer going round in circles with the button down,
        // a move every 16 ms.
        const QPoint centre = screenAt(900, 500);
        QStringList args = at(centre);
        args << "mousedown" << "1";
        const int steps = 600;
        for (int i = 1; i <= steps; ++i) {
            const double angle = 2 * M_PI * i / 150.0;
            const QPoint p = centre + QPoint(int(std::lround(120 * std::sin(angle))),
                                             int(std::lround(80 * (1 - std::cos(angle)))));
            args << at(p) << "sleep" << "0.0166";
        }
        args << at(centre) << "mouseup" << "1";

        // What this machine lags without a drag, just before and after it: a
        // busy machine lags frames anyway.
        const Pace idleBefore = paceOver(5000);

        const uint32_t laggedBefore = obs_get_lagged_frames(), totalBefore = obs_get_total_frames();
        const int movesBefore = pointer.moves, releasesBefore = pointer.releases;
        QElapsedTimer took;
        took.start();
        QProcess xdotool;
        xdotool.start("xdotool", args);
        QVERIFY(xdotool.waitForStarted());
        QVERIFY(QTest::qWaitFor([&] { return pointer.releases > releasesBefore; }, 40000));
        xdotool.waitForFinished(5000);
        const double seconds = took.elapsed() / 1000.0;
        const uint32_t lagged = obs_get_lagged_frames() - laggedBefore;
        const uint32_t total = obs_get_total_frames() - totalBefore;
        const int moves = pointer.moves - movesBefore;

        // Off the preview, and past the spell in which input keeps it drawing
        // every frame.
        QVERIFY(xdo(at(QPoint(1910, 1070))));
        QTest::qWait(1000);
        const Pace idleAfter = paceOver(5000);
        const uint32_t idleLagged = idleBefore.lagged + idleAfter.lagged;
        const uint32_t idleTotal = idleBefore.total + idleAfter.total;
        qInfo("drag figure: %.1f s, %d pointer moves handled, %u frames rendered, %u lagged; without a drag %u of %u "
              "lagged",
              seconds, moves, total, lagged, idleLagged, idleTotal);

        // The item followed the pointer back to where the drag began.
        const Transform t = transformOf(a);
        QVERIFY2(std::fabs(t.pos.x - 700) <= slack() && std::fabs(t.pos.y - 350) <= slack(), qPrintable(show(t.pos)));
        QVERIFY(moves >= steps / 4);
        // The drag lags at most a quarter of the frames more than the machine
        // does without it.
        QVERIFY(total > 0 && idleTotal > 0);
        const double share = double(lagged) / total, idleShare = double(idleLagged) / idleTotal;
        QVERIFY2(share < idleShare + 0.25,
                 qPrintable(QString("%1 % of the frames lagged during the drag, %2 % without")
                                .arg(100 * share, 0, 'f', 1)
                                .arg(100 * idleShare, 0, 'f', 1)));
    }
};

int main(int argc, char **argv)
{
    // The renderer as the program runs it: the frames lagged are the program's.
    drawOnCallingThread();
    // Our own X server: the real pointer moves, and the screen is read back.
    PrivateXvfb xvfb;
    if (!xvfb.start()) {
        fprintf(stderr, "Xvfb could not be started\n");
        return 1;
    }
    return classwindow::runTest<TestPreviewEdit>(argc, argv);
}

#include "test_preview_edit.moc"
