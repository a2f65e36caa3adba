#pragma once

#include <QColor>
#include <QSize>
#include <QWidget>
#include <cstdint>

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

signals:
    void DisplayCreated(BaseDisplay *window);
    void DisplayResized();

protected:
    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;

private:
    uint32_t background = 0xFFFFFFFFu;
};
