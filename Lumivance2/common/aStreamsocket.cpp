// TCP client connections as byte streams (BSD sockets).
#include "aStreamsocket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>

#include "aTime.h"

namespace {

constexpr uint16_t kSocketCheck = 0xDEAD;
constexpr size_t kReceiveBufferSize = 1024;

// One TCP connection. The descriptor is closed once, when the last thread
// that uses the connection lets go of it; until then its number cannot be
// handed out again, so a thread holding a replaced connection can only fail
// on it, never reach another socket.
struct Connection {
    explicit Connection(int descriptor, uint64_t number) : fd(descriptor), generation(number) {}
    ~Connection() { close(fd); }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    const int fd;
    const uint64_t generation;  // which reconnect made it
};
using ConnectionRef = std::shared_ptr<Connection>;

struct SocketStream {
    uint16_t checkWord = kSocketCheck;
    uint16_t port = 0;
    struct sockaddr_in address = {};
    unsigned long connectWaitMs = aSOCKET_CONNECT_WAIT_MS;
    // The reader and the writer each take a reference to the current
    // connection for one operation; either may replace it.
    std::mutex lock;          // guards current and generation
    ConnectionRef current;    // nullptr while not connected
    uint64_t generation = 0;  // counts reconnects, made or failed
    std::mutex resetLock;     // one reconnect at a time (held while connecting)
    // Bytes received and not yet handed out (reader only).
    uint8_t rx[kReceiveBufferSize] = {};
    size_t rxCount = 0;
    size_t rxPos = 0;
};

SocketStream* sValid(void* reference) {
    SocketStream* s = static_cast<SocketStream*>(reference);
    return (s && s->checkWord == kSocketCheck) ? s : nullptr;
}

ConnectionRef sCurrent(SocketStream* s) {
    std::lock_guard<std::mutex> guard(s->lock);
    return s->current;
}

// Takes the connection out of the stream and starts a new generation. A
// thread still blocked on the old connection is woken by the shutdown and
// fails on it; the descriptor closes when the last reference goes.
void sSocketStreamClose(SocketStream* s) {
    ConnectionRef old;
    {
        std::lock_guard<std::mutex> guard(s->lock);
        old.swap(s->current);
        s->generation++;
    }
    if (old) {
        shutdown(old->fd, SHUT_RDWR);
        old.reset();
        aTime_MSSleep(10);
    }
}

// Connects with a bounded wait; the socket is left non-blocking.
aErr sConnect(int fd, const struct sockaddr_in* address, unsigned long waitMs) {
    int flags = fcntl(fd, F_GETFL, 0);
    if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return aErrIO;
    int rc = connect(fd, reinterpret_cast<const struct sockaddr*>(address), sizeof(*address));
    int error = rc == 0 ? 0 : errno;
    if (rc != 0 && errno == EINPROGRESS) {
        struct pollfd pfd = {fd, POLLOUT, 0};
        int ready = poll(&pfd, 1, int(waitMs));
        if (ready == 0) return aErrConnection;  // timed out
        if (ready < 0) return aErrIO;
        socklen_t len = sizeof(error);
        if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) != 0) return aErrIO;
    }
    switch (error) {
        case 0:
            return aErrNone;
        case ECONNREFUSED:
        case ECONNRESET:
        case ETIMEDOUT:
        case EAGAIN:
        case ENETUNREACH:
        case EHOSTUNREACH:
            return aErrConnection;
        default:
            return aErrIO;
    }
}

aErr sSetOptions(int fd) {
    int one = 1;
    if (setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one)) != 0) return aErrIO;
    struct timeval noTimeout = {0, 0};
    if (setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &noTimeout, sizeof(noTimeout)) != 0) return aErrIO;
    // Closing resets the connection instead of draining it.
    struct linger lin = {1, 0};
    if (setsockopt(fd, SOL_SOCKET, SO_LINGER, &lin, sizeof(lin)) != 0) return aErrIO;
    int flags = fcntl(fd, F_GETFL, 0);
    if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return aErrIO;
    return aErrNone;
}

aErr sSocketStreamResetLocked(SocketStream* s) {
    sSocketStreamClose(s);
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return aErrIO;
    aErr err = sConnect(fd, &s->address, s->connectWaitMs);
    if (err == aErrNone) err = sSetOptions(fd);
    if (err != aErrNone) {
        close(fd);
        return err;
    }
    std::lock_guard<std::mutex> guard(s->lock);
    ConnectionRef made(new (std::nothrow) Connection(fd, s->generation));
    if (!made) {
        close(fd);
        return aErrResource;
    }
    s->current = std::move(made);
    return aErrNone;
}

// Replaces the connection with a new one to the same address. failed is the
// connection the caller saw fail (nullptr for the first connect); when the
// other direction has already replaced it, the stream is left as that
// reconnect left it.
aErr sSocketStreamReset(SocketStream* s, const Connection* failed) {
    if (!s) return aErrInitialization;
    std::lock_guard<std::mutex> guard(s->resetLock);
    if (failed) {
        std::lock_guard<std::mutex> state(s->lock);
        if (s->generation != failed->generation) {
            return s->current ? aErrNone : aErrConnection;
        }
    }
    return sSocketStreamResetLocked(s);
}

// Looks at the next byte without taking it; -1 and errno on failure.
ssize_t sPeek(int fd) {
    uint8_t byte;
    return recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
}

bool sConnectionBroken(int error) {
    return error == ECONNRESET || error == ENOTCONN || error == ETIMEDOUT || error == EPIPE;
}

// Waits up to aSOCKET_READ_WAIT_MS for something to read on fd.
void sWaitReadable(int fd) {
    struct pollfd pfd = {fd, POLLIN, 0};
    poll(&pfd, 1, aSOCKET_READ_WAIT_MS);
}

