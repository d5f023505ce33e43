// The network server on ZeroMQ: the frontend ROUTER, the broker, the device
// watcher, the discovery responder and the device packet filter. The
// decisions live in the socket-free pieces (aServer_Broker, aServer_Exchanges,
// aServer_StreamBatch, aServer_Frames); this file moves their messages over
// the sockets and the device link.
//
// Threads and sockets: the broker owns the frontend and its end of the device
// pair, puts the requests' packets on the device link and matches the answers
// to them. The device link's reader thread (in the packet filter) owns the
// stream batch and the device pair's other end: it queues answers and due
// batches for the broker and wakes it with an empty frame. The device pair is
// an inproc socket pair private to this server, so no other process can reach
// it. The watcher looks at the device link and finds a lost device again.
#include "aServer_ZeroMQ.h"

#include <arpa/inet.h>
#include <czmq.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include "aDebug.h"
#include "aDefs.h"
#include "aIPv4.h"
#include "aLink.h"
#include "aLinkManagerInternal.h"
#include "aMulticast.h"
#include "aServer_Broker.h"
#include "aServer_Exchanges.h"
#include "aServer_Frames.h"
#include "aServer_Guard.h"
#include "aServer_StreamBatch.h"
#include "aServer_ZeroMQInternal.h"
#include "aTime.h"
#include "aUEI.h"
#include "aZeroMQ.h"
#include "discover.h"
#include "zBeaconInterface.h"

#define aSERVER_CHECK 0x5E7Fu

namespace {

constexpr long kPollMs = 1000;
// How often the broker looks at the device state and expires idle pooled
// writes, and how often the watcher looks at the device link.
constexpr long kBrokerTickMs = 250;
constexpr long kWatchMs = 250;
// A device link down for this long counts as lost (a single failed read
// that the link engine recovers from does not).
constexpr uint64_t kLostAfterMs = 400;
// How long a lost device is looked for before the server gives it up; each
// connect and each question to the device found waits at most
// kRefindStepMs, so a stop ends the search within about that long.
constexpr uint64_t kRefindLimitMs = 15000;
constexpr unsigned long kRefindPauseMs = 500;
constexpr unsigned long kRefindStepMs = 1000;
// A device that has sent heartbeats, or left a request to its own module
// address unanswered, and then sends nothing at all for this long (or for
// three of its heartbeat intervals, when they are longer) is hung: it is
// treated as lost.
constexpr uint64_t kHungAfterMs = 3000;
// Warnings about dropped answers and stalled streaming clients: at most one
// line per this interval.
constexpr uint64_t kWarnIntervalMs = 5000;
constexpr uint64_t kPublishMs = 2000;  // beacon publishing after a discovery beacon
constexpr int kBeaconIntervalMs = 100;
constexpr int kBatchPerTurn = 64;  // messages taken from one socket per broker turn
constexpr size_t kMaxQueuedBatches = 64;
// Device packets waiting for the broker at most; a broker that falls behind
// loses the oldest (their requests run out of time instead).
constexpr size_t kMaxQueuedAnswers = 4096;
// Frames queued for one client at most (its backlog): a streaming client that
// does not read is dropped from the stream once this is full, so one client
// holds at most this many batches (about 4 KB each).
constexpr int kClientBacklogFrames = 100;
constexpr int kFlushSignal = 5;
constexpr int kPipeSendWaitMs = 1000;
// Rounds of replies, answers and new requests one delivery goes through;
// what is left goes on in the next broker turn.
constexpr int kDeliverRounds = 8;

struct Actor;
typedef void (*ActorBody)(zsock_t* pipe, aServer* server, const std::atomic<bool>& stopping);

// A worker thread with one command pipe (a CZMQ PAIR pair). The body signals
// the pipe once it is ready, serves until a message other than a flush
// arrives on the pipe or `stopping` is set, and returns; the thread is joined
// on stop. Stop is bounded: every body looks at `stopping` at least once per
// kPollMs and finishes its current step within a few seconds (one device
// wait, one re-find attempt), whether or not the wake-up message got through.
struct Actor {
    zsock_t* pipe = nullptr;
    std::thread thread;
    std::atomic<bool> stopping{false};
    std::mutex pipeLock;  // the caller's end: stop and aServer_FlushFIFO

    // The body's ready signal (0 ok), or -1 when the thread could not start.
    int start(ActorBody body, aServer* server) {
        zsock_t* backend = nullptr;
        pipe = zsys_create_pipe(&backend);
        if (!pipe) return -1;
        zsock_set_sndtimeo(pipe, kPipeSendWaitMs);
        stopping = false;
        try {
            thread = std::thread(run, body, backend, server, &stopping);
        } catch (...) {
            zsock_destroy(&backend);
            zsock_destroy(&pipe);
            return -1;
        }
        return zsock_wait(pipe);
    }

    bool running() const { return thread.joinable(); }

    void signal(int status) {
        std::lock_guard<std::mutex> hold(pipeLock);
        if (pipe) zsock_signal(pipe, static_cast<byte>(status));
    }

