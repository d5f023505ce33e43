#include "aServer_Guard.h"

#include <arpa/inet.h>
#include <czmq.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <new>
#include <string>
#include <unordered_map>

#include "aTcpInfo.h"
#include "aZapHandler.h"
#include "aZeroMQ.h"

struct aServerGuard {
    uint16_t port = 0;
    zsock_t* events = nullptr;  // the guard thread's once it runs
    zactor_t* actor = nullptr;
    std::atomic<size_t> refused{0};
    // Whole messages taken by the broker, by descriptor.
    std::mutex deliveredLock;
    std::unordered_map<int, uint64_t> delivered;
};

namespace {

// How often the connections' received bytes are looked at.
constexpr int kCheckMs = 100;
// Keys of the connection counts: a remote IPv4 address, or a local user.
constexpr uint64_t kLocalUser = uint64_t(1) << 32;
constexpr uint64_t kUnknownUser = kLocalUser | 0xFFFFFFFFu;

// True while fd is a TCP connection on this frontend's port.
bool sOurs(int fd, uint16_t port) {
    sockaddr_in local{};
    socklen_t length = sizeof local;
    return getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) == 0 &&
           local.sin_family == AF_INET && local.sin_port == htons(port);
}

// The uid owning the local socket at address:port (network byte order), from
// the kernel's table of TCP sockets; kUnknownUser when it is not found.
uint64_t sLocalUser(uint32_t address, uint16_t port) {
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line);  // the heading
    while (std::getline(table, line)) {
        unsigned slot = 0, localAddress = 0, localPort = 0, remoteAddress = 0, remotePort = 0;
        unsigned state = 0, uid = 0;
        unsigned long txQueue = 0, rxQueue = 0, timerWhen = 0, retransmits = 0;
        unsigned timerActive = 0;
        if (std::sscanf(line.c_str(), " %u: %X:%X %X:%X %X %lX:%lX %X:%lX %lX %u", &slot,
                        &localAddress, &localPort, &remoteAddress, &remotePort, &state, &txQueue,
                        &rxQueue, &timerActive, &timerWhen, &retransmits, &uid) != 12)
            continue;
        if (localAddress == address && localPort == ntohs(port)) return kLocalUser | uid;
    }
    return kUnknownUser;
}

uint64_t sBytesReceived(int fd) {
    return aTcpInfo_BytesReceived(fd);
}

// Who holds an accepted frontend connection: its remote IPv4 address
// (network byte order), or kLocalUser | uid for a loopback peer; 0 for a
// descriptor that is no longer a connection of this frontend (its number may
// have been reused).
uint64_t sPeer(int fd, uint16_t port, bool lookUpUser) {
    if (!sOurs(fd, port)) return 0;
    sockaddr_in remote{};
    socklen_t length = sizeof remote;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&remote), &length) != 0 ||
        remote.sin_family != AF_INET)
        return 0;
    uint8_t first;
    std::memcpy(&first, &remote.sin_addr.s_addr, 1);
    if (first != 127) return remote.sin_addr.s_addr;
    return lookUpUser ? sLocalUser(remote.sin_addr.s_addr, remote.sin_port) : kLocalUser;
}

// Bytes received on a connection when its last whole message was seen.
struct Intake {
    uint64_t delivered = 0;  // messages counted then
    uint64_t bytes = 0;      // the kernel's count then
};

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

void sCut(aServerGuard* guard, int fd) {
    // libzmq owns the descriptor: shut the connection down and let libzmq
    // see it end and close it.
    if (!sOurs(fd, guard->port)) return;
    shutdown(fd, SHUT_RDWR);
    ++guard->refused;
}

// Cuts the connections that have sent too much since their last whole
// message.
void sCheckIntake(aServerGuard* guard, std::map<int, Intake>& intake) {
    std::unordered_map<int, uint64_t> delivered;
    {
        std::lock_guard<std::mutex> hold(guard->deliveredLock);
        delivered = guard->delivered;
    }
    for (auto& [fd, seen] : intake) {
        const uint64_t bytes = sBytesReceived(fd);
        auto count = delivered.find(fd);
        const uint64_t messages = count == delivered.end() ? 0 : count->second;
        if (messages != seen.delivered || bytes < seen.bytes) {
            seen.delivered = messages;
            seen.bytes = bytes;
        } else if (bytes - seen.bytes > aSERVER_MAX_UNDELIVERED_BYTES) {
            sCut(guard, fd);
            seen.bytes = bytes;
        }
    }
}

void sGuardTask(zsock_t* pipe, void* argument) {
    auto* guard = static_cast<aServerGuard*>(argument);
    zpoller_t* poller = zpoller_new(pipe, guard->events, nullptr);
    zsock_signal(pipe, 0);
    if (!poller) return;
    zpoller_set_nonstop(poller, true);
    std::map<int, uint64_t> peers;      // counted connections by descriptor
    std::map<uint64_t, size_t> counts;  // by remote address or local user
    std::map<int, Intake> intake;       // every connection, by descriptor
    auto forget = [&](int fd) {
        intake.erase(fd);
        {
            std::lock_guard<std::mutex> hold(guard->deliveredLock);
            guard->delivered.erase(fd);
        }
        auto known = peers.find(fd);
        if (known == peers.end()) return;
        if (--counts[known->second] == 0) counts.erase(known->second);
        peers.erase(known);
    };
    uint64_t nextCheck = zclock_mono() + kCheckMs;
    for (;;) {
        const int64_t now = zclock_mono();
        if (uint64_t(now) >= nextCheck) {
            sCheckIntake(guard, intake);
            nextCheck = uint64_t(now) + kCheckMs;
        }
        void* which = zpoller_wait(poller, int(nextCheck - uint64_t(zclock_mono())) + 1);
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
            const uint64_t peer = sPeer(fd, guard->port, true);
            if (peer == 0) continue;
            intake[fd] = Intake{0, sBytesReceived(fd)};
            const size_t cap =
                peer & kLocalUser ? aSERVER_MAX_PER_LOCAL_USER : aSERVER_MAX_PER_ADDRESS;
            if (counts[peer] >= cap) {
                // Connections whose end this thread missed (events dropped
                // when it lagged) no longer count.
                for (auto it = peers.begin(); it != peers.end();) {
                    auto next = std::next(it);
                    if (it->second == peer && sPeer(it->first, guard->port, false) == 0)
                        forget(it->first);
                    it = next;
                }
            }
            if (counts[peer] >= cap) sCut(guard, fd);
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

void aServerGuard_Delivered(aServerGuard* guard, int fd) {
    if (!guard || fd < 0) return;
    std::lock_guard<std::mutex> hold(guard->deliveredLock);
    ++guard->delivered[fd];
}

void aServerGuard_Cut(aServerGuard* guard, int fd) {
    if (guard && fd >= 0) sCut(guard, fd);
}