aErr sSocketStreamGet(uint8_t* out, void* reference) {
    SocketStream* s = sValid(reference);
    if (!s || !out) return aErrParam;
    if (s->rxPos < s->rxCount) {
        *out = s->rx[s->rxPos++];
        return aErrNone;
    }
    ConnectionRef connection = sCurrent(s);
    if (!connection) return aErrConnection;

    sWaitReadable(connection->fd);
    ssize_t n = sPeek(connection->fd);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return aErrNotReady;
    if (n == 0 || (n < 0 && sConnectionBroken(errno))) {
        // Reset by the peer, or closed by it: connect again and look once more.
        aErr err = sSocketStreamReset(s, connection.get());
        if (err != aErrNone) return err;
        connection = sCurrent(s);
        if (!connection) return aErrConnection;
        sWaitReadable(connection->fd);
        n = sPeek(connection->fd);
        if (n == 0) {
            // Closed again at once: do not let a peer that accepts and drops
            // connections drive the reader into a reconnect loop.
            aTime_MSSleep(aSOCKET_RECONNECT_PACE_MS);
            return aErrNotReady;
        }
        if (n < 0) return aErrNotReady;
    } else if (n < 0) {
        return aErrConnection;
    }

    n = recv(connection->fd, s->rx, sizeof(s->rx), MSG_DONTWAIT);
    if (n > 0) {
        s->rxCount = static_cast<size_t>(n);
        s->rxPos = 1;
        *out = s->rx[0];
        return aErrNone;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return aErrEOF;
    if (n == 0 || sConnectionBroken(errno)) return aErrNotReady;
    return aErrIO;
}

// Sends all of data; `flags` are added to MSG_NOSIGNAL on every send.
aErr sSocketStreamSend(const uint8_t* data, size_t length, void* reference, int flags) {
    SocketStream* s = sValid(reference);
    if (!s || !data) return aErrParam;
    size_t sent = 0;
    int retries = 0;
    while (sent < length && retries < aSOCKET_MAX_SEND_RETRY) {
        ConnectionRef connection = sCurrent(s);
        if (!connection) return aErrConnection;
        ssize_t n = send(connection->fd, data + sent, length - sent, MSG_NOSIGNAL | flags);
        bool retried = false;
        if (n > 0) {
            sent += static_cast<size_t>(n);
            if (sent < length) retries = 1;
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
            retries++;
            retried = true;
        } else if (n < 0 && sConnectionBroken(errno)) {
            aErr err = sSocketStreamReset(s, connection.get());
            if (err != aErrNone) return err;
            retries++;
            retried = true;
        } else {
            return aErrIO;
        }
        connection.reset();
        if (retried || sent < length) aTime_MSSleep(aSOCKET_RETRY_DELAY_MS);
    }
    // Bytes still unsent after the last retry are dropped, and the caller
    // is told so.
    return sent == length ? aErrNone : aErrWrite;
}

aErr sSocketStreamWrite(const uint8_t* data, size_t length, void* reference) {
    return sSocketStreamSend(data, length, reference, 0);
}

// MSG_MORE: the kernel keeps a segment that is not full until a send without
// it, or the push below, instead of sending each write as its own segment.
aErr sSocketStreamWriteMore(const uint8_t* data, size_t length, void* reference) {
    return sSocketStreamSend(data, length, reference, MSG_MORE);
}

// Setting TCP_NODELAY (already on) sends at once what MSG_MORE kept; an empty
// send would not.
aErr sSocketStreamPush(void* reference) {
    SocketStream* s = sValid(reference);
    if (!s) return aErrParam;
    ConnectionRef connection = sCurrent(s);
    if (!connection) return aErrConnection;
    int one = 1;
    if (setsockopt(connection->fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one)) != 0) {
        return aErrIO;
    }
    return aErrNone;
}

aErr sSocketStreamPut(const uint8_t* byte, void* reference) {
    return sSocketStreamWrite(byte, 1, reference);
}

aErr sSocketStreamDelete(void* reference) {
    SocketStream* s = sValid(reference);
    if (!s) return aErrParam;
    // Neither direction runs any more: the connection's last reference goes here.
    s->current.reset();
    s->checkWord = 0;
    delete s;
    return aErrNone;
}

}  // namespace

aErr aStream_CreateSocket(uint32_t ipAddress, uint16_t port, aStream** out) {
    return aStream_CreateSocketWithin(ipAddress, port, aSOCKET_CONNECT_WAIT_MS, out);
}

aErr aStream_CreateSocketWithin(uint32_t ipAddress, uint16_t port, unsigned long connectWaitMs,
                                aStream** out) {
    if (!out) return aErrResource;
    *out = nullptr;
    SocketStream* s = new (std::nothrow) SocketStream;
    if (!s) return aErrResource;
    s->port = port;
    s->connectWaitMs = connectWaitMs;
    s->address.sin_family = AF_INET;
    s->address.sin_port = htons(port);
    s->address.sin_addr.s_addr = ipAddress;  // already in network order in memory
    if (sSocketStreamReset(s, nullptr) != aErrNone) {
        sSocketStreamDelete(s);
        return aErrResource;
    }
    aStream* stream = aStream_Create(sSocketStreamGet, sSocketStreamPut, sSocketStreamWrite,
                                     sSocketStreamDelete, s);
    if (!stream) {
        sSocketStreamDelete(s);
        return aErrResource;
    }
    aStream_SetMoreProcs(stream, sSocketStreamWriteMore, sSocketStreamPush);
    *out = stream;
    return aErrNone;
}
