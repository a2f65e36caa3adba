#pragma once

// What opening and closing a class costs: the process's CPU time (all its
// threads) beside the wall time. Bounds on the product's cost are ratios to a
// small class measured the same way in the same run, since beside other work
// both grow several times over while the work done stays the same. The wall
// time is bounded as well: a class whose window thread waits costs little CPU.

#include "ClassWindowHelpers.h"
#include "SceneFiles.h"

#include <QElapsedTimer>
#include <QJsonArray>

#include <obs.h>

#include <time.h>

#include <algorithm>
#include <vector>

namespace classwindow {

// Wall time beyond which a class that is still opening or closing hangs,
// however busy the machine.
constexpr qint64 hangBoundMs = 180000;

struct Cost {
    qint64 wallMs = -1;
    qint64 cpuMs = -1;

    bool valid() const { return cpuMs >= 0; }
    Cost operator+(const Cost &other) const { return {wallMs + other.wallMs, cpuMs + other.cpuMs}; }
    QString text() const { return QString("%1 ms CPU, %2 ms wall").arg(cpuMs).arg(wallMs); }
};

class CostClock {
public:
    CostClock() : cpuStartNs_(processCpuNs()) { wall_.start(); }

    Cost elapsed() const { return {wall_.elapsed(), (processCpuNs() - cpuStartNs_) / 1000000}; }

private:
    static qint64 processCpuNs()
    {
        timespec now{};
        clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
        return qint64(now.tv_sec) * 1000000000 + now.tv_nsec;
    }

    QElapsedTimer wall_;
    qint64 cpuStartNs_;
};

// A bound on both times, each a multiple of the small class's. A floor on
// the CPU time (what costs seconds on any machine) floors the wall time as
// much slower as the small class ran.
struct CostBound {
    qint64 cpuMs = 0;
    qint64 wallMs = 0;
    QString text() const { return QString("%1 ms CPU, %2 ms wall").arg(cpuMs).arg(wallMs); }
};

inline CostBound timesSmall(const Cost &small, qint64 cpuTimes, qint64 wallTimes, qint64 floorCpuMs = 0)
{
    const qint64 cpu = std::max<qint64>(1, small.cpuMs), wall = std::max<qint64>(1, small.wallMs);
    return {std::max(floorCpuMs, cpu * cpuTimes), std::max(wall * wallTimes, floorCpuMs * wall / cpu)};
}

// Why a cost is too high ("" when it is not): more CPU or wall time than its
// bound, or a wall time that only a hang explains.
inline QString costFault(const char *what, const Cost &cost, const CostBound &bound)
{
    if (cost.cpuMs >= bound.cpuMs)
        return QString("%1 in %2 ms CPU, bound %3 ms").arg(what).arg(cost.cpuMs).arg(bound.cpuMs);
    if (cost.wallMs >= std::min(bound.wallMs, hangBoundMs))
        return QString("%1 in %2 ms wall, bound %3 ms").arg(what).arg(cost.wallMs).arg(std::min(bound.wallMs, hangBoundMs));
    return {};
}

#define VERIFY_COST(what, cost, bound)                                           \
    do {                                                                         \
        const QString costFault_ = classwindow::costFault(what, cost, bound);    \
        QVERIFY2(costFault_.isEmpty(), qPrintable(costFault_));                  \
    } while (false)

// Opens the class; invalid when it did not open.
inline Cost timedOpen(QWidget *login, LiveWindow *&window)
{
    CostClock clock;
    window = open(login);
    return window ? clock.elapsed() : Cost{};
}

// Closes the class until libobs has destroyed what it held (as the
// program's end waits for that).
inline Cost timedClose(LiveWindow *window)
{
    CostClock clock;
    closeForGood(window);
    obs_wait_for_destroy_queue();
    return clock.elapsed();
}

// The measure of this machine and process now: opening and closing a class
// of one small scene, the middle CPU and the middle wall time of three tries
// (one alone varies twofold); invalid when it did not open. Replaces
// "scenes.json".
inline Cost smallClassCost(QWidget *login)
{
    const QJsonObject color{{"id", "color_source"},
                            {"name", QStringLiteral("色块")},
                            {"settings", QJsonObject{{"color", 4278190335.0}, {"width", 64}, {"height", 64}}}};
    const QJsonArray sources{scenefiles::sceneEntry(QStringLiteral("课堂"), {QStringLiteral("色块")}), color};
    std::vector<Cost> tries;
    for (int i = 0; i < 3; ++i) {
        if (!writeFile(configDir() + "scenes.json", scenefiles::collection(sources, {}, QStringLiteral("课堂"))))
            return {};
        LiveWindow *window = nullptr;
        const Cost opening = timedOpen(login, window);
        if (!window)
            return {};
        tries.push_back(opening + timedClose(window));
    }
    std::vector<qint64> cpu, wall;
    for (const Cost &c : tries) {
        cpu.push_back(c.cpuMs);
        wall.push_back(c.wallMs);
    }
    std::sort(cpu.begin(), cpu.end());
    std::sort(wall.begin(), wall.end());
    return {wall[1], cpu[1]};
}

} // namespace classwindow