    void stop() {
        std::lock_guard<std::mutex> hold(pipeLock);
        stopping = true;
        if (thread.joinable()) {
            zsock_set_sndtimeo(pipe, 0);  // a wake-up only: never wait for room
            zstr_send(pipe, "$TERM");
            thread.join();
        }
        zsock_destroy(&pipe);
    }

    static void run(ActorBody body, zsock_t* backend, aServer* server,
                    const std::atomic<bool>* stopping) {
        body(backend, server, *stopping);
        zsock_destroy(&backend);
    }
};

const uint32_t kLoopback = htonl(INADDR_LOOPBACK);

bool sIsLoopback(uint32_t address) {
    return address == 0 || address == kLoopback;
}

void sTrace(const char* text) {
    if (aDebug_IsOn(0x04)) std::printf("%s", text);
}

// Takes one whole multipart message without waiting: false when none is
// there. At most keep frames are kept; *parts counts them all; *fd (when
// given) is the descriptor of the connection it came by.
bool sRecvMessage(void* socket, aServerMessage* out, size_t keep, size_t* parts,
                  int* fd = nullptr) {
    out->clear();
    *parts = 0;
    for (;;) {
        zmq_msg_t part;
        zmq_msg_init(&part);
        const int flags = *parts == 0 ? ZMQ_DONTWAIT : 0;
        if (zmq_msg_recv(&part, socket, flags) < 0) {
            zmq_msg_close(&part);
            return *parts > 0;
        }
        // The identity part that the frontend makes may carry no descriptor.
        if (fd && (*parts == 0 || *fd < 0)) *fd = zmq_msg_get(&part, ZMQ_SRCFD);
        if (*parts < keep) {
            const auto* data = static_cast<const uint8_t*>(zmq_msg_data(&part));
            out->emplace_back(data, data + zmq_msg_size(&part));
        }
        ++*parts;
        const bool more = zmq_msg_more(&part);
        zmq_msg_close(&part);
        if (!more) return true;
    }
}

}  // namespace

struct aServer {
    uint16_t checkWord = 0;
    int32_t deviceLinkId = 0;
    uint32_t serialNumber = 0;
    linkType networkType = LINK_INVALID;
    std::atomic<uint8_t> model{0};
    std::atomic<uint8_t> moduleAddress{0};
    bool localOnly = true;
    uint32_t interface = 0;  // asked for at creation; the one used once started
    bool beaconMode = false;
    uint32_t announcedAddress = 0;
    uint16_t frontendPort = 0;
    bool started = false;
    bool filterInstalled = false;
    bool openProtocol = false;  // no CURVE: any peer that reaches the port
    bool authHeld = false;      // holds the process's authenticator

    zsock_t* frontend = nullptr;
    zsock_t* deviceBrokerEnd = nullptr;
    zsock_t* deviceFilterEnd = nullptr;
    zactor_t* beacon = nullptr;
    aServerGuard* guard = nullptr;  // the frontend's connection cap
    Actor broker;
    Actor watch;
    Actor responder;

    aServerStreamBatch streamBatch;  // the device link's reader thread only
    // Batches due and answers, from the reader thread to the broker; the
    // device pair only carries an empty wake-up frame. Bounded: a broker that
    // falls behind loses the oldest rather than growing the queues.
    std::mutex inboxLock;
    std::deque<aServerBytes> batches;
    std::deque<aPacket> answers;
    std::atomic<size_t> streamingClients{0};
    // Held by the watcher while it makes the device link again, and by the
    // broker while it puts packets on it: a reset rewrites the link's record,
    // so the two never use the link at once. The broker only tries it (a
    // device being looked for again fails the request at once).
    std::mutex deviceLinkLock;
    // Written by the watcher (which watches and re-finds the device), read
    // by the broker and the discovery responder.
    std::atomic<int> deviceState{aSERVER_DEVICE_SERVING};
    std::atomic<size_t> droppedAnswers{0};
    std::atomic<size_t> stalledStreamingClients{0};
    // When the device last sent anything, last sent a heartbeat, and when a
    // request to it last ended without an answer (0: never).
    std::atomic<uint64_t> lastHeardMs{0};
    std::atomic<uint64_t> lastHeartbeatMs{0};
    std::atomic<uint64_t> heartbeatGapMs{0};
    std::atomic<uint64_t> lastUnansweredMs{0};
    bool mismatchTold = false;  // the watcher only
};

