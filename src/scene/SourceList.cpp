/*
 * Lists a scene's items as rows and keeps the view's selection and libobs's in step. Items enter
 * and leave through the model, whose row signals update the count. Row widgets are costly, so
 * makeRowsInSight creates them only around the viewport, after scrolling, resizing or a removal. A
 * selection change passes through selectionChanged, which writes it to libobs and restyles the
 * row's widget if there is one.
 */
#include "SourceList.h"

#include "SourceListItem.h"
#include "SourceListModel.h"
#include "SourceRoles.h"
#include "widgets/QtWrappers.h"

#include <QResizeEvent>
#include <QScrollBar>
#include <QStyle>

#include <stdexcept>

SourceList::SourceList(QWidget *parent) : QListView(parent)
{
    // Queued signals need the type registered by name, and the stream operators let a variant
    // holding it be written to a data stream.
    qRegisterMetaType<OBSSceneItem>("OBSSceneItem");
    qRegisterMetaTypeStreamOperators<OBSSceneItem>("OBSSceneItem");
    setFixedWidth(290);
    setSelectionMode(QAbstractItemView::SingleSelection);
    setDragEnabled(true);
    setAcceptDrops(true);
    setDropIndicatorShown(true);
    setDragDropMode(QAbstractItemView::InternalMove);
    setDefaultDropAction(Qt::MoveAction);
    // Renaming is the row's own editor; the view opens none.
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    sourceModel = new SourceListModel(this);
    setItemDelegate(new SourceListItemDelegate(this));
    setModel(sourceModel);
    // Every row is as tall as its widget, made or not.
    setUniformItemSizes(true);
    connect(sourceModel, &QAbstractItemModel::rowsInserted, this, &SourceList::updateItemCount);
    connect(sourceModel, &QAbstractItemModel::rowsRemoved, this, &SourceList::updateItemCount);
    connect(verticalScrollBar(), &QScrollBar::valueChanged, this, &SourceList::makeRowsInSight);
    // Queued, so that the view has finished handling the removal before indexAt is asked which
    // rows are in sight.
    connect(sourceModel, &QAbstractItemModel::rowsRemoved, this, &SourceList::makeRowsInSight, Qt::QueuedConnection);
}

void SourceList::sceneChanged(OBSScene scene)
{
    if (!scene)
        throw std::invalid_argument("SourceList::sceneChanged: invalid scene");
    // Read before the model loads the scene, while the old rows still stand.
    const OBSSceneItem remembered = firstSelectedItem();
    sourceModel->loadScene(scene);
    updateItemCount();
    // Found again only if the loaded scene has the same item. Selecting it also selects it in
    // libobs, through selectionChanged.
    const int rememberedRow = remembered ? sourceModel->rowOf(remembered) : -1;
    if (rememberedRow >= 0)
        selectionModel()->select(sourceModel->index(rememberedRow), QItemSelectionModel::Select);
    // The other rows take over libobs's state. SingleSelection limits only the user's input, and
    // these flags leave other rows alone, so several rows can end up selected.
    for (int row = 0; row < count(); ++row) {
        if (row == rememberedRow)
            continue;
        const bool selected = obs_sceneitem_selected(sourceModel->itemAt(row));
        selectionModel()->select(sourceModel->index(row),
                                 selected ? QItemSelectionModel::Select : QItemSelectionModel::Deselect);
    }
}

void SourceList::addItem(OBSSceneItem item)
{
    if (!item)
        throw std::invalid_argument("sceneItem");
    sourceModel->prependItem(item);
}

OBSSceneItem SourceList::itemAt(int row) const
{
    if (row < 0 || row >= count())
        throw std::invalid_argument("index");
    return sourceModel->itemAt(row);
}

void SourceList::removeItem(OBSSceneItem item)
{
    if (!item)
        throw std::invalid_argument("sceneItem");
    sourceModel->removeItem(item);
}

void SourceList::select(OBSSceneItem item, bool select)
{
    if (!item)
        throw std::invalid_argument("sceneItem");
    const int row = sourceModel->rowOf(item);
    // An item that is not listed is ignored, while a null one throws.
    if (row < 0)
        return;
    selectionModel()->select(sourceModel->index(row),
                             select ? QItemSelectionModel::Select : QItemSelectionModel::Deselect);
}

void SourceList::updateItemCount()
{
    emit itemCountChanged(count());
}

