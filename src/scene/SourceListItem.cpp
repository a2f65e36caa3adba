/*
 * Builds a row of the source list and keeps it in step with one scene item. A click on a box goes
 * to libobs or, for remove and properties, to the list as a signal; libobs then reports the change
 * through the scene's signal handler, and the static callbacks bring the boxes up to date. Those
 * callbacks may run on any thread, so each first asks ownRow whether the item is its own and then
 * passes the work to the GUI thread. Renaming swaps the label for a line edit and back, and the
 * swap back is queued from the editor's event filter.
 */
#include "SourceListItem.h"

#include "SourceList.h"
#include "SourceRoles.h"
#include "app/Paths.h"
#include "widgets/IClassWindow.h"

#include <QCheckBox>
#include <QEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>

#include <cstring>

namespace {

// The box is made without a parent; it gets one when the constructor adds it to the row's layout.
// With checkable false it works as a plain button: clicked is still emitted, but no state is kept.
QCheckBox *rowBox(const char *name, const char *tipKey, bool checkable)
{
    auto *box = new QCheckBox;
    box->setObjectName(name);
    box->setFixedSize(14, 14);
    box->setFocusPolicy(Qt::NoFocus);
    box->setCheckable(checkable);
    box->setToolTip(QString::fromStdString(localeText(tipKey)));
    return box;
}

void updateClassWindowControls()
{
    if (IClassWindow *window = currentClassWindow())
        window->updateControlWidget();
}

} // namespace

SourceListItem::SourceListItem(SourceList *list, const QPersistentModelIndex &index, OBSSceneItem item)
    : QWidget(list), list(list), modelIndex(index), sceneItem(item)
{
    setFixedWidth(list->width());
    setFixedHeight(rowHeight);
    setAttribute(Qt::WA_StyledBackground);

    nameLabel = new QLabel;
    nameLabel->setObjectName("nameLabel");
    nameLabel->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    const bool visible = obs_sceneitem_visible(item);
    // The two move boxes take the item's visibility as their checked state; it says nothing about
    // a move.
    moveUpBox = rowBox("moveUpCheckBox", "Source.Order.MoveUp", true);
    moveUpBox->setChecked(visible);
    moveDownBox = rowBox("moveDownCheckBox", "Source.Order.MoveDown", true);
    moveDownBox->setChecked(visible);
    visibilityBox = rowBox("visibilityCheckBox", "Source.Visibility", true);
    visibilityBox->setChecked(visible);
    lockedBox = rowBox("lockedCheckBox", "Source.Lockability", true);
    lockedBox->setChecked(obs_sceneitem_locked(item));
    removeBox = rowBox("removeCheckBox", "Source.Remove", false);
    propertyBox = rowBox("propertyCheckBox", "Source.Properties", false);

    rowLayout = new QHBoxLayout(this);
    rowLayout->setContentsMargins(15, 0, 15, 0);
    rowLayout->setSpacing(8);
    rowLayout->addWidget(nameLabel);
    for (QCheckBox *box : {moveUpBox, moveDownBox, visibilityBox, lockedBox, removeBox, propertyBox})
        rowLayout->addWidget(box);

    // The click has already toggled the box when this runs, so the check is first put back to the
    // item's visibility. setChecked does not emit clicked, so the handler is not entered again.
    connect(moveUpBox, &QCheckBox::clicked, this, [this]() {
        moveUpBox->setChecked(obs_sceneitem_visible(sceneItem));
        selectAlone();
        obs_sceneitem_set_order(sceneItem, OBS_ORDER_MOVE_UP);
    });
    connect(moveDownBox, &QCheckBox::clicked, this, [this]() {
        moveDownBox->setChecked(obs_sceneitem_visible(sceneItem));
        selectAlone();
        obs_sceneitem_set_order(sceneItem, OBS_ORDER_MOVE_DOWN);
    });
    connect(visibilityBox, &QCheckBox::clicked, this,
            [this](bool checked) { obs_sceneitem_set_visible(sceneItem, checked); });
    connect(lockedBox, &QCheckBox::clicked, this, [this](bool checked) { obs_sceneitem_set_locked(sceneItem, checked); });
    // The member is written as this->list because the constructor's parameter of the same name
    // hides it and is not captured.
    connect(removeBox, &QCheckBox::clicked, this, [this]() { emit this->list->requireRemoveItem(sceneItem); });
    connect(propertyBox, &QCheckBox::clicked, this,
            [this]() { emit this->list->requireShowProperties(sceneItem); });

    // The handler belongs to the scene, not to the item, so every row hears about all the items of
    // the scene and has to filter by item.
    sceneSource = OBSSource(obs_scene_get_source(obs_sceneitem_get_scene(item)));
    signal_handler_t *handler = obs_source_get_signal_handler(sceneSource);
    signalConnections.emplace_back(handler, "item_remove", &SourceListItem::onItemRemoved, this);
    signalConnections.emplace_back(handler, "item_select", &SourceListItem::onItemSelect, this);
    signalConnections.emplace_back(handler, "item_deselect", &SourceListItem::onItemDeselect, this);
    signalConnections.emplace_back(handler, "item_locked", &SourceListItem::onItemLocked, this);
    signalConnections.emplace_back(handler, "item_visible", &SourceListItem::onItemVisible, this);
    signalConnections.emplace_back(handler, "item_transform", &SourceListItem::onItemTransform, this);
}