namespace {

bool sValid(const aServer* server) {
    return server && server->checkWord == aSERVER_CHECK;
}

// Discovery is answered only for a device with a model that is being served.
bool sAnnounced(const aServer* server) {
    return server->model.load() != 0 && server->deviceState.load() == aSERVER_DEVICE_SERVING;
}

// The 128-byte specifier the server announces.
void sNetworkSpec(const aServer* server, uint8_t out[128]) {
    linkSpec spec;
    std::memset(&spec, 0, sizeof spec);
    spec.type = server->networkType;
    spec.serialNumber = server->serialNumber;
    spec.moduleAddress = server->moduleAddress.load();
    spec.model = server->model.load();
    spec.t.ip.ipAddress = server->announcedAddress;
    spec.t.ip.ipPort = server->frontendPort;
    aLinkSpec_ToBytes(spec, out);
}

// ---- Device packets, on the device link's reader thread -------------------

// Stream packets go into the batch, heartbeats are left to the link engine,
// every other packet is an answer for the broker while the device is served
// (while it is being looked for, the watcher takes the answers to its own
// questions from the link).
uint8_t _devicePacketFilter(const aPacket* packet, void* reference) {
    auto* server = static_cast<aServer*>(reference);
    if (!aVALIDPACKET(packet) || !server) return 0;
    const uint64_t now = aTime_GetMSTicks();
    server->lastHeardMs = now;
    const bool heartbeat = aServer_IsHeartbeat(*packet);
    if (heartbeat) {
        const uint64_t last = server->lastHeartbeatMs.exchange(now);
        if (last != 0) server->heartbeatGapMs = now - last;
    }
    // Until a device found again has proven to be the served one, its
    // samples go to nobody.
    const bool serving = server->deviceState.load() == aSERVER_DEVICE_SERVING;
    if (!serving && aUEI_isStreamPacket(packet)) return 1;
    aServerBytes due;
    const bool stream = server->streamBatch.offer(*packet, &due);
    const bool answer = !stream && !heartbeat && serving;
    if (!due.empty() || answer) {
        bool wake = false;
        {
            std::lock_guard<std::mutex> hold(server->inboxLock);
            wake = server->batches.empty() && server->answers.empty();
            if (!due.empty()) {
                if (server->batches.size() >= kMaxQueuedBatches) server->batches.pop_front();
                server->batches.push_back(std::move(due));
            }
            if (answer) {
                if (server->answers.size() >= kMaxQueuedAnswers) server->answers.pop_front();
                server->answers.push_back(*packet);
            }
        }
        // One wake-up per run: the broker takes everything queued.
        if (wake && zmq_send(zsock_resolve(server->deviceFilterEnd), "", 0, ZMQ_DONTWAIT) < 0)
            sTrace("Failed to wake the broker!\n");
    }
    return stream || answer ? 1 : 0;
}

uint8_t sAcceptAll(const aPacket*, void*) {
    return 1;
}

// ---- Broker ---------------------------------------------------------------

struct BrokerState {
    explicit BrokerState(aServer* s)
        : server(s),
          frontend(zsock_resolve(s->frontend)),
          device(zsock_resolve(s->deviceBrokerEnd)) {
        core.setKeyHeld([this](const aServerKey& key) { return exchanges.holds(key); });
    }
    aServer* server;
    void* frontend;
    void* device;
    aServerBroker core;
    aServerBroker::Output out;
    aServerExchanges exchanges;
    std::vector<aServerReply> done;  // replies for the core
    bool publishing = false;
    uint64_t beaconStart = 0;
    int deviceState = aSERVER_DEVICE_SERVING;
    size_t warnedDropped = 0;
    size_t warnedStalled = 0;
    size_t warnedLate = 0;
    uint64_t warnedMs = 0;
};

// Sends [identity, frame] without waiting: 0 when sent, else the errno.
// EHOSTUNREACH: the client is gone (the frontend is mandatory routing);
// EAGAIN: its backlog is full (it does not read) and the frame is not sent.
int sSendToClient(void* frontend, const std::string& identity, const aServerBytes& frame) {
    if (zmq_send(frontend, identity.data(), identity.size(), ZMQ_SNDMORE | ZMQ_DONTWAIT) < 0)
        return errno;
    zmq_send(frontend, frame.data(), frame.size(), ZMQ_DONTWAIT);
    return 0;
}

bool sDeviceLinkUp(int32_t linkId) {
    const int32_t status = aLink_GetStatus(linkId);
    return status == LINK_STATUS_RUNNING || status == LINK_STATUS_SYNCING;
}

// Puts a request's packets on the device link (they go out back to back). A
// request that cannot reach the device ends at once, with an error answer
// where its client waits for one, never half-sent in silence.
void sSendToDevice(BrokerState& state, const aServerRequest& request) {
    const int32_t link = state.server->deviceLinkId;
    std::unique_lock<std::mutex> hold(state.server->deviceLinkLock, std::try_to_lock);
    bool sent = hold.owns_lock() && state.server->deviceState.load() == aSERVER_DEVICE_SERVING &&
                sDeviceLinkUp(link);
    for (size_t i = 0; sent && i < request.packets.size(); ++i)
        sent = aLink_PutPacket(link, &request.packets[i]) == aErrNone;
    if (sent)
        state.exchanges.sent(request, aTime_GetMSTicks(), &state.done);
    else
        state.done.push_back(aServer_FailedReply(request));
}

// Hands the ended requests' replies to the core and carries out what it
// decided: requests to the device, answers and batches to the clients.
void sDeliver(BrokerState& state) {
    for (int round = 0; round < kDeliverRounds; ++round) {
        std::vector<aServerReply> done = std::move(state.done);
        state.done.clear();
        for (const aServerReply& reply : done) state.core.deviceReply(reply, &state.out);
        if (state.out.empty()) break;
        aServerBroker::Output out = std::move(state.out);
        state.out.clear();
        for (const aServerRequest& request : out.toDevice) sSendToDevice(state, request);
        for (const auto& [identity, frame] : out.toClients) {
            const int error = sSendToClient(state.frontend, identity, frame);
            if (error == EHOSTUNREACH) state.core.clientUnreachable(identity);
            if (error != 0) {
                state.core.answerDropped();
                sTrace("Failed to send packet out!\n");
            }
        }
        for (const auto& [identity, batch] : out.toStreaming) {
            const int error = sSendToClient(state.frontend, identity, batch);
            if (error == EHOSTUNREACH) state.core.clientUnreachable(identity);
            if (error == EAGAIN) state.core.streamingClientStalled(identity);
        }
        state.core.dispatch(&state.out);
    }
}

// One warning line when answers were dropped, came too late or streaming
// clients stalled since the last one (at most one line per kWarnIntervalMs).
void sWarn(BrokerState& state) {
    const uint64_t now = aTime_GetMSTicks();
    const size_t dropped = state.core.droppedAnswers();
    const size_t stalled = state.core.stalledStreamingClients();
    const size_t late = state.exchanges.late();
    state.server->droppedAnswers = dropped;
    state.server->stalledStreamingClients = stalled;
    if (dropped == state.warnedDropped && stalled == state.warnedStalled &&
        late == state.warnedLate)
        return;
    if (state.warnedMs != 0 && now - state.warnedMs < kWarnIntervalMs) return;
    std::fprintf(stderr,
                 "warning: network server for %08X: %zu answers dropped for clients that do not "
                 "read, %zu device answers dropped that came after their request gave up, %zu "
                 "streaming clients dropped for a full backlog\n",
                 unsigned(state.server->serialNumber), dropped, late, stalled);
    state.warnedDropped = dropped;
    state.warnedStalled = stalled;
    state.warnedLate = late;
    state.warnedMs = now;
}

void _serverWorker_broker_frontend(BrokerState& state) {
    aServerMessage message;
    size_t parts = 0;
    int fd = -1;
    for (int i = 0; i < kBatchPerTurn && sRecvMessage(state.frontend, &message, 2, &parts, &fd);
         ++i) {
        // [identity, frame] only: a client that sends more parts breaks the
        // protocol and is cut off.
        if (parts != 2) {
            aServerGuard_Cut(state.server->guard, fd);
            continue;
        }
        aServerGuard_Delivered(state.server->guard, fd);
        const std::string identity(message[0].begin(), message[0].end());
        state.core.frontend(identity, message[1].data(), message[1].size(), &state.out,
                            aTime_GetMSTicks());
        sDeliver(state);
    }
}

// Takes what the reader thread queued: answers end their requests, batches
// go to the streaming clients. The wake-ups are taken first, so that one
// that comes later always has something left to take.
void _serverWorker_broker_device(BrokerState& state) {
    aServerMessage message;
    size_t parts = 0;
    for (int i = 0; i < kBatchPerTurn && sRecvMessage(state.device, &message, 1, &parts); ++i) {
    }
    std::deque<aServerBytes> batches;
    std::deque<aPacket> answers;
    {
        std::lock_guard<std::mutex> hold(state.server->inboxLock);
        batches.swap(state.server->batches);
        answers.swap(state.server->answers);
    }
    const uint64_t now = aTime_GetMSTicks();
    const size_t dropped = state.exchanges.unmatched() + state.exchanges.late();
    for (const aPacket& answer : answers) state.exchanges.answer(answer, now, &state.done);
    if (state.exchanges.unmatched() + state.exchanges.late() != dropped && aDebug_IsOn(0x04))
        std::printf("Dropped device packets that no request waits for: %zu late, %zu unasked\n",
                    state.exchanges.late(), state.exchanges.unmatched());
    for (const aServerBytes& batch : batches) state.core.streamBatch(batch, &state.out);
    sDeliver(state);
}

void _serverWorker_broker_beacon(BrokerState& state) {
    aServer* server = state.server;
    char* sender = zstr_recv(server->beacon);
    zframe_t* payload = sender ? zframe_recv(server->beacon) : nullptr;
    const size_t filterSize = std::strlen(aDISCOVERY_BEACON_FILTER);
    const bool discovery =
        payload && zframe_size(payload) >= filterSize &&
        std::memcmp(zframe_data(payload), aDISCOVERY_BEACON_FILTER, filterSize) == 0;
    zframe_destroy(&payload);
    zstr_free(&sender);
    if (!discovery || state.publishing) return;
    if (!sAnnounced(server)) {
        sTrace("Discovery not allowed (Beacon), model not set.\n");
        return;
    }
    uint8_t spec[128];
    sNetworkSpec(server, spec);
    zsock_send(server->beacon, "sbi", "PUBLISH", spec, size_t(sizeof spec), kBeaconIntervalMs);
    state.beaconStart = aTime_GetMSTicks();
    state.publishing = true;
}

void _serverWorker_broker(zsock_t* pipe, aServer* server, const std::atomic<bool>& stopping) {
    BrokerState state(server);
    zsock_signal(pipe, 0);
    for (bool running = true; running && !stopping;) {
        zmq_pollitem_t items[] = {
            {zsock_resolve(pipe), 0, ZMQ_POLLIN, 0},
            {state.device, 0, ZMQ_POLLIN, 0},
            {server->beacon ? zsock_resolve(server->beacon) : nullptr, 0, ZMQ_POLLIN, 0},
            {state.frontend, 0, ZMQ_POLLIN, 0},
        };
        const uint64_t before = aTime_GetMSTicks();
        long timeout = kBrokerTickMs;
        if (state.publishing) {
            const uint64_t elapsed = before - state.beaconStart;
            timeout = std::min(timeout, elapsed >= kPublishMs ? 0 : long(kPublishMs - elapsed) + 1);
        }
        // Wake up for the first request whose answer wait runs out.
        if (const uint64_t deadline = state.exchanges.nextDeadline())
            timeout = std::min(timeout, deadline <= before ? 0 : long(deadline - before));
        // Work left over from the last delivery goes on at once.
        if (!state.done.empty() || !state.out.empty()) timeout = 0;
        // The beacon slot is skipped (moved to the end) when there is none.
        if (!server->beacon) std::swap(items[2], items[3]);
        const int count = server->beacon ? 4 : 3;
        if (zmq_poll(items, count, timeout) < 0 && errno == ETERM) break;

        if (items[0].revents & ZMQ_POLLIN) {
            zmsg_t* message = zmsg_recv(pipe);
            const int signal = message ? zmsg_signal(message) : -1;
            if (signal == kFlushSignal)
                state.core.flush();
            else
                running = false;
            zmsg_destroy(&message);
        }
        // A lost device is not announced, the requests at it end with error
        // answers, and new ones are refused at once until it is found again.
        const int deviceState = server->deviceState.load();
        if (deviceState != state.deviceState) {
            state.deviceState = deviceState;
            if (deviceState != aSERVER_DEVICE_SERVING) state.exchanges.failAll(&state.done);
            state.core.setDeviceLost(deviceState != aSERVER_DEVICE_SERVING, &state.out);
        }
        if (running) {
            if (items[1].revents & ZMQ_POLLIN) _serverWorker_broker_device(state);
            if (server->beacon && (items[2].revents & ZMQ_POLLIN))
                _serverWorker_broker_beacon(state);
            if (items[server->beacon ? 3 : 2].revents & ZMQ_POLLIN)
                _serverWorker_broker_frontend(state);
        }
        const uint64_t now = aTime_GetMSTicks();
        std::vector<uint8_t> silent;
        state.exchanges.expire(now, &state.done, &silent);
        // Only the device's own address going silent tells of a hung
        // device; a module behind it, or one that is not there, does not.
        const uint8_t own = server->moduleAddress.load();
        for (uint8_t address : silent)
            if (address == aLINK_SYNC_ADDRESS || (own != 0 && address == own))
                server->lastUnansweredMs = now;
        state.core.expire(now, &state.out);
        state.core.dispatch(&state.out);  // keys no longer held
        sDeliver(state);
        if (state.publishing && (aTime_GetMSTicks() - state.beaconStart > kPublishMs ||
                                 deviceState != aSERVER_DEVICE_SERVING)) {
            zstr_sendx(server->beacon, "SILENCE", nullptr);
            state.publishing = false;
        }
        server->streamingClients = state.core.streamingCount();
        sWarn(state);
    }
    if (state.publishing) zstr_sendx(server->beacon, "SILENCE", nullptr);
}

// ---- Device watcher ---------------------------------------------------------

// Waits up to ms for the pipe (a stop) or `stopping`: true when asked to stop.
bool sPauseUnlessStopped(void* pipeSocket, const std::atomic<bool>& stopping, long ms) {
    const uint64_t end = aTime_GetMSTicks() + uint64_t(ms);
    for (uint64_t now = aTime_GetMSTicks(); !stopping && now < end; now = aTime_GetMSTicks()) {
        zmq_pollitem_t item = {pipeSocket, 0, ZMQ_POLLIN, 0};
        if (zmq_poll(&item, 1, long(end - now)) < 0 && errno == ETERM) return true;
        if (item.revents & ZMQ_POLLIN) return true;
    }
    return stopping;
}

// Asks the device found on the link who it is: true when it answers with the
// served device's serial number (and model, when one is known). A different
// device is told once in one line; it is never served under this serial.
bool sSameDevice(aServer* server, const std::atomic<bool>& stopping) {
    const int32_t link = server->deviceLinkId;
    aLink_DrainPackets(link, sAcceptAll, nullptr);
    uint8_t address = 0;
    uint32_t serial = 0;
    uint8_t model = 0;
    if (_aLink_GetModuleAddress(link, &address) != aErrNone || stopping) return false;
    if (_aLink_GetSerialNumber(link, address, &serial) != aErrNone || stopping) return false;
    const uint8_t served = server->model.load();
    if (served != 0 && _aLink_GetModel(link, address, &model) != aErrNone) return false;
    if (serial == server->serialNumber && (served == 0 || model == served)) return true;
    if (!server->mismatchTold)
        std::fprintf(stderr,
                     "error: network server for %08X: another device (%08X) answers at its "
                     "address; not served\n",
                     unsigned(server->serialNumber), unsigned(serial));
    server->mismatchTold = true;
    return false;
}

// The device link is lost (or the device hung): it is made again from its
// device's identity (the USB serial number, the TCP/IP address and port) until
// the same device answers on it or kRefindLimitMs have passed. Each step
// (one connect, one question) waits at most kRefindStepMs, so a stop ends the
// search soon. Meanwhile the broker refuses requests at once. The server's
// packet filter stays installed across the reset, so stream forwarding goes
// on once the device is back. Returns the new device state.
int sRefindDevice(aServer* server, void* pipeSocket, const std::atomic<bool>& stopping) {
    const uint64_t start = aTime_GetMSTicks();
    server->mismatchTold = false;
    auto left = [start] {
        const uint64_t spent = aTime_GetMSTicks() - start;
        return spent >= kRefindLimitMs ? 0ul : (unsigned long)(kRefindLimitMs - spent);
    };
    while (!stopping && left() > 0) {
        aErr reset = aErrNone;
        {
            std::lock_guard<std::mutex> hold(server->deviceLinkLock);
            reset = aLink_ResetOnce(server->deviceLinkId, std::min(kRefindStepMs, left()));
        }
        if (reset == aErrNone) {
            // Up once running (a USB link also synchronises first).
            for (int i = 0; i < 40 && !stopping && left() > 0; ++i) {
                if (aLink_GetStatus(server->deviceLinkId) == LINK_STATUS_RUNNING) {
                    if (!sSameDevice(server, stopping)) break;
                    server->deviceState = aSERVER_DEVICE_SERVING;
                    aLink_DrainPackets(server->deviceLinkId, sAcceptAll, nullptr);
                    server->lastHeardMs = aTime_GetMSTicks();
                    return aSERVER_DEVICE_SERVING;
                }
                if (sPauseUnlessStopped(pipeSocket, stopping, 50)) break;
            }
        }
        if (sPauseUnlessStopped(pipeSocket, stopping, long(std::min(kRefindPauseMs, left()))))
            break;
    }
    return stopping ? aSERVER_DEVICE_LOST : aSERVER_DEVICE_GONE;
}

// True when the device has gone quiet although it should not: it sent
// heartbeats, or a request to it went unanswered, and nothing came since.
bool sDeviceHung(const aServer* server, uint64_t now) {
    const uint64_t heard = server->lastHeardMs.load();
    const uint64_t quiet = std::max(kHungAfterMs, 3 * server->heartbeatGapMs.load());
    if (heard == 0 || now - heard < quiet) return false;
    return server->lastHeartbeatMs.load() != 0 || server->lastUnansweredMs.load() > heard;
}

void _serverWorker_watchDevice(zsock_t* pipe, aServer* server, const std::atomic<bool>& stopping) {
    void* pipeSocket = zsock_resolve(pipe);
    zsock_signal(pipe, 0);
    uint64_t downSince = 0;
    server->lastHeardMs = aTime_GetMSTicks();
    while (!stopping) {
        // Down for kLostAfterMs, or hung, means lost, and the device is
        // looked for again.
        if (server->deviceState.load() == aSERVER_DEVICE_SERVING) {
            const uint64_t now = aTime_GetMSTicks();
            const bool up = sDeviceLinkUp(server->deviceLinkId);
            if (up && !sDeviceHung(server, now)) {
                downSince = 0;
            } else if (up || (downSince != 0 && now - downSince >= kLostAfterMs)) {
                sTrace(up ? "Device hung, looking for it again\n"
                          : "Device link lost, looking for the device again\n");
                server->deviceState = aSERVER_DEVICE_LOST;
                server->lastHeartbeatMs = 0;
                server->heartbeatGapMs = 0;
                server->deviceState = sRefindDevice(server, pipeSocket, stopping);
                downSince = 0;
                continue;
            } else if (downSince == 0) {
                downSince = now;
            }
        }
        const long timeout = downSince ? long(kLostAfterMs / 4) : kWatchMs;
        if (sPauseUnlessStopped(pipeSocket, stopping, timeout)) break;
    }
}

// ---- Loopback multicast responder -------------------------------------------

void _serverWorker_multicastDiscovery(zsock_t* pipe, aServer* server,
                                      const std::atomic<bool>& stopping) {
    const uint32_t group = aIPv4_FromText(aDISCOVERY_LOOPBACK_GROUP);
    aMulticast* receiver = nullptr;
    aMulticast* sender = nullptr;
    for (int attempt = 0; attempt < aDISCOVERY_SERVER_SLOTS && !sender; ++attempt) {
        int slot = 0;
        for (; slot < aDISCOVERY_SERVER_SLOTS && !receiver; ++slot)
            receiver = aMulticast_Create(0, group, uint16_t(aDISCOVERY_SERVER_BASE_PORT + slot),
                                         aMulticast_Receiver);
        if (!receiver) break;
        sender = aMulticast_Create(0, group, uint16_t(aDISCOVERY_CLIENT_BASE_PORT + slot - 1),
                                   aMulticast_Sender);
        if (!sender) aMulticast_Destroy(&receiver);
    }
    // Only local processes are to find a loopback server.
    if (receiver && !aMulticast_LimitToLoopback(receiver))
        sTrace("Multicast responder not limited to the loopback interface\n");
    // Without its sockets the responder cannot be found: the server's start
    // fails instead of serving a device that nobody can discover.
    if (!sender) {
        sTrace("No free discovery port for the multicast responder\n");
        zsock_signal(pipe, 1);
        return;
    }
    zsock_signal(pipe, 0);

    void* pipeSocket = zsock_resolve(pipe);
    while (!stopping) {
        zmq_pollitem_t items[] = {{pipeSocket, 0, ZMQ_POLLIN, 0},
                                  {nullptr, aMulticast_GetDescriptor(receiver), ZMQ_POLLIN, 0}};
        if (zmq_poll(items, receiver ? 2 : 1, kPollMs) < 0 && errno == ETERM) break;
        if (items[0].revents & ZMQ_POLLIN) break;
        if (!(items[1].revents & ZMQ_POLLIN)) continue;
        uint8_t request[8];
        if (aMulticast_Receive(receiver, request, sizeof request) != 4) continue;
        uint32_t value;
        std::memcpy(&value, request, 4);
        if (value != aDISCOVERY_MULTICAST_REQUEST) continue;
        if (!sAnnounced(server)) {
            sTrace("Discovery not allowed (Multicast), model not set.\n");
            continue;
        }
        uint8_t spec[128];
        sNetworkSpec(server, spec);
        aMulticast_Send(sender, spec, sizeof spec);
    }
    aMulticast_Destroy(&receiver);
    aMulticast_Destroy(&sender);
}

// ---- Start and stop ---------------------------------------------------------

// Chooses the interface and, on a non-loopback interface (never when
// localOnly), makes the beacon; on loopback the multicast responder answers
// discovery instead (started once the frontend has its port).
bool _configureInterface(aServer* server) {
    uint32_t interfaces[50];
    const int count = aDiscovery_GetIPv4Interfaces(interfaces, 50);
    server->beaconMode = false;
    if (server->localOnly) {
        server->interface = kLoopback;
    } else if (sIsLoopback(server->interface)) {
        server->interface = kLoopback;
        for (int i = 0; i < count; ++i) {
            if (!sIsLoopback(interfaces[i])) {
                server->interface = interfaces[i];
                break;
            }
        }
    }
    if (!sIsLoopback(server->interface)) {
        const std::string text = aIPv4_ToText(server->interface);
        if (!zBeaconInterface_backupSetAndLock(text.c_str())) return false;
        server->beacon = zactor_new(zbeacon, nullptr);
        char* hostname = nullptr;
        if (server->beacon) {
            zsock_send(server->beacon, "si", "CONFIGURE", int(aDISCOVERY_BEACON_PORT));
            hostname = zstr_recv(server->beacon);
        }
        zBeaconInterface_restoreAndUnlock();
        server->announcedAddress = hostname ? aIPv4_FromText(hostname) : 0;
        zstr_free(&hostname);
        if (server->announcedAddress == 0) return false;
        zsock_send(server->beacon, "sb", "SUBSCRIBE", aDISCOVERY_BEACON_FILTER,
                   std::strlen(aDISCOVERY_BEACON_FILTER));
        zsock_set_rcvtimeo(server->beacon, 100);
        server->beaconMode = true;
        return true;
    }
    server->announcedAddress = kLoopback;
    return true;
}

// A bound and connected inproc PAIR pair private to this server.
bool sMakePair(aServer* server, const char* name, zsock_t** bound, zsock_t** connected) {
    char endpoint[96];
    std::snprintf(endpoint, sizeof endpoint, "inproc://lvserver-%p-%s", static_cast<void*>(server),
                  name);
    *bound = zsock_new(ZMQ_PAIR);
    *connected = zsock_new(ZMQ_PAIR);
    if (!*bound || !*connected) return false;
    zsock_set_linger(*bound, 0);
    zsock_set_linger(*connected, 0);
    return zsock_bind(*bound, "%s", endpoint) == 0 &&
           zsock_connect(*connected, "%s", endpoint) == 0;
}

void _deinitServer(aServer* server) {
    if (server->filterInstalled)
        aLink_InstallUserPacketFilter(server->deviceLinkId, nullptr, server);
    server->filterInstalled = false;
    server->watch.stop();
    server->broker.stop();
    server->responder.stop();
    if (server->frontend) aServerGuard_Stop(&server->guard, zsock_resolve(server->frontend));
    zactor_destroy(&server->beacon);
    zsock_destroy(&server->frontend);
    zsock_destroy(&server->deviceBrokerEnd);
    zsock_destroy(&server->deviceFilterEnd);
    if (server->authHeld) aZeroMQ_ReleaseServer();
    server->authHeld = false;
    server->started = false;
    sTrace("server task exit\n");
}

bool _initServer(aServer* server) {
    aZeroMQ_Init();
    server->frontend = zsock_new(ZMQ_ROUTER);
    if (!server->frontend) return false;
    zsock_set_router_mandatory(server->frontend, 1);
    zsock_set_linger(server->frontend, 0);
    zsock_set_sndhwm(server->frontend, kClientBacklogFrames);
    // Keys, authentication, handshake interval and frame limit.
    if (!aZeroMQ_PrepareServer(zsock_resolve(server->frontend), server->openProtocol, nullptr))
        return false;
    server->authHeld = !server->openProtocol;
    if (!_configureInterface(server)) return false;

    const int port =
        zsock_bind(server->frontend, "tcp://%s:*", aIPv4_ToText(server->interface).c_str());
    if (port <= 0) {
        sTrace("Could not find open port\n");
        return false;
    }
    server->frontendPort = uint16_t(port);
    server->guard = aServerGuard_Start(zsock_resolve(server->frontend), server->frontendPort);
    if (!sMakePair(server, "device", &server->deviceBrokerEnd, &server->deviceFilterEnd))
        return false;

    if (!server->beaconMode &&
        server->responder.start(_serverWorker_multicastDiscovery, server) != 0)
        return false;
    if (server->broker.start(_serverWorker_broker, server) != 0 ||
        server->watch.start(_serverWorker_watchDevice, server) != 0)
        return false;
    if (aLink_InstallUserPacketFilter(server->deviceLinkId, _devicePacketFilter, server) !=
        aErrNone)
        return false;
    server->filterInstalled = true;
    aLink_DrainPackets(server->deviceLinkId, sAcceptAll, nullptr);
    return true;
}

}  // namespace

