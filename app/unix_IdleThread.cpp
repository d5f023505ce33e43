#include "IdleThread.h"

#include <pthread.h>
#include <sched.h>

bool _run_this_thread_when_idle() {
#ifdef SCHED_IDLE
    sched_param param{};
    param.sched_priority = 0;
    // Any thread may lower itself to SCHED_IDLE without privileges.
    return pthread_setschedparam(pthread_self(), SCHED_IDLE, &param) == 0;
#else
    return false;
#endif
}
