#include "aServer_Guard.h"

#include <arpa/inet.h>
#include <czmq.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <map>
#include <new>

#include "aZapHandler.h"
#include "aZeroMQ.h"

struct aServerGuard {
    uint16_t port = 0;
    zsock_t* events = nullptr;  // the guard thread's once it runs
    zactor_t* actor = nullptr;
    std::atomic<size_t> refused{0};
};

namespace {

constexpr int kPollMs = 1000;

// The remote IPv4 address (network byte order) of an accepted frontend
// connection, or 0 for a loopback peer or a descriptor that is no longer a
// connection of this frontend (its number may have been reused).
uint32_t sRemotePeer(int fd, uint16_t port) {
    sockaddr_in local{}, remote{};
    socklen_t length = sizeof local;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0 ||
        local.sin_family != AF_INET || local.sin_port != htons(port))
        return 0;
    length = sizeof remote;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&remote), &length) != 0 ||
        remote.sin_family != AF_INET)
        return 0;
    uint8_t first;
    std::memcpy(&first, &remote.sin_addr.s_addr, 1);
    return first == 127 ? 0 : remote.sin_addr.s_addr;
}

// Reads one monitor event: its number and value (a descriptor for the events
// watched here). False when none could be read.
bool sReadEvent(zsock_t* events, uint16_t* event, uint32_t* value) {
    zmsg_t* message = zmsg_recv(events);
    if (!message) return false;
    zframe_t* head = zmsg_first(message);
    const bool ok = head && zframe_size(head) == 6;
    if (ok) {
        std::memcpy(event, zframe_data(head), 2);
        std::memcpy(value, zframe_data(head) + 2, 4);
    }
    zmsg_destroy(&message);
    return ok;
}

void sGuardTask(zsock_t* pipe, void* argument) {
    auto* guard = static_cast<aServerGuard*>(argument);
    zpoller_t* poller = zpoller_new(pipe, guard->events, nullptr);
    zsock_signal(pipe, 0);
    if (!poller) return;
    zpoller_set_nonstop(poller, true);
    std::map<int, uint32_t> peers;      // counted connections by descriptor
    std::map<uint32_t, size_t> counts;  // by remote address
    auto forget = [&](int fd) {
        auto known = peers.find(fd);
        if (known == peers.end()) return;
        if (--counts[known->second] == 0) counts.erase(known->second);
        peers.erase(known);
    };
    for (;;) {
        void* which = zpoller_wait(poller, kPollMs);
        if (which == pipe || zpoller_terminated(poller)) break;
        if (which != guard->events) continue;
        uint16_t event = 0;
        uint32_t value = 0;
        if (!sReadEvent(guard->events, &event, &value)) continue;
        const int fd = static_cast<int>(value);
        if (event == ZMQ_EVENT_HANDSHAKE_FAILED_PROTOCOL) {
            aZap_ReportFailedHandshake(value);
        } else if (event == ZMQ_EVENT_DISCONNECTED) {
            forget(fd);
        } else if (event == ZMQ_EVENT_ACCEPTED) {
            forget(fd);  // a number reused after a disconnect not seen yet
            const uint32_t peer = sRemotePeer(fd, guard->port);
            if (peer == 0) continue;
            if (counts[peer] >= aSERVER_MAX_PER_ADDRESS) {
                // Connections whose end this thread missed (events dropped
                // when it lagged) no longer count.
                for (auto it = peers.begin(); it != peers.end();) {
                    auto next = std::next(it);
                    if (it->second == peer && sRemotePeer(it->first, guard->port) != peer)
                        forget(it->first);
                    it = next;
                }
            }
            if (counts[peer] >= aSERVER_MAX_PER_ADDRESS) {
                // libzmq owns the descriptor: shut the connection down and let
                // libzmq see it end and close it.
                shutdown(fd, SHUT_RDWR);
                ++guard->refused;
            }
            peers[fd] = peer;
            ++counts[peer];
        }
    }
    zpoller_destroy(&poller);
}

}  // namespace

aServerGuard* aServerGuard_Start(void* frontend, uint16_t port) {
    aZeroMQ_Init();
    auto* guard = new (std::nothrow) aServerGuard;
    if (!guard) return nullptr;
    guard->port = port;
    // A name never used before in this process: the monitor of a frontend
    // closed a moment ago may still hold its own for a while.
    static std::atomic<unsigned> sGuards{0};
    char endpoint[64];
    std::snprintf(endpoint, sizeof endpoint, "inproc://lvguard-%u", ++sGuards);
    if (zmq_socket_monitor(frontend, endpoint,
                           ZMQ_EVENT_ACCEPTED | ZMQ_EVENT_DISCONNECTED |
                               ZMQ_EVENT_HANDSHAKE_FAILED_PROTOCOL) != 0) {
        delete guard;
        return nullptr;
    }
    guard->events = zsock_new(ZMQ_PAIR);
    // libzmq's I/O thread waits when the events are not read in time: room
    // for a burst while this thread catches up.
    if (guard->events) zsock_set_rcvhwm(guard->events, 10000);
    if (guard->events && zsock_connect(guard->events, "%s", endpoint) == 0)
        guard->actor = zactor_new(sGuardTask, guard);
    if (!guard->actor) {
        zmq_socket_monitor(frontend, nullptr, 0);
        zsock_destroy(&guard->events);
        delete guard;
        return nullptr;
    }
    return guard;
}

void aServerGuard_Stop(aServerGuard** guard, void* frontend) {
    if (!guard || !*guard) return;
    zmq_socket_monitor(frontend, nullptr, 0);
    zactor_destroy(&(*guard)->actor);
    zsock_destroy(&(*guard)->events);
    delete *guard;
    *guard = nullptr;
}

size_t aServerGuard_Refused(const aServerGuard* guard) {
    return guard ? guard->refused.load() : 0;
}
