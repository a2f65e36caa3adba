/*
 * Gives libobs a native window to draw into and holds back frames nobody needs. The libobs display
 * is created once the window is exposed and follows its size in device pixels. updateDrawing()
 * decides from visibility, suspension, the rate limit and recent input whether it runs freely, one
 * frame per timer tick, or not at all; window events, input and the setters lead back to it. In
 * the limited mode the timer enables the display on the GUI thread and drewFrame() disables it on
 * the graphics thread.
 */
#include "BaseDisplay.h"

#include <QGuiApplication>
#include <QResizeEvent>
#include <QScreen>
#include <QSet>
#include <QTimer>
#include <QWindow>
#include <EGL/egl.h>
#include <cmath>
#include <obs-nix-platform.h>
#include <obs.h>

namespace {

int rateLimit = 0;
// Every display, for a new limit (GUI thread only).
QSet<BaseDisplay *> &allDisplays()
{
    static QSet<BaseDisplay *> displays;
    return displays;
}
// How long input keeps a display at the full rate.
constexpr int interactionMs = 600;

} // namespace

QSize devicePixelSize(QSize logicalSize, qreal ratio)
{
    // Rounds halves up: 101 at a ratio of 1.5 is 151.5 and becomes 152.
    return QSize(int(std::floor(logicalSize.width() * ratio + 0.5)),
                 int(std::floor(logicalSize.height() * ratio + 0.5)));
}

QSize devicePixelSize(const QWidget *widget)
{
    return devicePixelSize(widget->size(), widget->devicePixelRatioF());
}

BaseDisplay::BaseDisplay(QWidget *parent, Qt::WindowFlags flags) : QWidget(parent, flags)
{
    // Qt must neither paint nor clear this area, since libobs draws straight into the window.
    setAttribute(Qt::WA_PaintOnScreen);
    setAttribute(Qt::WA_StaticContents);
    setAttribute(Qt::WA_NoSystemBackground);
    setAttribute(Qt::WA_OpaquePaintEvent);
    // Set before WA_NativeWindow, which would otherwise make the parents native as well.
    setAttribute(Qt::WA_DontCreateNativeAncestors);
    setAttribute(Qt::WA_NativeWindow);

    rateTimer = new QTimer(this);
    // A coarse timer may be off by some percent, which would make the limited rate uneven.
    rateTimer->setTimerType(Qt::PreciseTimer);
    // Each tick lets one frame through; drewFrame() then disables the display until the next.
    connect(rateTimer, &QTimer::timeout, this, [this]() {
        // Minimising does not always reach the widget as an event.
        if (!canBeSeen()) {
            updateDrawing();
            return;
        }
        if (displayHandle)
            obs_display_set_enabled(displayHandle, true);
    });
    interactionTimer = new QTimer(this);
    interactionTimer->setSingleShot(true);
    // Input has paused for long enough, so the rate limit applies again.
    connect(interactionTimer, &QTimer::timeout, this, [this]() { updateDrawing(); });
    allDisplays().insert(this);

    if (QWindow *window = windowHandle()) {
        connect(window, &QWindow::visibleChanged, this, [this](bool visible) {
            updateDrawing();
            if (!visible)
                return;
            if (displayHandle)
                resizeDisplay(devicePixelSize(this));
            else
                createDisplay();
        });
        // The new screen may have another pixel ratio, so the device size can change while the
        // widget's size does not.
        connect(window, &QWindow::screenChanged, this, [this](QScreen *) {
            createDisplay();
            resizeDisplay(devicePixelSize(this));
        });
    }
}

BaseDisplay::~BaseDisplay()
{
    allDisplays().remove(this);
    // The callback uses this object, so it goes before the display does.
    if (displayHandle)
        obs_display_remove_draw_callback(displayHandle, &BaseDisplay::drewFrame, this);
    obs_display_destroy(displayHandle);
    // libobs 29 leaves the display's EGL surface behind, and with it the
    // renderer's buffers for it (about 2 MB for a class's preview). Once the
    // display is gone its surface is no longer current anywhere; a libobs
    // that destroys it itself makes this a refused call on a stale handle.
    if (void *surface = eglSurface.load()) {
        obs_enter_graphics();
        eglDestroySurface(static_cast<EGLDisplay>(eglDisplay.load()), static_cast<EGLSurface>(surface));
        obs_leave_graphics();
    }
}

