// A day of classes: the teacher enters and leaves a class twenty times from
// the sign-in window. What a class leaves behind adds up over a day: after
// the last class the studio holds what it held after the first, within a few
// MB, and no more Qt objects, libobs allocations, sources, threads or files.

#include <QtTest>

#include "MemoryBound.h"
#include "ObsTestEnv.h"
#include "StudioTestRun.h"
#include "app/ZentaApp.h"
#include "livewindow/LiveWindow.h"
#include "tools/LoginWindow.h"

#include <QDir>
#include <QJsonValue>

#include <obs.h>
#include <util/bmem.h>

#include <malloc.h>
#include <unistd.h>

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

// Where each socket of the process goes, by its inode: "tcp 127.0.0.1:5000 ->
// 127.0.0.1:41234" or "unix /path".
std::map<QString, QString> socketsByInode()
{
    std::map<QString, QString> sockets;
    const auto address = [](const QByteArray &hex) {
        const QList<QByteArray> parts = hex.split(':');
        const quint32 ip = parts.value(0).toUInt(nullptr, 16);
        return QString("%1.%2.%3.%4:%5")
            .arg(ip & 0xff)
            .arg((ip >> 8) & 0xff)
            .arg((ip >> 16) & 0xff)
            .arg(ip >> 24)
            .arg(parts.value(1).toUInt(nullptr, 16));
    };
    for (const char *table : {"/proc/net/tcp", "/proc/net/tcp6", "/proc/net/udp"}) {
        QFile f(table);
        if (!f.open(QIODevice::ReadOnly))
            continue;
        const QList<QByteArray> lines = f.readAll().split('\n');
        for (int i = 1; i < lines.size(); ++i) {
            const QList<QByteArray> fields = lines[i].simplified().split(' ');
            if (fields.size() < 10)
                continue;
            sockets[QString::fromLatin1(fields[9])] = QString("%1 %2 -> %3 state %4")
                                                          .arg(QString(table).section('/', -1), address(fields[1]),
                                                               address(fields[2]), QString(fields[3]));
        }
    }
    QFile unixTable("/proc/net/unix");
    if (unixTable.open(QIODevice::ReadOnly)) {
        const QList<QByteArray> lines = unixTable.readAll().split('\n');
        for (int i = 1; i < lines.size(); ++i) {
            const QList<QByteArray> fields = lines[i].simplified().split(' ');
            if (fields.size() >= 7)
                sockets[QString::fromLatin1(fields[6])] = "unix " + QString::fromLatin1(fields.value(7));
        }
    }
    return sockets;
}

// What each open file descriptor is, for telling which kind a class left.
QStringList openFiles()
{
    const std::map<QString, QString> sockets = socketsByInode();
    QStringList files;
    const QDir fds("/proc/self/fd");
    for (const QString &fd : fds.entryList(QDir::Files | QDir::System)) {
        char link[4096];
        const ssize_t n = readlink(qPrintable(fds.filePath(fd)), link, sizeof link - 1);
        QString target = n > 0 ? QString::fromLocal8Bit(link, int(n)) : QString("fd %1 gone").arg(fd);
        if (target.startsWith("socket:[")) {
            const QString inode = target.mid(8).chopped(1);
            const auto it = sockets.find(inode);
            if (it != sockets.end())
                target = it->second;
        }
        files << target;
    }
    files.sort();
    return files;
}

// The entries of one list not matched by one of the other.
QStringList notIn(QStringList these, const QStringList &those)
{
    for (const QString &file : those)
        these.removeOne(file);
    return these;
}

