#include "SourceList.h"
#include "ObsQtTypes.h"

#include <QKeyEvent>

#include <vector>


namespace {
const int itemRole = Qt::UserRole + 1;
}

SourceList::SourceList(QWidget *parent) : QListWidget(parent)
{
    setSelectionMode(QAbstractItemView::ExtendedSelection);
    connect(this, &QListWidget::itemDoubleClicked, this, [this](QListWidgetItem *row) {
        emit requireShowProperties(row->data(itemRole).value<OBSSceneItem>());
    });
    connect(this, &QListWidget::itemSelectionChanged, this, [this]() {
        if (QObject *window = this->window())
            QMetaObject::invokeMethod(window, "updateControlWidget");
    });
}

void SourceList::appendRow(const OBSSceneItem &item, bool atTop)
{
    const char *name = obs_source_get_name(obs_sceneitem_get_source(item));
    auto *row = new QListWidgetItem(QString::fromUtf8(name ? name : ""));
    row->setData(itemRole, QVariant::fromValue(item));
    if (atTop)
        insertItem(0, row);
    else
        QListWidget::addItem(row);
}

void SourceList::sceneChanged(OBSScene scene)
{
    const int before = count();
    clear();
    const std::vector<OBSSceneItem> items = sceneItems(scene);
    for (auto it = items.rbegin(); it != items.rend(); ++it)
        appendRow(*it, false);
    if (count() != before || count() == 0)
        emit itemCountChanged(count());
}

void SourceList::addItem(OBSSceneItem item)
{
    if (!item)
        return;
    appendRow(item, true);
    emit itemCountChanged(count());
}

OBSSceneItem SourceList::itemAt(int row) const
{
    QListWidgetItem *entry = item(row);
    return entry ? entry->data(itemRole).value<OBSSceneItem>() : OBSSceneItem();
}

void SourceList::keyPressEvent(QKeyEvent *event)
{
    if (event->key() == Qt::Key_Delete && currentRow() >= 0) {
        emit requireRemoveItem(itemAt(currentRow()));
        return;
    }
    QListWidget::keyPressEvent(event);
}
