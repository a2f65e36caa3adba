#pragma once

// What opening and closing a class costs: the process's CPU time (all its
// threads) beside the wall time. Bounds on the product's cost compare CPU
// times with those of a small class measured the same way, since beside
// other work the wall time grows several times over while the work done
// stays the same; the wall time is bounded only against a hang.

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

// Why a cost is too high ("" when it is not): more CPU than `boundCpuMs`,
// or a wall time that only a hang explains.
inline QString costFault(const char *what, const Cost &cost, qint64 boundCpuMs)
{
    if (cost.cpuMs >= boundCpuMs)
        return QString("%1 in %2 ms CPU, bound %3 ms").arg(what).arg(cost.cpuMs).arg(boundCpuMs);
    if (cost.wallMs >= hangBoundMs)
        return QString("%1 in %2 ms wall: hangs").arg(what).arg(cost.wallMs);
    return {};
}

#define VERIFY_COST(what, cost, boundCpuMs)                                  \
    do {                                                                     \
        const QString costFault_ = classwindow::costFault(what, cost, boundCpuMs); \
        QVERIFY2(costFault_.isEmpty(), qPrintable(costFault_));              \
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
// of one small scene, the middle of three tries (one alone varies twofold);
// invalid when it did not open. Replaces "scenes.json".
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
    std::sort(tries.begin(), tries.end(), [](const Cost &a, const Cost &b) { return a.cpuMs < b.cpuMs; });
    return tries[1];
}

} // namespace classwindow
