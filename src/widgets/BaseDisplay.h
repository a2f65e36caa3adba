#pragma once

#include <QColor>
#include <QPointer>
#include <QSize>
#include <QWindow>
#include <QWidget>
#include <atomic>
#include <cstdint>

class QTimer;

struct obs_display;

// The widget's size in device pixels (halves rounded up).
QSize devicePixelSize(const QWidget *widget);
QSize devicePixelSize(QSize logicalSize, qreal ratio);

// Native child window that owns one libobs display. libobs draws into it on
// its graphics thread through the draw callbacks users add once
// DisplayCreated has been emitted; Qt never paints it.
class BaseDisplay : public QWidget {
    Q_OBJECT
    Q_PROPERTY(QColor backgroundColor READ backgroundColor WRITE setBackgroundColor)

public:
    explicit BaseDisplay(QWidget *parent = nullptr, Qt::WindowFlags flags = {});
    ~BaseDisplay() override;

    obs_display *displayHandle = nullptr;

    QColor backgroundColor() const;
    void setBackgroundColor(const QColor &color);

    void createDisplay();
    void resizeDisplay(QSize size);

    QPaintEngine *paintEngine() const override;

    // How often displays draw. libobs draws every display on every frame;
    // with a software renderer each of those frames costs real CPU, so the
    // engine limits them (frames per second, 0 = every frame). A display
    // that cannot be seen (hidden, its window minimised) or that is
    // suspended does not draw at all; while the user works in it (mouse,
    // keys, wheel) it draws every frame.
    static void setFrameRateLimit(int fps);
    static int frameRateLimit();
    // Stops and resumes drawing, e.g. while the screen itself is shared.
    void setSuspended(bool suspended);
    bool suspended() const { return suspendedFlag; }
    // Whether libobs draws this display now (at the limited rate or on every
    // frame).
    bool drawing() const { return drawingNow; }

signals:
    void DisplayCreated(BaseDisplay *window);
    void DisplayResized();

protected:
    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    bool event(QEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    static void drewFrame(void *param, uint32_t cx, uint32_t cy);
    bool canBeSeen() const;
    void updateDrawing();
    void watchTopLevel();

    uint32_t background = 0xFFFFFFFFu;
    bool suspendedFlag = false;
    bool drawingNow = false;
    QPointer<QWidget> watchedTopLevel;
    QPointer<QWindow> watchedHandle;
    // A frame is allowed by the rate timer; the display draws it and is
    // switched off again from the graphics thread.
    QTimer *rateTimer = nullptr;
    QTimer *interactionTimer = nullptr;
    std::atomic<bool> oneFrameAtATime{false};
    // The window surface libobs draws this display into, as seen from the
    // graphics thread while it draws; libobs never destroys it.
    std::atomic<void *> eglDisplay{nullptr};
    std::atomic<void *> eglSurface{nullptr};
};
