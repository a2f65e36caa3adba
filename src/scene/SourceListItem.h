#pragma once

#include "widgets/ObsQtTypes.h"

#include <QPersistentModelIndex>
#include <QWidget>

#include <vector>

class QCheckBox;
class QHBoxLayout;
class QLabel;
class QLineEdit;
class SourceList;

// One row of the source list: the source's name and six small boxes (move
// up, move down, visible, locked, remove, properties). The row follows its
// item's libobs signals; a double click renames the source.
class SourceListItem : public QWidget {
    Q_OBJECT

public:
    static constexpr int rowHeight = 36;

    SourceListItem(SourceList *list, const QPersistentModelIndex &index, OBSSceneItem item);
    ~SourceListItem() override;

    OBSSceneItem item() const { return sceneItem; }
    void setElidedName(const QString &name);
    void beginRename();
    void finishRename(bool accept);
    void clearFitted();

    QLineEdit *nameEdit = nullptr;

protected:
    void mouseDoubleClickEvent(QMouseEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    static void onItemRemoved(void *data, calldata_t *cd);
    static void onItemSelect(void *data, calldata_t *cd);
    static void onItemDeselect(void *data, calldata_t *cd);
    static void onItemLocked(void *data, calldata_t *cd);
    static void onItemVisible(void *data, calldata_t *cd);
    static void onItemTransform(void *data, calldata_t *cd);
    static SourceListItem *ownRow(void *data, calldata_t *cd);
    void selectAlone();

    QLabel *nameLabel = nullptr;
    QCheckBox *moveUpBox = nullptr;
    QCheckBox *moveDownBox = nullptr;
    QCheckBox *visibilityBox = nullptr;
    QCheckBox *lockedBox = nullptr;
    QCheckBox *removeBox = nullptr;
    QCheckBox *propertyBox = nullptr;
    QHBoxLayout *rowLayout = nullptr;
    SourceList *list = nullptr;
    QPersistentModelIndex modelIndex;
    OBSSceneItem sceneItem;
    // The scene whose signals the row follows, held while they are connected.
    OBSSource sceneSource;
    std::vector<OBSSignal> signalConnections;
};