// Zero or less means no limit. The value is shared, so existing displays are switched over at
// once.
void BaseDisplay::setFrameRateLimit(int fps)
{
    rateLimit = fps > 0 ? fps : 0;
    for (BaseDisplay *display : allDisplays())
        display->updateDrawing();
}

int BaseDisplay::frameRateLimit()
{
    return rateLimit;
}

void BaseDisplay::setSuspended(bool suspend)
{
    if (suspendedFlag == suspend)
        return;
    suspendedFlag = suspend;
    updateDrawing();
}

// Checks both the widget's state and the native window's, as minimising may show in only one of
// them. A top level without a native window yet does not count as hidden.
bool BaseDisplay::canBeSeen() const
{
    if (suspendedFlag || !isVisible())
        return false;
    const QWidget *top = window();
    if (top && top->isMinimized())
        return false;
    const QWindow *handle = top ? top->windowHandle() : nullptr;
    return !handle || (handle->visibility() != QWindow::Hidden && handle->visibility() != QWindow::Minimized);
}

void BaseDisplay::updateDrawing()
{
    watchTopLevel();
    const bool seen = canBeSeen();
    const bool limited = seen && rateLimit > 0 && !interactionTimer->isActive();
    drawingNow = seen;
    // Stored before the display is enabled below, because the graphics thread reads it at the end
    // of the next frame.
    oneFrameAtATime = limited;
    if (limited) {
        // Whole milliseconds: a limit of 30 gives 33. A timer already running at this interval is
        // left alone, since restarting it on each call would keep putting off the tick.
        const int interval = 1000 / rateLimit;
        if (!rateTimer->isActive() || rateTimer->interval() != interval)
            rateTimer->start(interval);
    } else {
        rateTimer->stop();
    }
    if (displayHandle)
        obs_display_set_enabled(displayHandle, seen);
}

// Graphics thread, after the users' draw callbacks of this frame.
void BaseDisplay::drewFrame(void *param, uint32_t, uint32_t)
{
    auto *self = static_cast<BaseDisplay *>(param);
    // The surface is current only while its display is being drawn, so the first frame notes it
    // for the destructor.
    if (!self->eglSurface.load()) {
        self->eglDisplay = eglGetCurrentDisplay();
        self->eglSurface = eglGetCurrentSurface(EGL_DRAW);
    }
    if (self->oneFrameAtATime.load())
        obs_display_set_enabled(self->displayHandle, false);
}

// The top level changes when the widget gets a new parent, so updateDrawing() calls this each time
// to move the event filter and the connection along.
void BaseDisplay::watchTopLevel()
{
    QWidget *top = window();
    if (top == this)
        return;
    if (top != watchedTopLevel) {
        if (watchedTopLevel)
            watchedTopLevel->removeEventFilter(this);
        watchedTopLevel = top;
        if (top)
            top->installEventFilter(this);
    }
    // Minimised or restored by the window manager. The top level's native
    // window may come later than the widget.
    QWindow *handle = top ? top->windowHandle() : nullptr;
    if (handle != watchedHandle) {
        if (watchedHandle)
            disconnect(watchedHandle, nullptr, this, nullptr);
        watchedHandle = handle;
        if (handle)
            connect(handle, &QWindow::visibilityChanged, this, [this]() { updateDrawing(); });
    }
}

// Only watches; the event still reaches the top level.
bool BaseDisplay::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == watchedTopLevel) {
        switch (event->type()) {
        case QEvent::WindowStateChange:
        case QEvent::Show:
        case QEvent::Hide:
            // After the change has taken effect.
            QTimer::singleShot(0, this, [this]() { updateDrawing(); });
            break;
        default:
            break;
        }
    }
    return QWidget::eventFilter(watched, event);
}

