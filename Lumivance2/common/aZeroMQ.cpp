#include "aZeroMQ.h"

#include <czmq.h>

#include <mutex>

namespace {
std::once_flag sZeroMQOnce;
}  // namespace

#if defined(__SANITIZE_THREAD__)
// libzmq and CZMQ are not built with ThreadSanitizer: it sees the plain
// memory accesses around their lock-free queues and I/O threads but not the
// atomics that order them, and reports races that are not there. Races whose
// stacks run through either library are left out. Every program that uses
// the messaging library links this file (through aZeroMQ_Init).
extern "C" const char* __tsan_default_suppressions() {
    return "race:libzmq.so\n"
           "race:libczmq.so\n";
}
#endif

void aZeroMQ_Init(void) {
    std::call_once(sZeroMQOnce, [] {
        // A null handler stops CZMQ from catching interrupts now and when its
        // context is created, so zsys_interrupted never changes under us and
        // Ctrl+C reaches the application's own handler (or the default action).
        zsys_handler_set(nullptr);
        zsys_init();
    });
}
