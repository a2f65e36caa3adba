/*
 * Keeps one tab per scene, with the scene reference and its signal connections stored as the tab's
 * data, so that removing a tab also lets go of the scene. A tab change reaches
 * onCurrentIndexChanged, which reads the scene back from that data and emits currentSceneChanged.
 * The static callbacks get the bar as their data pointer and pass libobs item signals on as Qt
 * signals. The add button and the context menu change no tab themselves: one creates a libobs
 * scene, the other emits requestRemoveScene, and the tabs follow when addScene or removeScene is
 * called.
 */
#include "SceneTabBar.h"
#include "app/Paths.h"

#include "widgets/BaseMenu.h"
#include "widgets/IClassWindow.h"

#include <QHBoxLayout>
#include <QMenu>
#include <QPushButton>
#include <QTabBar>
#include <QCursor>

namespace {

// Tried in this order by addNewScene. There is one name more than maxTabs, so the last is used
// only when the six before it are taken.
const char *const defaultSceneNames[] = {
    "场景一", "场景二", "场景三", "场景四", "场景五", "场景六", "未知场景",
};

// The image paths are relative to the working directory of the process. "#addSceneButton" matches
// the object name given in the constructor, so the two must change together.
const char *const tabBarStyle =
    "SceneTabBar { background: #2A2B30; }"
    "QTabBar { margin: 0px; padding: 0px; border: none; }"
    "QTabBar::tab { height: 32px; max-width: 150px; margin: 0px; padding: 0px 10px; border: none;"
    " background: #2A2B30; color: #FFFFFF; }"
    "QTabBar::tab:selected { background: #1F1F20; }"
    "QTabBar::tear { width: 0px; border: none; }"
    "QTabBar::scroller { width: 30px; }"
    "QTabBar QToolButton { margin: 0px; padding: 0px 4px; border: none; background: #2A2B30; }"
    "QTabBar QToolButton::left-arrow { image: url(./images/scene_move_left_0.svg); }"
    "QTabBar QToolButton::left-arrow:disabled { image: url(./images/scene_move_left_1.svg); }"
    "QTabBar QToolButton::right-arrow { image: url(./images/scene_move_right_0.svg); }"
    "QTabBar QToolButton::right-arrow:disabled { image: url(./images/scene_move_right_1.svg); }"
    "QPushButton#addSceneButton { margin: 0px; border: none; padding: 0px;"
    " padding-left: -4px; padding-right: 4px; background: #2A2B30;"
    " qproperty-icon: url(./images/scene_add_0.svg); qproperty-iconSize: 10px; }";

bool sourceNameTaken(const char *name)
{
    // The lookup returns a new reference, which the wrapper releases. Scenes are sources too and
    // share their names, so an input called like a default scene also blocks that name.
    OBSSourceAutoRelease source = obs_get_source_by_name(name);
    return source != nullptr;
}

} // namespace

SceneTabBar::SceneTabBar(QWidget *parent) : QWidget(parent)
{
    tabs = new QTabBar;
    tabs->setObjectName("sceneViewTabBar");
    // A long scene name is cut with an ellipsis; its tab's tool tip has it whole.
    tabs->setElideMode(Qt::ElideRight);
    // Without this policy QTabBar would not emit customContextMenuRequested.
    tabs->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(tabs, &QTabBar::currentChanged, this, &SceneTabBar::onCurrentIndexChanged);
    connect(tabs, &QWidget::customContextMenuRequested, this, &SceneTabBar::showCustomMenu);

    addButton = new QPushButton;
    addButton->setObjectName("addSceneButton");
    addButton->setFixedSize(32, 32);
    connect(addButton, &QPushButton::clicked, this, &SceneTabBar::addNewScene);

    // Adding the tab bar and the button to this layout makes the widget their parent, which then
    // deletes them.
    auto *layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(tabs, 0);
    layout->addWidget(addButton, 0, Qt::AlignRight);

    // A plain QWidget subclass paints the style sheet's background only with this attribute.
    setAttribute(Qt::WA_StyledBackground);
    setStyleSheet(tabBarStyle);
}

