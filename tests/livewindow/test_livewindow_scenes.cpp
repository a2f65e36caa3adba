#include <QtTest>

#include "ClassWindowHelpers.h"
#include "PrivateXvfb.h"
#include "XPointer.h"
#include "LocalRtmp.h"
#include "SceneFiles.h"
#include "Settled.h"
#include "TestMedia.h"
#include "app/StartUp.h"
#include "program/StartWindows.h"
#include "app/LocaleQText.h"
#include "scene/BasicOutputHandler.h"
#include "livewindow/MainPreview.h"
#include "scene/MediaControlWidget.h"
#include "scene/MonitorPreview.h"
#include "scene/SourceLetterbox.h"
#include "scene/SourceList.h"
#include "scene/SourceListItem.h"
#include "scene/SourceListModel.h"
#include "scene/VexaBasicProperties.h"
#include "tools/LiveBar.h"
#include "widgets/BaseDisplay.h"
#include "widgets/BaseSlider.h"

#include <QAbstractButton>
#include <QCheckBox>
#include <QJsonArray>
#include <QLineEdit>
#include <QMenu>
#include <QDropEvent>
#include <QElapsedTimer>
#include <QMimeData>
#include <QProcess>
#include <QTemporaryDir>
#include <QToolButton>

#include <obs.hpp>

#include <atomic>
#include <thread>

using namespace classwindow;

// Scenes, sources and the source list as a teacher uses them in the real
// class window (local platform, nginx for going live): adding, selecting,
// hiding, locking, renaming, reordering by drag, deleting once and twice,
// clearing, switching tabs and reopening the class; nine scenes kept in
// order; the whiteboard capture and the student picture; the media control
// strip on a clip made with ffmpeg; the monitor preview window.
class TestLiveWindowScenes : public QObject {
    Q_OBJECT

    LocalRtmp rtmp;
    Studio studio;
    QWidget *login = nullptr;
    QTemporaryDir media;

    // Row names of the list, top first.
    static QStringList rowNames(LiveWindow *w)
    {
        QStringList names;
        for (int r = 0; r < w->sourceList->count(); ++r) {
            SourceListItem *row = w->sourceList->rowWidget(r);
            auto *label = row ? row->findChild<QLabel *>("nameLabel") : nullptr;
            names << (label ? label->property("completeText").toString() : QString("<no row widget>"));
        }
        return names;
    }

    // The scene's items, top first, as the list shows them.
    static QStringList topFirst(obs_scene_t *scene)
    {
        QStringList names = itemNames(scene);
        std::reverse(names.begin(), names.end());
        return names;
    }

    static QCheckBox *box(LiveWindow *w, int row, const char *name)
    {
        SourceListItem *widget = w->sourceList->rowWidget(row);
        return widget ? widget->findChild<QCheckBox *>(name) : nullptr;
    }

    static int rowOf(LiveWindow *w, const QString &name) { return rowNames(w).indexOf(name); }

    static QList<int> selectedRows(LiveWindow *w)
    {
        QList<int> rows;
        for (const QModelIndex &index : w->sourceList->selectionModel()->selectedIndexes())
            rows << index.row();
        std::sort(rows.begin(), rows.end());
        return rows;
    }

    static QStringList selectedInLibobs(obs_scene_t *scene)
    {
        QStringList names;
        LiveWindow::enumSceneItems(scene, [&](obs_sceneitem_t *item) {
            if (obs_sceneitem_selected(item))
                names << nameOf(obs_sceneitem_get_source(item));
            return true;
        });
        return names;
    }

    static OBSSource colour(const QString &name, uint32_t abgr = 0xFF0000FF)
    {
        OBSDataAutoRelease settings = obs_data_create();
        obs_data_set_int(settings, "color", abgr);
        obs_data_set_int(settings, "width", 200);
        obs_data_set_int(settings, "height", 100);
        OBSSourceAutoRelease source = obs_source_create("color_source", name.toUtf8().constData(), settings, nullptr);
        return OBSSource(source.Get());
    }

    static OBSSceneItem addColour(obs_scene_t *scene, const QString &name)
    {
        OBSSource source = colour(name);
        return OBSSceneItem(obs_scene_add(scene, source));
    }

    static bool acceptPrompt()
    {
        const QList<BaseDialog *> open = prompts();
        if (open.isEmpty())
            return false;
        open.last()->okButton->click();
        return true;
    }

    static QPoint centreOf(QWidget *widget) { return widget->mapToGlobal(widget->rect().center()); }

