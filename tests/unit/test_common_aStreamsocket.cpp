#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "aLink.h"
#include "aPacket.h"
#include "aStream.h"
#include "aStreamsocket.h"
#include "aTime.h"

namespace {

using Bytes = std::vector<uint8_t>;

const uint32_t kLoopback = htonl(INADDR_LOOPBACK);  // network order in memory

// A loopback listener on an ephemeral port, standing in for a device.
struct Listener {
    int fd = -1;
    uint16_t port = 0;
    Listener() {
        fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = kLoopback;
        a.sin_port = 0;
        EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
        EXPECT_EQ(listen(fd, 4), 0);
        socklen_t len = sizeof(a);
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
    }
    ~Listener() { Close(); }
    void Close() {
        if (fd >= 0) close(fd);
        fd = -1;
    }
    // The next connection, or -1 after waitMs.
    int Accept(int waitMs = 2000) {
        pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, waitMs) != 1) return -1;
        return accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    }
};

// Reads `count` bytes, allowing a bounded number of not-ready answers.
aErr ReadSome(aStream* s, Bytes* out, size_t count) {
    out->assign(count, 0);
    aErr err = aErrNotReady;
    for (int i = 0; i < 50 && err == aErrNotReady; ++i) err = aStream_Read(s, out->data(), count);
    return err;
}

// Receives up to `count` bytes on fd with a two-second bound.
Bytes Receive(int fd, size_t count) {
    Bytes out;
    for (int i = 0; i < 100 && out.size() < count; ++i) {
        pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, 20) != 1) continue;
        uint8_t buf[256];
        ssize_t n = recv(fd, buf, sizeof(buf), 0);
        if (n <= 0) break;
        out.insert(out.end(), buf, buf + n);
    }
    return out;
}

void CloseWithReset(int fd) {
    linger l = {1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof(l));
    close(fd);
}

// The kernel's statistics of a connected TCP socket.
tcp_info TcpInfo(int fd) {
    tcp_info info = {};
    socklen_t len = sizeof(info);
    EXPECT_EQ(getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len), 0);
    return info;
}

// This process's descriptor for the other end of `peer` (the stream's own
// socket), found by its address; -1 when there is none.
int LocalEndOf(int peer) {
    sockaddr_in want = {};
    socklen_t len = sizeof(want);
    if (getpeername(peer, reinterpret_cast<sockaddr*>(&want), &len) != 0) return -1;
    DIR* dir = opendir("/proc/self/fd");
    if (!dir) return -1;
    int found = -1;
    while (dirent* entry = readdir(dir)) {
        const int fd = atoi(entry->d_name);
        sockaddr_in a = {};
        socklen_t l = sizeof(a);
        if (fd > 2 && fd != peer && getsockname(fd, reinterpret_cast<sockaddr*>(&a), &l) == 0 &&
            a.sin_family == AF_INET && a.sin_port == want.sin_port &&
            a.sin_addr.s_addr == want.sin_addr.s_addr) {
            found = fd;
            break;
        }
    }
    closedir(dir);
    return found;
}

// Waits (at most two seconds) until everything fd sent is acknowledged: an
// acknowledgement arriving later would make the kernel send what it holds.
bool WaitAcknowledged(int fd) {
    for (int i = 0; i < 1000; ++i) {
        if (TcpInfo(fd).tcpi_unacked == 0) return true;
        aTime_MSSleep(2);
    }
    return false;
}

// A packet of 26 wire bytes: address 6, length 24, data from `tag` upwards.
Bytes Packet26(uint8_t tag) {
    Bytes wire = {0x06, 24};
    for (uint8_t i = 0; i < 24; ++i) wire.push_back(static_cast<uint8_t>(tag + i));
    return wire;
}

