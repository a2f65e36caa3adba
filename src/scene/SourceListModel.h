#pragma once

#include "widgets/ObsQtTypes.h"

#include <QAbstractListModel>

#include <vector>

class SourceList;

// The items of the scene on show, top-most first: row r of n holds the item
// at libobs order position n - r - 1. Rows are moved by dragging: a drop
// between rows moves the row itself, so that its selection and row widget go
// with it, and sets the new libobs order. Data dropped any other way names
// each item by its scene and its libobs id; the drop inserts the item at its
// new row and the removal of the old row sets the new libobs order.
class SourceListModel : public QAbstractListModel {
    Q_OBJECT

public:
    static constexpr const char *mimeType = "application/zenta-vexa-scene-item";

    explicit SourceListModel(SourceList *view);

    int rowCount(const QModelIndex &parent = QModelIndex()) const override;
    QVariant data(const QModelIndex &index, int role) const override;
    Qt::ItemFlags flags(const QModelIndex &index) const override;
    Qt::DropActions supportedDropActions() const override;
    QStringList mimeTypes() const override;
    QMimeData *mimeData(const QModelIndexList &indexes) const override;
    bool dropMimeData(const QMimeData *data, Qt::DropAction action, int row, int column,
                      const QModelIndex &parent) override;
    bool removeRows(int row, int count, const QModelIndex &parent = QModelIndex()) override;
    bool moveRows(const QModelIndex &sourceParent, int sourceRow, int count, const QModelIndex &destinationParent,
                  int destinationChild) override;

    void loadScene(OBSScene scene);
    void prependItem(OBSSceneItem item);
    void removeItem(obs_sceneitem_t *item);
    void clear();
    int rowOf(obs_sceneitem_t *item) const;
    OBSSceneItem itemAt(int row) const { return items[size_t(row)]; }

private:
    SourceList *view;
    std::vector<OBSSceneItem> items;
    int pendingDropRow = -1;
};
