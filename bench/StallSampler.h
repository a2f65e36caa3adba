#pragma once
// What libobs's graphics thread does while it is held up: a watcher thread
// notices a tick that has not come 45 ms after the one before and, until it
// comes, takes the graphics thread's stack every 5 ms (a signal to that
// thread, whose handler walks its own stack). Each late tick is reported
// with its length and its stacks, most frequent first, symbolised by the
// loaded objects' dynamic symbols (libobs's static functions show as the
// nearest exported one: read their offsets against the library).
#include <obs.h>
#include <util/platform.h>

#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class StallSampler {
public:
    // BENCH_STALL_MS sets how late a tick must be (45 ms by default).
    static uint64_t lateNs()
    {
        static const uint64_t ns = [] {
            const char *ms = getenv("BENCH_STALL_MS");
            return (ms && atoi(ms) > 0 ? uint64_t(atoi(ms)) : 45ull) * 1000000ull;
        }();
        return ns;
    }
    static constexpr int depth = 48;

    StallSampler()
    {
        instance() = this;
        // backtrace loads libgcc on its first call: not in the handler.
        void *warm[4];
        backtrace(warm, 4);
        struct sigaction action = {};
        action.sa_handler = &StallSampler::onSignal;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART;
        sigaction(signalNumber(), &action, nullptr);
        mainTid = pid_t(syscall(SYS_gettid));
        obs_add_tick_callback(&StallSampler::onTick, this);
        watcher = std::thread([this] { watch(); });
    }
    ~StallSampler()
    {
        obs_remove_tick_callback(&StallSampler::onTick, this);
        stopping = true;
        watcher.join();
    }

    bool ticked() const { return lastTick.load() != 0; }

    // The late ticks, each with its length and its stacks (most frequent
    // first), since `sinceNs`.
    std::string report(uint64_t sinceNs)
    {
        std::lock_guard<std::mutex> lock(mutex);
        std::string text;
        for (const Stall &stall : stalls) {
            if (stall.startNs < sinceNs)
                continue;
            char head[256];
            snprintf(head, sizeof(head),
                     "stall at %.2f s, %.0f ms, %zu samples; the graphics thread meanwhile: %.0f ms of CPU "
                     "(%.0f ms in the kernel), %ld page faults\n",
                     double(stall.startNs - sinceNs) / 1e9, double(stall.lengthNs) / 1e6, stall.samples.size(),
                     stall.after.cpuMs() - stall.before.cpuMs(), stall.after.systemMs - stall.before.systemMs,
                     stall.after.faults - stall.before.faults);
            text += head;
            text += stacks(stall.samples);
            if (!stall.mainSamples.empty())
                text += "  meanwhile, the thread that made the sampler (the interface's):\n" + stacks(stall.mainSamples);
        }
        return text;
    }

    // Stacks, most frequent first, six at most.
    static std::string stacks(const std::vector<std::vector<void *>> &samples)
    {
        std::string text;
        std::map<std::vector<void *>, int> counts;
        for (const auto &s : samples)
            ++counts[s];
        std::vector<std::pair<int, std::vector<void *>>> sorted;
        for (const auto &[stack, n] : counts)
            sorted.emplace_back(n, stack);
        std::sort(sorted.begin(), sorted.end(), [](const auto &a, const auto &b) { return a.first > b.first; });
        int shown = 0;
        for (const auto &[n, stack] : sorted) {
            if (++shown > 6)
                break;
            text += "  " + std::to_string(n) + " x\n";
            for (void *pc : stack)
                text += "      " + symbol(pc) + "\n";
        }
        return text;
    }