TEST(SocketStream, ConnectsReadsAndWrites) {
    Listener device;
    aStream* s = nullptr;
    ASSERT_EQ(aStream_CreateSocket(kLoopback, device.port, &s), aErrNone);
    int peer = device.Accept();
    ASSERT_GE(peer, 0);

    uint8_t b = 0;
    EXPECT_EQ(aStream_Read(s, &b, 1), aErrNotReady) << "a silent device: nothing to read";

    ASSERT_EQ(send(peer, "\x06\x00\x04", 3, 0), 3);
    Bytes got;
    ASSERT_EQ(ReadSome(s, &got, 3), aErrNone);
    EXPECT_EQ(got, (Bytes{0x06, 0x00, 0x04}));

    const uint8_t packet[] = {0x04, 0x02, 0x11, 0x22};
    ASSERT_EQ(aStream_Write(s, packet, sizeof(packet)), aErrNone);
    ASSERT_EQ(aStream_Write(s, packet, 1), aErrNone);
    EXPECT_EQ(Receive(peer, 5), (Bytes{0x04, 0x02, 0x11, 0x22, 0x04}));

    EXPECT_EQ(aStream_Destroy(&s), aErrNone);
    // The stream's close resets the connection (linger 0): the peer sees it go.
    uint8_t buf[4];
    pollfd p = {peer, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 2000), 1);
    EXPECT_LE(recv(peer, buf, sizeof(buf), 0), 0);
    close(peer);
}

TEST(SocketStream, NothingListeningIsResource) {
    uint16_t port;
    {
        Listener gone;  // take a free port, then let it go
        port = gone.port;
    }
    aStream* s = reinterpret_cast<aStream*>(0x1);
    EXPECT_EQ(aStream_CreateSocket(kLoopback, port, &s), aErrResource);
    EXPECT_EQ(s, nullptr);
    Listener device;
    EXPECT_EQ(aStream_CreateSocket(kLoopback, device.port, nullptr), aErrResource);
}

TEST(SocketStream, ReconnectsAfterThePeerDropsTheConnection) {
    for (bool reset : {false, true}) {
        SCOPED_TRACE(reset ? "peer reset" : "peer closed");
        Listener device;
        aStream* s = nullptr;
        ASSERT_EQ(aStream_CreateSocket(kLoopback, device.port, &s), aErrNone);
        int first = device.Accept();
        ASSERT_GE(first, 0);
        if (reset) {
            CloseWithReset(first);
        } else {
            close(first);
        }
        // The next read notices, connects again and finds nothing yet.
        uint8_t b = 0;
        EXPECT_EQ(aStream_Read(s, &b, 1), aErrNotReady);
        int second = device.Accept();
        ASSERT_GE(second, 0) << "the stream must have connected again";
        ASSERT_EQ(send(second, "\x0A\x0B", 2, 0), 2);
        Bytes got;
        ASSERT_EQ(ReadSome(s, &got, 2), aErrNone);
        EXPECT_EQ(got, (Bytes{0x0A, 0x0B}));
        const uint8_t out[] = {0x02, 0x00};
        ASSERT_EQ(aStream_Write(s, out, 2), aErrNone);
        EXPECT_EQ(Receive(second, 2), (Bytes{0x02, 0x00}));
        aStream_Destroy(&s);
        close(second);
    }
}

TEST(SocketStream, DeviceGoneForGood) {
    Listener device;
    aStream* s = nullptr;
    ASSERT_EQ(aStream_CreateSocket(kLoopback, device.port, &s), aErrNone);
    int peer = device.Accept();
    ASSERT_GE(peer, 0);
    device.Close();
    close(peer);
    uint8_t b = 0;
    // The reconnect is refused: the read says so instead of "not ready"...
    EXPECT_EQ(aStream_Read(s, &b, 1), aErrConnection);
    // ...and the stream stays disconnected for reads and writes.
    EXPECT_EQ(aStream_Read(s, &b, 1), aErrConnection);
    const uint8_t out[] = {0x02, 0x00};
    EXPECT_EQ(aStream_Write(s, out, 2), aErrConnection);
    aStream_Destroy(&s);
}

