// The end of a run, asked for by a stop signal or by the command itself;
// waited for with a bound.
#pragma once

#include <condition_variable>
#include <mutex>

struct Stop {
    std::mutex lock;
    std::condition_variable changed;
    bool requested = false;
    bool bySignal = false;
    void request(bool signal) {
        std::lock_guard<std::mutex> g(lock);
        requested = true;
        bySignal = bySignal || signal;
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
