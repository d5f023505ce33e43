// SIGINT, SIGTERM and SIGHUP as events: blocked in every thread from the start, and
// taken by one thread of their own with sigwait, which reports them.
#pragma once

#include <functional>

class StopSignals {
  public:
    // Call before any other thread exists, so that every thread inherits
    // the blocked signals.
    static void blockEarly();
    // Starts the signal thread; `onSignal` runs on it for every SIGINT,
    // SIGTERM or SIGHUP (most commands stop at the first; update counts them).
    explicit StopSignals(std::function<void(int)> onSignal);
    ~StopSignals();  // ends and joins the signal thread
    StopSignals(const StopSignals&) = delete;
    StopSignals& operator=(const StopSignals&) = delete;

  private:
    struct impl;
    impl* p_;
};