struct Snapshot {
    long rssKb = 0;
    long heapKb = 0;
    long allocs = 0;
    int sources = 0;
    int threads = 0;
    int files = 0;
    // The web engine's shared memory regions, apart: it keeps one more for
    // a few classes at times and gives it back at its own pace (4 or 5
    // descriptors after any class).
    int engineRegions = 0;
    // The web engine's files in its profile's storage, apart as well: it
    // opens the session storage database once, at its own pace, sometimes
    // after the first class (a file of its creation, then its log and
    // manifest).
    int engineStorage = 0;
    QStringList fileList;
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
        s.sources = liveSourceCount();
        s.threads = int(statusKb("Threads"));
        s.fileList = openFiles();
        s.engineRegions = int(s.fileList.filter("/dev/shm/.org.chromium.").size());
        s.engineStorage = int(s.fileList.filter("/QtWebEngine/").size());
        s.files = s.fileList.size() - s.engineRegions - s.engineStorage;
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
        if (!QTest::qWaitFor([] { return LiveWindow::open() != nullptr; }, 30000))
            return false;
        window = LiveWindow::open();
        if (!window->startedUp() || !QTest::qWaitForWindowExposed(window))
            return false;
        // The class as the teacher sees it: libobs has drawn the previews of
        // the shown class a few times (its graphics thread draws every
        // display after each frame it renders).
        const uint32_t shown = obs_get_total_frames();
        return QTest::qWaitFor([shown] { return obs_get_total_frames() >= shown + 3; }, 30000);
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
        long allocsAtHalf = first.allocs;
        std::vector<long> heapGrowthKb;
        for (int cycle = 2; cycle <= cycles; ++cycle) {
            QVERIFY2(enterClass(), qPrintable(QString("class %1 did not open").arg(cycle)));
            QVERIFY2(leaveClass(), qPrintable(QString("class %1 did not close").arg(cycle)));
            const long heapBefore = last.heapKb;
            last = settle();
            heapGrowthKb.push_back(last.heapKb - heapBefore);
            if (cycle == cycles / 2)
                allocsAtHalf = last.allocs;
            qInfo("class %d: RSS %+.1f MB, heap in use %+.1f MB, libobs allocations %+ld, Qt objects %+d, sources %d, "
                  "threads %d, files %d and %d of the web engine's shared memory",
                  cycle, (last.rssKb - first.rssKb) / 1024.0, (last.heapKb - first.heapKb) / 1024.0,
                  last.allocs - first.allocs,
                  total(last.objects) - total(first.objects), last.sources, last.threads, last.files,
                  last.engineRegions);
        }
        auto grownObjects = [&first](const std::map<QString, int> &objects) {
            QStringList grown;
            for (const auto &entry : objects) {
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
            return grown;
        };
        qInfo("FIGURE %d classes: RSS after leaving %.1f MB after the first, %.1f MB after the last (%+.1f MB); "
              "heap in use %+.1f MB, a class %+ld kB (median); libobs allocations %ld -> %ld; Qt objects %d -> %d; threads %d -> %d; files %d -> %d",
              cycles, first.rssKb / 1024.0, last.rssKb / 1024.0, (last.rssKb - first.rssKb) / 1024.0,
              (last.heapKb - first.heapKb) / 1024.0, median(heapGrowthKb),
              first.allocs, last.allocs, total(first.objects), total(last.objects), first.threads, last.threads,
              first.files, last.files);
        // libobs's profiler keeps the name of each thread it met (a few bytes
        // a class): the output's, and the video thread of the class's own
        // picture. It also makes a few things once, at its own pace (five,
        // seen after the third class in one run of four), so a class's share
        // is counted over the second half of the day.
        QVERIFY2(last.allocs - allocsAtHalf <= 2 * (cycles - cycles / 2),
                 qPrintable(QString("%1 over the last %2 classes, %3 over all")
                                .arg(last.allocs - allocsAtHalf)
                                .arg(cycles - cycles / 2)
                                .arg(last.allocs - first.allocs)));
        QCOMPARE(last.sources, first.sources);
        // What a class left stays, what is in flight goes (on a busy machine
        // a QFile of the closing was seen still there at the last count).
        const auto noMoreFiles = [&] {
            return last.files <= first.files && last.engineRegions <= first.engineRegions + 1 &&
                   last.engineStorage <= first.engineStorage + 2;
        };
        QTest::qWaitFor(
            [&] {
                last = settle();
                return last.threads <= first.threads && noMoreFiles() && grownObjects(last.objects).isEmpty();
            },
            10000);
        const QStringList grown = grownObjects(last.objects);
        QVERIFY2(grown.isEmpty(), qPrintable(grown.join(", ")));
        QVERIFY2(last.threads <= first.threads, qPrintable(QString::number(last.threads)));
        QVERIFY2(noMoreFiles(),
                 qPrintable(QString("%1 files, %2 of the web engine's regions and %3 of its storage; more: %4; "
                                    "fewer: %5")
                                .arg(last.files)
                                .arg(last.engineRegions)
                                .arg(last.engineStorage)
                                .arg(notIn(last.fileList, first.fileList).join(", "),
                                     notIn(first.fileList, last.fileList).join(", "))));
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
