// Network client stream: the link's writer sends each frame straight on the
// socket to the server, the link's reader receives straight from it. The
// socket is not thread-safe, so every call on it is made under one lock, which
// is never held while waiting.
// The reader waits on the socket's notification descriptor (ZMQ_FD). That
// descriptor is edge-triggered: any call on the socket may take its signal,
// and only the socket's events (ZMQ_EVENTS, read after every operation) tell
// what is there. So the reader waits only after the events showed no frame,
// and the writer, when the events after its send show a frame waiting (its
// send may have taken the signal for it), wakes the reader through an
// in-process pair.
#include "aStream_ZeroMQClient.h"

#include <czmq.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "aFrameReader.h"
#include "aHandshake.h"
#include "aIPv4.h"
#include "aKeys.h"
#include "aStream.h"
#include "aTime.h"
#include "aZeroMQ.h"

namespace {

constexpr uint16_t kClientCheck = 0xC1E7;
// A read with nothing received waits this long before it answers aErrNotReady.
// Short, because the link's reader looks at its stop flag only between reads:
// releasing a client link waits for the read in progress. An idle link thus
// wakes 50 times a second, a few microseconds each.
constexpr int kReadWaitMs = 20;
// How long creation waits for the server's connection.
constexpr int kConnectWaitMs = 1000;
// Most wake-ups taken off the pair per wait (it holds a few at most).
constexpr int kWakeDrain = 8;

struct ZeroMQClient {
    uint16_t checkWord = kClientCheck;
    std::mutex serverLock;      // every call on server and wakeSend
    zsock_t* server = nullptr;  // the socket to the server
    void* serverHandle = nullptr;
    zmq_fd_t serverFd{};             // its notification descriptor, the reader waits on it
    zsock_t* wakeSend = nullptr;     // the writer's end of the wake-up pair
    zsock_t* wakeReceive = nullptr;  // the reader's end
    aFrameReader current;            // the reader's
};

ZeroMQClient* sValid(void* reference) {
    ZeroMQClient* c = static_cast<ZeroMQClient*>(reference);
    return (c && c->checkWord == kClientCheck && c->server) ? c : nullptr;
}

// The socket's events (ZMQ_POLLIN, ZMQ_POLLOUT), or -1 when they cannot be
// read (the context is going away). The caller holds serverLock.
int sEventsLocked(ZeroMQClient* c) {
    int events = 0;
    size_t size = sizeof events;
    if (zmq_getsockopt(c->serverHandle, ZMQ_EVENTS, &events, &size) != 0) return -1;
    return events;
}

// The wake-up pair: an in-process PAIR, so no other program can reach it.
// The writer's end connects to the reader's; what it sends before the
// reader's end has taken the connection waits in the pair. A wake-up or two
// waiting is as good as many, so the pair holds no more.
aErr sMakeWakePair(ZeroMQClient* c) {
    static std::atomic<int> sPairs{0};
    c->wakeReceive = zsock_new(ZMQ_PAIR);
    c->wakeSend = zsock_new(ZMQ_PAIR);
    if (!c->wakeReceive || !c->wakeSend) return aErrMemory;
    zsock_set_rcvhwm(c->wakeReceive, 1);
    zsock_set_sndhwm(c->wakeSend, 1);
    char endpoint[64];
    std::snprintf(endpoint, sizeof endpoint, "inproc://lumivance-client-wake-%d", ++sPairs);
    if (zsock_bind(c->wakeReceive, "%s", endpoint) != 0) return aErrConnection;
    if (zsock_connect(c->wakeSend, "%s", endpoint) != 0) return aErrConnection;
    return aErrNone;
}

void sDrainWakeUps(ZeroMQClient* c) {
    void* handle = zsock_resolve(c->wakeReceive);
    char none = 0;
    for (int i = 0; i < kWakeDrain; ++i) {
        if (zmq_recv(handle, &none, sizeof none, ZMQ_DONTWAIT) < 0) break;
    }
}

void sRelease(ZeroMQClient* c) {
    zsock_destroy(&c->server);
    zsock_destroy(&c->wakeSend);
    zsock_destroy(&c->wakeReceive);
    c->current.clear();
    c->checkWord = 0;
    delete c;
}

// Takes the next frame from the server into the current one, waiting for it
// at most kReadWaitMs. aErrNotReady when none came; aErrConnection when none
// came and a send could not go now (no live connection: the server is lost,
// and the link leaves its running status instead of waiting in silence);
// aErrIO when the socket fails.
aErr sReceive(ZeroMQClient* c) {
    const uint64_t deadline = aTime_GetMSTicks() + kReadWaitMs;
    zmq_pollitem_t items[2] = {{zsock_resolve(c->wakeReceive), 0, ZMQ_POLLIN, 0},
                               {nullptr, c->serverFd, ZMQ_POLLIN, 0}};
    for (;;) {
        zmq_msg_t frame;
        zmq_msg_init(&frame);
        int events = 0;
        int received = -1;
        {
            std::lock_guard<std::mutex> hold(c->serverLock);
            events = sEventsLocked(c);
            if (events > 0 && (events & ZMQ_POLLIN))
                received = zmq_msg_recv(&frame, c->serverHandle, ZMQ_DONTWAIT);
        }
        if (received >= 0) {
            const aErr err = c->current.take(static_cast<const uint8_t*>(zmq_msg_data(&frame)),
                                             zmq_msg_size(&frame));
            zmq_msg_close(&frame);
            return err;
        }
        zmq_msg_close(&frame);
        if (events < 0 || (events & ZMQ_POLLIN)) return aErrIO;
        const uint64_t now = aTime_GetMSTicks();
        if (now >= deadline) return (events & ZMQ_POLLOUT) ? aErrNotReady : aErrConnection;
        const int rc = zmq_poll(items, 2, static_cast<long>(deadline - now));
        if (rc < 0 && errno != EINTR) return aErrIO;
        if (rc > 0 && (items[0].revents & ZMQ_POLLIN)) sDrainWakeUps(c);
    }
}

aErr sZeroMQStreamGet(uint8_t* out, void* reference) {
    ZeroMQClient* c = sValid(reference);
    if (!c || !out) return aErrParam;
    if (c->current.empty()) {
        const aErr err = sReceive(c);
        if (err != aErrNone) return err;
    }
    return c->current.next(out);
}

aErr sZeroMQStreamPut(const uint8_t*, void*) {
    return aErrUnimplemented;
}

// The bytes become one frame for the server, sent without waiting.
// aErrConnection when the socket cannot take it now: it queues only on a live
// connection, so the server is gone (for now) or does not keep up (the
// high-water mark); the frame is dropped. aErrIO when the socket fails.
aErr sZeroMQStreamWrite(const uint8_t* data, size_t length, void* reference) {
    ZeroMQClient* c = sValid(reference);
    if (!c || (!data && length > 0)) return aErrParam;
    bool sent = false;
    int error = 0;
    {
        std::lock_guard<std::mutex> hold(c->serverLock);
        sent = zmq_send(c->serverHandle, data, length, ZMQ_DONTWAIT) == static_cast<int>(length);
        if (!sent) error = zmq_errno();
        const int events = sEventsLocked(c);
        // A full pair needs no more: the reader has a wake-up waiting.
        if (events > 0 && (events & ZMQ_POLLIN))
            zmq_send(zsock_resolve(c->wakeSend), nullptr, 0, ZMQ_DONTWAIT);
    }
    if (sent) return aErrNone;
    return error == EAGAIN ? aErrConnection : aErrIO;
}

aErr sZeroMQStreamDelete(void* reference) {
    ZeroMQClient* c = sValid(reference);
    if (!c) return aErrIO;
    sRelease(c);
    return aErrNone;
}

// Connects the server socket to where ("ADDRESS:PORT"), expecting each of
// keys in turn (the plain protocol when there are none), until a handshake
// is through. Queue only on a live connection: frames for a server that is
// gone are refused instead of piling up for a later one. The connection counts
// as live once its handshake is through, so a server that does not prove the
// expected key (another user's, or one that answered discovery in its place)
// is never written to. A refusal is noted for the program to explain.
aErr sConnect(ZeroMQClient* c, const std::string& where, const std::vector<std::string>& keys) {
    aHandshakeOutcome outcome = aHANDSHAKE_NO_ANSWER;
    const size_t tries = keys.empty() ? 1 : keys.size();
    for (size_t i = 0; i < tries; ++i) {
        zsock_destroy(&c->server);
        c->server = zsock_new(ZMQ_DEALER);
        if (!c->server) return aErrMemory;
        c->serverHandle = zsock_resolve(c->server);
        std::string reason;
        if (!aZeroMQ_PrepareClientFor(c->serverHandle, keys.empty() ? nullptr : &keys[i],
                                      &reason)) {
            aKeys_WarnOnce(reason);
            return aErrPermission;
        }
        zsock_set_immediate(c->server, 1);
        outcome =
            aHandshake_Connect(c->serverHandle, "tcp://" + where, kConnectWaitMs, !keys.empty());
        if (outcome == aHANDSHAKE_DONE) return aErrNone;
        // Another key may be the one this server proves.
        if (outcome != aHANDSHAKE_SERVER_KEY) break;
    }
    aHandshake_NoteRefusal(outcome, where);
    return aErrConnection;
}

}  // namespace

