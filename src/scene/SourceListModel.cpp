/*
 * Holds the list's row order and turns a user's re-ordering into libobs order positions. A move
 * inside the list goes through moveRows in one step. The other way takes two: dropMimeData inserts
 * a second row for the item and notes it in pendingDropRow, then removeRows takes out the old row
 * and finishes the job. Loading, prepending and removing single items only follow what the scene
 * already holds and set no order.
 */
#include "SourceListModel.h"

#include "SourceList.h"

#include <QDataStream>

#include <algorithm>
#include <QMimeData>

SourceListModel::SourceListModel(SourceList *view) : QAbstractListModel(view), view(view) {}

int SourceListModel::rowCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : int(items.size());
}

QVariant SourceListModel::data(const QModelIndex &index, int role) const
{
    // Only the size hint is answered, from the row widget; the widget itself shows the name and
    // state. A row whose widget is not made yet gives no size.
    if (role != Qt::SizeHintRole || !index.isValid())
        return QVariant();
    QWidget *widget = view->indexWidget(index);
    return widget ? QVariant(widget->size()) : QVariant();
}

Qt::ItemFlags SourceListModel::flags(const QModelIndex &index) const
{
    // Drops land between rows, never on one: the view then moves the row.
    if (!index.isValid())
        return QAbstractListModel::flags(index) | Qt::ItemIsDropEnabled;
    return QAbstractListModel::flags(index) | Qt::ItemIsEditable | Qt::ItemIsDragEnabled;
}

Qt::DropActions SourceListModel::supportedDropActions() const
{
    return Qt::MoveAction;
}

QStringList SourceListModel::mimeTypes() const
{
    return {QString::fromLatin1(mimeType)};
}

QMimeData *SourceListModel::mimeData(const QModelIndexList &indexes) const
{
    QByteArray bytes;
    QDataStream out(&bytes, QIODevice::WriteOnly);
    for (const QModelIndex &index : indexes) {
        if (!index.isValid() || index.row() >= int(items.size()))
            continue;
        obs_sceneitem_t *item = items[size_t(index.row())];
        // An item already out of its scene is written with an empty scene name, which
        // resolveDragged turns into null on the drop.
        obs_source_t *scene = obs_scene_get_source(obs_sceneitem_get_scene(item));
        const char *sceneName = scene ? obs_source_get_name(scene) : nullptr;
        out << QString::fromUtf8(sceneName ? sceneName : "") << qint64(obs_sceneitem_get_id(item));
    }
    auto *data = new QMimeData;
    data->setData(QString::fromLatin1(mimeType), bytes);
    return data;
}

namespace {

// The item that the drag named, null when its scene or the item went away.
OBSSceneItem resolveDragged(const QString &sceneName, qint64 id)
{
    if (sceneName.isEmpty())
        return OBSSceneItem();
    // The scene is held only during the lookup; the returned OBSSceneItem takes its own reference
    // to the item.
    OBSSourceAutoRelease source = obs_get_source_by_name(sceneName.toUtf8().constData());
    obs_scene_t *scene = obs_scene_from_source(source);
    obs_sceneitem_t *item = scene ? obs_scene_find_sceneitem_by_id(scene, id) : nullptr;
    return OBSSceneItem(item);
}

} // namespace

bool SourceListModel::dropMimeData(const QMimeData *data, Qt::DropAction action, int row, int column,
                                   const QModelIndex &parent)
{
    if (!data || !data->hasFormat(QString::fromLatin1(mimeType)))
        return false;
    if (action == Qt::IgnoreAction)
        return true;
    if (column > 0)
        return false;
    const int count = int(items.size());
    int insertAt;
    // A drop on a row lands below it, so row 2 gives 3; a drop on the empty area has row -1 and
    // goes to the end.
    if (parent.isValid())
        insertAt = std::min(count, parent.row() + 1);
    else if (row < 0)
        insertAt = count;
    else
        insertAt = std::min(count, row);

    QByteArray bytes = data->data(QString::fromLatin1(mimeType));
    QDataStream in(&bytes, QIODevice::ReadOnly);
    bool inserted = false;
    while (!in.atEnd()) {
        QString sceneName;
        qint64 id = 0;
        in >> sceneName >> id;
        if (in.status() != QDataStream::Ok)
            break;
        // An item that went away during the drag is skipped.
        OBSSceneItem item = resolveDragged(sceneName, id);
        if (!item)
            continue;
        beginInsertRows(QModelIndex(), insertAt, insertAt);
        items.insert(items.begin() + insertAt, item);
        blog(LOG_INFO, "SourceListModel::dropMimeData: inserted %d", insertAt);
        endInsertRows();
        // The new row has no widget and no libobs position yet; removeRows gives it both once the
        // old row is gone.
        pendingDropRow = insertAt;
        ++insertAt;
        inserted = true;
    }
    // Nothing to move: refusing keeps the view from removing the dragged row.
    return inserted;
}

