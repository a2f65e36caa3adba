#include "RegionWindow.h"

#include "livewindow/LiveWindow.h"

#include <QPainter>
#include <QScreen>

namespace {
LiveWindow *liveWindow()
{
    return qobject_cast<LiveWindow *>(mainWindowObject());
}
} // namespace

RegionWindow::RegionWindow(QWidget *parent)
    : QWidget(parent, Qt::Window | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint | Qt::Tool)
{
    setAttribute(Qt::WA_TranslucentBackground);
    resize(800, 600);
}

QRect RegionWindow::region() const
{
    const qreal ratio = screen() ? screen()->devicePixelRatio() : 1.0;
    const QRect inner = geometry().adjusted(10, 10, -10, -10);
    return QRect(qRound(inner.x() * ratio), qRound(inner.y() * ratio), qRound(inner.width() * ratio),
                 qRound(inner.height() * ratio));
}

void RegionWindow::showEvent(QShowEvent *event)
{
    if (LiveWindow *window = liveWindow()) {
        try {
            const std::string saved = window->windowConfig.get<std::string>("Region", "Geometry");
            if (!saved.empty())
                restoreGeometry(QByteArray::fromBase64(QByteArray::fromStdString(saved)));
        } catch (const std::exception &) {
        }
    }
    QWidget::showEvent(event);
    emit regionMoved(region());
}

void RegionWindow::hideEvent(QHideEvent *event)
{
    if (LiveWindow *window = liveWindow()) {
        try {
            window->windowConfig.set("Region", "Geometry", saveGeometry().toBase64().toStdString());
            window->windowConfig.save("tmp", "");
        } catch (const std::exception &e) {
            blog(LOG_WARNING, "Could not save the share region: %s", e.what());
        }
    }
    QWidget::hideEvent(event);
    emit regionMoved(QRect());
}

void RegionWindow::moveEvent(QMoveEvent *event)
{
    QWidget::moveEvent(event);
    if (isVisible())
        emit regionMoved(region());
}

void RegionWindow::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    if (isVisible())
        emit regionMoved(region());
}

void RegionWindow::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setPen(QPen(QColor("#2F8CFF"), 4));
    painter.drawRect(rect().adjusted(8, 8, -8, -8));
}