    // A press at `from`, moves to `to` and a release there through the X
    // server (XTest), so that Qt runs its real drag and drop. Qt runs the
    // drag in a loop of its own on this thread, so the pointer is driven from
    // another; it releases only once Qt has seen the drag reach `to`.
    static bool dragWithPointer(const QPoint &from, const QPoint &to)
    {
        struct Watch : QObject {
            QPoint target;
            std::atomic<bool> reached{false};
            bool eventFilter(QObject *watched, QEvent *event) override
            {
                if (event->type() == QEvent::DragMove || event->type() == QEvent::DragEnter) {
                    auto *widget = qobject_cast<QWidget *>(watched);
                    const QPoint at = static_cast<QDropEvent *>(event)->pos();
                    if (widget && (widget->mapToGlobal(at) - target).manhattanLength() <= 3)
                        reached = true;
                }
                return false;
            }
        };
        auto *watch = new Watch;
        watch->target = QPoint(to.x(), to.y() + 1);
        qApp->installEventFilter(watch);
        std::thread([watch, from, to]() {
            XPointer pointer;
            pointer.moveTo(from);
            pointer.press();
            for (int step = 1; step <= 6; ++step)
                pointer.moveTo(QPoint(to.x(), from.y() + (to.y() - from.y()) * step / 6));
            // Until the drag has begun and seen the target: motion before
            // it began went to the press, not to the drag.
            QElapsedTimer waited;
            waited.start();
            while (!watch->reached && waited.elapsed() < 15000) {
                pointer.moveTo(to);
                pointer.moveTo(watch->target);
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
            pointer.release();
            QMetaObject::invokeMethod(qApp, [watch]() { delete watch; }, Qt::QueuedConnection);
        }).detach();
        return XPointer().ok();
    }

    // Opens the preview's menu for the selection and picks an entry.
    static bool previewMenuAction(const QString &text)
    {
        LiveWindow *window = nullptr;
        for (QWidget *w : QApplication::topLevelWidgets()) {
            if (auto *each = qobject_cast<LiveWindow *>(w))
                window = each;
        }
        if (!window)
            return false;
        window->on_mainPreview_customContextMenuRequested(QPoint());
        QMenu *menu = nullptr;
        for (QWidget *w : QApplication::topLevelWidgets()) {
            if (w->objectName() == "previewMenu" && w->isVisible())
                menu = qobject_cast<QMenu *>(w);
        }
        if (!menu)
            return false;
        for (QAction *action : menu->actions()) {
            if (action->text() == text && action->isEnabled()) {
                menu->close();
                action->trigger();
                return true;
            }
        }
        menu->close();
        return false;
    }

    QString makeClip()
    {
        const QString path = media.path() + "/clip.mp4";
        QString error;
        if (!QFile::exists(path) &&
            !runFfmpeg({"-f", "lavfi", "-i", "testsrc=size=320x180:rate=30", "-t", "4", "-pix_fmt", "yuv420p",
                        "-c:v", "libx264", "-g", "15", path},
                       &error)) {
            qWarning("ffmpeg: %s", qPrintable(error));
            return {};
        }
        return path;
    }

    static OBSSource mediaSource(const QString &name, const QString &file, bool local)
    {
        OBSDataAutoRelease settings = obs_data_create();
        obs_data_set_bool(settings, "is_local_file", local);
        obs_data_set_string(settings, local ? "local_file" : "input", file.toUtf8().constData());
        obs_data_set_bool(settings, "looping", false);
        obs_data_set_bool(settings, "restart_on_activate", false);
        obs_data_set_bool(settings, "clear_on_media_end", false);
        OBSSourceAutoRelease source =
            obs_source_create("ffmpeg_source", name.toUtf8().constData(), settings, nullptr);
        return OBSSource(source.Get());
    }

    LiveWindow *openFresh()
    {
        clearCollection();
        LiveWindow *window = open(login);
        if (window)
            QTest::qWaitForWindowExposed(window);
        return window;
    }

private slots:
    void initTestCase()
    {
        QVERIFY2(rtmp.start(), qPrintable(rtmp.error()));
        const QString error = studio.start(rtmp.port());
        QVERIFY2(error.isEmpty(), qPrintable(error));
        login = studio.login.get();
        // The program's own style sheet: the rows must be readable in it.
        applyProgramStyle(*qApp);
    }

    void init() { clearCollection(); }

    void cleanup()
    {
        closeEveryClassWindow();
        clearCollection();
    }

    void cleanupTestCase() { studio.stop(); }

    // Add, select, hide, lock, rename, move, delete once and twice, then
    // reopen the class and find what the teacher left.
    void sourceListFollowsTheTeacher()
    {
        LiveWindow *window = openFresh();
        QVERIFY(window);
        OBSScene scene = window->activeScene(false);
        QVERIFY(scene);

        // Added through the side bar and its properties window, and by libobs.
        window->addTextButton->click();
        QTRY_VERIFY(window->propertiesWindow);
        const QString textName = nameOf(window->propertiesWindow->source());
        QMetaObject::invokeMethod(window->propertiesWindow, "accept");
        addColour(scene, "红色");
        addColour(scene, "蓝色");
        addColour(scene, "绿色");
        QTRY_COMPARE(rowNames(window), topFirst(scene));
        QCOMPARE(rowNames(window), QStringList({"绿色", "蓝色", "红色", textName}));
        // Light names on the dark list.
        QWidget *label = window->sourceList->rowWidget(1)->findChild<QLabel *>("nameLabel");
        QVERIFY(label->isVisible());
        const QImage shot = window->sourceList->grab().toImage();
        const QColor background = shot.pixelColor(shot.width() - 2, shot.height() - 2);
        QVERIFY2(background.lightness() < 60, qPrintable(background.name()));
        QVERIFY2(label->palette().color(QPalette::WindowText).lightness() > 180,
                 qPrintable(label->palette().color(QPalette::WindowText).name()));
        // A new item is selected, alone.
        QCOMPARE(selectedInLibobs(scene), QStringList({"绿色"}));
        QCOMPARE(selectedRows(window), QList<int>({0}));

        // Selecting a row selects the item; libobs's selection comes back.
        QTest::mouseClick(window->sourceList->rowWidget(2)->findChild<QLabel *>("nameLabel"), Qt::LeftButton);
        QTRY_COMPARE(selectedInLibobs(scene), QStringList({"红色"}));
        QCOMPARE(selectedRows(window), QList<int>({2}));
        obs_sceneitem_select(findItem(scene, "红色"), false);
        obs_sceneitem_select(findItem(scene, "蓝色"), true);
        QTRY_COMPARE(selectedRows(window), QList<int>({1}));

        // Hide and lock from the row; changes made elsewhere show in the row.
        box(window, 1, "visibilityCheckBox")->click();
        QVERIFY(!obs_sceneitem_visible(findItem(scene, "蓝色")));
        obs_sceneitem_set_visible(findItem(scene, "红色"), false);
        QTRY_VERIFY(!box(window, 2, "visibilityCheckBox")->isChecked());
        box(window, 1, "lockedCheckBox")->click();
        QVERIFY(obs_sceneitem_locked(findItem(scene, "蓝色")));
        QTRY_VERIFY(!obs_sceneitem_selected(findItem(scene, "蓝色")));
        QTRY_COMPARE(selectedRows(window), QList<int>());

        // Rename by double click: Return applies, Escape keeps, a taken name
        // changes nothing.
        auto rename = [&](int row, const QString &text, int key) {
            SourceListItem *item = window->sourceList->rowWidget(row);
            QTest::mouseDClick(item->findChild<QLabel *>("nameLabel"), Qt::LeftButton);
            QTRY_VERIFY(item->nameEdit);
            item->nameEdit->setText(text);
            QTest::keyClick(item->nameEdit, Qt::Key(key));
            QTRY_VERIFY(!item->nameEdit);
        };
        rename(0, "课题", Qt::Key_Return);
        QCOMPARE(nameOf(obs_sceneitem_get_source(window->sourceList->itemAt(0))), QString("课题"));
        QCOMPARE(window->sourceList->rowWidget(0)->findChild<QLabel *>("nameLabel")->text(), QString("课题"));
        rename(0, "不要", Qt::Key_Escape);
        rename(0, "蓝色", Qt::Key_Return);
        QCOMPARE(rowNames(window).first(), QString("课题"));
        // ... and says why.
        QTRY_VERIFY(toastTexts().contains(QStringLiteral("名称“蓝色”已被其他素材使用，请换一个名称")));
        QTest::mouseDClick(window->sourceList->rowWidget(1)->findChild<QLabel *>("nameLabel"), Qt::RightButton);
        QVERIFY(!window->sourceList->rowWidget(1)->nameEdit);

        // Move down from the row: the row is selected and libobs re-orders.
        box(window, 0, "moveDownCheckBox")->click();
        QTRY_COMPARE(topFirst(scene), QStringList({"蓝色", "课题", "红色", textName}));
        QTRY_COMPARE(rowNames(window), topFirst(scene));

        // Delete once: the prompt names the row's source, whichever row is
        // highlighted; the row goes with the item.
        QVERIFY(!selectedRows(window).isEmpty() && !selectedInLibobs(scene).contains("红色"));
        box(window, rowOf(window, "红色"), "removeCheckBox")->click();
        QTRY_VERIFY(!prompts().isEmpty());
        QCOMPARE(prompts().last()->findChild<QLabel *>("promptLabel")->text(), QStringLiteral("确定要删除“红色”吗？"));
        QVERIFY(acceptPrompt());
        QTRY_COMPARE(topFirst(scene), QStringList({"蓝色", "课题", textName}));
        QTRY_COMPARE(rowNames(window), topFirst(scene));

        // Delete the same row twice before confirming: one removal, no crash.
        const int textRow = rowOf(window, textName);
        box(window, textRow, "removeCheckBox")->click();
        box(window, textRow, "removeCheckBox")->click();
        QTRY_COMPARE(prompts().size(), 2);
        QVERIFY(acceptPrompt());
        QTRY_COMPARE(prompts().size(), 1);
        QVERIFY(acceptPrompt());
        QTRY_COMPARE(rowNames(window), QStringList({"蓝色", "课题"}));
        QCOMPARE(topFirst(scene), QStringList({"蓝色", "课题"}));

        // Reopened: the same items, names, order, visibility and lock.
        scene = nullptr;
        closeForGood(window);
        window = open(login);
        QVERIFY(window);
        scene = window->activeScene(false);
        QCOMPARE(topFirst(scene), QStringList({"蓝色", "课题"}));
        QCOMPARE(rowNames(window), QStringList({"蓝色", "课题"}));
        QVERIFY(!obs_sceneitem_visible(findItem(scene, "蓝色")));
        QVERIFY(obs_sceneitem_locked(findItem(scene, "蓝色")));
        QVERIFY(!box(window, 0, "visibilityCheckBox")->isChecked());
        QVERIFY(box(window, 0, "lockedCheckBox")->isChecked());
        QVERIFY(obs_sceneitem_visible(findItem(scene, "课题")));
    }

    // A long name shows elided with the whole name as the row's tool tip; a
    // transform clears the source's "fitted" setting.
    void rowNameAndFitted()
    {
        LiveWindow *window = openFresh();
        QVERIFY(window);
        OBSScene scene = window->activeScene(false);
        const QString longName = QStringLiteral("课堂标题：第三章 函数的图像与性质（复习课）第二部分的例题讲解");
        OBSSceneItem item = addColour(scene, longName);
        QTRY_COMPARE(window->sourceList->count(), 1);
        SourceListItem *row = window->sourceList->rowWidget(0);
        auto *label = row->findChild<QLabel *>("nameLabel");
        QVERIFY(label->text() != longName);
        QVERIFY(label->text().endsWith(QChar(0x2026)));
        QCOMPARE(row->toolTip(), longName);
        QCOMPARE(label->property("completeText").toString(), longName);

        OBSDataAutoRelease settings = obs_source_get_settings(obs_sceneitem_get_source(item));
        obs_data_set_bool(settings, "fitted", true);
        vec2 pos{40.0f, 30.0f};
        obs_sceneitem_set_pos(item, &pos);
        QTRY_VERIFY(!obs_data_get_bool(settings, "fitted"));
    }

    // "清空" removes every item and every row, protected ones included.
    void clearRemovesEveryRow()
    {
        LiveWindow *window = openFresh();
        QVERIFY(window);
        OBSScene scene = window->activeScene(false);
        addColour(scene, "Zenta画板");
        addColour(scene, "学生画面");
        addColour(scene, "红色");
        QTRY_COMPARE(window->sourceList->count(), 3);
        QVERIFY(window->sourcesTips->isVisible());
        window->sourcesTips->findChild<QPushButton *>("clearSourcesButton")->click();
        QTRY_VERIFY(!prompts().isEmpty());
        QVERIFY(acceptPrompt());
        QTRY_COMPARE(window->sourceList->count(), 0);
        QVERIFY(itemNames(scene).isEmpty());
        QVERIFY(!window->sourcesTips->isVisible());
    }

    // The real drag and drop of the list, through the X server: rows move by
    // the item's identity, so two items of one source are told apart.
    void dragReordersByIdentity()
    {
        LiveWindow *window = openFresh();
        QVERIFY(window);
        OBSScene scene = window->activeScene(false);
        OBSSource shared = colour("同一来源");
        OBSSceneItem bottom(obs_scene_add(scene, shared));
        addColour(scene, "中间");
        OBSSceneItem top(obs_scene_add(scene, shared));
        addColour(scene, "最上");
        QTRY_COMPARE(rowNames(window), QStringList({"最上", "同一来源", "中间", "同一来源"}));
        QCOMPARE(window->sourceList->itemAt(3).Get(), bottom.Get());
        window->activateWindow();

        // The bottom one of the two onto the top row: it lands right under it.
        QVERIFY(dragWithPointer(centreOf(window->sourceList->rowWidget(3)),
                                centreOf(window->sourceList->rowWidget(0))));
        QTRY_VERIFY_WITH_TIMEOUT(window->sourceList->count() == 4 && window->sourceList->itemAt(1).Get() == bottom.Get(),
                                 8000);
        QCOMPARE(topFirst(scene), QStringList({"最上", "同一来源", "同一来源", "中间"}));
        QCOMPARE(window->sourceList->itemAt(2).Get(), top.Get());
        QTRY_COMPARE(rowNames(window), topFirst(scene));
        for (int r = 0; r < 4; ++r)
            QVERIFY(window->sourceList->rowWidget(r));

        // A drop naming an item that has gone is skipped: nothing inserted,
        // and the view keeps the dragged row (it goes with its item).
        SourceListModel *model = window->sourceList->listModel();
        std::unique_ptr<QMimeData> data(model->mimeData({model->index(0)}));
        QVERIFY(data->hasFormat(SourceListModel::mimeType));
        removeSceneItem(findItem(scene, "最上"));
        QVERIFY(!model->dropMimeData(data.get(), Qt::MoveAction, 2, 0, QModelIndex()));
        QTRY_COMPARE(rowNames(window), QStringList({"同一来源", "同一来源", "中间"}));
        // Data of another kind and other columns are refused.
        QMimeData text;
        text.setText("最上");
        QVERIFY(!model->dropMimeData(&text, Qt::MoveAction, 0, 0, QModelIndex()));
        std::unique_ptr<QMimeData> again(model->mimeData({model->index(0)}));
        QVERIFY(!model->dropMimeData(again.get(), Qt::MoveAction, 0, 1, QModelIndex()));
        QCOMPARE(window->sourceList->count(), 3);
    }

    // After a drag the dragged source is the selection, never the row that
    // took its old place; the preview menu's 删除 removes what it was opened
    // for and leaves a locked source alone.
    void dragSelectsTheDraggedAndMenuSparesTheLocked()
    {
        LiveWindow *window = openFresh();
        QVERIFY(window);
        OBSScene scene = window->activeScene(false);
        OBSSceneItem locked = addColour(scene, "video1");
        obs_sceneitem_set_locked(locked, true);
        addColour(scene, "拖动");
        addColour(scene, "中间");
        addColour(scene, "最上");
        QTRY_COMPARE(rowNames(window), QStringList({"最上", "中间", "拖动", "video1"}));
        QTest::mouseClick(window->sourceList->rowWidget(2)->findChild<QLabel *>("nameLabel"), Qt::LeftButton);
        QTRY_COMPARE(selectedInLibobs(scene), QStringList({"拖动"}));
        window->activateWindow();

        QVERIFY(dragWithPointer(centreOf(window->sourceList->rowWidget(2)),
                                centreOf(window->sourceList->rowWidget(0))));
        QTRY_COMPARE_WITH_TIMEOUT(topFirst(scene), QStringList({"最上", "拖动", "中间", "video1"}), 8000);
        QTRY_COMPARE(rowNames(window), topFirst(scene));
        QCOMPARE(selectedRows(window), QList<int>({1}));
        QCOMPARE(selectedInLibobs(scene), QStringList({"拖动"}));
        QCOMPARE(window->selectedSceneItem().Get(), findItem(scene, "拖动").Get());

        // The menu opened for the dragged source deletes it alone.
        QVERIFY(previewMenuAction("删除"));
        QTRY_VERIFY(!prompts().isEmpty());
        QVERIFY(acceptPrompt());
        QTRY_COMPARE(topFirst(scene), QStringList({"最上", "中间", "video1"}));

        // A locked source selected beside the one the menu is for stays.
        QTest::mouseClick(window->sourceList->rowWidget(1)->findChild<QLabel *>("nameLabel"), Qt::LeftButton);
        QTRY_COMPARE(selectedInLibobs(scene), QStringList({"中间"}));
        obs_sceneitem_select(locked, true);
        QTRY_COMPARE(selectedRows(window), QList<int>({1, 2}));
        QVERIFY(previewMenuAction("删除"));
        QTRY_VERIFY(!prompts().isEmpty());
        QVERIFY(acceptPrompt());
        QTRY_COMPARE(topFirst(scene), QStringList({"最上", "video1"}));
        QTRY_COMPARE(rowNames(window), topFirst(scene));
    }

    // A media source deleted through the preview menu takes its strip along.
    void mediaStripGoesWithItsSource()
    {
        const QString clip = makeClip();
        QVERIFY2(!clip.isEmpty(), "ffmpeg could not make the clip");
        LiveWindow *window = openFresh();
        QVERIFY(window);
        OBSScene scene = window->activeScene(false);
        addColour(scene, "底色");
        OBSSource source = mediaSource("片段", clip, true);
        obs_scene_add(scene, source);
        QTRY_VERIFY(window->controlWidget);
        QPointer<MediaControlWidget> strip = window->controlWidget.data();
        QVERIFY(previewMenuAction("删除"));
        QTRY_VERIFY(!prompts().isEmpty());
        QVERIFY(acceptPrompt());
        QTRY_COMPARE(topFirst(scene), QStringList({"底色"}));
        QTRY_VERIFY(!strip);
        QVERIFY(!window->controlWidget);
    }

    // Switching tabs shows the other scene's items with nothing selected
    // anywhere; an item added to a scene not on show gets no row here.
    void switchingTabs()
    {
        LiveWindow *window = openFresh();
        QVERIFY(window);
        OBSScene first = window->activeScene(false);
        addColour(first, "第一场景素材");
        QTRY_COMPARE(window->sourceList->count(), 1);
        window->sceneTabBar->findChild<QPushButton *>("addSceneButton")->click();
        QCOMPARE(tabTexts(window).size(), 2);
        OBSScene second = window->activeScene(false);
        QVERIFY(second != first);
        QCOMPARE(window->sourceList->count(), 0);
        addColour(second, "第二场景素材");
        QTRY_COMPARE(rowNames(window), QStringList({"第二场景素材"}));
        addColour(first, "后加到第一场景");
        // libobs tells of the new item at once; the list hears of it queued.
        QVERIFY(settled::guiQueue());
        QCOMPARE(rowNames(window), QStringList({"第二场景素材"}));

        QTest::mouseClick(window->sceneTabBar->tabBar(), Qt::LeftButton, {},
                          window->sceneTabBar->tabBar()->tabRect(0).center());
        QCOMPARE(window->activeScene(false).Get(), first.Get());
        OBSSourceAutoRelease program = obs_get_output_source(0);
        QCOMPARE(program.Get(), obs_scene_get_source(first));
        QTRY_COMPARE(rowNames(window), QStringList({"后加到第一场景", "第一场景素材"}));
        QVERIFY(selectedInLibobs(first).isEmpty());
        QVERIFY(selectedInLibobs(second).isEmpty());
        QCOMPARE(selectedRows(window), QList<int>());
    }

    // Nine scenes, each with an item of its own: the tabs are the first six of
    // the saved order, the one shown is the saved current scene, and the order
    // of all nine survives open and close, twice.
    void nineScenesRoundTrip()
    {
        QJsonArray sources, order;
        QStringList wanted;
        for (int i = 0; i < 9; ++i) {
            const QString scene = QString("场景%1").arg(i);
            const QString item = QString("素材%1").arg(i);
            sources.append(scenefiles::sceneEntry(scene, {item}));
            sources.append(QJsonObject{{"id", "color_source"}, {"name", item}, {"settings", QJsonObject()}});
        }
        for (int i : {7, 2, 8, 0, 5, 3, 1, 6, 4})
            wanted << QString("场景%1").arg(i);
        for (const QString &name : wanted)
            order.append(QJsonObject{{"name", name}});
        QVERIFY(writeFile(configDir() + "scenes.json", scenefiles::collection(sources, order, "场景8")));

        for (int round = 0; round < 3; ++round) {
            LiveWindow *window = open(login);
            QVERIFY(window);
            QCOMPARE(tabTexts(window), wanted.mid(0, 6));
            QCOMPARE(sceneName(window->activeScene(false)), QString("场景8"));
            {
                OBSSourceAutoRelease program = obs_get_output_source(0);
                QCOMPARE(nameOf(program), QString("场景8"));
            }
            QCOMPARE(window->sceneTabBar->tabBar()->tabText(window->sceneTabBar->tabBar()->currentIndex()),
                     QString("场景8"));
            QCOMPARE(rowNames(window), QStringList({"素材8"}));
            closeForGood(window);
            QStringList saved;
            for (const auto &v : readScenes()["scene_order"].toArray())
                saved << v.toObject()["name"].toString();
            QCOMPARE(saved, wanted);
            QStringList names;
            for (const auto &v : readScenes()["sources"].toArray())
                names << v.toObject()["name"].toString();
            for (int i = 0; i < 9; ++i)
                QVERIFY(names.contains(QString("场景%1").arg(i)) && names.contains(QString("素材%1").arg(i)));
        }

        // A current scene without a tab leaves the tab bar's choice, and the
        // program shows the scene of the current tab.
        QJsonObject root = readScenes();
        root["current_scene"] = "场景4";
        QVERIFY(writeFile(configDir() + "scenes.json", QJsonDocument(root).toJson()));
        LiveWindow *window = open(login);
        QVERIFY(window);
        OBSSourceAutoRelease program = obs_get_output_source(0);
        QCOMPARE(program.Get(), obs_scene_get_source(window->activeScene(false)));
        QVERIFY(wanted.mid(0, 6).contains(nameOf(program)));
    }

    // The whiteboard capture goes back on top after any reorder and refuses
    // the remove actions.
    void whiteboardOnTopAndProtectedItems()
    {
        LiveWindow *window = openFresh();
        QVERIFY(window);
        OBSScene scene = window->activeScene(false);
        addColour(scene, "红色");
        addColour(scene, "学生画面");
        addColour(scene, "Zenta画板");
        addColour(scene, "蓝色");
        QTRY_COMPARE(topFirst(scene).first(), QString("Zenta画板"));
        QTRY_COMPARE(rowNames(window), topFirst(scene));

        // Any item moved above it: the capture comes back on top.
        obs_sceneitem_set_order(findItem(scene, "红色"), OBS_ORDER_MOVE_TOP);
        QTRY_COMPARE(topFirst(scene).first(), QString("Zenta画板"));
        QTRY_COMPARE(rowNames(window), topFirst(scene));
        box(window, rowOf(window, "学生画面"), "moveUpCheckBox")->click();
        box(window, rowOf(window, "学生画面"), "moveUpCheckBox")->click();
        QTRY_COMPARE(topFirst(scene).first(), QString("Zenta画板"));
        QTRY_COMPARE(rowNames(window), topFirst(scene));

        // The capture alone, by the Delete key or its row's delete icon: no
        // prompt, nothing removed, and the teacher is told why.
        const QString refused = localeQText("LiveWindow.Tips.CannotRemoveWhiteboard");
        window->deselectAllSources();
        obs_sceneitem_select(findItem(scene, "Zenta画板"), true);
        window->removeSelectedSceneItems();
        QTRY_COMPARE(toastTexts(), QStringList{refused});
        closeToasts();
        box(window, rowOf(window, "Zenta画板"), "removeCheckBox")->click();
        QTRY_COMPARE(toastTexts(), QStringList{refused});
        closeToasts();
        QVERIFY(settled::guiQueue());
        QVERIFY(prompts().isEmpty());
        QVERIFY(findItem(scene, "Zenta画板"));

        // Outside a call an item named like the student's picture is an item
        // like any other (the refusal during a call is the call test's).
        window->deselectAllSources();
        obs_sceneitem_select(findItem(scene, "学生画面"), true);
        obs_sceneitem_select(findItem(scene, "蓝色"), true);
        window->removeSelectedSceneItems();
        QTRY_VERIFY(!prompts().isEmpty());
        QVERIFY(toastTexts().isEmpty());
        QVERIFY(acceptPrompt());
        QTRY_VERIFY(!findItem(scene, "蓝色"));
        QTRY_VERIFY(!findItem(scene, "学生画面"));
        QVERIFY(findItem(scene, "Zenta画板"));
        QTRY_COMPARE(rowNames(window), topFirst(scene));
    }

    // The strip of a local media item on an ffmpeg-made clip: a seek lands
    // within one frame of the asked time, looping is written to the source,
    // the volume slider drives a libobs fader; a network stream gets no strip.
    void mediaControlStrip()
    {
        const QString clip = makeClip();
        QVERIFY2(!clip.isEmpty(), "ffmpeg could not make the clip");
        LiveWindow *window = openFresh();
        QVERIFY(window);
        OBSScene scene = window->activeScene(false);
        OBSSource stream = mediaSource("网络直播", "rtmp://127.0.0.1:1/none", false);
        obs_scene_add(scene, stream);
        QTRY_COMPARE(window->sourceList->count(), 1);
        QTRY_VERIFY(!window->controlWidget);
        OBSSource source = mediaSource("片段", clip, true);
        obs_scene_add(scene, source);
        QTRY_VERIFY(window->controlWidget);
        MediaControlWidget *strip = window->controlWidget;
        QTRY_COMPARE_WITH_TIMEOUT(obs_source_media_get_state(source), OBS_MEDIA_STATE_PLAYING, 5000);
        QTRY_COMPARE(strip->findChild<QLabel *>("durationLabel")->text(), QString("00:00:04"));
        auto *play = strip->findChild<QCheckBox *>("playButton");
        QTRY_VERIFY(play->isChecked());
        // Placed over the bottom of the preview, and it stays there when the
        // class window is moved.
        const QPoint preview = window->mainPreview->mapToGlobal(QPoint(0, 0));
        QCOMPARE(strip->y(), preview.y() + window->mainPreview->height() - strip->height() - 18);
        const QPoint overPreview = strip->pos() - preview;
        const QPoint before = window->pos();
        window->move(before + QPoint(40, 30));
        QTRY_COMPARE(window->pos(), before + QPoint(40, 30));
        QTRY_COMPARE(strip->pos() - window->mainPreview->mapToGlobal(QPoint(0, 0)), overPreview);
        QCOMPARE(window->controlWidget.data(), strip);

        // Paused from the strip; the press, move and release of the slider
        // seek and leave it paused.
        play->click();
        QTRY_COMPARE(obs_source_media_get_state(source), OBS_MEDIA_STATE_PAUSED);
        QTRY_VERIFY(!play->isChecked());
        auto *slider = strip->findChild<BaseSlider *>("slider");
        const int64_t duration = obs_source_media_get_duration(source);
        QTest::mousePress(slider, Qt::LeftButton, {}, QPoint(slider->width() / 4, slider->height() / 2));
        QTest::mouseRelease(slider, Qt::LeftButton, {}, QPoint(slider->width() / 4, slider->height() / 2));
        const int64_t asked = MediaControlWidget::sliderValueToMs(slider->value(), slider->maximum(), duration);
        QVERIFY2(asked > 500 && asked < 1500, qPrintable(QString::number(asked)));
        const int64_t frame = 1000 / 30 + 1;
        QTRY_VERIFY2_WITH_TIMEOUT(std::llabs(obs_source_media_get_time(source) - asked) <= frame,
                                  qPrintable(QString("asked %1, at %2").arg(asked).arg(obs_source_media_get_time(source))),
                                  3000);
        QCOMPARE(obs_source_media_get_state(source), OBS_MEDIA_STATE_PAUSED);
        // Pressed while playing: paused during the press, playing after.
        play->click();
        QTRY_COMPARE(obs_source_media_get_state(source), OBS_MEDIA_STATE_PLAYING);
        QTest::mousePress(slider, Qt::LeftButton, {}, QPoint(slider->width() / 2, slider->height() / 2));
        QTRY_COMPARE(obs_source_media_get_state(source), OBS_MEDIA_STATE_PAUSED);
        QTest::mouseRelease(slider, Qt::LeftButton, {}, QPoint(slider->width() / 2, slider->height() / 2));
        QTRY_COMPARE(obs_source_media_get_state(source), OBS_MEDIA_STATE_PLAYING);
        QVERIFY(obs_source_media_get_time(source) >= duration / 2 - frame);

        // At the end the slider is disabled; play starts the file again.
        QTRY_COMPARE_WITH_TIMEOUT(obs_source_media_get_state(source), OBS_MEDIA_STATE_ENDED, 5000);
        QTRY_VERIFY(!slider->isEnabled());
        QVERIFY(!play->isChecked());
        play->click();
        QTRY_COMPARE(obs_source_media_get_state(source), OBS_MEDIA_STATE_PLAYING);
        QTRY_VERIFY(slider->isEnabled());
        QVERIFY(obs_source_media_get_time(source) < duration / 2);

        // Looping.
        auto *looping = strip->findChild<QCheckBox *>("loopingButton");
        QVERIFY(!looping->isChecked());
        looping->click();
        OBSDataAutoRelease settings = obs_source_get_settings(source);
        QVERIFY(obs_data_get_bool(settings, "looping"));

        // Volume: a fader of our own on the source reads the level back.
        obs_fader_t *reader = obs_fader_create(OBS_FADER_LOG);
        obs_fader_attach_source(reader, source);
        auto *volume = strip->findChild<BaseSlider *>("volumeSlider");
        volume->setValue(50);
        QTRY_VERIFY(std::fabs(obs_fader_get_deflection(reader) - 0.5f) < 0.01f);
        QVERIFY(obs_source_get_volume(source) < 0.5f);
        volume->setValue(0);
        QVERIFY(obs_source_muted(source));
        auto *volumeButton = strip->findChild<QCheckBox *>("volumeButton");
        QTRY_VERIFY(volumeButton->property("muted").toBool());
        volume->setValue(80);
        QVERIFY(!obs_source_muted(source));
        QTRY_VERIFY(std::fabs(obs_fader_get_deflection(reader) - 0.8f) < 0.01f);
        // A change made elsewhere shows in the strip.
        obs_fader_set_deflection(reader, 0.3f);
        QTRY_COMPARE(volume->value(), 30);
        obs_fader_detach_source(reader);
        obs_fader_destroy(reader);

        // The network stream selected: no strip.
        window->deselectAllSources();
        obs_sceneitem_select(findItem(scene, "网络直播"), true);
        QTRY_VERIFY(!window->controlWidget);
    }

    void monitorPreviewPlacement_data()
    {
        QTest::addColumn<QSize>("source");
        QTest::addColumn<QSize>("display");
        QTest::addColumn<QRect>("drawn");
        QTest::addColumn<float>("scale");
        QTest::newRow("wide in square") << QSize(1920, 1080) << QSize(400, 400) << QRect(0, 88, 400, 225)
                                        << 400.0f / 1920.0f;
        QTest::newRow("wide in wider") << QSize(1280, 720) << QSize(1000, 400) << QRect(145, 0, 711, 400)
                                       << 400.0f / 720.0f;
        QTest::newRow("no size") << QSize(0, 0) << QSize(100, 50) << QRect(25, 0, 50, 50) << 50.0f;
        QTest::newRow("tall") << QSize(720, 1280) << QSize(400, 400) << QRect(88, 0, 225, 400) << 400.0f / 1280.0f;
    }

    void monitorPreviewPlacement()
    {
        QFETCH(QSize, source);
        QFETCH(QSize, display);
        QFETCH(QRect, drawn);
        QFETCH(float, scale);
        const SourceLetterbox p = letterboxSource(uint32_t(source.width()), uint32_t(source.height()),
                                                  uint32_t(display.width()), uint32_t(display.height()));
        QCOMPARE(p.rect, drawn);
        QCOMPARE(p.scale, scale);
    }

    // The preview button opens and closes the window; it follows the scene
    // on show with one display; its title follows the window's own stream
    // state, live while streaming and idle as soon as the stop is reported.
    void monitorPreviewWindow()
    {
        LiveWindow *window = openFresh();
        QVERIFY(window);
        window->previewButton->click();
        QVERIFY(window->monitorPreview);
        QVERIFY(!window->previewButton->isChecked());
        QAbstractButton *barButton = window->liveBar->previewButton;
        QVERIFY(barButton->isChecked());
        MonitorPreview *preview = window->monitorPreview;
        QVERIFY(QTest::qWaitForWindowExposed(preview));
        QCOMPARE(preview->shownSource().Get(), obs_scene_get_source(window->activeScene(false)));
        const QString idle = localeQText("MonitorPreview.Title.Idling") + " - " + localeQText("MonitorPreview.Title.Scene");
        const QString living = localeQText("MonitorPreview.Title.Living") + " - " + localeQText("MonitorPreview.Title.Scene");
        QCOMPARE(preview->findChild<QLabel *>("titleBarTitleLabel")->text(), idle);

        // Two scene changes: one display, drawing the scene on show.
        window->sceneTabBar->findChild<QPushButton *>("addSceneButton")->click();
        QTest::mouseClick(window->sceneTabBar->tabBar(), Qt::LeftButton, {},
                          window->sceneTabBar->tabBar()->tabRect(0).center());
        QCOMPARE(preview->findChildren<BaseDisplay *>().size(), 1);
        QCOMPARE(preview->shownSource().Get(), obs_scene_get_source(window->activeScene(false)));
        QTRY_VERIFY(preview->displayWidget()->displayHandle);

        // Live through nginx, then stopped.
        window->streamButton->click();
        QTRY_VERIFY_WITH_TIMEOUT(window->handler->streamRunning, 15000);
        QTRY_COMPARE(preview->findChild<QLabel *>("titleBarTitleLabel")->text(), living);
        window->streamButton->click();
        QTRY_VERIFY_WITH_TIMEOUT(!window->liveState.streamInProgress(), 15000);
        QCOMPARE(preview->findChild<QLabel *>("titleBarTitleLabel")->text(), idle);
        // The output's events after its stop have been handled too.
        QVERIFY(settled::guiQueue());
        QCOMPARE(preview->findChild<QLabel *>("titleBarTitleLabel")->text(), idle);

        // The main button closes it again and never stays checked.
        window->previewButton->click();
        QTRY_VERIFY(!window->monitorPreview);
        QVERIFY(!window->previewButton->isChecked());
        QVERIFY(!barButton->isChecked());
    }
};

int main(int argc, char **argv)
{
    // Our own X server: the real pointer drags rows, and on the shared
    // display it would press on other tests' windows.
    PrivateXvfb xvfb;
    if (!xvfb.start()) {
        fprintf(stderr, "Xvfb could not be started\n");
        return 1;
    }
    return classwindow::runTest<TestLiveWindowScenes>(argc, argv);
}

#include "test_livewindow_scenes.moc"
