// A day of classes: the teacher enters and leaves a class twenty times from
// the sign-in window. What a class leaves behind adds up over a day: after
// the last class the studio holds what it held after the first, within a few
// MB, and no more Qt objects, libobs allocations, sources, threads or files.

#include <QtTest>

#include "MemoryBound.h"
#include "StudioTestRun.h"
#include "app/ZentaApp.h"
#include "livewindow/LiveWindow.h"
#include "widgets/LoginWindow.h"

#include <QDir>
#include <QJsonValue>

#include <obs.h>
#include <util/bmem.h>

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

// Qt's hooks for tools that follow objects (qhooks_p.h): slot 3 is called by
// every QObject constructor, slot 4 by every destructor.
extern "C" Q_CORE_EXPORT quintptr qtHookData[];

namespace {

std::mutex objectsMutex;
// Each live object with the thread that built it. Only objects built on the
// GUI thread are looked into: one of another thread may be half built or
// half gone at that moment (its vtable not yet or no longer set).
std::map<QObject *, std::thread::id> *liveObjects = nullptr;
std::thread::id guiThread;

void objectAdded(QObject *object)
{
    std::lock_guard<std::mutex> lock(objectsMutex);
    if (liveObjects)
        (*liveObjects)[object] = std::this_thread::get_id();
}

void objectRemoved(QObject *object)
{
    std::lock_guard<std::mutex> lock(objectsMutex);
    if (liveObjects)
        liveObjects->erase(object);
}

// Live objects of the GUI thread by class. Not checked by the sanitizer's
// vtable check: it reads objects of every library in the process, and those
// of a library built without type information (the web engine's) fail that
// check although they are whole.
__attribute__((no_sanitize("vptr"))) std::map<QString, int> objectsByClass()
{
    std::map<QString, int> counts;
    std::lock_guard<std::mutex> lock(objectsMutex);
    for (const auto &[object, builtOn] : *liveObjects)
        if (builtOn == guiThread && object->thread() == QThread::currentThread())
            ++counts[QString::fromLatin1(object->metaObject()->className())];
    return counts;
}

int total(const std::map<QString, int> &counts)
{
    int n = 0;
    for (const auto &entry : counts)
        n += entry.second;
    return n;
}

long statusKb(const char *key)
{
    QFile f("/proc/self/status");
    if (!f.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : f.readAll().split('\n'))
        if (line.startsWith(QByteArray(key) + ":"))
            return line.mid(int(strlen(key)) + 1).trimmed().split(' ').first().toLong();
    return -1;
}

int sourceCount()
{
    int n = 0;
    obs_enum_all_sources(
        [](void *param, obs_source_t *) {
            ++*static_cast<int *>(param);
            return true;
        },
        &n);
    return n;
}

// The allocator's blocks in use: unlike RSS, not moved by free space the
// allocator keeps or by where in the heap a block happened to land.
long heapInUseKb()
{
    const struct mallinfo2 info = mallinfo2();
    return long((info.uordblks + info.hblkhd) / 1024);
}

long median(std::vector<long> values)
{
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

struct Snapshot {
    long rssKb = 0;
    long heapKb = 0;
    long allocs = 0;
    int sources = 0;
    int threads = 0;
    int files = 0;
    std::map<QString, int> objects;
};

} // namespace

class TestClassCycles : public QObject {
    Q_OBJECT

public:
    explicit TestClassCycles(LocalPlatform &platform) : platform(platform) {}

private:
    LocalPlatform &platform;
    QPointer<LoginWindow> login;
    QPointer<LiveWindow> window;

    // What the process holds once every deferred deletion has run and the
    // allocator has given back what it can.
    Snapshot settle()
    {
        for (int i = 0; i < 5; ++i) {
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
            QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
        }
        malloc_trim(0);
        Snapshot s;
        s.rssKb = statusKb("VmRSS");
        s.heapKb = heapInUseKb();
        s.allocs = bnum_allocs();
        s.sources = sourceCount();
        s.threads = int(statusKb("Threads"));
        s.files = QDir("/proc/self/fd").entryList(QDir::Files | QDir::System).size();
        s.objects = objectsByClass();
        return s;
    }

    bool enterClass()
    {
        auto *bridge = login ? login->findChild<LoginWindowDelegate *>() : nullptr;
        if (!bridge)
            return false;
        QMetaObject::invokeMethod(bridge, "openLiveWindow", Q_ARG(QString, QStringLiteral("初二数学·一次函数")),
                                  Q_ARG(qlonglong, 1797332400), Q_ARG(QJsonValue, QJsonValue(3101)),
                                  Q_ARG(bool, false));
        if (!QTest::qWaitFor([] { return zentaApp()->mainWindow() != nullptr; }, 30000))
            return false;
        window = zentaApp()->mainWindow();
        return window->startedUp() && QTest::qWaitForWindowExposed(window);
    }

    bool leaveClass()
    {
        if (!studiotest::closeClassWindow(window))
            return false;
        return QTest::qWaitFor([this] { return login && login->isVisible(); }, 10000);
    }

private slots:
    void initTestCase()
    {
        QCOMPARE(studiotest::openFirstClass(login, window, &platform), QString());
        QVERIFY(leaveClass());
    }

