#include "unix_signals.h"

#include <pthread.h>
#include <signal.h>

#include <thread>

namespace {

sigset_t watched() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);  // a lost terminal or ssh session: a stop, never a kill
    sigaddset(&set, SIGUSR1);  // ends the signal thread
    return set;
}

}  // namespace

struct StopSignals::impl {
    std::thread thread;
};

void StopSignals::blockEarly() {
    sigset_t set = watched();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

StopSignals::StopSignals(std::function<void(int)> onSignal) : p_(new impl) {
    p_->thread = std::thread([onSignal] {
        sigset_t set = watched();
        int sig = 0;
        // Every stop signal is reported, until the end of the run (SIGUSR1).
        while (sigwait(&set, &sig) == 0 && sig != SIGUSR1) onSignal(sig);
    });
}

StopSignals::~StopSignals() {
    pthread_kill(p_->thread.native_handle(), SIGUSR1);
    p_->thread.join();
    delete p_;
}
