#include "WhiteBoardView.h"

#include <QCloseEvent>
#include <QKeyEvent>
#include <QMouseEvent>

WhiteBoardView::WhiteBoardView(QWidget *parent)
    : QWidget(parent, Qt::Window | Qt::FramelessWindowHint)
{
    setWindowTitle(QStringLiteral("Zenta画板"));
    setAttribute(Qt::WA_TranslucentBackground);
    setProperty("topMost", false);
    canvases.insert(0, Canvas());
}

int WhiteBoardView::currentCanvasPenType() const
{
    return canvases.value(currentDocId).penType;
}

int WhiteBoardView::currentCanvasPenWidth() const
{
    return canvases.value(currentDocId).penWidth;
}

QColor WhiteBoardView::currentCanvasPenColor() const
{
    return canvases.value(currentDocId).penColor;
}

void WhiteBoardView::addCanvas(int documentId, int pageCount)
{
    if (canvases.contains(documentId))
        return;
    Canvas canvas;
    canvas.pageCount = pageCount;
    canvases.insert(documentId, canvas);
}

void WhiteBoardView::setCurrentCanvasDocId(int documentId)
{
    if (!canvases.contains(documentId))
        addCanvas(documentId, 0);
    currentDocId = documentId;
    update();
    emit currentCanvasChanged();
}

void WhiteBoardView::setCurrentCanvasPage(int page)
{
    canvases[currentDocId].page = page;
    update();
}

void WhiteBoardView::setCurrentCanvasPenType(PenType type)
{
    canvases[currentDocId].penType = type;
}

void WhiteBoardView::setCurrentCanvasPenWidth(PenWidth width)
{
    canvases[currentDocId].penWidth = width;
}

void WhiteBoardView::setCurrentCanvasPenColor(QColor color)
{
    canvases[currentDocId].penColor = color;
}

void WhiteBoardView::clearCurrentCanvas()
{
    update();
}

void WhiteBoardView::reallyClose()
{
    reallyClosing = true;
    setAttribute(Qt::WA_DeleteOnClose);
    close();
}

void WhiteBoardView::closeEvent(QCloseEvent *event)
{
    if (!reallyClosing) {
        event->ignore();
        return;
    }
    QWidget::closeEvent(event);
}

void WhiteBoardView::mousePressEvent(QMouseEvent *event)
{
    emit mousePressed(event->button());
    QWidget::mousePressEvent(event);
}

void WhiteBoardView::keyPressEvent(QKeyEvent *event)
{
    const int key = event->key();
    if (key == Qt::Key_Escape || key == Qt::Key_Left || key == Qt::Key_Right)
        emit keyPressed(key);
    QWidget::keyPressEvent(event);
}
