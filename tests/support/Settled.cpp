/*
 * Turns "nothing happened" into something a test can wait for: each function places a marker
 * behind the work that could still cause a change and runs the Qt event loop until the marker is
 * reached. guiQueue is the base that the others end in, fall back on or repeat, so they belong on
 * the GUI thread. Callbacks and filters last no longer than the call that installed them.
 */
#include "Settled.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEvent>
#include <QGuiApplication>
#include <QTest>
#include <QTimer>

#include <obs.h>

#include <algorithm>
#include <atomic>

namespace settled {

bool guiQueue(int timeoutMs)
{
    bool delivered = false;
    QObject marker;
    // Queued behind what this thread already has posted. After a timeout the marker is destroyed
    // before the flag, and a call still pending goes with it.
    QMetaObject::invokeMethod(&marker, [&delivered]() { delivered = true; }, Qt::QueuedConnection);
    return QTest::qWaitFor([&] { return delivered; }, timeoutMs);
}

namespace {

void countTick(void *param, float)
{
    // Runs on libobs's graphics thread, hence the atomic.
    static_cast<std::atomic<int> *>(param)->fetch_add(1);
}

} // namespace

bool videoFrame(int timeoutMs)
{
    // Tick callbacks run once a frame: a whole frame lies between the first
    // and the third call.
    std::atomic<int> ticks{0};
    obs_add_tick_callback(countTick, &ticks);
    const bool ticked = QTest::qWaitFor([&] { return ticks.load() >= 3; }, timeoutMs);
    // Removed after a timeout too: the callback writes to this function's stack.
    obs_remove_tick_callback(countTick, &ticks);
    return ticked && guiQueue(timeoutMs);
}

bool timer(QTimer *timer, int timeoutMs)
{
    if (!timer || !timer->isActive())
        return guiQueue(timeoutMs);
    bool fired = false;
    // Connected last: runs after the program's own handlers.
    const QMetaObject::Connection connection = QObject::connect(timer, &QTimer::timeout, [&fired]() { fired = true; });
    const bool ok = QTest::qWaitFor([&] { return fired; }, timeoutMs);
    QObject::disconnect(connection);
    return ok;
}

namespace {

class LayoutWatch : public QObject {
public:
    LayoutWatch() { qApp->installEventFilter(this); }
    ~LayoutWatch() override { qApp->removeEventFilter(this); }
    int seen = 0;

protected:
    bool eventFilter(QObject *, QEvent *event) override
    {
        switch (event->type()) {
        case QEvent::LayoutRequest:
        case QEvent::Resize:
        case QEvent::Move:
        case QEvent::Show:
        case QEvent::Hide:
        case QEvent::Polish:
        case QEvent::PolishRequest:
        case QEvent::FontChange:
        case QEvent::StyleChange:
        case QEvent::ContentsRectChange:
            ++seen;
            break;
        default:
            break;
        }
        // Only counts: the event goes on to its receiver.
        return false;
    }
};

} // namespace

bool layouts(int timeoutMs)
{
    LayoutWatch watch;
    QElapsedTimer clock;
    clock.start();
    int quiet = 0;
    // The quiet rounds must follow each other: a move in the second sets the count from 1 back to
    // 0.
    while (quiet < 2) {
        const int before = watch.seen;
        QGuiApplication::sync();
        if (!guiQueue(int(std::max<qint64>(1, timeoutMs - clock.elapsed()))))
            return false;
        quiet = watch.seen == before ? quiet + 1 : 0;
        if (clock.elapsed() > timeoutMs)
            return false;
    }
    return true;
}

} // namespace settled