SceneTabBar::~SceneTabBar()
{
    // Drop the tabs (and with them the libobs connections, which wait for a
    // callback in flight) before the object that the callbacks emit on goes.
    QSignalBlocker block(tabs);
    // Removing the current tab makes QTabBar choose another and emit currentChanged; with the
    // signals blocked, no scene is announced during destruction.
    while (tabs->count() > 0)
        tabs->removeTab(tabs->count() - 1);
}

std::vector<OBSScene> SceneTabBar::scenes() const
{
    // One entry per tab in tab order, so an index in this list is also a tab index; removeScene
    // and setCurrentScene rely on that. Each entry holds its own reference to the scene.
    std::vector<OBSScene> result;
    result.reserve(size_t(tabs->count()));
    for (int i = 0; i < tabs->count(); ++i)
        result.push_back(sceneInfoAt(i).scene);
    return result;
}

OBSScene SceneTabBar::currentScene() const
{
    const int index = tabs->currentIndex();
    if (index == -1)
        return OBSScene();
    return sceneInfoAt(index).scene;
}

SceneInfo SceneTabBar::sceneInfoAt(int index) const
{
    // An index out of range, or a tab whose data is not set yet, gives an invalid variant and so
    // an empty SceneInfo with a null scene.
    const QVariant data = tabs->tabData(index);
    if (!data.canConvert<SceneInfo>())
        return SceneInfo();
    return data.value<SceneInfo>();
}

void SceneTabBar::addScene(OBSScene scene)
{
    if (!scene || tabs->count() >= maxTabs)
        return;

    const char *name = obs_source_get_name(obs_scene_get_source(scene));
    int index;
    {
        // The first tab added becomes current at once. Unblocked, that would announce a null
        // scene, because the tab has no data yet.
        QSignalBlocker block(tabs);
        index = tabs->addTab(QString::fromUtf8(name ? name : ""));
        tabs->setTabToolTip(index, QString::fromUtf8(name ? name : ""));
    }

    signal_handler_t *handler = obs_source_get_signal_handler(obs_scene_get_source(scene));
    SceneInfo info;
    // The callbacks receive this bar as a raw pointer, so the connections must end before the bar
    // does; the destructor sees to that.
    info.signalConnections = {
        std::make_shared<OBSSignal>(handler, "item_add", &SceneTabBar::onItemAdd, this),
        std::make_shared<OBSSignal>(handler, "item_select", &SceneTabBar::onItemSelect, this),
        std::make_shared<OBSSignal>(handler, "item_locked", &SceneTabBar::onItemLocked, this),
        std::make_shared<OBSSignal>(handler, "reorder", &SceneTabBar::onReorder, this),
    };
    info.scene = scene;
    // Must be set before the signal below, since onCurrentIndexChanged takes the scene from it.
    tabs->setTabData(index, QVariant::fromValue(info));

    // Announce every arriving scene as current; the main window answers with
    // setCurrentScene, which then switches the tab itself.
    emit tabs->currentChanged(index);
}

void SceneTabBar::removeScene(OBSScene scene)
{
    const std::vector<OBSScene> list = scenes();
    for (size_t i = 0; i < list.size(); ++i) {
        // The null test matters because a tab without data also lists a null scene, which would
        // equal a null argument. The list's reference keeps the scene alive while its tab and
        // connections go.
        if (list[i] == scene && scene) {
            tabs->removeTab(int(i));
            return;
        }
    }
}

void SceneTabBar::reorderSceneByName(QString name, int newIndex)
{
    if (newIndex < 0 || newIndex >= tabs->count())
        return;
    // Moving the current tab is no change of scene.
    QSignalBlocker block(tabs);
    // Tab texts are compared whole, as eliding affects only the painting. After a move to the
    // right, say from 0 to 2, the loop meets the tab again at 2, and moving it onto its own place
    // does nothing.
    for (int i = 0; i < tabs->count(); ++i) {
        if (tabs->tabText(i) == name)
            tabs->moveTab(i, newIndex);
    }
}

void SceneTabBar::setCurrentScene(OBSScene scene)
{
    const std::vector<OBSScene> list = scenes();
    for (size_t i = 0; i < list.size(); ++i) {
        if (list[i] == scene && scene) {
            // QTabBar emits currentChanged only when the index really changes, so calling this in
            // answer to currentSceneChanged does not go round in circles.
            tabs->setCurrentIndex(int(i));
            return;
        }
    }
}

