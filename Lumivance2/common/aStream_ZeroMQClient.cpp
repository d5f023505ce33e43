// Network client stream: the link's writes go to a broker thread over one
// in-process DEALER pair, the broker forwards them to the server and hands
// what the server sends back to the reader over a second pair. The broker is
// the only thread that touches the socket to the server.
#include "aStream_ZeroMQClient.h"

#include <arpa/inet.h>
#include <czmq.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <new>
#include <string>

#include "aDebug.h"
#include "aFrameReader.h"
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
// The broker also looks at the server connection this often.
constexpr int kBrokerPollMs = 250;
// How long creation waits for the server's connection and for the in-process
// pairs to be ready, and how often a blocked send is tried.
constexpr int kConnectWaitMs = 1000;
constexpr int kSendTries = 100;
constexpr unsigned long kSendRetryMs = 1;
constexpr uint32_t kBrokerDebugBit = 0x20;

struct ZeroMQClient {
    uint16_t checkWord = kClientCheck;
    zsock_t* server = nullptr;         // broker only, once it runs
    int outgoingPair = 0;              // numbers of the in-process endpoints
    zsock_t* outgoingWrite = nullptr;  // the link's writer
    zsock_t* outgoingRead = nullptr;   // broker
    int incomingPair = 0;
    zsock_t* incomingRead = nullptr;   // the link's reader
    zsock_t* incomingWrite = nullptr;  // broker
    zactor_t* broker = nullptr;
    zpoller_t* poller = nullptr;  // on incomingRead, the reader's
    aFrameReader current;         // the reader's
    // Set by the broker when its last forward to the server found no
    // connection to send on, or when the connection is gone (the socket
    // takes no frame); read by the writer and the reader.
    std::atomic<bool> serverUnreachable{false};
};

ZeroMQClient* sValid(void* reference) {
    ZeroMQClient* c = static_cast<ZeroMQClient*>(reference);
    return (c && c->checkWord == kClientCheck && c->server) ? c : nullptr;
}

// Sends one frame without waiting; when the socket cannot take it now, tries
// again up to kSendTries times, kSendRetryMs apart. True when it went.
bool sSendTrying(zsock_t* socket, const void* data, size_t size) {
    void* handle = zsock_resolve(socket);
    for (int attempt = 0; attempt < kSendTries; ++attempt) {
        if (zmq_send(handle, data, size, ZMQ_DONTWAIT) == static_cast<int>(size)) return true;
        if (errno != EAGAIN && errno != EINTR) return false;
        aTime_MSSleep(kSendRetryMs);
    }
    return false;
}

// Waits (at most kConnectWaitMs) until a send on the socket would not block:
// the socket has a peer connected.
bool sWaitWritable(zsock_t* socket) {
    zmq_pollitem_t item = {zsock_resolve(socket), 0, ZMQ_POLLOUT, 0};
    const uint64_t deadline = aTime_GetMSTicks() + kConnectWaitMs;
    for (;;) {
        const uint64_t now = aTime_GetMSTicks();
        if (now >= deadline) return false;
        const int rc = zmq_poll(&item, 1, static_cast<long>(deadline - now));
        if (rc > 0 && (item.revents & ZMQ_POLLOUT)) return true;
        if (rc < 0 && errno != EINTR) return false;
    }
}

// One in-process DEALER pair: `bound` binds to an endpoint of its own,
// `connected` connects to it. In-process endpoints cannot be reached from
// outside the process (a loopback TCP pair could: any local program could
// connect and inject answers), and they skip the TCP stack on every frame.
// Both ends are ready to carry frames when this returns aErrNone.
aErr sMakePair(zsock_t** bound, zsock_t** connected, int* number, bool waitForBoundEnd) {
    static std::atomic<int> sPairs{0};
    *number = ++sPairs;
    *bound = zsock_new(ZMQ_DEALER);
    *connected = zsock_new(ZMQ_DEALER);
    if (!*bound || !*connected) return aErrMemory;
    char endpoint[64];
    std::snprintf(endpoint, sizeof endpoint, "inproc://lumivance-client-%d", *number);
    if (zsock_bind(*bound, "%s", endpoint) != 0) return aErrConnection;
    if (zsock_connect(*connected, "%s", endpoint) != 0) return aErrConnection;
    // A bound DEALER has nowhere to send until its peer's connection is up.
    if (waitForBoundEnd && !sWaitWritable(*bound)) return aErrConnection;
    return aErrNone;
}

// Forwards frames between the server and the two in-process pairs until the
// pipe says stop.
void sBrokerTask(zsock_t* pipe, void* argument) {
    ZeroMQClient* c = static_cast<ZeroMQClient*>(argument);
    zpoller_t* poller = zpoller_new(pipe, c->server, c->outgoingRead, nullptr);
    zsock_signal(pipe, 0);
    if (!poller) return;
    // Interrupts are the application's business (aZeroMQ_Init), not a reason
    // for this thread to stop.
    zpoller_set_nonstop(poller, true);
    for (;;) {
        void* which = zpoller_wait(poller, kBrokerPollMs);
        // The server socket queues only on a live connection: when it takes
        // no frame, the server is gone (for now).
        if (!which && !zpoller_terminated(poller))
            c->serverUnreachable = !(zsock_events(c->server) & ZMQ_POLLOUT);
        if (which == pipe) {
            zmsg_t* command = zmsg_recv(pipe);  // "$TERM"
            zmsg_destroy(&command);
            break;
        }
        if (which == c->server) {
            zframe_t* frame = zframe_recv(c->server);
            if (!frame) continue;
            if (!sSendTrying(c->incomingWrite, zframe_data(frame), zframe_size(frame)) &&
                aDebug_IsOn(kBrokerDebugBit)) {
                std::printf("Client send error Frontend->incomming: %d\n", zmq_errno());
            }
            zframe_destroy(&frame);
        } else if (which == c->outgoingRead) {
            zframe_t* frame = zframe_recv(c->outgoingRead);
            if (!frame) continue;
            // The server socket queues only on a live connection, so a
            // refused send means the server is gone (for now).
            const bool sent = zframe_send(&frame, c->server, ZFRAME_DONTWAIT) == 0;
            if (!sent) zframe_destroy(&frame);
            c->serverUnreachable = !sent;
        } else if (zpoller_terminated(poller)) {
            break;  // the context is going away
        }
    }
    zpoller_destroy(&poller);
}