SourceListItem::~SourceListItem()
{
    // Waits for a callback in flight; none can start afterwards.
    signalConnections.clear();
    // The references go only after the disconnects: a callback still running reads sceneItem in
    // ownRow, and the handler belongs to the scene that sceneSource holds.
    sceneItem = nullptr;
    sceneSource = nullptr;
}

void SourceListItem::setElidedName(const QString &name)
{
    // Carries out a pending layout first; otherwise the label's width could be out of date and the
    // name would be cut at the wrong place.
    rowLayout->activate();
    const QString elided = nameLabel->fontMetrics().elidedText(name, Qt::ElideRight, nameLabel->width());
    nameLabel->setText(elided);
    // The label may hold a shortened text, so the whole name is kept beside it for beginRename to
    // start from.
    nameLabel->setProperty("completeText", name);
    if (elided != name)
        setToolTip(name);
}

void SourceListItem::selectAlone()
{
    // The persistent index follows the row through moves and turns invalid once the row has left
    // the model.
    if (modelIndex.isValid())
        list->selectionModel()->select(QModelIndex(modelIndex), QItemSelectionModel::ClearAndSelect);
}

// Called after each transform change of the item: the "fitted" mark no longer holds then. The
// settings object is the source's own, so the write takes effect without an obs_source_update.
void SourceListItem::clearFitted()
{
    OBSDataAutoRelease settings = obs_source_get_settings(obs_sceneitem_get_source(sceneItem));
    if (obs_data_get_bool(settings, "fitted"))
        obs_data_set_bool(settings, "fitted", false);
}

void SourceListItem::mouseDoubleClickEvent(QMouseEvent *event)
{
    // The base handler marks the event as ignored, so it has to run before accept(); a double
    // click that starts no rename stays ignored and goes on to the parent widget.
    QWidget::mouseDoubleClickEvent(event);
    if (event->button() != Qt::LeftButton)
        return;
    obs_source_t *source = obs_sceneitem_get_source(sceneItem);
    const char *raw = obs_source_get_name(source);
    // Documents and the whiteboard are known again by their stored names, so these are not renamed
    // here. The whiteboard is matched by its whole name, so a longer name that contains it does
    // not count.
    if (sourceroles::isDocument(source) || QString::fromUtf8(raw ? raw : "") == sourceroles::whiteboardName)
        return;
    event->accept();
    beginRename();
}

void SourceListItem::beginRename()
{
    if (nameEdit)
        return;
    setFocusPolicy(Qt::StrongFocus);
    // The editor takes the label's index in the layout, which has to be read before the label is
    // taken out.
    const int at = rowLayout->indexOf(nameLabel);
    rowLayout->removeWidget(nameLabel);
    nameLabel->hide();
    nameEdit = new QLineEdit(nameLabel->property("completeText").toString(), this);
    nameEdit->setObjectName("nameEdit");
    nameEdit->installEventFilter(this);
    nameEdit->selectAll();
    rowLayout->insertWidget(at, nameEdit);
    setFocusProxy(nameEdit);
    nameEdit->setFocus(Qt::OtherFocusReason);
}

bool SourceListItem::eventFilter(QObject *watched, QEvent *event)
{
    if (!nameEdit || watched != nameEdit)
        return QWidget::eventFilter(watched, event);
    auto finish = [this](bool accept) {
        // Queued because finishRename deletes the editor while this event is still being delivered
        // to it. When several of these are waiting, for instance Escape and then a loss of focus,
        // the first decides and the later ones find nameEdit null.
        QMetaObject::invokeMethod(this, [this, accept]() { finishRename(accept); }, Qt::QueuedConnection);
    };
    if (event->type() == QEvent::KeyPress) {
        switch (static_cast<QKeyEvent *>(event)->key()) {
        case Qt::Key_Escape:
            finish(false);
            return true;
        case Qt::Key_Tab:
        case Qt::Key_Backtab:
        case Qt::Key_Return:
        case Qt::Key_Enter:
            finish(true);
            return true;
        default:
            break;
        }
    } else if (event->type() == QEvent::FocusOut) {
        // Leaving the editor keeps the typed name, just as Return does.
        finish(true);
        return true;
    }
    return QWidget::eventFilter(watched, event);
}

