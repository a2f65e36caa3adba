/*
 * Exercises a scene tab bar with scenes made in a running libobs, acting through its methods,
 * mouse, wheel, keys, add button and context menu. Each test builds its own bar and watches its
 * signals with spies, usually attached after the set-up so that they count just the step under
 * test. The bar reports changes and requests, and the tests play the receiver: they put a tab
 * back, add a tab for a created scene, or leave a removal request unanswered. Scene names differ
 * between tests because libobs is shared by all of them.
 */
#include <QtTest>

#include "app/Paths.h"
#include "ObsTestEnv.h"
#include "scene/SceneTabBar.h"

#include <QMenu>
#include <QPushButton>
#include <QTabBar>
#include <QWheelEvent>

#include <obs.hpp>

// The scene tab bar against real libobs scenes: the six-tab limit, the
// arrival announcements, removal, ordering, every route of a tab change, the add
// button's names and the relayed item signals.
class TestSceneTabBar : public QObject {
    Q_OBJECT

    ObsTestEnv *env = nullptr;

    // created gives up the reference from obs_scene_create when it leaves scope, while the
    // returned OBSScene has taken its own. The caller thus holds exactly one, and the scene lives
    // as long as that does.
    static OBSScene makeScene(const char *name)
    {
        OBSSceneAutoRelease created = obs_scene_create(name);
        return OBSScene(created.Get());
    }

    static QStringList tabTexts(const SceneTabBar &bar)
    {
        QStringList texts;
        for (int i = 0; i < bar.tabBar()->count(); ++i)
            texts << bar.tabBar()->tabText(i);
        return texts;
    }

    static QString nameOf(const OBSScene &scene)
    {
        return QString::fromUtf8(obs_source_get_name(obs_scene_get_source(scene)));
    }

    // Clicks the inner QTabBar, as tabRect is in its coordinates and not in those of the
    // surrounding bar.
    static void clickTab(SceneTabBar &bar, int index, Qt::MouseButton button = Qt::LeftButton)
    {
        const QPoint pos = index < 0 ? QPoint(bar.tabBar()->width() + 40, 2)
                                     : bar.tabBar()->tabRect(index).center();
        QTest::mouseClick(bar.tabBar(), button, {}, pos);
    }

private slots:
    void initTestCase()
    {
        // Registered before any spy is made, so that QSignalSpy can store scene and item arguments
        // and the tests can read them back with value<>().
        registerObsQtTypes();
        env = new ObsTestEnv(ObsTestEnv::Video(), false);
        QVERIFY2(env->ok(), qPrintable(env->error()));
    }

    void cleanupTestCase() { delete env; }

    void limitsTabsToSixAndAnnouncesEachArrival()
    {
        SceneTabBar bar;
        QSignalSpy changed(&bar, &SceneTabBar::currentSceneChanged);
        std::vector<OBSScene> made;
        // Scenes 0 to 5 each get a tab and one announcement; number 6 gets neither, so the last
        // one announced is "limit 5".
        for (int i = 0; i < 7; ++i) {
            made.push_back(makeScene(qPrintable(QString("limit %1").arg(i))));
            bar.addScene(made.back());
        }
        QCOMPARE(bar.tabBar()->count(), 6);
        QCOMPARE(changed.count(), 6);
        QCOMPARE(nameOf(changed.last().at(0).value<OBSScene>()), QString("limit 5"));
        QCOMPARE(bar.scenes().size(), size_t(6));

        // The seventh scene is not held and its items are not relayed.
        QSignalSpy added(&bar, &SceneTabBar::sceneItemAdded);
        OBSSceneItemAutoRelease dummy = nullptr;
        obs_sceneitem_t *item = obs_scene_add(made[6], obs_scene_get_source(made[0]));
        QVERIFY(item);
        QCOMPARE(added.count(), 0);
        // The counterpart to the check above: the same action in a scene with a tab does reach the
        // spy, so the earlier zero was not due to a dead connection.
        obs_sceneitem_t *tabbed = obs_scene_add(made[1], obs_scene_get_source(made[0]));
        QVERIFY(tabbed);
        QCOMPARE(added.count(), 1);
        QCOMPARE(added.first().at(1).value<OBSSceneItem>().Get(), tabbed);
        for (auto &scene : made)
            obs_source_remove(obs_scene_get_source(scene));
    }