void SceneTabBar::restoreCurrentScene(OBSScene scene)
{
    QSignalBlocker block(tabs);
    setCurrentScene(scene);
}

void SceneTabBar::addNewScene()
{
    // Checked before creating anything, because addScene ignores a scene beyond the limit and the
    // new scene would be left without a tab.
    if (tabs->count() >= maxTabs) {
        if (IClassWindow *window = currentClassWindow())
            window->showErrorPrompt(QString::fromStdString(localeText("SceneView.TooManyScenes")));
        return;
    }

    const char *name = nullptr;
    for (const char *candidate : defaultSceneNames) {
        if (!sourceNameTaken(candidate)) {
            name = candidate;
            break;
        }
    }
    // Every default name is taken by some source: make nothing rather than a
    // second source under a name that exists.
    if (!name)
        return;

    // The main window gives the scene its tab (and the reference that keeps
    // it) from libobs's creation signal, before this call returns.
    obs_scene_t *scene = obs_scene_create(name);
    obs_scene_release(scene);
}

void SceneTabBar::showCustomMenu(QPoint pos)
{
    const int index = tabs->tabAt(pos);
    if (index == -1)
        return;

    // The program's menu look, which also greys the action out when disabled.
    auto *menu = new BaseMenu(this);
    // popup() returns at once, so the menu has to delete itself when it closes.
    menu->setAttribute(Qt::WA_DeleteOnClose);
    QAction *remove = menu->addAction(QString::fromStdString(localeText("Source.Remove")));
    remove->setShortcut(QKeySequence());
    // The last remaining scene cannot be removed from here.
    remove->setEnabled(tabs->count() != 1);
    connect(remove, &QAction::triggered, this, [this, index]() {
        if (index == -1)
            return;
        emit requestRemoveScene(sceneInfoAt(index).scene);
    });
    menu->popup(QCursor::pos());
}

void SceneTabBar::onCurrentIndexChanged(int index)
{
    // The index is -1 once no tab is left; nothing is announced then.
    if (index == -1)
        return;
    emit currentSceneChanged(sceneInfoAt(index).scene);
}

// Runs on the thread that raised the libobs signal. The pointers in the calldata are borrowed, so
// they are wrapped in counted references, which keep the scene and item alive if Qt delivers the
// signal later on another thread.
void SceneTabBar::onItemAdd(void *data, calldata_t *cd)
{
    auto *bar = static_cast<SceneTabBar *>(data);
    OBSScene scene = static_cast<obs_scene_t *>(calldata_ptr(cd, "scene"));
    OBSSceneItem item = static_cast<obs_sceneitem_t *>(calldata_ptr(cd, "item"));
    emit bar->sceneItemAdded(scene, item);
}

// libobs reports deselection by a separate signal, which the bar does not connect to.
void SceneTabBar::onItemSelect(void *data, calldata_t *cd)
{
    auto *bar = static_cast<SceneTabBar *>(data);
    OBSScene scene = static_cast<obs_scene_t *>(calldata_ptr(cd, "scene"));
    OBSSceneItem item = static_cast<obs_sceneitem_t *>(calldata_ptr(cd, "item"));
    emit bar->sceneItemSelected(scene, item);
}

void SceneTabBar::onItemLocked(void *data, calldata_t *cd)
{
    auto *bar = static_cast<SceneTabBar *>(data);
    OBSScene scene = static_cast<obs_scene_t *>(calldata_ptr(cd, "scene"));
    OBSSceneItem item = static_cast<obs_sceneitem_t *>(calldata_ptr(cd, "item"));
    emit bar->sceneItemLocked(scene, item, calldata_bool(cd, "locked"));
}

// The signal names no item; the new order has to be read from the scene.
void SceneTabBar::onReorder(void *data, calldata_t *cd)
{
    auto *bar = static_cast<SceneTabBar *>(data);
    OBSScene scene = static_cast<obs_scene_t *>(calldata_ptr(cd, "scene"));
    emit bar->sceneItemsReordered(scene);
}
