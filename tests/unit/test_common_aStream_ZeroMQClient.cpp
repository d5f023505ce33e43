// The network client stream against a raw ROUTER socket standing in for the
// server: frames both ways, reading frames back as bytes, failures, and that
// the messaging library leaves the process's signal handling alone.
#include <arpa/inet.h>
#include <czmq.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "Lumivance2/common/aHandshake.h"
#include "Lumivance2/common/aKeys.h"
#include "Lumivance2/common/aStream.h"
#include "Lumivance2/common/aStream_ZeroMQClient.h"
#include "Lumivance2/common/aZeroMQ.h"

namespace {

using Bytes = std::vector<uint8_t>;

uint32_t loopback() {
    return htonl(INADDR_LOOPBACK);
}

int openDescriptors() {
    int count = 0;
    DIR* dir = opendir("/proc/self/fd");
    if (!dir) return -1;
    while (readdir(dir)) ++count;
    closedir(dir);
    return count;
}

// Waits (at most 2 s) until the process has no more than count descriptors
// open.
bool descriptorsAtMost(int count) {
    for (int i = 0; i < 200; ++i) {
        if (openDescriptors() <= count) return true;
        usleep(10000);
    }
    return false;
}

// A ROUTER on an ephemeral loopback port, secured as a server frontend is
// (the user's keys) or, with openProtocol, plain: what the client sends
// arrives as [identity, frame]; replies go back to the last identity seen.
class FakeServer {
  public:
    explicit FakeServer(bool openProtocol = false) {
        aZeroMQ_Init();
        router_ = zsock_new(ZMQ_ROUTER);
        if (router_)
            secured_ = aZeroMQ_PrepareServer(zsock_resolve(router_), openProtocol, nullptr);
        if (router_ && secured_) port_ = zsock_bind(router_, "tcp://127.0.0.1:*");
        if (router_) zsock_set_rcvtimeo(router_, 2000);
        secured_ = secured_ && !openProtocol;
    }
    ~FakeServer() { close(); }
    void close() {
        zsock_destroy(&router_);
        zframe_destroy(&identity_);
        if (secured_) aZeroMQ_ReleaseServer();
        secured_ = false;
    }
    uint16_t port() const { return port_ > 0 ? static_cast<uint16_t>(port_) : 0; }

    // The next frame from a client (empty on time-out, 2 s).
    Bytes receive() {
        zmsg_t* msg = zmsg_recv(router_);
        if (!msg) return {};
        zframe_destroy(&identity_);
        identity_ = zmsg_pop(msg);
        zframe_t* frame = zmsg_pop(msg);
        Bytes out;
        if (frame) out.assign(zframe_data(frame), zframe_data(frame) + zframe_size(frame));
        zframe_destroy(&frame);
        zmsg_destroy(&msg);
        return out;
    }
    bool reply(const Bytes& frame) {
        if (!identity_) return false;
        zmsg_t* msg = zmsg_new();
        zmsg_addmem(msg, zframe_data(identity_), zframe_size(identity_));
        zmsg_addmem(msg, frame.data(), frame.size());
        return zmsg_send(&msg, router_) == 0;
    }

  private:
    zsock_t* router_ = nullptr;
    bool secured_ = false;
    int port_ = -1;
    zframe_t* identity_ = nullptr;
};

class ClientStream : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_NE(server.port(), 0);
        ASSERT_EQ(aStream_CreateClient(loopback(), server.port(), &stream), aErrNone);
        ASSERT_NE(stream, nullptr);
        // The server learns the client's identity from its first frame.
        const Bytes hello = {2, 1, 0x11};
        ASSERT_EQ(aStream_Write(stream, hello.data(), hello.size()), aErrNone);
        ASSERT_EQ(server.receive(), hello);
    }
    void TearDown() override {
        if (stream) {
            EXPECT_EQ(aStream_Destroy(&stream), aErrNone);
        }
    }
    // Reads n bytes one get at a time; stops at the first failure.
    // Up to n bytes; a read that finds nothing yet (each waits only briefly)
    // is tried again for up to 2 s.
    Bytes read(size_t n, aErr* last = nullptr) {
        Bytes out;
        aErr err = aErrNone;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        while (out.size() < n) {
            uint8_t byte = 0;
            err = aStream_Read(stream, &byte, 1);
            if (err == aErrNotReady && std::chrono::steady_clock::now() < deadline) continue;
            if (err != aErrNone) break;
            out.push_back(byte);
        }
        if (last) *last = err;
        return out;
    }

    FakeServer server;
    aStream* stream = nullptr;
};

