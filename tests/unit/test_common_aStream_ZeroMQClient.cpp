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
#include <vector>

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

// The client proves itself and expects the user's own key from a loopback
// server: a plain server, and a CURVE server with another key (another
// user's, or one answering discovery in its place), are refused at the
// handshake; the open protocol reaches the plain server.
TEST(ClientStreamSecurity, OnlyTheExpectedServerIsReached) {
    FakeServer plain(true);
    ASSERT_NE(plain.port(), 0);
    aStream* stream = nullptr;
    EXPECT_EQ(aStream_CreateClient(loopback(), plain.port(), &stream), aErrConnection);
    EXPECT_EQ(stream, nullptr);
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
    zsock_destroy(&impostor);
    zcert_destroy(&other);
}

// A server that sends a frame bigger than a client takes is cut off: the
// frame never reaches the reader.
TEST_F(ClientStream, OversizedFrameIsNotTaken) {
    ASSERT_TRUE(server.reply(Bytes(aZMQ_CLIENT_MAX_FRAME + 1, 0x55)));
    uint8_t byte = 0;
    EXPECT_EQ(aStream_Read(stream, &byte, 1), aErrNotReady);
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