TEST(SocketStream, WriteToAStalledPeerGivesUpAndSaysSo) {
    Listener device;
    aStream* s = nullptr;
    ASSERT_EQ(aStream_CreateSocket(kLoopback, device.port, &s), aErrNone);
    int peer = device.Accept();
    ASSERT_GE(peer, 0);
    // The peer never reads: the socket buffers fill and the write retries
    // aSOCKET_MAX_SEND_RETRY times before dropping the rest.
    Bytes big(32 * 1024 * 1024, 0x5A);
    EXPECT_EQ(aStream_Write(s, big.data(), big.size()), aErrWrite);
    const uint8_t ten[10] = {};
    EXPECT_EQ(aStream_Write(s, ten, sizeof(ten)), aErrWrite);
    aStream_Destroy(&s);
    close(peer);
}

TEST(SocketStream, SilentDeviceReadWaitsInsteadOfSpinning) {
    // Each read of a silent connection waits (aSOCKET_READ_WAIT_MS) for a
    // byte; a stream answering at once would be read thousands of times here.
    Listener device;
    aStream* s = nullptr;
    ASSERT_EQ(aStream_CreateSocket(kLoopback, device.port, &s), aErrNone);
    int peer = device.Accept();
    ASSERT_GE(peer, 0);
    using Clock = std::chrono::steady_clock;
    auto end = Clock::now() + std::chrono::milliseconds(300);
    int reads = 0;
    uint8_t b;
    while (reads < 1000 && Clock::now() < end) {
        EXPECT_EQ(aStream_Read(s, &b, 1), aErrNotReady);
        reads++;
    }
    EXPECT_LE(reads, 300 / aSOCKET_READ_WAIT_MS + 2);
    aStream_Destroy(&s);
    close(peer);
}

TEST(SocketStream, ReaderAndWriterRunTogether) {
    // The link engine reads on one thread and writes on another. An echoing
    // peer returns everything; both directions must arrive intact.
    Listener device;
    aStream* s = nullptr;
    ASSERT_EQ(aStream_CreateSocket(kLoopback, device.port, &s), aErrNone);
    int peer = device.Accept();
    ASSERT_GE(peer, 0);
    const size_t kTotal = 4000;
    std::thread echo([peer] {
        size_t echoed = 0;
        for (int i = 0; i < 500 && echoed < kTotal; ++i) {
            pollfd p = {peer, POLLIN, 0};
            if (poll(&p, 1, 20) != 1) continue;
            uint8_t buf[512];
            ssize_t n = recv(peer, buf, sizeof(buf), 0);
            if (n <= 0) break;
            send(peer, buf, static_cast<size_t>(n), 0);
            echoed += static_cast<size_t>(n);
        }
    });
    std::thread writer([s] {
        for (size_t i = 0; i < kTotal; i += 20) {
            uint8_t chunk[20];
            for (size_t j = 0; j < 20; ++j) chunk[j] = static_cast<uint8_t>(i + j);
            aStream_Write(s, chunk, sizeof(chunk));
        }
    });
    size_t received = 0;
    bool inOrder = true;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (int i = 0; i < 20000 && received < kTotal && std::chrono::steady_clock::now() < deadline;
         ++i) {
        uint8_t b;
        aErr err = aStream_Read(s, &b, 1);
        if (err == aErrNotReady) continue;
        ASSERT_EQ(err, aErrNone);
        if (b != static_cast<uint8_t>(received)) inOrder = false;
        received++;
    }
    writer.join();
    echo.join();
    EXPECT_EQ(received, kTotal);
    EXPECT_TRUE(inOrder);
    aStream_Destroy(&s);
    close(peer);
}

