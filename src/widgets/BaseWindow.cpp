/*
 * Draws a frameless top-level window with its own title bar and replaces the moving, resizing and
 * maximizing that a system frame would offer. The window filters its title bar's events to start a
 * system move, while a separate event filter hit-tests the frame's edges to start a system resize
 * and to show the matching cursor. Both stand down while the window is maximized, which is tracked
 * by a flag of its own because maximizing here only changes the geometry. The resize filter also
 * keeps a shared flag saying whether the current override cursor is its own, so that it removes no
 * other.
 */
#include "BaseWindow.h"
#include "PopupPlacement.h"

#include "app/ZentaApp.h"

#include <QApplication>
#include <QCloseEvent>
#include <QCursor>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QScreen>
#include <QStyleOption>
#include <QVBoxLayout>
#include <QWindow>

namespace {

constexpr int kTitleBarHeight = 32;
// Width in pixels of the resize zone, measured inward from the frame's border.
constexpr int kEdgeBand = 8;

// The values index the button and visibility arrays in setStandardButtonVisible and give the
// left-to-right order, so all of these must change together.
enum StandardButton { Pin = 0, Minimize = 1, Maximize = 2, Close = 3 };

QPushButton *makeStandardButton(QWidget *parent, const char *objectName, bool checkable)
{
    auto *button = new QPushButton(parent);
    button->setObjectName(QString::fromLatin1(objectName));
    button->setFixedSize(32, 32);
    button->setCheckable(checkable);
    button->setFocusPolicy(Qt::NoFocus);
    button->setProperty("buttonType", QStringLiteral("TitleBarStandard"));
    return button;
}

// The resize filter's "override cursor in force" flag. It lives in the
// application object when there is one; plain QApplications (tools, tests)
// use this process-wide fallback.
bool fallbackOverrideCursorActive = false;

} // namespace

// Declared here because the resize filter uses it ahead of its definition at the end.
bool &resizeFilterOverrideCursorFlag();

// Returns the edge or corner under a global position, or no edges for the interior and for points
// outside the frame. For a frame at (100, 100) of 400 x 300, (104, 250) gives the left edge and
// (104, 104) the top left corner.
Qt::Edges hitTestWindowEdges(QPoint globalPos, QRect frame)
{
    const int x = frame.x(), y = frame.y();
    const int right = x + frame.width(), bottom = y + frame.height();
    const int px = globalPos.x(), py = globalPos.y();
    auto in = [](int v, int lo, int hi) { return v >= lo && v <= hi; };

    const bool leftBand = in(px, x, x + kEdgeBand);
    const bool rightBand = in(px, right - kEdgeBand, right);
    const bool midX = in(px, x + kEdgeBand, right - kEdgeBand);
    const bool topBand = in(py, y, y + kEdgeBand);
    const bool bottomBand = in(py, bottom - kEdgeBand, bottom);
    const bool midY = in(py, y + kEdgeBand, bottom - kEdgeBand);

    // The bands include both ends, so they share border pixels with the middle ranges. Single
    // edges are tested first and win there: in the example frame, (108, 104) is the top edge, not
    // the corner.
    if (leftBand && midY)
        return Qt::LeftEdge;
    if (rightBand && midY)
        return Qt::RightEdge;
    if (midX && bottomBand)
        return Qt::BottomEdge;
    if (midX && topBand)
        return Qt::TopEdge;
    if (leftBand && bottomBand)
        return Qt::BottomEdge | Qt::LeftEdge;
    if (rightBand && bottomBand)
        return Qt::BottomEdge | Qt::RightEdge;
    if (leftBand && topBand)
        return Qt::TopEdge | Qt::LeftEdge;
    if (rightBand && topBand)
        return Qt::TopEdge | Qt::RightEdge;
    return {};
}