private:
    // A thread's use so far (/proc/self/task/N/stat).
    struct ThreadUse {
        double userMs = 0, systemMs = 0;
        long faults = 0; // minor and major
        double cpuMs() const { return userMs + systemMs; }
        static ThreadUse of(pid_t tid)
        {
            ThreadUse use;
            char path[64];
            snprintf(path, sizeof(path), "/proc/self/task/%d/stat", int(tid));
            FILE *f = fopen(path, "r");
            if (!f)
                return use;
            char line[1024] = {};
            const size_t n = fread(line, 1, sizeof(line) - 1, f);
            fclose(f);
            line[n] = 0;
            // Fields after the name, which ends with the last ')': state is
            // the 3rd field; minflt 10th, majflt 12th, utime 14th, stime 15th.
            const char *rest = strrchr(line, ')');
            if (!rest)
                return use;
            char state;
            long ppid, pgrp, session, tty, tpgid;
            unsigned long flags, minflt, cminflt, majflt, cmajflt, utime, stime;
            if (sscanf(rest + 1, " %c %ld %ld %ld %ld %ld %lu %lu %lu %lu %lu %lu %lu", &state, &ppid, &pgrp, &session,
                       &tty, &tpgid, &flags, &minflt, &cminflt, &majflt, &cmajflt, &utime, &stime) != 13)
                return use;
            const double msPerTick = 1000.0 / double(sysconf(_SC_CLK_TCK));
            use.userMs = double(utime) * msPerTick;
            use.systemMs = double(stime) * msPerTick;
            use.faults = long(minflt + majflt);
            return use;
        }
    };
    struct Stall {
        uint64_t startNs = 0, lengthNs = 0;
        ThreadUse before, after;
        std::vector<std::vector<void *>> samples, mainSamples;
    };

    static StallSampler *&instance()
    {
        static StallSampler *self = nullptr;
        return self;
    }
    static int signalNumber() { return SIGRTMIN + 5; }
    static void onTick(void *param, float)
    {
        auto *self = static_cast<StallSampler *>(param);
        self->graphicsTid.store(pid_t(syscall(SYS_gettid)));
        self->lastTick.store(os_gettime_ns());
    }
    static void onSignal(int)
    {
        StallSampler *self = instance();
        self->sampleDepth = backtrace(self->sample, depth);
        self->sampled.store(true);
    }
    static std::string symbol(void *pc)
    {
        Dl_info info = {};
        char text[512];
        if (!dladdr(pc, &info) || !info.dli_fname) {
            snprintf(text, sizeof(text), "%p", pc);
            return text;
        }
        const char *file = strrchr(info.dli_fname, '/');
        file = file ? file + 1 : info.dli_fname;
        std::string name = info.dli_sname ? info.dli_sname : "?";
        if (info.dli_sname) {
            int status = 0;
            char *demangled = abi::__cxa_demangle(info.dli_sname, nullptr, nullptr, &status);
            if (demangled && status == 0)
                name = demangled;
            free(demangled);
        }
        const uintptr_t offset = uintptr_t(pc) - uintptr_t(info.dli_fbase);
        const uintptr_t inSymbol = info.dli_saddr ? uintptr_t(pc) - uintptr_t(info.dli_saddr) : 0;
        snprintf(text, sizeof(text), "%s+0x%lx [%s+0x%lx]", name.substr(0, 120).c_str(), (unsigned long)inSymbol,
                 file, (unsigned long)offset);
        return text;
    }
    void watch()
    {
        uint64_t stallTick = 0; // the tick the stall followed
        Stall current;
        while (!stopping) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            const uint64_t tick = lastTick.load(), now = os_gettime_ns();
            const pid_t tid = graphicsTid.load();
            if (!tick || !tid)
                continue;
            if (stallTick && tick != stallTick) {
                current.lengthNs = tick - stallTick;
                current.after = ThreadUse::of(tid);
                std::lock_guard<std::mutex> lock(mutex);
                stalls.push_back(std::move(current));
                current = Stall();
                stallTick = 0;
            }
            if (now - tick < lateNs())
                continue;
            if (!stallTick) {
                stallTick = tick;
                current.startNs = tick;
                current.before = ThreadUse::of(tid);
            }
            takeSample(tid, current.samples);
            takeSample(mainTid, current.mainSamples);
        }
    }

    void takeSample(pid_t tid, std::vector<std::vector<void *>> &into)
    {
        sampled.store(false);
        if (syscall(SYS_tgkill, getpid(), tid, signalNumber()) != 0)
            return;
        for (int i = 0; i < 200 && !sampled.load(); ++i)
            std::this_thread::sleep_for(std::chrono::microseconds(50));
        if (sampled.load())
            into.emplace_back(sample + 2, sample + std::max(sampleDepth, 2));
    }

    std::thread watcher;
    pid_t mainTid = 0;
    std::atomic<bool> stopping{false};
    std::atomic<pid_t> graphicsTid{0};
    std::atomic<uint64_t> lastTick{0};
    std::atomic<bool> sampled{false};
    void *sample[depth] = {};
    int sampleDepth = 0;
    std::mutex mutex;
    std::vector<Stall> stalls;
};