TEST(SocketStream, PeerThatDropsEveryConnectionIsNotHammered) {
    // A peer that accepts and at once closes every connection: the reader
    // reconnects, but at the pace of its read wait, not in a tight loop.
    Listener device;
    std::atomic<bool> stop{false};
    std::atomic<int> accepted{0};
    std::thread dropper([&] {
        for (int i = 0; i < 500 && !stop; ++i) {
            pollfd p = {device.fd, POLLIN, 0};
            if (poll(&p, 1, 10) != 1) continue;
            int c = accept4(device.fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (c >= 0) {
                accepted++;
                close(c);
            }
        }
    });
    aStream* s = nullptr;
    ASSERT_EQ(aStream_CreateSocket(kLoopback, device.port, &s), aErrNone);
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
    uint8_t b;
    for (int i = 0; i < 1000 && std::chrono::steady_clock::now() < end; ++i) {
        aErr err = aStream_Read(s, &b, 1);
        EXPECT_TRUE(err == aErrNotReady || err == aErrConnection) << err;
        if (err == aErrConnection) break;
    }
    stop = true;
    dropper.join();
    EXPECT_GE(accepted.load(), 2) << "the stream did reconnect";
    EXPECT_LE(accepted.load(), 12);
    aStream_Destroy(&s);
}

// The link engine reads on one thread and writes on another, and both notice
// when the device drops the connection. Each drop must cost exactly one new
// connection: the direction that comes second keeps the connection the first
// one made instead of taking it for the broken one. Meanwhile a bystander
// keeps taking fresh descriptors: none of the stream's bytes may land in one
// (a descriptor number freed by a reconnect is handed out again at once).
TEST(SocketStream, ReaderAndWriterShareOneReconnectPerDrop) {
    Listener device;
    aStream* s = nullptr;
    ASSERT_EQ(aStream_CreateSocket(kLoopback, device.port, &s), aErrNone);
    std::atomic<bool> stop{false};
    std::atomic<size_t> strayBytes{0};
    std::thread reader([&] {
        uint8_t b;
        for (int i = 0; i < 200000 && !stop; ++i) aStream_Read(s, &b, 1);
    });
    std::thread writer([&] {
        const uint8_t out[] = {0x02, 0x00};
        for (int i = 0; i < 5000 && !stop; ++i) {
            aStream_Write(s, out, sizeof(out));
            usleep(200);
        }
    });
    std::thread bystander([&] {
        for (int i = 0; i < 100000 && !stop; ++i) {
            int pair[2];
            if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) continue;
            pollfd p = {pair[1], POLLIN, 0};
            if (poll(&p, 1, 1) == 1) {
                uint8_t buf[64];
                ssize_t n = recv(pair[1], buf, sizeof(buf), MSG_DONTWAIT);
                if (n > 0) strayBytes += static_cast<size_t>(n);
            }
            close(pair[0]);
            close(pair[1]);
        }
    });

    constexpr int kDrops = 8;
    int accepted = 0;
    int last = -1;
    for (int drop = 0; drop <= kDrops; ++drop) {
        int c = device.Accept();
        if (c < 0) break;
        ++accepted;
        // Both directions use this connection before it goes.
        Receive(c, 2);
        if (drop == kDrops) {
            last = c;
            break;
        }
        CloseWithReset(c);
    }
    // Any further connection is one made for a drop that was already repaired.
    for (int extra; (extra = device.Accept(300)) >= 0;) {
        ++accepted;
        close(extra);
    }
    EXPECT_EQ(accepted, kDrops + 1);
    if (last >= 0) {
        EXPECT_GE(Receive(last, 2).size(), 2u) << "the last connection carries the writes";
        close(last);
    }
    stop = true;
    reader.join();
    writer.join();
    bystander.join();
    EXPECT_EQ(strayBytes.load(), 0u);
    aStream_Destroy(&s);
}

// Writes with "more" are kept by the kernel until a push or a plain write:
// a run of them leaves as one segment, and then nothing is left unsent.
// A socket stream connected to a listening device: the device's end of the
// connection (`peer`) and the stream's own (`local`).
struct ConnectedStream {
    Listener device;
    aStream* stream = nullptr;
    int peer = -1;
    int local = -1;
    void Open() {
        ASSERT_EQ(aStream_CreateSocket(kLoopback, device.port, &stream), aErrNone);
        peer = device.Accept();
        ASSERT_GE(peer, 0);
        local = LocalEndOf(peer);
        ASSERT_GE(local, 0);
    }
};