aErr aStream_CreateClient(uint32_t address, uint16_t port, aStream** stream) {
    return aStream_CreateClientWith(address, port, aCLIENT_CURVE, stream);
}

aErr aStream_CreateClientWith(uint32_t address, uint16_t port, aClientSecurity security,
                              aStream** stream) {
    if (!stream) return aErrParam;
    *stream = nullptr;
    aZeroMQ_Init();

    ZeroMQClient* c = new (std::nothrow) ZeroMQClient();
    if (!c) return aErrMemory;
    aErr err = sMakeWakePair(c);
    const std::string where = aIPv4_ToText(address) + ":" + std::to_string(port);
    // The server keys to try, in turn; none for the open protocol.
    std::vector<std::string> keys;
    std::string reason;
    if (err == aErrNone && security != aCLIENT_OPEN) {
        aKeyPair own;
        bool found = aKeys_Local(&own, &reason);
        if (found && security == aCLIENT_OWN_SERVER)
            keys.push_back(own.publicKey);
        else if (found)
            found = aKeys_ServerKeys(address, &keys, &reason);
        if (!found) {
            aHandshake_NoteRefusal(aHANDSHAKE_NO_KEYS, where, reason);
            err = aErrPermission;
        }
    }
    if (err == aErrNone) err = sConnect(c, where, keys);
    if (err == aErrNone) {
        size_t size = sizeof c->serverFd;
        if (zmq_getsockopt(c->serverHandle, ZMQ_FD, &c->serverFd, &size) != 0) err = aErrConnection;
    }
    if (err == aErrNone) {
        *stream = aStream_Create(sZeroMQStreamGet, sZeroMQStreamPut, sZeroMQStreamWrite,
                                 sZeroMQStreamDelete, c);
        if (!*stream) err = aErrResource;
    }
    if (err != aErrNone) sRelease(c);
    return err;
}
