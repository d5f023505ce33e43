#include "aZeroMQ.h"

#include <czmq.h>

#include <mutex>

namespace {
std::once_flag sZeroMQOnce;
}  // namespace

void aZeroMQ_Init(void) {
    std::call_once(sZeroMQOnce, [] {
        // A null handler stops CZMQ from catching interrupts now and when its
        // context is created, so zsys_interrupted never changes under us and
        // Ctrl+C reaches the application's own handler (or the default action).
        zsys_handler_set(nullptr);
        zsys_init();
    });
}