TEST(SocketStream, WritesWithMoreLeaveAsOneSegment) {
    ConnectedStream c;
    ASSERT_NO_FATAL_FAILURE(c.Open());
    aStream* s = c.stream;
    const int peer = c.peer, local = c.local;
    for (bool push : {true, false}) {
        SCOPED_TRACE(push ? "ended by a push" : "ended by a plain write");
        ASSERT_TRUE(WaitAcknowledged(local));
        const uint32_t segmentsBefore = TcpInfo(peer).tcpi_data_segs_in;
        const uint64_t start = aTime_GetMSTicks();
        Bytes expected;
        for (uint8_t i = 0; i < 14; ++i) {
            const Bytes wire = Packet26(i);
            ASSERT_EQ(aStream_WriteMore(s, wire.data(), wire.size()), aErrNone);
            expected.insert(expected.end(), wire.begin(), wire.end());
        }
        // The kernel lets a held segment go by itself after about 200 ms; a
        // thread stalled that long proves nothing either way.
        if (aTime_GetMSTicks() - start < 150) {
            EXPECT_EQ(TcpInfo(local).tcpi_notsent_bytes, 14u * 26u);
        }
        const Bytes last = Packet26(14);
        if (push) {
            ASSERT_EQ(aStream_WriteMore(s, last.data(), last.size()), aErrNone);
            ASSERT_EQ(aStream_Push(s), aErrNone);
        } else {
            ASSERT_EQ(aStream_Write(s, last.data(), last.size()), aErrNone);
        }
        expected.insert(expected.end(), last.begin(), last.end());
        EXPECT_EQ(TcpInfo(local).tcpi_notsent_bytes, 0u);
        EXPECT_EQ(Receive(peer, expected.size()), expected);
        EXPECT_EQ(TcpInfo(peer).tcpi_data_segs_in - segmentsBefore, 1u);
    }
    aStream_Destroy(&s);
    close(peer);
}

// A link's run of packets queued at once reaches a TCP device in one segment
// or two rather than one per packet; lone packets after it are not held.
TEST(SocketLink, RunQueuedAtOnceLeavesTogether) {
    ConnectedStream c;
    ASSERT_NO_FATAL_FAILURE(c.Open());
    const int peer = c.peer, local = c.local;
    int32_t id = aLink_Create(c.stream);  // the link owns the stream
    ASSERT_NE(id, 0);
    EXPECT_EQ(Receive(peer, 3), (Bytes{0xAF, 1, 1}));
    ASSERT_TRUE(WaitAcknowledged(local));

    constexpr size_t kRun = 15;
    const uint32_t segmentsBefore = TcpInfo(peer).tcpi_data_segs_in;
    std::vector<aPacket*> run;
    Bytes expected;
    for (size_t i = 0; i < kRun; ++i) {
        const Bytes wire = Packet26(static_cast<uint8_t>(i * 24));
        run.push_back(aPacket_CreateWithData(wire[0], wire[1], wire.data() + 2));
        expected.insert(expected.end(), wire.begin(), wire.end());
    }
    EXPECT_EQ(aLink_PutPackets(id, run.data(), run.size()), aErrNone);
    for (aPacket*& packet : run) aPacket_Destroy(&packet);
    EXPECT_EQ(Receive(peer, expected.size()), expected);
    EXPECT_LE(TcpInfo(peer).tcpi_data_segs_in - segmentsBefore, 2u);

    // A write left held goes out only after about 200 ms: ten lone packets,
    // each awaited before the next, would take two seconds.
    const uint64_t start = aTime_GetMSTicks();
    for (uint8_t i = 0; i < 10; ++i) {
        const Bytes wire = Packet26(i);
        aPacket* packet = aPacket_CreateWithData(wire[0], wire[1], wire.data() + 2);
        EXPECT_EQ(aLink_PutPacket(id, packet), aErrNone);
        aPacket_Destroy(&packet);
        ASSERT_EQ(Receive(peer, wire.size()), wire);
    }
    EXPECT_LT(aTime_GetMSTicks() - start, 1000u);
    EXPECT_EQ(aLink_Destroy(&id), aErrNone);
    close(peer);
}

}  // namespace
