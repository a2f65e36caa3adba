/*
 * Lets the user draw on a see-through board. The window stacks the canvases and forwards page and
 * pen settings to the current one; each canvas makes a page's image on first use. Press, move and
 * release turn pointer positions into page coordinates: pencil and eraser change the page at once,
 * while shapes are previewed on a copy and reach the page on release. The paint event then shows
 * the page, or the copy during a drag. The canvas leaves its mouse events unaccepted, so the
 * window gets them as well.
 */
#include "WhiteBoardView.h"

#include "widgets/IClassWindow.h"

#include <QCloseEvent>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QStackedLayout>
#include <QWindow>

namespace {

const QColor defaultColour(QStringLiteral("#FE0000"));

} // namespace

// ---- canvas ---------------------------------------------------------------

WhiteBoardCanvas::WhiteBoardCanvas(int, QWidget *parent) : QWidget(parent), colour(defaultColour)
{
    // Round caps and joins let the short segments of a pencil stroke meet without gaps.
    pen = QPen(colour, thickness, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    // No fill, so rectangles and ellipses stay outlines and what lies inside them remains visible.
    brush = QBrush(Qt::NoBrush);
    working = QImage(size(), QImage::Format_ARGB32);
    working.fill(Qt::transparent);
    // Nearly clear but not clear: the capture keys out black, and a fully
    // transparent pixel may let the pointer through to what lies below.
    setAttribute(Qt::WA_StyledBackground);
    setStyleSheet(QStringLiteral("QWidget { background: rgba(0, 0, 0, 1%); }"));
}

QSize WhiteBoardCanvas::eraserSize(int width)
{
    switch (width) {
    case Light:
        return QSize(24, 30);
    case Regular:
        return QSize(30, 40);
    case Bold:
        return QSize(38, 50);
    default:
        // An invalid size counts as empty, which makes eraseAt() do nothing.
        return QSize();
    }
}

// The cursor depends on tool and width together, so both setters refresh it.
void WhiteBoardCanvas::setPenType(int type)
{
    tool = type;
    updateCursor();
}

void WhiteBoardCanvas::setPenWidth(int value)
{
    thickness = value;
    pen.setWidth(value);
    updateCursor();
}

void WhiteBoardCanvas::setPenColor(QColor color)
{
    colour = color;
    pen.setColor(color);
}

// An index of -1 stands for no page, and then nothing is stored. A page without an image shows
// blank; the image is made by the first press or clear, not here.
void WhiteBoardCanvas::setCurrentPage(int index)
{
    pageIndex = index;
    update();
}

void WhiteBoardCanvas::clearCurrentPage()
{
    currentPageImage().fill(Qt::transparent);
    update();
}

// Returns the current page's image for writing, creating a transparent one when needed. Without a
// page it hands out a shared null image, reset on each call, so callers test isNull() before they
// draw.
QImage &WhiteBoardCanvas::currentPageImage()
{
    static QImage none;
    if (pageIndex == -1) {
        none = QImage();
        return none;
    }
    auto it = pages.find(pageIndex);
    if (it == pages.end()) {
        // At the board's size: a canvas that was never shown has no size yet.
        const QSize made = parentWidget() ? parentWidget()->size() : size();
        // At least 1x1, because an image without area would be null and be taken for "no page".
        QImage page(made.expandedTo(QSize(1, 1)), QImage::Format_ARGB32);
        page.fill(Qt::transparent);
        it = pages.insert(pageIndex, page);
    }
    return it.value();
}

// Scales a pointer position to the page's own resolution. With a page 800 wide on a canvas 1600
// wide, x = 500 becomes 250. A canvas without area returns the point unchanged, which avoids a
// division by zero.
QPoint WhiteBoardCanvas::toPage(const QPoint &point, const QSize &pageSize) const
{
    if (pageSize == size() || width() <= 0 || height() <= 0)
        return point;
    return QPoint(int(qRound64(qint64(point.x()) * pageSize.width() / double(width()))),
                  int(qRound64(qint64(point.y()) * pageSize.height() / double(height()))));
}

// The way back, for repaint areas. The result is rounded outwards and widened by a pixel, as
// smooth scaling bleeds into neighbours: on a canvas 1.5 times as wide as its page, x = 101 with
// width 11 gives 151.5 to 168, so 151 to 168, and finally x = 150 with width 19.
QRect WhiteBoardCanvas::toCanvas(const QRect &pageRect, const QSize &pageSize) const
{
    if (pageSize == size() || pageSize.isEmpty())
        return pageRect;
    const double sx = width() / double(pageSize.width());
    const double sy = height() / double(pageSize.height());
    return QRectF(pageRect.x() * sx, pageRect.y() * sy, pageRect.width() * sx, pageRect.height() * sy)
        .toAlignedRect()
        .adjusted(-1, -1, 1, 1);
}

// Draws from startPoint to endPoint, both in page coordinates, onto the page or the working copy.
// Eraser and ray leave the image as it is.
void WhiteBoardCanvas::drawShape(QImage &image)
{
    if (image.isNull())
        return;
    QRect changed;
    {
        QPainter painter(&image);
        painter.setPen(pen);
        painter.setBrush(brush);
        painter.setRenderHints(QPainter::Antialiasing | QPainter::TextAntialiasing | QPainter::SmoothPixmapTransform);
        switch (tool) {
        case Pencil:
            painter.drawLine(startPoint, endPoint);
            changed = QRect(startPoint, endPoint).normalized();
            // The next segment starts where this one ended. Shapes keep startPoint instead, as
            // their fixed corner for the whole drag.
            startPoint = endPoint;
            break;
        case Line:
            painter.drawLine(startPoint, endPoint);
            break;
        case Rectangle:
            painter.drawRect(QRect(startPoint, endPoint));
            break;
        case Circle:
            painter.drawEllipse(QRect(startPoint, endPoint));
            break;
        default:
            break;
        }
    }
    // A pencil segment repaints only around itself: strokes reach the screen
    // (and the capture) sooner. Shapes replace the whole rubber band.
    if (tool == Pencil) {
        // The stroke reaches half the pen width beyond its line; the rest is room for
        // anti-aliasing. A pen 4 wide reaches 2 and gets a margin of 6.
        const int margin = pen.width() + 2;
        update(toCanvas(changed.adjusted(-margin, -margin, margin, margin), image.size()));
    } else {
        update();
    }
}

// Clears a box centred on the pointer. Its size is in page pixels, so on a resized board it scales
// with the drawing. For Regular at page point (100, 100) it covers x 85 to 114 and y 80 to 119.
void WhiteBoardCanvas::eraseAt(const QPoint &canvasPoint)
{
    const QSize box = eraserSize(thickness);
    if (box.isEmpty())
        return;
    QImage &page = currentPageImage();
    if (page.isNull())
        return;
    const QPoint point = toPage(canvasPoint, page.size());
    const QRect area = QRect(point.x() - box.width() / 2, point.y() - box.height() / 2, box.width(), box.height());
    for (QImage *image : {&working, &page}) {
        // The box may reach past the edge, and the working copy may be null; its empty rectangle
        // then skips it.
        const QRect inside = area.intersected(image->rect());
        if (inside.isEmpty())
            continue;
        QPainter painter(image);
        // Source mode replaces the pixels. With the default blending, painting a transparent
        // colour would change nothing.
        painter.setCompositionMode(QPainter::CompositionMode_Source);
        painter.fillRect(inside, Qt::transparent);
    }
    update(toCanvas(area, page.size()));
}

void WhiteBoardCanvas::mousePressEvent(QMouseEvent *event)
{
    if (event->button() == Qt::LeftButton) {
        // Erasing starts with the press, so a plain click already clears one box.
        if (tool == Eraser)
            eraseAt(event->pos());
        QImage &page = currentPageImage();
        startPoint = toPage(event->pos(), page.size());
        // The pencil draws straight onto the page; only shapes need a
        // working copy for their rubber band.
        working = tool == Pencil ? QImage() : page;
        drawing = true;
    }
    // Left unaccepted, so that the press travels up to WhiteBoardView, which emits mousePressed.
    event->ignore();
}

void WhiteBoardCanvas::mouseMoveEvent(QMouseEvent *event)
{
    if (drawing) {
        if (tool == Eraser)
            eraseAt(event->pos());
        QImage &page = currentPageImage();
        endPoint = toPage(event->pos(), page.size());
        if (tool == Pencil) {
            drawShape(page);
        } else {
            // Each move starts again from the untouched page, which removes the previous rubber
            // band.
            working = page;
            drawShape(working);
        }
    }
    event->ignore();
}

void WhiteBoardCanvas::mouseReleaseEvent(QMouseEvent *event)
{
    if (event->button() == Qt::LeftButton) {
        // From here on the paint event shows the page again, so the final shape has to be drawn
        // onto the page itself.
        drawing = false;
        QImage &page = currentPageImage();
        endPoint = toPage(event->pos(), page.size());
        drawShape(page);
    }
    event->ignore();
}

void WhiteBoardCanvas::paintEvent(QPaintEvent *event)
{
    // The styled background (WA_StyledBackground) is already painted.
    QPainter painter(this);
    // A plain lookup instead of currentPageImage(), so that showing a page never creates an image
    // for it.
    auto it = pages.constFind(pageIndex);
    if (it == pages.constEnd())
        return;
    const QImage &image = drawing && tool != Pencil && !working.isNull() ? working : it.value();
    // At equal sizes only the exposed part is copied, pixel for pixel. Otherwise the whole image
    // is stretched over the canvas.
    if (image.size() == size()) {
        const QRect area = event->rect();
        painter.drawImage(area.topLeft(), image, area);
    } else {
        painter.setRenderHint(QPainter::SmoothPixmapTransform);
        painter.drawImage(rect(), image);
    }
}

void WhiteBoardCanvas::resizeEvent(QResizeEvent *event)
{
    // The page images keep their resolution and are scaled when painted.
    QWidget::resizeEvent(event);
    update();
}

// Eraser and ray get a picture in one of three sizes, other tools the arrow. A width outside the
// three leaves the cursor unchanged.
void WhiteBoardCanvas::updateCursor()
{
    if (tool != Eraser && tool != Ray) {
        setCursor(Qt::ArrowCursor);
        return;
    }
    int size;
    switch (thickness) {
    case Light:
        size = 1;
        break;
    case Regular:
        size = 2;
        break;
    case Bold:
        size = 3;
        break;
    default:
        return;
    }
    // The eraser at Regular gives images/white_board_eraser_cursor_2.png, looked up from the
    // working directory.
    const QString file = QStringLiteral("images/white_board_%1_cursor_%2.png")
                             .arg(tool == Eraser ? QStringLiteral("eraser") : QStringLiteral("ray"))
                             .arg(size);
    // The hot spot defaults to the image's centre.
    setCursor(QCursor(QPixmap(file)));
}

// ---- window ---------------------------------------------------------------

WhiteBoardView::WhiteBoardView(QWidget *parent) : QWidget(parent, Qt::Window | Qt::FramelessWindowHint)
{
    setAttribute(Qt::WA_NativeWindow);
    setAttribute(Qt::WA_TranslucentBackground);
    // Creates the native window now, after translucency is set, because the surface format is
    // fixed at creation. focusWindowChanged() needs the handle.
    winId();
    setWindowTitle(QStringLiteral("Zenta画板"));
    setWindowIcon(QIcon(QStringLiteral("../../resources/zwbd.ico")));
    layout = new QStackedLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    connect(qGuiApp, &QGuiApplication::focusWindowChanged, this, &WhiteBoardView::focusWindowChanged);
}

// Does nothing for a document that already has a canvas. The new one becomes the target of the
// setters; setCurrentCanvasDocId() brings it to the front and announces it.
void WhiteBoardView::addCanvas(int documentId, int pageCount)
{
    if (canvases.contains(documentId))
        return;
    auto *canvas = new WhiteBoardCanvas(pageCount, this);
    layout->addWidget(canvas);
    canvases.insert(documentId, canvas);
    currentDocId = documentId;
}

WhiteBoardCanvas *WhiteBoardView::currentCanvas() const
{
    return canvases.value(currentDocId);
}

// An id without a canvas is accepted too: currentCanvas() is then null, the setters do nothing and
// the getters answer with defaults.
void WhiteBoardView::setCurrentCanvasDocId(int documentId)
{
    if (WhiteBoardCanvas *canvas = canvases.value(documentId))
        layout->setCurrentWidget(canvas);
    currentDocId = documentId;
    emit currentCanvasChanged();
}

void WhiteBoardView::setCurrentCanvasPage(int index)
{
    if (WhiteBoardCanvas *canvas = currentCanvas())
        canvas->setCurrentPage(index);
}

// The fallbacks of the three getters equal the settings of a fresh canvas: Pencil, Regular and the
// default colour.
PenType WhiteBoardView::currentCanvasPenType() const
{
    WhiteBoardCanvas *canvas = currentCanvas();
    return canvas ? PenType(canvas->penType()) : Pencil;
}

void WhiteBoardView::setCurrentCanvasPenType(PenType type)
{
    if (WhiteBoardCanvas *canvas = currentCanvas())
        canvas->setPenType(type);
}

PenWidth WhiteBoardView::currentCanvasPenWidth() const
{
    WhiteBoardCanvas *canvas = currentCanvas();
    return canvas ? PenWidth(canvas->penWidth()) : Regular;
}

void WhiteBoardView::setCurrentCanvasPenWidth(PenWidth width)
{
    if (WhiteBoardCanvas *canvas = currentCanvas())
        canvas->setPenWidth(width);
}

QColor WhiteBoardView::currentCanvasPenColor() const
{
    WhiteBoardCanvas *canvas = currentCanvas();
    return canvas ? canvas->penColor() : defaultColour;
}

void WhiteBoardView::setCurrentCanvasPenColor(QColor color)
{
    if (WhiteBoardCanvas *canvas = currentCanvas())
        canvas->setPenColor(color);
}

void WhiteBoardView::clearCurrentCanvas()
{
    if (WhiteBoardCanvas *canvas = currentCanvas())
        canvas->clearCurrentPage();
}

void WhiteBoardView::reallyClose()
{
    reallyClosing = true;
    close();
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

void WhiteBoardView::closeEvent(QCloseEvent *event)
{
    // Other requests to close, such as the window manager's, are refused; only reallyClose() sets
    // the flag that lets one through.
    if (!reallyClosing) {
        event->ignore();
        return;
    }
    QWidget::closeEvent(event);
}

// The activation rules of the board: switched to by other means than a click
// on it (a window list, the keyboard) it hands the activation to the class
// window, rising into the top band while the pen is on; another window taking
// the activation from the top-most board sends it down.
void WhiteBoardView::focusWindowChanged(QWindow *now)
{
    // Pop-ups (the pen colours) come and go without counting as a switch.
    if (now && (now->type() == Qt::Popup || now->type() == Qt::ToolTip))
        return;
    QWindow *mine = windowHandle();
    QWidget *main = currentClassWindowWidget();
    QWindow *mainHandle = main ? main->windowHandle() : nullptr;
    QWindow *previous = lastFocusWindow;
    // Recorded before the checks below, so the history stays right even when nothing is done.
    // Pop-ups returned earlier, so going from board to colours and back is no switch.
    lastFocusWindow = now;
    if (!mine)
        return;
    const bool topMost = property("topMost").toBool();
    if (now == mine && previous != mine) {
        // A button held down while the focus arrives means the board was clicked.
        const bool byClick = QGuiApplication::mouseButtons() != Qt::NoButton;
        if (!byClick && previous != mainHandle && !topMost) {
            emit requireShowWhiteBoard(true);
            if (mainHandle)
                mainHandle->requestActivate();
        }
    } else if (previous == mine && now != mine && now != mainHandle) {
        // Moving to the class window keeps the board up. A null window, as when another
        // application takes the focus, counts as leaving if there is a class window.
        if (topMost)
            emit requireShowWhiteBoard(false);
    }
}
