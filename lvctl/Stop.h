// The end of a run, asked for by a stop signal or by the command itself;
// waited for with a bound.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>

struct Stop {
    std::mutex lock;
    std::condition_variable changed;
    bool requested = false;
    bool bySignal = false;
    unsigned signals = 0;  // stop signals received so far
    void request(bool signal) {
        std::lock_guard<std::mutex> g(lock);
        requested = true;
        bySignal = bySignal || signal;
        if (signal) ++signals;
        changed.notify_all();
    }
    bool stopRequested() {
        std::lock_guard<std::mutex> g(lock);
        return requested;
    }
    bool signalled() {
        std::lock_guard<std::mutex> g(lock);
        return bySignal;
    }
};

// How a wait for the end of a long-running command (serve, watch) ended.
enum class StopWait { Requested, TimeUp, Failed };

// Waits until a stop is requested, `seconds` have passed (0: no limit), or
// `healthy` (asked every checkMs, never under the stop's lock) returns false.
inline StopWait lvctlWaitForStop(Stop& stop, double seconds, const std::function<bool()>& healthy,
                                 unsigned checkMs = 250) {
    using Clock = std::chrono::steady_clock;
    const auto end = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                        std::chrono::duration<double>(seconds));
    for (;;) {
        {
            std::unique_lock<std::mutex> g(stop.lock);
            auto next = Clock::now() + std::chrono::milliseconds(checkMs);
            if (seconds > 0 && end < next) next = end;
            if (stop.changed.wait_until(g, next, [&] { return stop.requested; }))
                return StopWait::Requested;
        }
        if (seconds > 0 && Clock::now() >= end) return StopWait::TimeUp;
        if (healthy && !healthy()) return StopWait::Failed;
    }
}
