#pragma once

#include "PenType.h"

#include <QColor>
#include <QImage>
#include <QMap>
#include <QPen>
#include <QPointer>
#include <QWidget>

class QStackedLayout;
class QWindow;

// The drawing surface of one document: one transparent image per page, so
// that strokes stay with their page. A page image keeps the resolution it was
// made at; it is scaled to the canvas when shown and pointer positions are
// scaled to it, so resizing the board never resamples what was drawn.
class WhiteBoardCanvas : public QWidget {
    Q_OBJECT

public:
    explicit WhiteBoardCanvas(int pageCount, QWidget *parent = nullptr);

    int penType() const { return tool; }
    int penWidth() const { return thickness; }
    QColor penColor() const { return colour; }
    int currentPage() const { return pageIndex; }

    void setPenType(int type);
    void setPenWidth(int width);
    void setPenColor(QColor color);
    void setCurrentPage(int index);
    void clearCurrentPage();

    // The stored image of a page; null when the page was never drawn on.
    QImage pageImage(int index) const { return pages.value(index); }

    // The eraser's rectangle for a pen width; empty for widths it does not know.
    static QSize eraserSize(int width);

protected:
    void mousePressEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;

private:
    QImage &currentPageImage();
    QPoint toPage(const QPoint &point, const QSize &pageSize) const;
    QRect toCanvas(const QRect &pageRect, const QSize &pageSize) const;
    void drawShape(QImage &image);
    void eraseAt(const QPoint &canvasPoint);
    void updateCursor();

    QMap<int, QImage> pages;
    QImage working;
    int pageIndex = -1;
    QPen pen;
    QBrush brush;
    int tool = Pencil;
    int thickness = Regular;
    QColor colour;
    QPoint startPoint;
    QPoint endPoint;
    bool drawing = false;
};

// The frameless, see-through window titled "Zenta画板" that the class window
// lays over the video area of its preview and captures into the scene. It
// stacks one canvas per document and shows the current document's.
class WhiteBoardView : public QWidget {
    Q_OBJECT

public:
    explicit WhiteBoardView(QWidget *parent = nullptr);

signals:
    void currentCanvasChanged();
    void requireShowWhiteBoard(bool show);
    void mousePressed(Qt::MouseButton button);
    void keyPressed(int key);

public slots:
    void addCanvas(int documentId, int pageCount);
    WhiteBoardCanvas *currentCanvas() const;
    int currentCanvasDocId() const { return currentDocId; }
    void setCurrentCanvasDocId(int documentId);
    void setCurrentCanvasPage(int index);
    PenType currentCanvasPenType() const;
    void setCurrentCanvasPenType(PenType type);
    PenWidth currentCanvasPenWidth() const;
    void setCurrentCanvasPenWidth(PenWidth width);
    QColor currentCanvasPenColor() const;
    void setCurrentCanvasPenColor(QColor color);
    void clearCurrentCanvas();
    void reallyClose();

public:
    WhiteBoardCanvas *canvas(int documentId) const { return canvases.value(documentId); }

protected:
    void mousePressEvent(QMouseEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    void closeEvent(QCloseEvent *event) override;

private:
    void focusWindowChanged(QWindow *now);

    QStackedLayout *layout = nullptr;
    QMap<int, WhiteBoardCanvas *> canvases;
    int currentDocId = -1;
    bool reallyClosing = false;
    QPointer<QWindow> lastFocusWindow;
};

// Puts a top-level window into the band above all others (kept there by the
// window manager, when one runs) or takes it out and sends it to the bottom of
// the stacking order. Neither moves, resizes nor activates it.
void stackWindowTopMost(QWidget *window, bool topMost);
