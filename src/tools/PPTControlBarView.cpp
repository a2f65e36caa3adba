#include "PPTControlBarView.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QSignalBlocker>
#include <QTabBar>

PPTControlBarView::PPTControlBarView(QWidget *parent) : QWidget(parent)
{
    setObjectName("pptControlBar");
    tabs = new QTabBar(this);
    tabs->setObjectName("pptTabBar");
    tabs->setTabsClosable(true);
    auto *prev = new QPushButton(this);
    prev->setObjectName("prevPageButton");
    pageLabel = new QLabel(this);
    pageLabel->setObjectName("pageLabel");
    auto *next = new QPushButton(this);
    next->setObjectName("nextPageButton");
    penButton = new QPushButton(this);
    penButton->setObjectName("penButton");
    penButton->setCheckable(true);
    auto *layout = new QHBoxLayout(this);
    layout->setContentsMargins(10, 0, 10, 0);
    layout->addWidget(tabs, 1);
    layout->addWidget(prev);
    layout->addWidget(pageLabel);
    layout->addWidget(next);
    layout->addWidget(penButton);
    setFixedHeight(40);

    connect(prev, &QPushButton::clicked, this, &PPTControlBarView::pagePrev);
    connect(next, &QPushButton::clicked, this, &PPTControlBarView::pageNext);
    connect(penButton, &QPushButton::toggled, this, [this](bool on) {
        emit requireShowWhiteBoard(on);
    });
    connect(tabs, &QTabBar::currentChanged, this, [this](int index) {
        if (index >= 0 && index < documents.size()) {
            emit notifyChangedPicture(documents[index].id, documents[index].index);
            updatePageLabel();
        }
    });
    connect(tabs, &QTabBar::tabCloseRequested, this, [this](int index) {
        if (index < 0 || index >= documents.size())
            return;
        const int id = documents[index].id;
        documents.remove(index);
        tabs->removeTab(index);
        emit requireRemovePPTInSource(id);
    });
}

bool PPTControlBarView::penEnabled() const
{
    return penButton->isChecked();
}

int PPTControlBarView::currentDocumentId() const
{
    const int index = tabs->currentIndex();
    return index >= 0 && index < documents.size() ? documents[index].id : -1;
}

int PPTControlBarView::currentPage() const
{
    const int index = tabs->currentIndex();
    return index >= 0 && index < documents.size() ? documents[index].index : -1;
}

void PPTControlBarView::addPPT(int id, QString name, QVector<QPixmap> pages, int index)
{
    if (documents.size() > 3) {
        int remove = tabs->currentIndex();
        if (remove < 0 || documents[remove].id == 0)
            remove = documents.size() - 1;
        documents.remove(remove);
        QSignalBlocker block(tabs);
        tabs->removeTab(remove);
    }
    for (const Document &doc : qAsConst(documents)) {
        if (doc.id == id)
            return;
    }
    Document doc;
    doc.id = id;
    doc.name = name;
    doc.pages = pages;
    doc.index = index;
    documents.append(doc);
    QSignalBlocker block(tabs);
    tabs->addTab(name);
    updatePageLabel();
}

void PPTControlBarView::setCurrentPPT(int id)
{
    for (int i = 0; i < documents.size(); ++i) {
        if (documents[i].id == id) {
            {
                QSignalBlocker block(tabs);
                tabs->setCurrentIndex(i);
            }
            emit notifyChangedPicture(id, documents[i].index);
            updatePageLabel();
            return;
        }
    }
}

void PPTControlBarView::clearPPT()
{
    QSignalBlocker block(tabs);
    while (tabs->count() > 0)
        tabs->removeTab(0);
    documents.clear();
    updatePageLabel();
}

void PPTControlBarView::showPage(int index)
{
    const int current = tabs->currentIndex();
    if (current < 0 || current >= documents.size())
        return;
    documents[current].index = index;
    emit notifyChangedPicture(documents[current].id, index);
    updatePageLabel();
}

void PPTControlBarView::pageNext()
{
    const int current = tabs->currentIndex();
    if (current < 0 || current >= documents.size() || documents[current].pages.isEmpty())
        return;
    const int count = documents[current].pages.size();
    showPage((documents[current].index + 1) % count);
}

void PPTControlBarView::pagePrev()
{
    const int current = tabs->currentIndex();
    if (current < 0 || current >= documents.size() || documents[current].pages.isEmpty())
        return;
    const int count = documents[current].pages.size();
    showPage((documents[current].index - 1 + count) % count);
}

void PPTControlBarView::setPenEnabled(bool enabled)
{
    if (penButton->isChecked() == enabled)
        return;
    penButton->setChecked(enabled);
}

void PPTControlBarView::setPenType(int type)
{
    penType = type;
}

void PPTControlBarView::setPenWidth(int width)
{
    penWidth = width;
}

void PPTControlBarView::setPenColor(QColor color)
{
    penColor = color;
}

void PPTControlBarView::updatePageLabel()
{
    const int current = tabs->currentIndex();
    if (current < 0 || current >= documents.size()) {
        pageLabel->clear();
        return;
    }
    pageLabel->setText(QString("%1/%2").arg(documents[current].index + 1).arg(documents[current].pages.size()));
}
