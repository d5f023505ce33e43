#include "aZeroMQ.h"

#include <czmq.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <mutex>

#include "aKeys.h"
#include "aZapHandler.h"

namespace {
std::once_flag sZeroMQOnce;

constexpr const char* kDomain = "lumivance";

// A server takes as many connections as the process may hold descriptors: a
// flood of connections that never finish their handshake (each dropped after
// aZMQ_HANDSHAKE_MS) then does not run the process out of descriptors, which
// would leave the frontend unable to accept a legitimate client.
void sRaiseDescriptorLimit() {
    static std::once_flag once;
    std::call_once(once, [] {
        struct rlimit limit;
        if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
        const rlim_t wanted = std::min<rlim_t>(limit.rlim_max, 65536);
        if (limit.rlim_cur >= wanted) return;
        limit.rlim_cur = wanted;
        setrlimit(RLIMIT_NOFILE, &limit);
    });
}

void sLimits(void* socket, int maxFrame) {
    const int handshake = aZMQ_HANDSHAKE_MS;
    const int64_t frame = maxFrame;
    zmq_setsockopt(socket, ZMQ_HANDSHAKE_IVL, &handshake, sizeof handshake);
    zmq_setsockopt(socket, ZMQ_MAXMSGSIZE, &frame, sizeof frame);
}

bool sSetKey(void* socket, int option, const std::string& key) {
    return zmq_setsockopt(socket, option, key.c_str(), key.size()) == 0;
}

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
        // CZMQ logs (a certificate that does not parse, say) on standard
        // output, where lvctl's results go: they go nowhere instead, and
        // the callers say what matters in their own words.
        if (FILE* nowhere = std::fopen("/dev/null", "we")) zsys_set_logstream(nowhere);
    });
}

bool aZeroMQ_PrepareServer(void* socket, bool openProtocol, std::string* reason) {
    std::string ignored;
    if (!reason) reason = &ignored;
    sLimits(socket, aZMQ_SERVER_MAX_FRAME);
    sRaiseDescriptorLimit();
    if (openProtocol) return true;
    aKeyPair own;
    if (!aKeys_Local(&own, reason)) return false;
    // The authenticator must run before the socket takes a connection: a
    // CURVE server without one would admit every client key.
    if (!aZap_Hold(reason)) return false;
    const int on = 1;
    if (zmq_setsockopt(socket, ZMQ_CURVE_SERVER, &on, sizeof on) != 0 ||
        !sSetKey(socket, ZMQ_CURVE_SECRETKEY, own.secretKey) ||
        !sSetKey(socket, ZMQ_ZAP_DOMAIN, kDomain)) {
        aZeroMQ_ReleaseServer();
        *reason = "this messaging library has no CURVE security";
        return false;
    }
    return true;
}

void aZeroMQ_ReleaseServer(void) {
    aZap_Release();
}

bool aZeroMQ_PrepareClientFor(void* socket, const std::string* serverKey, std::string* reason) {
    std::string ignored;
    if (!reason) reason = &ignored;
    sLimits(socket, aZMQ_CLIENT_MAX_FRAME);
    if (!serverKey) return true;
    aKeyPair own;
    if (!aKeys_Local(&own, reason)) return false;
    if (!sSetKey(socket, ZMQ_CURVE_SERVERKEY, *serverKey) ||
        !sSetKey(socket, ZMQ_CURVE_PUBLICKEY, own.publicKey) ||
        !sSetKey(socket, ZMQ_CURVE_SECRETKEY, own.secretKey)) {
        *reason = "this messaging library has no CURVE security";
        return false;
    }
    return true;
}