    // A long name keeps its tab narrow, cut with an ellipsis, and whole in
    // the tab's tool tip; the name itself is unchanged.
    void longNamesAreElidedWithATooltip()
    {
        SceneTabBar bar;
        const QString longName = QStringLiteral("第一章 一次函数的图像与性质（第二课时）");
        OBSScene scene = makeScene(longName.toUtf8().constData());
        OBSScene shortOne = makeScene("短名");
        bar.addScene(scene);
        bar.addScene(shortOne);
        // Tab sizes are only dependable once the bar has been shown and laid out.
        bar.show();
        QVERIFY(QTest::qWaitForWindowExposed(&bar));
        QCOMPARE(bar.tabBar()->tabText(0), longName);
        QCOMPARE(bar.tabBar()->tabToolTip(0), longName);
        QCOMPARE(bar.tabBar()->elideMode(), Qt::ElideRight);
        const int wanted = bar.tabBar()->fontMetrics().horizontalAdvance(longName);
        // Being narrower than the text alone proves that the name must be cut on screen, although
        // tabText still returns it whole.
        QVERIFY2(bar.tabBar()->tabRect(0).width() <= 150 + 20 && bar.tabBar()->tabRect(0).width() < wanted,
                 qPrintable(QString::number(bar.tabBar()->tabRect(0).width())));
        obs_source_remove(obs_scene_get_source(scene));
        obs_source_remove(obs_scene_get_source(shortOne));
    }

    void removalMovesCurrentToNeighbour()
    {
        SceneTabBar bar;
        OBSScene a = makeScene("rm a"), b = makeScene("rm b"), c = makeScene("rm c");
        for (auto *scene : {&a, &b, &c})
            bar.addScene(*scene);
        // Adding left the last scene current, so the middle one is chosen here to have a neighbour
        // on both sides. The spy comes afterwards and doesn't count this change.
        bar.setCurrentScene(b);
        QCOMPARE(bar.tabBar()->currentIndex(), 1);

        QSignalSpy changed(&bar, &SceneTabBar::currentSceneChanged);
        // With index 1 gone, "rm c" moves from 2 to 1 and takes over, so the right neighbour is
        // preferred while there is one.
        bar.removeScene(b);
        QCOMPARE(tabTexts(bar), QStringList({"rm a", "rm c"}));
        QCOMPARE(changed.count(), 1);
        QCOMPARE(nameOf(changed.first().at(0).value<OBSScene>()), QString("rm c"));
        QCOMPARE(nameOf(bar.currentScene()), QString("rm c"));

        // Current last tab removed: the new last tab becomes current.
        bar.removeScene(c);
        QCOMPARE(nameOf(bar.currentScene()), QString("rm a"));

        // Unknown scene: nothing.
        bar.removeScene(b);
        QCOMPARE(bar.tabBar()->count(), 1);
        // Removing the last remaining tab leaves no current scene, and currentScene() returns
        // null.
        bar.removeScene(a);
        QVERIFY(!bar.currentScene());
    }

    void reorderByName()
    {
        SceneTabBar bar;
        OBSScene a = makeScene("ord a"), b = makeScene("ord b"), c = makeScene("ord c");
        for (auto *scene : {&a, &b, &c})
            bar.addScene(*scene);
        QSignalSpy changed(&bar, &SceneTabBar::currentSceneChanged);
        // From a, b, c the first call gives c, a, b; the second asks for the place "ord a" already
        // has and changes nothing.
        bar.reorderSceneByName("ord c", 0);
        bar.reorderSceneByName("ord a", 1);
        QCOMPARE(tabTexts(bar), QStringList({"ord c", "ord a", "ord b"}));
        // Three tabs have indexes 0 to 2, so 3 is refused and not clamped to the end; an unknown
        // name is ignored too.
        bar.reorderSceneByName("ord b", 3);
        bar.reorderSceneByName("none", 0);
        QCOMPARE(tabTexts(bar), QStringList({"ord c", "ord a", "ord b"}));
        QCOMPARE(nameOf(bar.scenes()[0]), QString("ord c"));
        // The current tab's index changed from 2 to 0, but the current scene is the same, so there
        // is nothing to announce.
        QCOMPARE(changed.count(), 0);
    }

