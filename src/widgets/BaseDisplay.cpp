#include "BaseDisplay.h"

#include <QGuiApplication>
#include <QResizeEvent>
#include <QScreen>
#include <QWindow>
#include <cmath>
#include <obs-nix-platform.h>
#include <obs.h>

QSize devicePixelSize(QSize logicalSize, qreal ratio)
{
    return QSize(int(std::floor(logicalSize.width() * ratio + 0.5)),
                 int(std::floor(logicalSize.height() * ratio + 0.5)));
}

QSize devicePixelSize(const QWidget *widget)
{
    return devicePixelSize(widget->size(), widget->devicePixelRatioF());
}

BaseDisplay::BaseDisplay(QWidget *parent, Qt::WindowFlags flags) : QWidget(parent, flags)
{
    setAttribute(Qt::WA_PaintOnScreen);
    setAttribute(Qt::WA_StaticContents);
    setAttribute(Qt::WA_NoSystemBackground);
    setAttribute(Qt::WA_OpaquePaintEvent);
    setAttribute(Qt::WA_DontCreateNativeAncestors);
    setAttribute(Qt::WA_NativeWindow);

    if (QWindow *window = windowHandle()) {
        connect(window, &QWindow::visibleChanged, this, [this](bool visible) {
            if (!visible)
                return;
            if (displayHandle)
                resizeDisplay(devicePixelSize(this));
            else
                createDisplay();
        });
        connect(window, &QWindow::screenChanged, this, [this](QScreen *) {
            createDisplay();
            resizeDisplay(devicePixelSize(this));
        });
    }
}

BaseDisplay::~BaseDisplay()
{
    obs_display_destroy(displayHandle);
}

QColor BaseDisplay::backgroundColor() const
{
    return QColor(int(background & 0xFF), int((background >> 8) & 0xFF), int((background >> 16) & 0xFF),
                  int((background >> 24) & 0xFF));
}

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
    }
    emit DisplayCreated(this);
}

void BaseDisplay::resizeDisplay(QSize size)
{
    if (displayHandle)
        obs_display_resize(displayHandle, uint32_t(size.width()), uint32_t(size.height()));
}

QPaintEngine *BaseDisplay::paintEngine() const
{
    return nullptr;
}

void BaseDisplay::paintEvent(QPaintEvent *event)
{
    createDisplay();
    QWidget::paintEvent(event);
}

void BaseDisplay::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    createDisplay();
    if (isVisible() && displayHandle)
        resizeDisplay(devicePixelSize(this));
    emit DisplayResized();
}