void sRelease(ZeroMQClient* c) {
    zactor_destroy(&c->broker);
    zpoller_destroy(&c->poller);
    zsock_destroy(&c->server);
    zsock_destroy(&c->outgoingWrite);
    zsock_destroy(&c->outgoingRead);
    zsock_destroy(&c->incomingRead);
    zsock_destroy(&c->incomingWrite);
    c->current.clear();
    c->checkWord = 0;
    delete c;
}

aErr sZeroMQStreamGet(uint8_t* out, void* reference) {
    ZeroMQClient* c = sValid(reference);
    if (!c || !out) return aErrParam;
    if (c->current.empty()) {
        void* which = zpoller_wait(c->poller, kReadWaitMs);
        if (!which && zpoller_terminated(c->poller)) return aErrIO;
        // A lost server shows as a failed read, so the link leaves its
        // running status instead of waiting in silence.
        if (!which) return c->serverUnreachable.load() ? aErrConnection : aErrNotReady;
        if (which != c->incomingRead) return aErrUnknown;
        zframe_t* frame = zframe_recv(c->incomingRead);
        if (!frame) return aErrIO;
        const aErr err = c->current.take(zframe_data(frame), zframe_size(frame));
        zframe_destroy(&frame);
        if (err != aErrNone) return err;
    }
    return c->current.next(out);
}

aErr sZeroMQStreamPut(const uint8_t*, void*) {
    return aErrUnimplemented;
}

// The bytes become one frame for the server. aErrIO when the broker could
// not take it in kSendTries tries; aErrConnection when the broker's last
// forward found the server unreachable (this frame is still handed on and
// goes out if the server is back by the time the broker forwards it).
aErr sZeroMQStreamWrite(const uint8_t* data, size_t length, void* reference) {
    ZeroMQClient* c = sValid(reference);
    if (!c || (!data && length > 0)) return aErrParam;
    if (!sSendTrying(c->outgoingWrite, data, length)) return aErrIO;
    return c->serverUnreachable.load() ? aErrConnection : aErrNone;
}

aErr sZeroMQStreamDelete(void* reference) {
    ZeroMQClient* c = sValid(reference);
    if (!c) return aErrIO;
    sRelease(c);
    return aErrNone;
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
    aErr err = sMakePair(&c->outgoingWrite, &c->outgoingRead, &c->outgoingPair, true);
    if (err == aErrNone) {
        // The broker writes into the connected end, which queues until the
        // bound end's side of the connection is up.
        err = sMakePair(&c->incomingRead, &c->incomingWrite, &c->incomingPair, false);
    }
    if (err == aErrNone) {
        c->server = zsock_new(ZMQ_DEALER);
        if (!c->server) err = aErrMemory;
    }
    std::string reason;
    if (err == aErrNone &&
        !(security == aCLIENT_OWN_SERVER
              ? aZeroMQ_PrepareOwnClient(zsock_resolve(c->server), false, &reason)
              : aZeroMQ_PrepareClient(zsock_resolve(c->server), address, security == aCLIENT_OPEN,
                                      &reason))) {
        aKeys_WarnOnce(reason);
        err = aErrPermission;
    }
    if (err == aErrNone) {
        // Queue only on a live connection: frames for a server that is gone
        // are refused instead of piling up for a later one. The connection
        // counts as live once its handshake is through, so a server that
        // does not prove the expected key (another user's, or one that
        // answered discovery in its place) is never written to.
        zsock_set_immediate(c->server, 1);
        char text[INET_ADDRSTRLEN] = {};
        if (!inet_ntop(AF_INET, &address, text, sizeof text) ||
            zsock_connect(c->server, "tcp://%s:%u", text, static_cast<unsigned>(port)) != 0) {
            err = aErrConnection;
        } else if (!sWaitWritable(c->server)) {
            if (security != aCLIENT_OPEN)
                aKeys_WarnOnce(std::string("no secured connection to the server at ") + text + ":" +
                               std::to_string(port) +
                               " (not running, not the expected key, or it does not admit ours)");
            err = aErrConnection;
        }
    }
    if (err == aErrNone) {
        c->poller = zpoller_new(c->incomingRead, nullptr);
        if (c->poller)
            zpoller_set_nonstop(c->poller, true);
        else
            err = aErrMemory;
    }
    if (err == aErrNone) {
        c->broker = zactor_new(sBrokerTask, c);
        if (!c->broker) err = aErrMemory;
    }
    if (err == aErrNone) {
        *stream = aStream_Create(sZeroMQStreamGet, sZeroMQStreamPut, sZeroMQStreamWrite,
                                 sZeroMQStreamDelete, c);
        if (!*stream) err = aErrResource;
    }
    if (err != aErrNone) sRelease(c);
    return err;
}