BaseWindow::BaseWindow(QWidget *parent, Qt::WindowFlags flags)
    : QWidget(parent, flags | Qt::Window | Qt::FramelessWindowHint | Qt::WindowMinimizeButtonHint)
{
    setAttribute(Qt::WA_NativeWindow);
    followServerPlacement(this);
    setWindowIcon(QIcon(QStringLiteral("../../resources/zenta.ico")));

    titleLabel = new QLabel(this);
    titleLabel->setObjectName(QStringLiteral("titleBarTitleLabel"));

    pinButton = makeStandardButton(this, "titleBarPinnedButton", true);
    connect(pinButton, &QPushButton::clicked, this, [this](bool checked) { setStayOnTop(checked); });
    connect(pinButton, &QPushButton::clicked, this, [this](bool checked) {
        pinButton->setStyleSheet(
            QStringLiteral("qproperty-icon: url(./images/pinned_%1.svg)").arg(checked ? 1 : 0));
    });

    minimizeButton = makeStandardButton(this, "titleBarMinimizeButton", false);
    connect(minimizeButton, &QPushButton::clicked, this, [this]() {
        // Adding the flag to the current state keeps other state bits, such as full screen.
        if (!(windowState() & Qt::WindowMinimized))
            setWindowState(windowState() | Qt::WindowMinimized);
    });

    maximizeButton = makeStandardButton(this, "titleBarMaximizeButton", true);
    connect(maximizeButton, &QPushButton::clicked, this, &BaseWindow::onMaximizeClicked);

    closeButton = makeStandardButton(this, "titleBarCloseButton", false);
    connect(closeButton, &QPushButton::clicked, this, &QWidget::close);

    buttonRow = new QHBoxLayout;
    buttonRow->setContentsMargins(0, 0, 0, 0);
    buttonRow->setSpacing(0);
    buttonRow->addWidget(pinButton);
    buttonRow->addWidget(minimizeButton);
    buttonRow->addWidget(maximizeButton);
    buttonRow->addWidget(closeButton);

    insertArea = new QHBoxLayout;
    insertArea->setContentsMargins(0, 0, 0, 0);
    insertArea->setSpacing(0);

    auto *nested = new QHBoxLayout;
    nested->setContentsMargins(0, 0, 0, 0);
    nested->setSpacing(0);
    // The expanding spacer takes the free width and so pushes the inserted widgets and the
    // standard buttons to the right end.
    auto *spacer = new QWidget(this);
    spacer->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    nested->addWidget(spacer);
    nested->addLayout(insertArea);
    nested->addLayout(buttonRow);

    titleBarRow = new QHBoxLayout;
    titleBarRow->setContentsMargins(5, 0, 5, 0);
    titleBarRow->setSpacing(0);
    titleBarRow->addWidget(titleLabel, 0, Qt::AlignLeft);
    titleBarRow->addLayout(nested);

    titleBar = new QWidget(this);
    titleBar->setObjectName(QStringLiteral("titleBar"));
    titleBar->setAttribute(Qt::WA_StyledBackground);
    titleBar->setFixedHeight(kTitleBarHeight);
    // Installing the layout also makes the label, buttons and spacer, created as children of the
    // window, children of the title bar.
    titleBar->setLayout(titleBarRow);
    // Lets eventFilter see presses on the bar's free area, from which the window is dragged.
    titleBar->installEventFilter(this);

    central = new QWidget(this);
    central->setObjectName(QStringLiteral("centralWidget"));
    central->setAttribute(Qt::WA_StyledBackground);

    windowLayout = new QVBoxLayout(this);
    windowLayout->setContentsMargins(0, 0, 0, 0);
    windowLayout->setSpacing(0);
    windowLayout->addWidget(titleBar);
    windowLayout->addWidget(central);
}

// Hides a button by taking it out of the row, or puts it back at its fixed place among the visible
// ones. `which` is not range-checked and must be a StandardButton value.
void BaseWindow::setStandardButtonVisible(int which, bool visible)
{
    QPushButton *buttons[4] = {pinButton, minimizeButton, maximizeButton, closeButton};
    QPushButton *button = buttons[which];
    if (!visible) {
        buttonRow->removeWidget(button);
        button->hide();
    } else if (!buttonVisible[which]) {
        // The position is the number of visible buttons before it: with Pin shown and Minimize
        // hidden, Maximize goes in at index 1.
        int index = 0;
        for (int i = 0; i < which; ++i)
            index += buttonVisible[i] ? 1 : 0;
        buttonRow->insertWidget(index, button);
        button->show();
    } else {
        // Already in the row, so inserting it again is not needed.
        button->show();
    }
    buttonVisible[which] = visible;
}

