#pragma once

#include "widgets/ObsQtTypes.h"

#include <QListView>
#include <QPointer>
#include <QStyledItemDelegate>

#include <obs.hpp>

class SourceListItem;
class SourceListModel;

// The items of the scene on show, top item first, one row widget each. Rows
// follow libobs (selection, visibility, lock, order, removal); dragging a row
// re-orders the items and a double click renames the source.
class SourceList : public QListView {
    Q_OBJECT

public:
    explicit SourceList(QWidget *parent = nullptr);

    void sceneChanged(OBSScene scene);
    void addItem(OBSSceneItem item);
    OBSSceneItem itemAt(int row) const;
    void removeItem(OBSSceneItem item);
    void select(OBSSceneItem item, bool select);
    void updateItemCount();
    // Row widgets are made for the rows in sight only (a scene may hold tens
    // of thousands of items); scrolling makes the rest as they come.
    void refreshRowWidgets();
    void setRowWidget(int row, OBSSceneItem item);

    int count() const;
    // Drops every row (the window is closing).
    void clear();
    // The item of the first selected row; null when nothing is selected.
    OBSSceneItem firstSelectedItem() const;
    SourceListItem *rowWidget(int row) const;
    SourceListModel *listModel() const { return sourceModel; }

signals:
    void itemCountChanged(int count);
    void itemRemoved(OBSSource source);
    void requireShowProperties(OBSSceneItem sceneItem);
    void requireRemoveItem(OBSSceneItem sceneItem);

protected:
    void selectionChanged(const QItemSelection &selected, const QItemSelection &deselected) override;
    void resizeEvent(QResizeEvent *event) override;

private:
    void markSelected(const QModelIndexList &indexes, bool selected);
    void makeRowsInSight();

    SourceListModel *sourceModel = nullptr;
    // Every row widget made, also those the view has only scheduled for
    // deletion: each holds its scene until it is gone.
    QList<QPointer<SourceListItem>> madeRows;
};

class SourceListItemDelegate : public QStyledItemDelegate {
    Q_OBJECT

public:
    explicit SourceListItemDelegate(SourceList *list);
    QSize sizeHint(const QStyleOptionViewItem &option, const QModelIndex &index) const override;

private:
    SourceList *list;
};
