#include "aHandshake.h"

#include <czmq.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "aTime.h"
#include "aZeroMQ.h"

namespace {

std::mutex sLock;  // the three below
aHandshakeOutcome sLast = aHANDSHAKE_DONE;
std::string sWhere;
std::string sDetail;

constexpr int kEvents = ZMQ_EVENT_HANDSHAKE_SUCCEEDED | ZMQ_EVENT_HANDSHAKE_FAILED_NO_DETAIL |
                        ZMQ_EVENT_HANDSHAKE_FAILED_PROTOCOL | ZMQ_EVENT_HANDSHAKE_FAILED_AUTH;

// Reads one monitor event without waiting: its number and value.
bool sReadEvent(void* monitor, uint16_t* event, uint32_t* value) {
    uint8_t head[6];
    const int n = zmq_recv(monitor, head, sizeof head, ZMQ_DONTWAIT);
    if (n < 0) return false;
    int more = 0;
    size_t size = sizeof more;
    // The second frame names the endpoint; not needed.
    while (zmq_getsockopt(monitor, ZMQ_RCVMORE, &more, &size) == 0 && more) {
        char skip[1];
        if (zmq_recv(monitor, skip, sizeof skip, 0) < 0) break;
    }
    if (n != int(sizeof head)) return false;
    std::memcpy(event, head, 2);
    std::memcpy(value, head + 2, 4);
    return true;
}

bool sWritable(void* socket) {
    int events = 0;
    size_t size = sizeof events;
    return zmq_getsockopt(socket, ZMQ_EVENTS, &events, &size) == 0 && (events & ZMQ_POLLOUT);
}

}  // namespace

// Whether a plain client is admitted at endpoint (at most kPlainProbeMs).
static bool sServesOpen(const std::string& endpoint) {
    constexpr int kPlainProbeMs = 500;
    zsock_t* plain = zsock_new(ZMQ_DEALER);
    if (!plain) return false;
    zsock_set_linger(plain, 0);
    zsock_set_immediate(plain, 1);
    const bool open =
        aHandshake_Connect(zsock_resolve(plain), endpoint, kPlainProbeMs, false) == aHANDSHAKE_DONE;
    zsock_destroy(&plain);
    return open;
}

aHandshakeOutcome aHandshake_Connect(void* socket, const std::string& endpoint, int waitMs,
                                     bool curve) {
    static std::atomic<unsigned> sMonitors{0};
    char name[64];
    std::snprintf(name, sizeof name, "inproc://lvhandshake-%u", ++sMonitors);
    zsock_t* monitor = nullptr;
    if (zmq_socket_monitor(socket, name, kEvents) == 0) {
        monitor = zsock_new(ZMQ_PAIR);
        if (monitor && zsock_connect(monitor, "%s", name) != 0) zsock_destroy(&monitor);
        if (!monitor) zmq_socket_monitor(socket, nullptr, 0);
    }
    if (zmq_connect(socket, endpoint.c_str()) != 0) {
        if (monitor) zmq_socket_monitor(socket, nullptr, 0);
        zsock_destroy(&monitor);
        return aHANDSHAKE_NO_ANSWER;
    }
    const uint64_t deadline = aTime_GetMSTicks() + uint64_t(waitMs > 0 ? waitMs : 0);
    aHandshakeOutcome outcome = aHANDSHAKE_NO_ANSWER;
    aHandshakeOutcome seen = aHANDSHAKE_NO_ANSWER;  // a failure that may be passing
    bool succeeded = false;
    int dropped = 0;
    while (outcome == aHANDSHAKE_NO_ANSWER) {
        if (succeeded && sWritable(socket)) {
            outcome = aHANDSHAKE_DONE;
            break;
        }
        const uint64_t now = aTime_GetMSTicks();
        if (now >= deadline) break;
        // After the handshake the socket takes frames a moment later: look
        // again soon. Without a monitor, only whether it takes frames tells.
        const long wait = (succeeded || !monitor) ? 5 : long(deadline - now);
        zmq_pollitem_t item = {monitor ? zsock_resolve(monitor) : nullptr, 0, ZMQ_POLLIN, 0};
        const int rc = monitor ? zmq_poll(&item, 1, std::min<long>(wait, long(deadline - now)))
                               : (aTime_MSSleep(5), 0);
        if (!monitor && sWritable(socket)) succeeded = true;
        if (rc < 0 && errno != EINTR) break;
        if (rc <= 0) continue;
        uint16_t event = 0;
        uint32_t value = 0;
        while (monitor && sReadEvent(zsock_resolve(monitor), &event, &value)) {
            if (event == ZMQ_EVENT_HANDSHAKE_SUCCEEDED) {
                succeeded = true;
            } else if (event == ZMQ_EVENT_HANDSHAKE_FAILED_AUTH) {
                outcome = aHANDSHAKE_KEY_UNKNOWN;
            } else if (event == ZMQ_EVENT_HANDSHAKE_FAILED_PROTOCOL &&
                       value == ZMQ_PROTOCOL_ERROR_ZMTP_MECHANISM_MISMATCH) {
                outcome = aHANDSHAKE_OPEN_MISMATCH;
            } else if (curve) {
                // A CURVE server that cannot read our hello (it was sealed for
                // another key) drops the connection without a word; so may a
                // server that is just going away: once more to be sure.
                seen = aHANDSHAKE_SERVER_KEY;
                if (++dropped >= 2) outcome = aHANDSHAKE_SERVER_KEY;
            }
            if (outcome != aHANDSHAKE_NO_ANSWER) break;
        }
    }
    if (outcome == aHANDSHAKE_NO_ANSWER && !succeeded) outcome = seen;
    if (monitor) zmq_socket_monitor(socket, nullptr, 0);
    zsock_destroy(&monitor);
    // An open server drops a CURVE client as soon as it reads its greeting,
    // which may come before the client has read the server's: the drop then
    // looks like a wrong key. A plain handshake tells the two apart.
    if (outcome == aHANDSHAKE_SERVER_KEY && sServesOpen(endpoint))
        outcome = aHANDSHAKE_OPEN_MISMATCH;
    return outcome;
}

void aHandshake_NoteRefusal(aHandshakeOutcome outcome, const std::string& where,
                            const std::string& detail) {
    if (outcome == aHANDSHAKE_DONE || outcome == aHANDSHAKE_NO_ANSWER) return;
    std::lock_guard<std::mutex> hold(sLock);
    sLast = outcome;
    sWhere = where;
    sDetail = detail;
}

aHandshakeOutcome aHandshake_LastRefusal(std::string* where, std::string* detail) {
    std::lock_guard<std::mutex> hold(sLock);
    if (where) *where = sWhere;
    if (detail) *detail = sDetail;
    return sLast;
}

void aHandshake_ClearRefusal() {
    std::lock_guard<std::mutex> hold(sLock);
    sLast = aHANDSHAKE_DONE;
    sWhere.clear();
    sDetail.clear();
}

const char* aHandshake_Cause(aHandshakeOutcome outcome) {
    switch (outcome) {
        case aHANDSHAKE_DONE:
            return "connected";
        case aHANDSHAKE_NO_ANSWER:
            return "no server answered";
        case aHANDSHAKE_KEY_UNKNOWN:
            return "the server does not know your key";
        case aHANDSHAKE_SERVER_KEY:
            return "the server's key is not the expected one";
        case aHANDSHAKE_OPEN_MISMATCH:
            return "one side uses --insecure (the open protocol), the other does not";
        case aHANDSHAKE_NO_KEYS:
            return "your keys cannot be used";
    }
    return "refused";
}