bool BaseDisplay::event(QEvent *event)
{
    switch (event->type()) {
    case QEvent::Show:
    case QEvent::Hide:
    case QEvent::ParentChange:
        // Deferred until the change is complete. With this object as context, the call is dropped
        // if the display is deleted first.
        QTimer::singleShot(0, this, [this]() { updateDrawing(); });
        break;
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonRelease:
    case QEvent::MouseMove:
    case QEvent::Wheel:
    case QEvent::KeyPress:
        // Moving and resizing items needs the picture to follow the hand.
        if (rateLimit > 0) {
            // Each input restarts the 600 ms, but only the first has to lift the limit; later ones
            // find the timer running.
            const bool wasLimited = !interactionTimer->isActive();
            interactionTimer->start(interactionMs);
            if (wasLimited)
                updateDrawing();
        }
        break;
    default:
        break;
    }
    return QWidget::event(event);
}

QColor BaseDisplay::backgroundColor() const
{
    return QColor(int(background & 0xFF), int((background >> 8) & 0xFF), int((background >> 16) & 0xFF),
                  int((background >> 24) & 0xFF));
}

// Packs red into the lowest byte and alpha into the highest: opaque (16, 32, 48) becomes
// 0xFF302010.
void BaseDisplay::setBackgroundColor(const QColor &color)
{
    const uint32_t packed = uint32_t(color.red()) | (uint32_t(color.green()) << 8) |
                            (uint32_t(color.blue()) << 16) | (uint32_t(color.alpha()) << 24);
    if (packed == background)
        return;
    background = packed;
    if (displayHandle)
        obs_display_set_background_color(displayHandle, background);
}

// Called from several events, as it is not known which comes first once the window is exposed.
// Does nothing when a display exists.
void BaseDisplay::createDisplay()
{
    QWindow *window = windowHandle();
    if (displayHandle || !window || !window->isExposed())
        return;

    // libobs needs a real X window; on other platforms (offscreen) the window
    // id names nothing and creating a display would fail or worse.
    const bool canCreate = obs_initialized() && QGuiApplication::platformName() == QLatin1String("xcb");
    if (canCreate) {
        const QSize size = devicePixelSize(this);
        gs_init_data info = {};
        info.window.id = uint32_t(window->winId());
        info.window.display = obs_get_nix_platform_display();
        info.cx = uint32_t(size.width());
        info.cy = uint32_t(size.height());
        info.num_backbuffers = 0;
        info.format = GS_BGRA;
        info.zsformat = GS_ZS_NONE;
        info.adapter = 0;
        displayHandle = obs_display_create(&info, background);
        if (displayHandle) {
            // Added before DisplayCreated lets users add theirs: libobs puts new callbacks in
            // front, so this one runs last.
            obs_display_add_draw_callback(displayHandle, &BaseDisplay::drewFrame, this);
            // A new display starts enabled; this applies suspension and the rate limit to it.
            updateDrawing();
        }
    }
    // Also sent when no display could be made, so receivers have to test for one.
    emit DisplayCreated(this);
}

void BaseDisplay::resizeDisplay(QSize size)
{
    if (displayHandle)
        obs_display_resize(displayHandle, uint32_t(size.width()), uint32_t(size.height()));
}

// Tells Qt that nothing is painted through it here; goes with WA_PaintOnScreen.
QPaintEngine *BaseDisplay::paintEngine() const
{
    return nullptr;
}

void BaseDisplay::paintEvent(QPaintEvent *event)
{
    // A further chance to create the display, as painting usually follows exposure.
    createDisplay();
    QWidget::paintEvent(event);
}

void BaseDisplay::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    createDisplay();
    // A hidden display is not resized here; the visibleChanged handler passes on the size when it
    // is shown.
    if (isVisible() && displayHandle)
        resizeDisplay(devicePixelSize(this));
    emit DisplayResized();
}