void BaseWindow::setPinnedButtonVisible(bool visible) { setStandardButtonVisible(Pin, visible); }
void BaseWindow::setMinimizeButtonVisible(bool visible) { setStandardButtonVisible(Minimize, visible); }
void BaseWindow::setMaximizeButtonVisible(bool visible) { setStandardButtonVisible(Maximize, visible); }
void BaseWindow::setCloseButtonVisible(bool visible) { setStandardButtonVisible(Close, visible); }

// The index counts only widgets inserted this way, which sit to the left of the standard buttons;
// a negative one appends.
void BaseWindow::insertTitleBarWidget(int index, QWidget *widget)
{
    insertArea->insertWidget(index, widget);
}

void BaseWindow::removeTitleBarWidget(QWidget *widget)
{
    // This only ends the layout's control: the widget keeps its parent and visibility, so the
    // caller must hide, move or delete it.
    insertArea->removeWidget(widget);
}

QWidget *BaseWindow::titleBarCenterWidget()
{
    return centerWidget;
}

// Takes over the widget and deletes the previous one at once, so pointers to the old one must not
// be used afterwards. Null just clears the place.
void BaseWindow::setTitleBarCenterWidget(QWidget *widget)
{
    if (centerWidget) {
        titleBarRow->removeWidget(centerWidget);
        delete centerWidget;
    }
    centerWidget = widget;
    // Index 1 lies between the title label at 0 and the nested row with the spacer and buttons.
    if (widget)
        titleBarRow->insertWidget(1, widget);
}

QWidget *BaseWindow::centralWidget()
{
    return central;
}

// Deletes the old central widget together with its children and layout, so fetch centralWidget()
// again after this call.
void BaseWindow::setCentralWidget(QWidget *widget)
{
    if (central) {
        windowLayout->removeWidget(central);
        delete central;
    }
    central = widget;
    // Appending is enough to keep it below the title bar, the only other item.
    if (widget)
        windowLayout->addWidget(widget);
}

void BaseWindow::setTitle(QString text)
{
    titleLabel->setText(text);
    setWindowTitle(text);
}

void BaseWindow::setResizeable(bool resizeable)
{
    // Read by ResizeableWindowEventFilter; it governs dragging the edges, not resizing from code.
    resizeableFlag = resizeable;
}

bool BaseWindow::resizeable()
{
    return resizeableFlag;
}

void BaseWindow::setStayOnTop(bool on)
{
    // Change the flag on the native window in place: QWidget::setWindowFlags
    // would re-create (and hide) a window that is already shown.
    Qt::WindowFlags flags = windowFlags();
    flags.setFlag(Qt::WindowStaysOnTopHint, on);
    // This only records the flags in the widget; the native window gets them next. If there is
    // none yet, it will be created with the recorded flags.
    overrideWindowFlags(flags);
    if (QWindow *window = windowHandle())
        window->setFlags(flags);
    // setChecked does not emit clicked, so this does not call setStayOnTop again.
    pinButton->setChecked(on);
}

void BaseWindow::onMaximizeClicked(bool checked)
{
    if (checked) {
        // Must come before setGeometry, as unchecking returns to exactly this geometry.
        savedGeometry = saveGeometry();
        QScreen *s = screen();
        if (!s)
            s = QGuiApplication::primaryScreen();
        // Covers the whole screen, including any area a task bar reserves, and leaves the window
        // state unchanged.
        if (s)
            setGeometry(s->geometry());
    } else {
        restoreGeometry(savedGeometry);
    }
    maximizeButton->setStyleSheet(
        QStringLiteral("qproperty-icon: url(./images/maximize_%1.svg)").arg(checked ? 1 : 0));
    // Set before the signal so that its receivers already see the new state.
    maximizeChecked = checked;
    emit maximized(checked);
}