    // Every way of changing tabs is announced, so that the receiver can
    // refuse it; putting the tab back is not announced again.
    void everyTabChangeIsAnnouncedAndCanBeUndone()
    {
        SceneTabBar bar;
        bar.resize(600, 32);
        bar.show();
        QVERIFY(QTest::qWaitForWindowExposed(&bar));
        OBSScene a = makeScene("route a"), b = makeScene("route b");
        bar.addScene(a);
        bar.addScene(b);
        bar.setCurrentScene(a);
        QSignalSpy changed(&bar, &SceneTabBar::currentSceneChanged);
        // Expects exactly one announcement, for b, then goes back to a as a refusing receiver
        // would. takeFirst empties the spy, so each route starts from a with a count of zero.
        auto announcedB = [&](const char *route) {
            QVERIFY2(changed.size() == 1, route);
            QVERIFY2(changed.takeFirst().first().value<OBSScene>() == b, route);
            bar.restoreCurrentScene(a);
            QVERIFY2(bar.currentScene() == a, route);
            QVERIFY2(changed.isEmpty(), route);
        };

        clickTab(bar, 1);
        announcedB("mouse");
        // A vertical angle of -120 is one notch of the wheel downwards, which moves QTabBar one
        // tab forward, from a to b.
        QWheelEvent wheel(QPointF(bar.tabBar()->tabRect(0).center()),
                          QPointF(bar.tabBar()->mapToGlobal(bar.tabBar()->tabRect(0).center())), QPoint(),
                          QPoint(0, -120), Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
        QApplication::sendEvent(bar.tabBar(), &wheel);
        announcedB("wheel");
        bar.tabBar()->setFocus();
        QTest::keyClick(bar.tabBar(), Qt::Key_Right);
        announcedB("arrow key");
        clickTab(bar, 0); // the current tab: nothing
        QCOMPARE(changed.size(), 0);
    }

    void addButtonPicksFirstFreeNameAndStopsAtSix()
    {
        SceneTabBar bar;
        // The main window's part: every created scene gets its tab at once.
        OBSSignal create(obs_get_signal_handler(), "source_create",
                         [](void *data, calldata_t *cd) {
                             auto *source = static_cast<obs_source_t *>(calldata_ptr(cd, "source"));
                             // Other kinds of source give null here and get no tab, such as the
                             // audio source made further down.
                             if (obs_scene_t *scene = obs_scene_from_source(source))
                                 static_cast<SceneTabBar *>(data)->addScene(OBSScene(scene));
                         },
                         &bar);
        OBSScene one = makeScene("场景一");
        OBSScene three = makeScene("场景三");
        auto *add = bar.findChild<QPushButton *>("addSceneButton");
        QVERIFY(add);
        QCOMPARE(add->size(), QSize(32, 32));
        // The first and third names are in use, so the gap between them is filled; the new tab
        // still goes to the end.
        add->click();
        QCOMPARE(tabTexts(bar), QStringList({"场景一", "场景三", "场景二"}));

        // Any source's name counts as taken.
        OBSSourceAutoRelease image = obs_source_create("audio_line", "场景四", nullptr, nullptr);
        add->click();
        QCOMPARE(tabTexts(bar).last(), QString("场景五"));
        // These two clicks fill the bar. Names one, two, three and five belong to scenes and four
        // to the audio source, so the sixth tab has run out of numbered names and gets "未知场景".
        add->click();
        add->click();
        QCOMPARE(bar.tabBar()->count(), 6);
        QCOMPARE(tabTexts(bar).last(), QString("未知场景"));
        const QStringList full = tabTexts(bar);
        // Counts the scenes in libobs itself, since unchanged tabs alone would not reveal a scene
        // that was created and then left without a tab.
        auto countScenes = []() {
            int n = 0;
            obs_enum_scenes([](void *p, obs_source_t *) { ++*static_cast<int *>(p); return true; }, &n);
            return n;
        };
        const int before = countScenes();
        add->click();
        QCOMPARE(tabTexts(bar), full);
        QCOMPARE(countScenes(), before);
        for (const OBSScene &scene : bar.scenes())
            obs_source_remove(obs_scene_get_source(scene));
        obs_source_remove(image);
    }

    void relaysItemSignals()
    {
        SceneTabBar bar;
        // inner gets no tab; it just serves as the content of the two items, and a scene may hold
        // the same source twice.
        OBSScene host = makeScene("relay host"), inner = makeScene("relay inner");
        bar.addScene(host);
        QSignalSpy added(&bar, &SceneTabBar::sceneItemAdded);
        QSignalSpy selected(&bar, &SceneTabBar::sceneItemSelected);
        QSignalSpy locked(&bar, &SceneTabBar::sceneItemLocked);
        QSignalSpy reordered(&bar, &SceneTabBar::sceneItemsReordered);

        obs_sceneitem_t *first = obs_scene_add(host, obs_scene_get_source(inner));
        obs_sceneitem_t *second = obs_scene_add(host, obs_scene_get_source(inner));
        QCOMPARE(added.count(), 2);
        obs_sceneitem_select(first, true);
        QCOMPARE(selected.count(), 1);
        obs_sceneitem_set_locked(second, true);
        QCOMPARE(locked.count(), 1);
        QCOMPARE(locked.first().at(2).toBool(), true);
        // first lies below second, having been added earlier, so moving it to the top really
        // changes the order. The check allows several signals for the one move.
        obs_sceneitem_set_order(first, OBS_ORDER_MOVE_TOP);
        QVERIFY(reordered.count() >= 1);
        QCOMPARE(nameOf(reordered.first().at(0).value<OBSScene>()), QString("relay host"));

        // Once the tab is gone nothing more is relayed.
        bar.removeScene(host);
        obs_scene_add(host, obs_scene_get_source(inner));
        QCOMPARE(added.count(), 2);
    }

    void contextMenuRemoveEntry()
    {
        SceneTabBar bar;
        bar.resize(600, 32);
        bar.show();
        QVERIFY(QTest::qWaitForWindowExposed(&bar));
        OBSScene a = makeScene("menu a"), b = makeScene("menu b");
        bar.addScene(a);

        // Asks for the menu over the last tab by emitting the tab bar's signal directly, then
        // returns the first entry, or null if no menu opened. This relies on the menu staying open
        // as a child of the bar while the emit returns.
        auto menuAction = [&]() -> QAction * {
            const QPoint pos = bar.tabBar()->tabRect(bar.tabBar()->count() - 1).center();
            emit bar.tabBar()->customContextMenuRequested(pos);
            QMenu *menu = bar.findChild<QMenu *>();
            if (!menu)
                return nullptr;
            QAction *action = menu->actions().value(0);
            return action;
        };
        QAction *only = menuAction();
        QVERIFY(only);
        QCOMPARE(only->text(), QString::fromStdString(localeText("Source.Remove")));
        // With a single tab the entry is there but disabled, so the last scene can't be removed
        // this way.
        QVERIFY(!only->isEnabled());
        only->parentWidget()->close();
        // findChild returns the first menu it meets, so the old one has to be deleted before the
        // next request.
        QTRY_VERIFY(!bar.findChild<QMenu *>());

        bar.addScene(b);
        // The current tab is a while the menu opens over b, so the request must name the tab that
        // was pointed at.
        bar.setCurrentScene(a);
        QSignalSpy remove(&bar, &SceneTabBar::requestRemoveScene);
        QAction *second = menuAction();
        QVERIFY(second->isEnabled());
        second->trigger();
        QCOMPARE(remove.count(), 1);
        QCOMPARE(nameOf(remove.first().at(0).value<OBSScene>()), QString("menu b"));
        // The entry only asks for the removal; with no receiver acting on it, both tabs remain.
        QCOMPARE(bar.tabBar()->count(), 2);
    }
};

// Supplies main() with the application object these widgets need; the include below brings in the
// moc output for the class defined here.
QTEST_MAIN(TestSceneTabBar)
#include "test_scenetabbar.moc"