aServer* aServer_Create(uint32_t deviceLinkId, uint32_t interface, bool localOnly) {
    aLinkEntry* entry = sLookupEntryByID(int32_t(deviceLinkId));
    if (!entry) {
        sTrace("Could not find device Item\n");
        return nullptr;
    }
    linkType networkType;
    switch (entry->type) {
        case LINK_USB:
            networkType = LINK_ANET_USB;
            break;
        case LINK_TCPIP:
            networkType = LINK_ANET_TCPIP;
            break;
        case LINK_SERIAL:
            networkType = LINK_ANET_SERIAL;
            break;
        default:
            if (aDebug_IsOn(0x04)) std::printf("Unhandled linkType: %d\n", int(entry->type));
            return nullptr;
    }
    auto* server = new (std::nothrow) aServer;
    if (!server) return nullptr;
    server->checkWord = aSERVER_CHECK;
    server->deviceLinkId = int32_t(deviceLinkId);
    server->serialNumber = entry->identifier0;
    server->networkType = networkType;
    server->localOnly = localOnly;
    server->interface = interface ? interface : kLoopback;
    return server;
}

aErr aServer_Start(aServer* server) {
    if (!sValid(server)) return aErrParam;
    if (server->started) return aErrNone;
    if (!_initServer(server)) {
        _deinitServer(server);
        return aErrResource;
    }
    server->started = true;
    return aErrNone;
}