TEST(ClientStreamCreate, NullOutputCreatesNothing) {
    const int before = openDescriptors();
    EXPECT_EQ(aStream_CreateClient(loopback(), 1, nullptr), aErrParam);
    EXPECT_EQ(openDescriptors(), before);
}

// No server at the port: the connection is refused, creation fails and
// nothing stays open.
TEST(ClientStreamCreate, NoServerFailsAndLeavesNothing) {
    // A port held by a socket that does not listen: connections are refused
    // and no other socket of this test can be given the port.
    const int holder = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(holder, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = loopback();
    socklen_t length = sizeof address;
    ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(getsockname(holder, reinterpret_cast<sockaddr*>(&address), &length), 0);
    const uint16_t port = ntohs(address.sin_port);
    // The library's own threads and descriptors start with its first socket.
    aZeroMQ_Init();
    zsock_t* first = zsock_new(ZMQ_DEALER);
    zsock_destroy(&first);
    const int before = openDescriptors();
    aStream* stream = reinterpret_cast<aStream*>(0x1);
    EXPECT_EQ(aStream_CreateClient(loopback(), port, &stream), aErrConnection);
    EXPECT_EQ(stream, nullptr);
    // Sockets are closed by the library's reaper thread, shortly after.
    EXPECT_TRUE(descriptorsAtMost(before));
    close(holder);
}

TEST_F(ClientStream, WritesAreFramesAndPutIsRefused) {
    const Bytes request = {4, 3, 3, 0x48, 0x20};
    ASSERT_EQ(aStream_Write(stream, request.data(), request.size()), aErrNone);
    EXPECT_EQ(server.receive(), request);
    const uint8_t byte = 7;
    EXPECT_EQ(aStream_Write(stream, &byte, 1), aErrUnimplemented);  // a single byte goes to put
}

// A 30-byte frame is returned by 30 gets; the next get waits for a new frame
// and, with nothing coming, answers aErrNotReady after its short wait (the
// link's reader looks at its stop flag between reads).
TEST_F(ClientStream, FrameReadBackByteByByteThenNotReady) {
    Bytes frame(30);
    for (size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<uint8_t>(0xA0 + i);
    ASSERT_TRUE(server.reply(frame));
    aErr err = aErrNone;
    EXPECT_EQ(read(30, &err), frame);
    EXPECT_EQ(err, aErrNone);

    const auto start = std::chrono::steady_clock::now();
    uint8_t byte = 0;
    EXPECT_EQ(aStream_Read(stream, &byte, 1), aErrNotReady);
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_GE(waited, std::chrono::milliseconds(15));
    EXPECT_LT(waited, std::chrono::milliseconds(900));
}

// Frames follow one another as one run of bytes; an empty frame is reported
// once and does not disturb the frames after it.
TEST_F(ClientStream, FramesJoinAndEmptyFrameIsAnError) {
    ASSERT_TRUE(server.reply({1, 2, 3}));
    ASSERT_TRUE(server.reply({}));
    ASSERT_TRUE(server.reply({4, 5}));
    aErr err = aErrNone;
    EXPECT_EQ(read(5, &err), (Bytes{1, 2, 3}));
    EXPECT_EQ(err, aErrIndexRange);
    EXPECT_EQ(read(2, &err), (Bytes{4, 5}));
    EXPECT_EQ(err, aErrNone);
}

// Once the server is gone, writes say so instead of reporting success.
TEST_F(ClientStream, WriteToVanishedServerReportsAnError) {
    server.close();
    const Bytes request = {4, 1, 0x31};
    aErr err = aErrNone;
    for (int i = 0; i < 300 && err == aErrNone; ++i) {  // at most about 3 s
        err = aStream_Write(stream, request.data(), request.size());
        if (err == aErrNone) usleep(10000);
    }
    EXPECT_EQ(err, aErrConnection);
}

// An idle reader notices that the server is gone: its reads fail instead of
// waiting in silence, so the link leaves its running status.
TEST_F(ClientStream, ReadAfterServerVanishedReportsAnError) {
    server.close();
    uint8_t byte = 0;
    aErr err = aErrNotReady;
    for (int i = 0; i < 100 && err == aErrNotReady; ++i) {  // each read waits about 20 ms
        err = aStream_Read(stream, &byte, 1);
    }
    EXPECT_EQ(err, aErrConnection);
}

// Round trips with the reader and the writer on their own threads, as a link
// runs them, the server answering each request at once: every answer arrives,
// in order, and wakes the waiting reader at once instead of at the end of its
// read wait (20 ms). Once with the writer idle while the answer is on its way
// (the socket's descriptor wakes the reader), once with the writer busy with
// frames of its own (it may see the answer first and must wake the reader).
TEST_F(ClientStream, RoundTripsWakeTheReaderAtOnce) {
    constexpr int kRoundTrips = 200;
    constexpr uint8_t kRequest = 1, kFiller = 2, kEnd = 3;
    std::atomic<int> fillersSeen{0};
    std::thread echo([&] {
        // Ends on kEnd, or after 10 quiet receives (2 s each).
        for (int quiet = 0; quiet < 10;) {
            const Bytes frame = server.receive();
            if (frame.empty()) {
                ++quiet;
                continue;
            }
            if (frame[0] == kEnd) break;
            if (frame[0] == kFiller) ++fillersSeen;
            if (frame[0] == kRequest && frame.size() == 2) server.reply({frame[1]});
        }
    });
    std::atomic<int> answers{0};
    std::atomic<bool> stop{false};
    std::thread reader([&] {
        for (int expected = 0; expected < 2 * kRoundTrips && !stop;) {
            uint8_t byte = 0;
            if (aStream_Read(stream, &byte, 1) != aErrNone) continue;
            EXPECT_EQ(byte, static_cast<uint8_t>(expected));  // none lost, none reordered
            answers = ++expected;
        }
    });
    const Bytes filler = {kFiller, 0, 0, 0, 0, 0, 0, 0};
    int fillersSent = 0;
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (const bool busyWriter : {false, true}) {
        SCOPED_TRACE(busyWriter ? "busy writer" : "idle writer");
        const int first = busyWriter ? kRoundTrips : 0;
        const auto start = std::chrono::steady_clock::now();
        for (int i = first; i < first + kRoundTrips && std::chrono::steady_clock::now() < limit;
             ++i) {
            const Bytes request = {kRequest, static_cast<uint8_t>(i)};
            ASSERT_EQ(aStream_Write(stream, request.data(), request.size()), aErrNone);
            while (answers.load() <= i && std::chrono::steady_clock::now() < limit) {
                // A few fillers on their way keep the server's queue short.
                if (busyWriter && fillersSent - fillersSeen.load() < 16 &&
                    aStream_Write(stream, filler.data(), filler.size()) == aErrNone)
                    ++fillersSent;
                else
                    std::this_thread::yield();
            }
        }
        // Loose: a reader left to its read wait takes 20 ms per round trip.
        const auto took = std::chrono::steady_clock::now() - start;
        EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(took).count(),
                  kRoundTrips * 10);
    }
    stop = true;
    reader.join();
    const Bytes end = {kEnd, 0};
    EXPECT_EQ(aStream_Write(stream, end.data(), end.size()), aErrNone);
    echo.join();
    EXPECT_EQ(answers.load(), 2 * kRoundTrips);
    EXPECT_GT(fillersSent, 0);
}

// The client proves itself and expects the user's own key from a loopback
// server: a plain server, and a CURVE server with another key (another
// user's, or one answering discovery in its place), are refused at the
// handshake, each with its cause; the open protocol reaches the plain server,
// and a loopback server whose certificate the user saved is reached too.
TEST(ClientStreamSecurity, OnlyTheExpectedServerIsReached) {
    FakeServer plain(true);
    ASSERT_NE(plain.port(), 0);
    aStream* stream = nullptr;
    aHandshake_ClearRefusal();
    EXPECT_EQ(aStream_CreateClient(loopback(), plain.port(), &stream), aErrConnection);
    EXPECT_EQ(stream, nullptr);
    std::string where;
    EXPECT_EQ(aHANDSHAKE_OPEN_MISMATCH, aHandshake_LastRefusal(&where));
    EXPECT_EQ("127.0.0.1:" + std::to_string(plain.port()), where);
    ASSERT_EQ(aStream_CreateClientWith(loopback(), plain.port(), aCLIENT_OPEN, &stream), aErrNone);
    const Bytes request = {2, 1, 0x11};
    ASSERT_EQ(aStream_Write(stream, request.data(), request.size()), aErrNone);
    EXPECT_EQ(plain.receive(), request);
    EXPECT_EQ(aStream_Destroy(&stream), aErrNone);

    zcert_t* other = zcert_new();
    zsock_t* impostor = zsock_new(ZMQ_ROUTER);
    ASSERT_TRUE(other && impostor);
    zsock_set_curve_server(impostor, 1);
    zcert_apply(other, impostor);
    const int port = zsock_bind(impostor, "tcp://127.0.0.1:*");
    ASSERT_GT(port, 0);
    EXPECT_EQ(aStream_CreateClient(loopback(), uint16_t(port), &stream), aErrConnection);
    EXPECT_EQ(stream, nullptr);
    EXPECT_EQ(aHANDSHAKE_SERVER_KEY, aHandshake_LastRefusal(nullptr));

    // Trusted as another local user's server: reached after the own key.
    const std::string given = aKeys_Folder() + "/../other-server.cert";
    ASSERT_EQ(0, zcert_save_public(other, given.c_str()));
    std::string saved, reason;
    bool replaced = false;
    ASSERT_TRUE(aKeys_Trust(loopback(), given, &saved, &replaced, &reason)) << reason;
    EXPECT_EQ(aStream_CreateClient(loopback(), uint16_t(port), &stream), aErrNone);
    EXPECT_EQ(aStream_Destroy(&stream), aErrNone);
    unlink(saved.c_str());
    unlink(given.c_str());
    zsock_destroy(&impostor);
    zcert_destroy(&other);
}

// A server that sends a frame bigger than a client takes is cut off: the
// frame never reaches the reader, which may see the cut connection.
TEST_F(ClientStream, OversizedFrameIsNotTaken) {
    ASSERT_TRUE(server.reply(Bytes(aZMQ_CLIENT_MAX_FRAME + 1, 0x55)));
    uint8_t byte = 0;
    const aErr err = aStream_Read(stream, &byte, 1);
    EXPECT_TRUE(err == aErrNotReady || err == aErrConnection) << err;
}

std::atomic<int> sInterrupts{0};
void countInterrupt(int) {
    ++sInterrupts;
}

// The messaging library installs no interrupt handler: the application's
// stays in place, sees the signal, and the client keeps working.
TEST_F(ClientStream, InterruptStaysWithTheApplication) {
    struct sigaction mine {
    }, old{}, now{};
    mine.sa_handler = countInterrupt;
    sigemptyset(&mine.sa_mask);
    ASSERT_EQ(sigaction(SIGINT, &mine, &old), 0);
    aStream* second = nullptr;
    ASSERT_EQ(aStream_CreateClient(loopback(), server.port(), &second), aErrNone);
    sInterrupts = 0;
    raise(SIGINT);
    ASSERT_EQ(sigaction(SIGINT, nullptr, &now), 0);
    EXPECT_EQ(now.sa_handler, countInterrupt);
    EXPECT_EQ(sInterrupts.load(), 1);
    EXPECT_EQ(zsys_interrupted, 0);

    // Both brokers still forward both ways.
    ASSERT_TRUE(server.reply({9, 8}));
    aErr err = aErrNone;
    EXPECT_EQ(read(2, &err), (Bytes{9, 8}));
    const Bytes request = {2, 1, 0x22};
    EXPECT_EQ(aStream_Write(second, request.data(), request.size()), aErrNone);
    EXPECT_EQ(server.receive(), request);
    EXPECT_EQ(aStream_Destroy(&second), aErrNone);
    sigaction(SIGINT, &old, nullptr);
    EXPECT_EQ(sInterrupts.load(), 1);
}

}  // namespace