void SourceList::refreshRowWidgets()
{
    // The rows' widgets are made again (a new scene, a drop), in sight first.
    for (int row = 0; row < count(); ++row) {
        // Only rows that already have a widget are replaced here; makeRowsInSight then adds those
        // missing in sight.
        if (indexWidget(sourceModel->index(row)))
            setRowWidget(row, sourceModel->itemAt(row));
    }
    makeRowsInSight();
}

void SourceList::makeRowsInSight()
{
    const int rows = count();
    if (rows == 0)
        return;
    // Rows are of one height: those in the viewport, and one screen more.
    const int height = std::max(1, SourceListItem::rowHeight);
    // indexAt gives row -1 when no row lies at the top, hence the clamp to 0.
    const int first = std::max(0, indexAt(QPoint(0, 0)).row());
    // With a viewport of 300 and rows of 40 this is first + 2 * (7 + 1), so 16 rows past the
    // first.
    const int last = std::min(rows - 1, first + 2 * (viewport()->height() / height + 1));
    for (int row = first; row <= last; ++row) {
        if (!indexWidget(sourceModel->index(row)))
            setRowWidget(row, sourceModel->itemAt(row));
    }
}

void SourceList::resizeEvent(QResizeEvent *event)
{
    QListView::resizeEvent(event);
    // A taller viewport can uncover rows that have no widget yet.
    makeRowsInSight();
}

void SourceList::setRowWidget(int row, OBSSceneItem item)
{
    const QModelIndex index = sourceModel->index(row);
    // The persistent index keeps pointing at this row when others are inserted or removed above
    // it.
    auto *widget = new SourceListItem(this, QPersistentModelIndex(index), item);
    // Pointers to widgets that were deleted have become null; dropping them here keeps the list
    // from growing with each rebuild.
    madeRows.removeAll(nullptr);
    madeRows.append(widget);
    // The view takes ownership of the widget and disposes of the one the row had before.
    setIndexWidget(index, widget);
    widget->setElidedName(sourceroles::shownName(obs_sceneitem_get_source(item)));
    widget->setProperty("selected", selectionModel()->isSelected(index));
}

int SourceList::count() const
{
    return sourceModel->rowCount();
}

void SourceList::clear()
{
    // The rows go now, not later: each holds its scene until it is deleted.
    const QList<QPointer<SourceListItem>> rows = madeRows;
    // Emptied before the deletions, which work on the copy, so that code run by a destructor finds
    // no half-deleted list.
    madeRows.clear();
    for (const QPointer<SourceListItem> &row : rows)
        delete row.data();
    sourceModel->clear();
}

OBSSceneItem SourceList::firstSelectedItem() const
{
    int first = -1;
    // selectedIndexes() promises no row order, so the lowest row is searched for.
    for (const QModelIndex &index : selectionModel()->selectedIndexes()) {
        if (index.isValid() && (first < 0 || index.row() < first))
            first = index.row();
    }
    return first < 0 || first >= count() ? OBSSceneItem() : sourceModel->itemAt(first);
}

SourceListItem *SourceList::rowWidget(int row) const
{
    // Null for a row whose widget has not been made yet.
    return qobject_cast<SourceListItem *>(indexWidget(sourceModel->index(row)));
}

void SourceList::markSelected(const QModelIndexList &indexes, bool selected)
{
    for (const QModelIndex &index : indexes) {
        if (!index.isValid() || index.row() >= count())
            continue;
        obs_sceneitem_t *item = sourceModel->itemAt(index.row());
        // An item that libobs already took out of its scene has no selection.
        if (obs_sceneitem_get_scene(item))
            obs_sceneitem_select(item, selected);
        // A row without a widget needs nothing: setRowWidget reads the selection when it makes
        // one.
        if (QWidget *row = indexWidget(index)) {
            row->setProperty("selected", selected);
            // Style sheet rules that depend on a property are evaluated again only when the widget
            // is polished anew.
            row->style()->unpolish(row);
            row->style()->polish(row);
        }
    }
}

void SourceList::selectionChanged(const QItemSelection &selected, const QItemSelection &deselected)
{
    // The selection model already holds the new state here, so a select() call that repeats it
    // while libobs is being told changes nothing and does not come back.
    markSelected(selected.indexes(), true);
    markSelected(deselected.indexes(), false);
    QListView::selectionChanged(selected, deselected);
}

SourceListItemDelegate::SourceListItemDelegate(SourceList *list) : QStyledItemDelegate(list), list(list) {}

QSize SourceListItemDelegate::sizeHint(const QStyleOptionViewItem &, const QModelIndex &) const
{
    // The same size for every row, as setUniformItemSizes and the row arithmetic in
    // makeRowsInSight require.
    return QSize(list->width(), SourceListItem::rowHeight);
}
