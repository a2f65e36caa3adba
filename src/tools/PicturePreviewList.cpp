/*
 * Shows page pictures as a row of clickable thumbnails and tracks which one is current. A left
 * click on a thumbnail travels as its clicked signal to the list's setCurrentIndex, which moves
 * the border, stores the index and emits currentIndexChanged. The list listens to that signal
 * itself to scroll the page into view, so an outside request through notifyCurrentIndex scrolls as
 * well. The thumbnails live in stripLayout, followed by a stretch that keeps them to the left.
 */
#include "PicturePreviewList.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QStackedLayout>
#include <QWheelEvent>

#include <util/base.h>

PicturePreview::PicturePreview(QPixmap picture, int index, QWidget *parent) : QWidget(parent), pageIndex(index)
{
    setFixedSize(106, 60);

    imageLabel = new QLabel;
    imageLabel->setFixedSize(106, 60);
    // The scaled picture covers the whole label and the excess is cut off: 800x600 becomes 106
    // wide and about 79 high, of which 60 show. A null picture leaves the label blank.
    if (!picture.isNull())
        imageLabel->setPixmap(
            picture.scaled(106, 60, Qt::KeepAspectRatioByExpanding, Qt::SmoothTransformation));

    // Index 0 shows "1"; -1 stands for a thumbnail without a number.
    indexLabel = new QLabel(index == -1 ? QString() : QString::number(index + 1));
    indexLabel->setObjectName("indexLabel");
    indexLabel->setFixedSize(20, 16);
    indexLabel->setAlignment(Qt::AlignCenter);

    auto *container = new QWidget;
    auto *containerLayout = new QHBoxLayout(container);
    containerLayout->setContentsMargins(0, 0, 0, 0);
    containerLayout->setSpacing(0);
    containerLayout->addWidget(indexLabel, 0, Qt::AlignRight | Qt::AlignBottom);

    borderWidget = new QWidget;
    borderWidget->setObjectName("borderWidget");

    // All layers at once: the border on top, the number over the picture's
    // bottom right corner, the picture at the bottom.
    auto *layers = new QStackedLayout(this);
    layers->setContentsMargins(0, 0, 0, 0);
    layers->setSpacing(0);
    layers->setStackingMode(QStackedLayout::StackAll);
    layers->addWidget(borderWidget);
    layers->addWidget(container);
    layers->addWidget(imageLabel);
    borderWidget->hide();

    // Styled by the list's own style sheet: one per page would be parsed
    // and applied page by page.
    setAttribute(Qt::WA_StyledBackground);
}

void PicturePreview::setSelected(bool value)
{
    selected = value;
    borderWidget->setVisible(value);
    // The stacked layout shows every layer; keep the border on top.
    if (value)
        borderWidget->raise();
}

// Arms the click: a release counts only after a left press on this same thumbnail. The base
// handler is not called, so the press is not passed on to the list behind.
void PicturePreview::mousePressEvent(QMouseEvent *event)
{
    if (event->button() == Qt::LeftButton)
        pressArmed = true;
}

void PicturePreview::mouseReleaseEvent(QMouseEvent *event)
{
    if (event->button() == Qt::LeftButton && pressArmed) {
        pressArmed = false;
        emit clicked(pageIndex);
    }
}

PicturePreviewList::PicturePreviewList(QWidget *parent) : QScrollArea(parent)
{
    setMouseTracking(true);
    picturesWidget = new QWidget(this);
    picturesWidget->setObjectName("picturesWidget");
    stripLayout = new QHBoxLayout(picturesWidget);
    stripLayout->setContentsMargins(10, 10, 10, 10);
    stripLayout->setSpacing(10);
    setWidgetResizable(true);
    // With the bars hidden, the strip still scrolls by wheel and by ensureWidgetVisible.
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setWidget(picturesWidget);

    setAttribute(Qt::WA_StyledBackground);
    setStyleSheet("PicturePreviewList { border: none; background: #1F1F20; }"
                  "QWidget#picturesWidget { background: transparent; }"
                  "PicturePreview QLabel#indexLabel { background: #000000; color: #FFFFFF; }"
                  "PicturePreview QWidget#borderWidget { border: 2px solid #FA6400; }");

    // Tying the scrolling to the signal covers both setCurrentIndex and notifyCurrentIndex.
    connect(this, &PicturePreviewList::currentIndexChanged, this, &PicturePreviewList::keepCurrentInView);
}

