#pragma once

#include <QTest>

#include <obs.h>

#include <time.h>

#include <algorithm>
#include <cstdint>
#include <mutex>

// The graphics thread's CPU time between each tick and the one before.
class TickCost {
public:
    TickCost() { obs_add_tick_callback(&TickCost::onTick, this); }
    ~TickCost() { obs_remove_tick_callback(&TickCost::onTick, this); }
    // From the next tick on: the longest since, and how many ticks.
    void restart()
    {
        std::lock_guard<std::mutex> lock(mutex);
        longestNs = 0;
        ticks = 0;
        last = 0;
    }
    uint64_t longest() const
    {
        std::lock_guard<std::mutex> lock(mutex);
        return longestNs;
    }
    int count() const
    {
        std::lock_guard<std::mutex> lock(mutex);
        return ticks;
    }

private:
    static void onTick(void *param, float)
    {
        auto *self = static_cast<TickCost *>(param);
        timespec t = {};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
        const uint64_t now = uint64_t(t.tv_sec) * 1000000000ull + uint64_t(t.tv_nsec);
        std::lock_guard<std::mutex> lock(self->mutex);
        if (self->last) {
            self->longestNs = std::max(self->longestNs, now - self->last);
            ++self->ticks;
        }
        self->last = now;
    }

    mutable std::mutex mutex;
    uint64_t last = 0;
    uint64_t longestNs = 0;
    int ticks = 0;
};


// Waits for `n` more ticks of the graphics thread.
inline bool ticksPass(const TickCost &cost, int n)
{
    const int from = cost.count();
    return QTest::qWaitFor([&] { return cost.count() >= from + n; }, 30000);
}
