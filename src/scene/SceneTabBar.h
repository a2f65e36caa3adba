#pragma once

#include "widgets/ObsQtTypes.h"

#include <QList>
#include <QMetaType>
#include <QWidget>

#include <memory>
#include <vector>

#include <obs.hpp>

class QPushButton;
class QTabBar;

// Tab data of one scene tab: the scene's four item-signal connections (shared
// by every copy, disconnected with the last one) and a reference to the scene.
struct SceneInfo {
    QList<std::shared_ptr<OBSSignal>> signalConnections;
    OBSScene scene;
};
Q_DECLARE_METATYPE(SceneInfo)

// Strip of scene tabs, at most six, with an add button. The tabs mirror the
// libobs scenes that the main window hands over; the bar removes nothing from
// libobs itself, and relays the item signals of every tabbed scene. Any tab
// change (pointer, wheel, keys, a new or removed tab) is announced through
// currentSceneChanged; the receiver decides whether the scene may change.
class SceneTabBar : public QWidget {
    Q_OBJECT

public:
    static constexpr int maxTabs = 6;

    explicit SceneTabBar(QWidget *parent = nullptr);
    ~SceneTabBar() override;

    std::vector<OBSScene> scenes() const;
    OBSScene currentScene() const;
    SceneInfo sceneInfoAt(int index) const;
    QTabBar *tabBar() const { return tabs; }

public slots:
    void addScene(OBSScene scene);
    void removeScene(OBSScene scene);
    void reorderSceneByName(QString name, int newIndex);
    void setCurrentScene(OBSScene scene);
    // Makes the scene's tab current again without announcing it: the answer
    // to a currentSceneChanged that was refused.
    void restoreCurrentScene(OBSScene scene);

signals:
    void currentSceneChanged(OBSScene scene);
    void requestRemoveScene(OBSScene scene);
    void sceneItemAdded(OBSScene scene, OBSSceneItem item);
    void sceneItemSelected(OBSScene scene, OBSSceneItem item);
    void sceneItemLocked(OBSScene scene, OBSSceneItem item, bool locked);
    void sceneItemsReordered(OBSScene scene);

private slots:
    void addNewScene();
    void showCustomMenu(QPoint pos);

private:
    void onCurrentIndexChanged(int index);

    static void onItemAdd(void *data, calldata_t *cd);
    static void onItemSelect(void *data, calldata_t *cd);
    static void onItemLocked(void *data, calldata_t *cd);
    static void onReorder(void *data, calldata_t *cd);

    QTabBar *tabs = nullptr;
    QPushButton *addButton = nullptr;
};