aErr aServer_Destroy(aServer** server) {
    if (!server || !sValid(*server)) return aErrParam;
    _deinitServer(*server);
    (*server)->checkWord = 0;
    delete *server;
    *server = nullptr;
    return aErrNone;
}

aErr aServer_GetPort(aServer* server, uint16_t* port) {
    if (!sValid(server) || !port) return aErrParam;
    *port = server->frontendPort;
    return aErrNone;
}

aErr aServer_GetInterface(aServer* server, uint32_t* interface) {
    if (!sValid(server) || !interface) return aErrParam;
    *interface = server->interface;
    return aErrNone;
}

aErr aServer_SetModuleAddress(aServer* server, uint8_t moduleAddress) {
    if (!sValid(server)) return aErrParam;
    server->moduleAddress = moduleAddress;
    return aErrNone;
}

aErr aServer_SetOpenProtocol(aServer* server, bool openProtocol) {
    if (!sValid(server) || server->started) return aErrParam;
    server->openProtocol = openProtocol;
    return aErrNone;
}

aErr aServer_SetModel(aServer* server, uint8_t model) {
    if (!sValid(server)) return aErrParam;
    server->model = model;
    return aErrNone;
}

aErr aServer_FlushFIFO(aServer* server) {
    if (!sValid(server)) return aErrParam;
    server->broker.signal(kFlushSignal);
    return aErrNone;
}

size_t aServer_StreamingClientCount(aServer* server) {
    return sValid(server) ? server->streamingClients.load() : 0;
}

bool aServer_IsBeaconMode(aServer* server) {
    return sValid(server) && server->beaconMode;
}

int aServer_GetDeviceState(aServer* server) {
    return sValid(server) ? server->deviceState.load() : aSERVER_DEVICE_GONE;
}
