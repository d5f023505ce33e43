#include "aHandshake.h"

#include <czmq.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "aIPv4.h"
#include "aTime.h"
#include "aZeroMQ.h"
#include "aZmtpGreeting.h"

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

// The mechanism the server at "tcp://ADDRESS:PORT" announces ("" unknown).
std::string sMechanism(const std::string& endpoint) {
    constexpr int kGreetingWaitMs = 500;
    const size_t colon = endpoint.rfind(':');
    const std::string host = endpoint.substr(6, colon - 6);  // after "tcp://"
    const uint32_t address = aIPv4_FromText(host.c_str());
    const int port = std::atoi(endpoint.c_str() + colon + 1);
    if (address == 0 || port <= 0 || port > 65535) return "";
    return aZmtpGreeting_Mechanism(address, uint16_t(port), kGreetingWaitMs);
}

}  // namespace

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
    bool succeeded = false;
    // Handshakes the server dropped without a word: a CURVE server that
    // cannot read our hello (sealed for another key) does that, and so may a
    // server going away: once more to be sure.
    int dropped = 0;
    constexpr int kDropsToBelieve = 2;
    while (outcome == aHANDSHAKE_NO_ANSWER && dropped < kDropsToBelieve) {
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
            if (event == ZMQ_EVENT_HANDSHAKE_SUCCEEDED)
                succeeded = true;
            else if (event == ZMQ_EVENT_HANDSHAKE_FAILED_AUTH)
                outcome = aHANDSHAKE_KEY_UNKNOWN;
            else if (event == ZMQ_EVENT_HANDSHAKE_FAILED_PROTOCOL &&
                     value == ZMQ_PROTOCOL_ERROR_ZMTP_MECHANISM_MISMATCH)
                outcome = aHANDSHAKE_OPEN_MISMATCH;
            else
                ++dropped;
            if (outcome != aHANDSHAKE_NO_ANSWER) break;
        }
    }
    if (monitor) zmq_socket_monitor(socket, nullptr, 0);
    zsock_destroy(&monitor);
    // A server that meets a peer of the other protocol drops it as soon as it
    // reads the peer's greeting, which may come before the peer has read the
    // server's: the drop then looks like a wrong key, or like nothing. The
    // server's greeting tells which.
    if (outcome == aHANDSHAKE_NO_ANSWER && !succeeded && dropped > 0) {
        const std::string mechanism = sMechanism(endpoint);
        if (mechanism == (curve ? "NULL" : "CURVE"))
            outcome = aHANDSHAKE_OPEN_MISMATCH;
        else if (curve && mechanism == "CURVE")
            outcome = aHANDSHAKE_SERVER_KEY;
    }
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