PicturePreviewList::~PicturePreviewList()
{
    blog(LOG_INFO, "PicturePreviewList::~PicturePreviewList");
    clearPictures();
}

// The stretch occupies the position after the last page but has no widget, so with 3 pages index 3
// gives null, as do larger and negative ones.
PicturePreview *PicturePreviewList::pictureAt(int index) const
{
    QLayoutItem *item = index >= 0 ? stripLayout->itemAt(index) : nullptr;
    return item ? qobject_cast<PicturePreview *>(item->widget()) : nullptr;
}

// An empty list keeps the pages already shown. The current index survives the exchange, so the new
// page at that position gets the border, without a signal.
void PicturePreviewList::setPictures(QVector<QPixmap> pages)
{
    if (pages.isEmpty())
        return;
    clearPictures();
    for (int i = 0; i < pages.size(); ++i) {
        auto *preview = new PicturePreview(pages[i], i, nullptr);
        connect(preview, &PicturePreview::clicked, this, &PicturePreviewList::setCurrentIndex);
        // Adding it to the installed layout makes picturesWidget the parent and owner of the
        // thumbnail.
        stripLayout->addWidget(preview);
    }
    stripLayout->addStretch();
    pageCount = pages.size();
    if (PicturePreview *selected = pictureAt(current))
        selected->setSelected(true);
}

void PicturePreviewList::clearPictures()
{
    blog(LOG_INFO, "PicturePreviewList::clearPictures");
    // takeAt hands over the layout item but not its widget, so both are disposed of separately.
    // The widget goes later, as it may be the one whose click is being handled; the stretch has
    // none.
    while (QLayoutItem *item = stripLayout->takeAt(0)) {
        if (QWidget *widget = item->widget())
            widget->deleteLater();
        delete item;
    }
}

// -1 is ignored, so a selection can be moved but not taken back. Choosing the current page again
// still emits the signal.
void PicturePreviewList::setCurrentIndex(int index)
{
    if (index == -1)
        return;
    if (current != -1) {
        if (PicturePreview *old = pictureAt(current))
            old->setSelected(false);
    }
    if (PicturePreview *now = pictureAt(index))
        now->setSelected(true);
    // Stored before the signal, because keepCurrentInView and other receivers read it.
    current = index;
    emit currentIndexChanged(index);
}

// Repeats the signal without a change, for a receiver that needs the page again, as after a tab
// switch.
void PicturePreviewList::notifyCurrentIndex()
{
    emit currentIndexChanged(current);
}

// The margins of 10 match the strip's spacing, so the gap beside the thumbnail shows too.
void PicturePreviewList::keepCurrentInView()
{
    if (PicturePreview *selected = pictureAt(current))
        ensureWidgetVisible(selected, 10, 10);
}

void PicturePreviewList::resizeEvent(QResizeEvent *event)
{
    // Ties the strip to the visible height, leaving only sideways scrolling.
    picturesWidget->setFixedHeight(event->size().height());
    keepCurrentInView();
    QScrollArea::resizeEvent(event);
}

void PicturePreviewList::wheelEvent(QWheelEvent *event)
{
    // An ordinary wheel turns the strip sideways.
    QWheelEvent sideways(event->position(), event->globalPosition(), event->pixelDelta(),
                         QPoint(event->angleDelta().y(), 0), event->buttons(), event->modifiers(), event->phase(),
                         event->inverted(), event->source());
    // The base class chooses the scroll bar by the larger angle: a wheel step of (0, 120) arrives
    // here as (120, 0) and moves the horizontal one.
    QScrollArea::wheelEvent(&sideways);
}