bool BaseWindow::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == titleBar && event->type() == QEvent::MouseButtonPress && !maximizeChecked) {
        // The window system carries out the drag from here on; the press itself is not consumed.
        if (QWindow *window = windowHandle())
            window->startSystemMove();
    }
    return QObject::eventFilter(watched, event);
}

void BaseWindow::paintEvent(QPaintEvent *event)
{
    // A QWidget subclass does not paint its style sheet background by itself; drawing PE_Widget
    // does that.
    QStyleOption option;
    option.initFrom(this);
    QPainter painter(this);
    style()->drawPrimitive(QStyle::PE_Widget, &option, &painter, this);
    QWidget::paintEvent(event);
}

void BaseWindow::closeEvent(QCloseEvent *event)
{
    // Emitted before the base handler accepts the event, so the window still exists for receivers
    // at this point.
    emit closed();
    QWidget::closeEvent(event);
}

ResizeableWindowEventFilter::ResizeableWindowEventFilter(QObject *parent) : QObject(parent) {}

// Starts edge resizes and keeps the cursor in step with the pointer. The top-level window is
// looked up from the watched widget, so events of child widgets lying over an edge count as well.
bool ResizeableWindowEventFilter::eventFilter(QObject *watched, QEvent *event)
{
    bool &overrideActive = resizeFilterOverrideCursorFlag();
    const QEvent::Type type = event->type();

    if (type == QEvent::Leave) {
        // Only leaving the window itself counts; moving out of a child widget keeps the cursor.
        if (qobject_cast<BaseWindow *>(watched) && overrideActive) {
            QApplication::restoreOverrideCursor();
            overrideActive = false;
        }
        return false;
    }

    if (type != QEvent::MouseButtonPress && type != QEvent::MouseMove)
        return false;
    auto *widget = qobject_cast<QWidget *>(watched);
    if (!widget)
        return false;
    auto *window = qobject_cast<BaseWindow *>(widget->window());
    if (!window || !window->resizeable())
        return false;

    auto *mouse = static_cast<QMouseEvent *>(event);
    const Qt::Edges edges = hitTestWindowEdges(mouse->globalPos(), window->frameGeometry());

    if (type == QEvent::MouseButtonPress && edges && !window->isMaximizeChecked()) {
        if (QWindow *handle = window->windowHandle())
            handle->startSystemResize(edges);
        // Consumed, so a widget lying under the edge does not also react to the press.
        return true;
    }

    bool haveCursor = true;
    Qt::CursorShape shape = Qt::ArrowCursor;
    if (window->isMaximizeChecked() || !edges)
        haveCursor = false;
    else if (edges == (Qt::TopEdge | Qt::LeftEdge) || edges == (Qt::BottomEdge | Qt::RightEdge))
        shape = Qt::SizeFDiagCursor;
    else if (edges == (Qt::TopEdge | Qt::RightEdge) || edges == (Qt::BottomEdge | Qt::LeftEdge))
        shape = Qt::SizeBDiagCursor;
    else if (edges == Qt::TopEdge || edges == Qt::BottomEdge)
        shape = Qt::SizeVerCursor;
    else
        shape = Qt::SizeHorCursor;

    if (haveCursor) {
        QCursor *current = QApplication::overrideCursor();
        if (!current || current->shape() != shape) {
            // Override cursors form a stack, so the filter pops its own before pushing another.
            // Going from the left edge to the top left corner swaps the horizontal shape for the
            // diagonal one and leaves a single entry to restore.
            if (overrideActive)
                QApplication::restoreOverrideCursor();
            QApplication::setOverrideCursor(QCursor(shape));
            overrideActive = true;
        }
    } else if (overrideActive) {
        QApplication::restoreOverrideCursor();
        overrideActive = false;
    }
    return false;
}

// Returns a reference so that the filter's writes reach whichever flag is in use.
bool &resizeFilterOverrideCursorFlag()
{
    if (ZentaApp *app = zentaApp())
        return app->overrideCursorActive;
    return fallbackOverrideCursorActive;
}