bool SourceListModel::removeRows(int row, int count, const QModelIndex &parent)
{
    const int rows = int(items.size());
    if (parent.isValid() || row < 0 || row >= rows || row + count <= 0)
        return false;
    const int first = std::max(row, 0);
    const int last = std::min(rows - 1, row + count - 1);
    beginRemoveRows(QModelIndex(), first, last);
    for (int r = first; r <= last; ++r)
        blog(LOG_INFO, "SourceListModel::dropMimeData: removed %d", r);
    items.erase(items.begin() + first, items.begin() + last + 1);
    endRemoveRows();

    if (pendingDropRow != -1) {
        // Removing a row above the dropped one shifts it up. With A B C D E and B dropped before
        // E, the insert is at 4; removing row 1 makes that 3, and position 5 - 3 - 1 = 1 puts B
        // just above E.
        const int dropped = last < pendingDropRow ? pendingDropRow - (last - first + 1) : pendingDropRow;
        pendingDropRow = -1;
        if (dropped >= 0 && dropped < int(items.size())) {
            OBSSceneItem item = items[size_t(dropped)];
            view->setRowWidget(dropped, item);
            const int n = int(items.size());
            obs_sceneitem_set_order_position(item, n - dropped - 1);
        }
    }
    return true;
}

bool SourceListModel::moveRows(const QModelIndex &sourceParent, int sourceRow, int count,
                               const QModelIndex &destinationParent, int destinationChild)
{
    const int rows = int(items.size());
    if (sourceParent.isValid() || destinationParent.isValid() || count != 1 || sourceRow < 0 || sourceRow >= rows ||
        destinationChild < 0 || destinationChild > rows)
        return false;
    // Putting a row before itself or before its next neighbour changes nothing. It counts as done,
    // and beginMoveRows would refuse it.
    if (destinationChild == sourceRow || destinationChild == sourceRow + 1)
        return true;
    if (!beginMoveRows(QModelIndex(), sourceRow, sourceRow, QModelIndex(), destinationChild))
        return false;
    const OBSSceneItem item = items[size_t(sourceRow)];
    // destinationChild counts rows before the move, so a downward move loses one: row 1 to 4 ends
    // at 3, while row 3 to 1 ends at 1.
    const int newRow = destinationChild > sourceRow ? destinationChild - 1 : destinationChild;
    items.erase(items.begin() + sourceRow);
    items.insert(items.begin() + newRow, item);
    endMoveRows();
    // An item that libobs already took out of its scene keeps no order.
    if (obs_sceneitem_get_scene(item))
        obs_sceneitem_set_order_position(item, rows - newRow - 1);
    return true;
}

void SourceListModel::loadScene(OBSScene scene)
{
    beginResetModel();
    items.clear();
    for (const OBSSceneItem &item : sceneItems(scene)) {
        // An item can still be in the scene although its source is already marked as removed; it
        // gets no row.
        if (!obs_source_removed(obs_sceneitem_get_source(item)))
            items.push_back(item);
    }
    std::reverse(items.begin(), items.end());
    endResetModel();
    // The reset makes the view drop its row widgets, so they are made anew afterwards.
    view->refreshRowWidgets();
}

void SourceListModel::prependItem(OBSSceneItem item)
{
    beginInsertRows(QModelIndex(), 0, 0);
    items.insert(items.begin(), item);
    endInsertRows();
    // Only after endInsertRows does the view know the row that the widget is set on.
    view->setRowWidget(0, item);
}

void SourceListModel::removeItem(obs_sceneitem_t *item)
{
    const int row = rowOf(item);
    // An item without a row is ignored, so a removal reported for a row already gone does no harm.
    if (row < 0)
        return;
    beginRemoveRows(QModelIndex(), row, row);
    items.erase(items.begin() + row);
    endRemoveRows();
}

void SourceListModel::clear()
{
    beginResetModel();
    items.clear();
    // A drop still waiting for its removal refers to rows that no longer exist.
    pendingDropRow = -1;
    endResetModel();
}

int SourceListModel::rowOf(obs_sceneitem_t *item) const
{
    for (size_t r = 0; r < items.size(); ++r) {
        if (items[r] == item)
            return int(r);
    }
    return -1;
}