    void twentyClassesLeaveNothingBehind()
    {
        constexpr int cycles = 20;
        // The second class is the reference: the first sets up what the
        // process keeps for good (modules, fonts, the web engine's state).
        QVERIFY(enterClass());
        QVERIFY(leaveClass());
        const Snapshot first = settle();
        Snapshot last = first;
        std::vector<long> heapGrowthKb;
        for (int cycle = 2; cycle <= cycles; ++cycle) {
            QVERIFY2(enterClass(), qPrintable(QString("class %1 did not open").arg(cycle)));
            QVERIFY2(leaveClass(), qPrintable(QString("class %1 did not close").arg(cycle)));
            const long heapBefore = last.heapKb;
            last = settle();
            heapGrowthKb.push_back(last.heapKb - heapBefore);
            qInfo("class %d: RSS %+.1f MB, heap in use %+.1f MB, libobs allocations %+ld, Qt objects %+d, sources %d, "
                  "threads %d, files %d",
                  cycle, (last.rssKb - first.rssKb) / 1024.0, (last.heapKb - first.heapKb) / 1024.0,
                  last.allocs - first.allocs,
                  total(last.objects) - total(first.objects), last.sources, last.threads, last.files);
        }
        QStringList grown;
        for (const auto &entry : last.objects) {
            // A single-shot timer still pending is on its way out.
            if (entry.first == "QSingleShotTimer")
                continue;
            // Qt makes its animation timers once per thread, at the first
            // animation, whichever class that is in.
            const bool oncePerThread = entry.first == "QAnimationTimer" || entry.first == "QUnifiedTimer" ||
                                       entry.first == "QDefaultAnimationDriver";
            if (oncePerThread && entry.second == 1)
                continue;
            const int before = first.objects.count(entry.first) ? first.objects.at(entry.first) : 0;
            if (entry.second > before)
                grown << QString("%1 +%2").arg(entry.first).arg(entry.second - before);
        }
        qInfo("FIGURE %d classes: RSS after leaving %.1f MB after the first, %.1f MB after the last (%+.1f MB); "
              "heap in use %+.1f MB, a class %+ld kB (median); libobs allocations %ld -> %ld; Qt objects %d -> %d; threads %d -> %d; files %d -> %d",
              cycles, first.rssKb / 1024.0, last.rssKb / 1024.0, (last.rssKb - first.rssKb) / 1024.0,
              (last.heapKb - first.heapKb) / 1024.0, median(heapGrowthKb),
              first.allocs, last.allocs, total(first.objects), total(last.objects), first.threads, last.threads,
              first.files, last.files);
        QVERIFY2(grown.isEmpty(), qPrintable(grown.join(", ")));
        // libobs's profiler keeps the name of each output thread it met (a
        // few bytes a class).
        QVERIFY2(last.allocs - first.allocs <= cycles, qPrintable(QString::number(last.allocs - first.allocs)));
        QCOMPARE(last.sources, first.sources);
        // Connections of the sign-in page come and go (79, 81 or 84 at any
        // moment): what a class left stays, what is in flight goes.
        QTest::qWaitFor(
            [&] {
                last = settle();
                return last.threads <= first.threads && last.files <= first.files;
            },
            10000);
        QVERIFY2(last.threads <= first.threads, qPrintable(QString::number(last.threads)));
        QVERIFY2(last.files <= first.files, qPrintable(QString::number(last.files)));
        // What a class keeps: the web views' frames (1.4 MB each) and the
        // renderer's caches come and go between classes, so a class's cost is
        // the median of the classes' growth. The style's pictures of each
        // class's widgets had added about 190 kB a class.
        QVERIFY2(median(heapGrowthKb) <= 100, qPrintable(QString("%1 kB a class").arg(median(heapGrowthKb))));
        // Each class's preview left its window surface and about 2 MB of the
        // renderer's buffers (nearly 40 MB over the day); what remains is well
        // under 1 MB a class.
        QVERIFY2(last.rssKb - first.rssKb <= memoryBoundMb(16) * 1024,
                 qPrintable(QString("%1 MB").arg((last.rssKb - first.rssKb) / 1024.0)));
    }

    void cleanupTestCase()
    {
        studiotest::closeClassWindow(window);
        studiotest::closeSignIn(login);
    }
};

int main(int argc, char **argv)
{
    static std::map<QObject *, std::thread::id> objects;
    guiThread = std::this_thread::get_id();
    liveObjects = &objects;
    qtHookData[3] = reinterpret_cast<quintptr>(&objectAdded);
    qtHookData[4] = reinterpret_cast<quintptr>(&objectRemoved);

    studiotest::prepareStudioProcess();
    QTemporaryDir home;
    studiotest::useFreshHome(home.path());
    studiotest::AutoClassServers servers;
    if (!servers.start())
        return 1;
    return studiotest::runInStudio<TestClassCycles>(argc, argv, *servers.platform);
}

#include "test_class_cycles.moc"