void SourceListItem::finishRename(bool accept)
{
    if (!nameEdit)
        return;
    // The text is read before the editor goes, and nameEdit is cleared before the editor is
    // removed, so that a focus loss caused by the removal does not start another finish.
    const QByteArray text = nameEdit->text().toUtf8();
    setFocusProxy(nullptr);
    QLineEdit *editor = nameEdit;
    nameEdit = nullptr;
    editor->removeEventFilter(this);
    const int at = rowLayout->indexOf(editor);
    rowLayout->removeWidget(editor);
    delete editor;
    rowLayout->insertWidget(at, nameLabel);
    nameLabel->show();
    setFocusPolicy(Qt::NoFocus);

    obs_source_t *source = obs_sceneitem_get_source(sceneItem);
    const char *current = obs_source_get_name(source);
    // An empty or unchanged name ends the rename quietly; the label still holds the old text, as
    // it was only hidden.
    if (!accept || text.isEmpty() || text == QByteArray(current ? current : ""))
        return;
    OBSSourceAutoRelease existing = obs_get_source_by_name(text.constData());
    if (existing) {
        const QString prompt = QString::fromStdString(localeText("Source.NameTaken")).arg(QString::fromUtf8(text));
        // The prompt is queued so that it opens after this function has returned. The window is
        // looked up again at that point, since it may have closed in between.
        if (IClassWindow *window = currentClassWindow())
            QMetaObject::invokeMethod(
                window->windowWidget(),
                [prompt]() {
                    if (IClassWindow *open = currentClassWindow())
                        open->showErrorPrompt(prompt);
                },
                Qt::QueuedConnection);
        return;
    }
    obs_source_set_name(source, text.constData());
    // The row listens to no rename signal, so it updates its own label.
    setElidedName(QString::fromUtf8(text));
}

SourceListItem *SourceListItem::ownRow(void *data, calldata_t *cd)
{
    auto *row = static_cast<SourceListItem *>(data);
    return calldata_ptr(cd, "item") == static_cast<obs_sceneitem_t *>(row->sceneItem) ? row : nullptr;
}

void SourceListItem::onItemRemoved(void *data, calldata_t *cd)
{
    SourceListItem *row = ownRow(data, cd);
    if (!row)
        return;
    // Queued even on the GUI thread, so that the row goes once libobs has
    // finished the removal that signalled it; the list carries it out, as the
    // row itself goes with it.
    SourceList *list = row->list;
    // This copy holds a reference, so the item and its source can still be used when the queued
    // call runs. Listeners get itemRemoved before the row leaves the model.
    OBSSceneItem item = row->sceneItem;
    QMetaObject::invokeMethod(
        list,
        [list, item]() {
            emit list->itemRemoved(OBSSource(obs_sceneitem_get_source(item)));
            list->removeItem(item);
        },
        Qt::QueuedConnection);
}

void SourceListItem::onItemSelect(void *data, calldata_t *cd)
{
    if (SourceListItem *row = ownRow(data, cd)) {
        OBSSceneItem item = row->sceneItem;
        // Runs at once on the GUI thread and is queued from any other. As the row is the context
        // object, a call still waiting is dropped when the row is destroyed.
        QMetaObject::invokeMethod(row, [row, item]() {
            row->list->select(item, true);
            updateClassWindowControls();
        });
    }
}

void SourceListItem::onItemDeselect(void *data, calldata_t *cd)
{
    if (SourceListItem *row = ownRow(data, cd)) {
        OBSSceneItem item = row->sceneItem;
        QMetaObject::invokeMethod(row, [row, item]() {
            row->list->select(item, false);
            updateClassWindowControls();
        });
    }
}

void SourceListItem::onItemLocked(void *data, calldata_t *cd)
{
    if (SourceListItem *row = ownRow(data, cd)) {
        // The value is read here because the call data lasts only as long as the signal. Setting
        // the box emits no clicked, so the change is not sent back to libobs.
        const bool locked = calldata_bool(cd, "locked");
        QMetaObject::invokeMethod(row, [row, locked]() { row->lockedBox->setChecked(locked); });
    }
}

void SourceListItem::onItemVisible(void *data, calldata_t *cd)
{
    if (SourceListItem *row = ownRow(data, cd)) {
        const bool visible = calldata_bool(cd, "visible");
        QMetaObject::invokeMethod(row, [row, visible]() { row->visibilityBox->setChecked(visible); });
    }
}

void SourceListItem::onItemTransform(void *data, calldata_t *cd)
{
    if (SourceListItem *row = ownRow(data, cd))
        QMetaObject::invokeMethod(row, [row]() { row->clearFitted(); });
}
