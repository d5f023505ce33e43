// The network server end to end in one process: a device link over an
// in-memory stream pair (the test plays the device) wrapped in a local-only
// server, and raw libzmq DEALER sockets as clients whose frames are written
// here byte by byte. Discovery (multicast) is tested apart, inside a private
// network namespace (test_common_aServer_Discovery.cpp).
#include <arpa/inet.h>
#include <czmq.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zmq.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Lumivance2/common/aKeys.h"
#include "Lumivance2/common/aLink.h"
#include "Lumivance2/common/aLinkManagerInternal.h"
#include "Lumivance2/common/aServer_Broker.h"
#include "Lumivance2/common/aServer_Exchanges.h"
#include "Lumivance2/common/aServer_ZeroMQ.h"
#include "Lumivance2/common/aServer_ZeroMQInternal.h"
#include "Lumivance2/common/aTime.h"
#include "Lumivance2/common/aZeroMQ.h"
#include "test_common_aLink_peer.h"

namespace {

constexpr uint32_t kSerial = 0x40F5849A;

// Opens the peer's link as a serial device link (the server serves only USB,
// TCP/IP and serial links), over the in-memory pair.
void openDeviceLink(LinkPeer& peer, linkType type = LINK_SERIAL) {
    ASSERT_EQ(aErrNone, aStream_CreateMemoryPair(&peer.linkEnd, &peer.device, 20));
    const int32_t id = sCreate(kSerial, 0, type);
    ASSERT_NE(0, id);
    ASSERT_EQ(id, aLink_Init(id, peer.linkEnd));
    sChangeUseCount(sLookupEntryByID(id), 1);
    peer.id = id;
    ASSERT_EQ(aErrNone, aLink_Start(id));
    ASSERT_EQ(Bytes({0xAF, 1, 1}), peer.readPacket());
}

aKeyPair ownPair() {
    aKeyPair pair;
    EXPECT_TRUE(aKeys_Local(&pair, nullptr));
    return pair;
}

aKeyPair strangerPair() {
    char publicKey[41], secretKey[41];
    EXPECT_EQ(0, zmq_curve_keypair(publicKey, secretKey));
    return {publicKey, secretKey};
}

// A raw DEALER client of the server's frontend: a CURVE client with the
// given pair that expects the user's own server key, or a plain one.
class Client {
  public:
    Client(void* context, uint16_t port, std::optional<aKeyPair> identity = ownPair()) {
        socket_ = zmq_socket(context, ZMQ_DEALER);
        int zero = 0;
        zmq_setsockopt(socket_, ZMQ_LINGER, &zero, sizeof zero);
        if (identity) {
            const std::string serverKey = ownPair().publicKey;
            zmq_setsockopt(socket_, ZMQ_CURVE_SERVERKEY, serverKey.c_str(), serverKey.size());
            zmq_setsockopt(socket_, ZMQ_CURVE_PUBLICKEY, identity->publicKey.c_str(), 40);
            zmq_setsockopt(socket_, ZMQ_CURVE_SECRETKEY, identity->secretKey.c_str(), 40);
        }
        const std::string endpoint = "tcp://127.0.0.1:" + std::to_string(port);
        EXPECT_EQ(0, zmq_connect(socket_, endpoint.c_str()));
    }
    ~Client() { close(); }
    void close() {
        if (socket_) zmq_close(socket_);
        socket_ = nullptr;
    }

    void send(const Bytes& frame) {
        ASSERT_EQ(int(frame.size()), zmq_send(socket_, frame.data(), frame.size(), 0));
    }
    // The next frame within timeoutMs, or nothing.
    std::optional<Bytes> receive(int timeoutMs = 1000) {
        zmq_setsockopt(socket_, ZMQ_RCVTIMEO, &timeoutMs, sizeof timeoutMs);
        zmq_msg_t message;
        zmq_msg_init(&message);
        std::optional<Bytes> out;
        if (zmq_msg_recv(&message, socket_, 0) >= 0) {
            const auto* data = static_cast<const uint8_t*>(zmq_msg_data(&message));
            out = Bytes(data, data + zmq_msg_size(&message));
        }
        zmq_msg_close(&message);
        return out;
    }
    void* socket() { return socket_; }

  private:
    void* socket_ = nullptr;
};

class ServerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        context_ = zmq_ctx_new();
        openDeviceLink(peer);
        server = aServer_Create(uint32_t(peer.id), 0, true);
        ASSERT_NE(nullptr, server);
        ASSERT_EQ(aErrNone, aServer_Start(server));
        ASSERT_EQ(aErrNone, aServer_GetPort(server, &port));
        ASSERT_NE(0, port);
    }
    void TearDown() override {
        clients_.clear();
        if (server) {
            EXPECT_EQ(aErrNone, aServer_Destroy(&server));
        }
        EXPECT_EQ(nullptr, server);
        peer.close();
        zmq_ctx_term(context_);
    }

    Client& client(std::optional<aKeyPair> identity = ownPair()) {
        clients_.push_back(std::make_unique<Client>(context_, port, identity));
        return *clients_.back();
    }

    // The device answers the next packet it reads, which must be `request`.
    void expectAndAnswer(const Bytes& request, const Bytes& answer) {
        ASSERT_EQ(request, peer.readPacket());
        peer.send(answer);
    }

    LinkPeer peer;
    aServer* server = nullptr;
    uint16_t port = 0;

    void* context() { return context_; }

  private:
    void* context_ = nullptr;
    std::vector<std::unique_ptr<Client>> clients_;
};

const Bytes kGetModel = {0x06, 3, 0x03, 0x48, 0x20};
const Bytes kModelAnswer = {0x06, 4, 0x03, 0x08, 0x00, 0x11};

size_t threadCount() {
    size_t count = 0;
    if (DIR* dir = opendir("/proc/self/task")) {
        while (dirent* entry = readdir(dir))
            if (entry->d_name[0] != '.') ++count;
        closedir(dir);
    }
    return count;
}

}  // namespace

TEST(ServerApi, RefusesMissingAndUnservableLinks) {
    EXPECT_EQ(nullptr, aServer_Create(999999, 0, true));
    LinkPeer untyped;  // a caller-made stream's link has no device type
    untyped.open();
    EXPECT_EQ(nullptr, aServer_Create(uint32_t(untyped.id), 0, true));

    uint16_t port = 0;
    uint32_t interface = 0;
    EXPECT_EQ(aErrParam, aServer_Start(nullptr));
    EXPECT_EQ(aErrParam, aServer_GetPort(nullptr, &port));
    EXPECT_EQ(aErrParam, aServer_GetInterface(nullptr, &interface));
    EXPECT_EQ(aErrParam, aServer_SetModel(nullptr, 1));
    EXPECT_EQ(aErrParam, aServer_SetModuleAddress(nullptr, 6));
    EXPECT_EQ(aErrParam, aServer_FlushFIFO(nullptr));
    aServer* none = nullptr;
    EXPECT_EQ(aErrParam, aServer_Destroy(&none));
    EXPECT_EQ(aErrParam, aServer_Destroy(nullptr));

    // A server that was never started is destroyed cleanly; its null
    // arguments are refused.
    LinkPeer device;
    openDeviceLink(device, LINK_USB);
    aServer* idle = aServer_Create(uint32_t(device.id), 0, true);
    ASSERT_NE(nullptr, idle);
    EXPECT_EQ(aErrParam, aServer_GetPort(idle, nullptr));
    EXPECT_EQ(aErrParam, aServer_GetInterface(idle, nullptr));
    EXPECT_EQ(aErrNone, aServer_Destroy(&idle));
    EXPECT_EQ(nullptr, idle);
}

TEST_F(ServerTest, LocalServerBindsLoopback) {
    uint32_t interface = 0;
    ASSERT_EQ(aErrNone, aServer_GetInterface(server, &interface));
    const uint8_t loopback[4] = {127, 0, 0, 1};
    EXPECT_EQ(0, std::memcmp(&interface, loopback, 4));
    EXPECT_FALSE(aServer_IsBeaconMode(server));
}

// Requests of two clients both go to the device in arrival order, and each
// answer goes back to the client that asked, also an answer of exactly one
// data byte (a 3-byte frame), and also when the answers come in the other
// order.
TEST_F(ServerTest, AnswersGoToTheirClientsInOrder) {
    Client& a = client();
    Client& b = client();
    a.send({0x06, 1, 0x17});  // an empty echo
    ASSERT_EQ(Bytes({0x06, 1, 0x17}), peer.readPacket());
    b.send({0x08, 3, 0x03, 0x41, 0x20});
    ASSERT_EQ(Bytes({0x08, 3, 0x03, 0x41, 0x20}), peer.readPacket());  // does not wait for A's
    peer.send({0x08, 4, 0x03, 0x01, 0x00, 0x2A});
    peer.send({0x06, 1, 0x17});

    EXPECT_EQ(Bytes({0x06, 1, 0x17}), a.receive());
    EXPECT_EQ(Bytes({0x08, 4, 0x03, 0x01, 0x00, 0x2A}), b.receive());
    EXPECT_FALSE(a.receive(100).has_value());
    EXPECT_FALSE(b.receive(1).has_value());
}

// Bad frames are dropped without an answer and without reaching the device;
// the server goes on serving.
TEST_F(ServerTest, BadFramesAreDropped) {
    Client& c = client();
    const std::vector<Bytes> bad = {
        {},                     // empty
        {0x06},                 // no length byte
        {0x06, 3, 0x03, 0x48},  // announces 3, holds 2
        {0x06, 1, 0x03, 0x48},  // announces 1, holds 2
        {0x06, 29, 1, 2},       // length above 28
        Bytes(31, 0x06),        // longer than 30 bytes
        Bytes(300, 0x06),       // far too long
    };
    for (const Bytes& frame : bad) c.send(frame);
    EXPECT_TRUE(peer.silent(150));
    Client& d = client();  // a sender of huge frames may be cut off; a fresh one asks
    d.send(kGetModel);
    expectAndAnswer(kGetModel, kModelAnswer);
    EXPECT_EQ(kModelAnswer, d.receive());
    EXPECT_FALSE(c.receive(50).has_value());
}

// A flood of bad frames from one client neither stops the server nor holds up
// another client's answers beyond their 1000 ms wait.
TEST_F(ServerTest, FloodOfBadFramesDoesNotStarveOthers) {
    // Bad frames sent as fast as the socket takes them, from another thread
    // and its own client, until destroyed (or 500000 are sent).
    struct Flood {
        explicit Flood(uint16_t port) : context(zmq_ctx_new()) {
            thread = std::thread([this, port] {
                Client c(context, port);
                const Bytes bad = {0x06, 9, 1};
                int timeout = 100;
                zmq_setsockopt(c.socket(), ZMQ_SNDTIMEO, &timeout, sizeof timeout);
                for (int i = 0; i < 500000 && !stop; ++i)
                    if (zmq_send(c.socket(), bad.data(), bad.size(), 0) == int(bad.size())) ++sent;
            });
        }
        ~Flood() {
            stop = true;
            thread.join();
            zmq_ctx_term(context);
        }
        void* context;
        std::thread thread;
        std::atomic<bool> stop{false};
        std::atomic<int> sent{0};
    };

    Client& other = client();
    Flood flood(port);
    const uint64_t start = aTime_GetMSTicks();
    while (flood.sent < 1000 && aTime_GetMSTicks() - start < 5000) aTime_MSSleep(1);
    const int floodedBefore = flood.sent;
    EXPECT_GE(floodedBefore, 1000);
    for (int round = 0; round < 5; ++round) {
        other.send(kGetModel);
        ASSERT_EQ(kGetModel, peer.readPacket(1000)) << round;
        peer.send(kModelAnswer);
        ASSERT_EQ(kModelAnswer, other.receive(1000)) << round;
        aTime_MSSleep(50);  // time for the flood to go on between requests
    }
    EXPECT_GT(flood.sent - floodedBefore, 0) << "the flood did not overlap the requests";
}

// The route-forcing command (0xAF, 1 data byte) from a client is neither
// forwarded nor answered; other 0xAF packets go to the device without
// waiting for an answer, and the next request is answered as usual.
TEST_F(ServerTest, RoutePacketsFromClients) {
    Client& c = client();
    c.send({0xAF, 1, 0});
    EXPECT_TRUE(peer.silent(100));
    c.send({0xAF, 2, 1, 2});
    EXPECT_EQ(Bytes({0xAF, 2, 1, 2}), peer.readPacket());
    c.send(kGetModel);
    expectAndAnswer(kGetModel, kModelAnswer);
    EXPECT_EQ(kModelAnswer, c.receive());
    EXPECT_FALSE(c.receive(50).has_value());
}

// A 36-byte UEI byte write in two chunks reaches the device as two
// consecutive packets, even with another client's request sent between the
// chunks, and is answered once.
TEST_F(ServerTest, PooledByteWriteGoesOutBackToBack) {
    Client& writer = client();
    Client& other = client();
    Bytes first = {0x06, 28, 0x10, 0x81, 0x20};
    for (int i = 0; i < 24; ++i) first.push_back(uint8_t(i));
    first.push_back(0x80);  // chunk 0, more follow
    Bytes last = {0x06, 13, 0x10, 0x81, 0x20};
    for (int i = 24; i < 33; ++i) last.push_back(uint8_t(i));
    last.push_back(0x01);  // chunk 1, the last

    writer.send(first);
    EXPECT_TRUE(peer.silent(100));  // held back until the write is complete
    other.send(kGetModel);
    ASSERT_EQ(kGetModel, peer.readPacket());
    writer.send(last);
    // The write does not wait for the other request's answer.
    EXPECT_EQ(first, peer.readPacket());
    EXPECT_EQ(last, peer.readPacket());
    const Bytes ack = {0x06, 4, 0x10, 0xC1, 0x20, 0x00};
    peer.send(ack);
    peer.send(kModelAnswer);

    EXPECT_EQ(kModelAnswer, other.receive());
    EXPECT_EQ(ack, writer.receive());
    EXPECT_FALSE(writer.receive(100).has_value());
}

// A last chunk out of sequence: nothing of the write reaches the device and
// the client gets an error answer for the write's entity, never half a write.
TEST_F(ServerTest, ByteWriteSequenceMixUpIsDropped) {
    Client& c = client();
    Bytes first = {0x06, 28, 0x10, 0x81, 0x20};
    first.resize(29, 0x55);
    first.push_back(0x80);
    c.send(first);
    c.send({0x06, 5, 0x10, 0x81, 0x20, 0x55, 0x02});
    EXPECT_TRUE(peer.silent(150));
    EXPECT_EQ(Bytes({0x06, 4, 0x10, 0xC1, 0x80, aErrPacket}), c.receive());
    // The server still serves this client's next single request.
    c.send(kGetModel);
    expectAndAnswer(kGetModel, kModelAnswer);
    EXPECT_EQ(kModelAnswer, c.receive());
}

// Streaming: a client that enables streaming twice gets each batch once; the
// batch goes out when the heartbeat passes, and the heartbeat is still
// answered by the link. A heartbeat with nothing collected sends no batch.
TEST_F(ServerTest, StreamBatchesReachStreamingClientsOnce) {
    Client& streamer = client();
    Client& quiet = client();
    const Bytes enable = {0x06, 7, 0x5D, 0x81, 0x20, 0, 0, 0, 1};
    const Bytes enableAnswer = {0x06, 4, 0x5D, 0xC1, 0x20, 0};
    for (int i = 0; i < 2; ++i) {
        streamer.send(enable);
        expectAndAnswer(enable, enableAnswer);
        EXPECT_EQ(enableAnswer, streamer.receive());
    }
    quiet.send(kGetModel);
    expectAndAnswer(kGetModel, kModelAnswer);
    EXPECT_EQ(kModelAnswer, quiet.receive());

    const Bytes s1 = {0x06, 5, 0x0A, 0x05, 0x41, 0x00, 0x07};
    const Bytes s2 = {0x06, 7, 0x0A, 0x06, 0x42, 1, 2, 3, 4};
    Bytes stream = s1;
    stream.insert(stream.end(), s2.begin(), s2.end());
    stream.insert(stream.end(), {0x06, 2, 0x00, 0x01});  // heartbeat
    peer.send(stream);
    EXPECT_EQ(Bytes({0x06, 2, 0x00, 0x03}), peer.readPacket());

    Bytes batch = s1;
    batch.insert(batch.end(), s2.begin(), s2.end());
    EXPECT_EQ(batch, streamer.receive());
    EXPECT_FALSE(streamer.receive(100).has_value());  // listed once
    EXPECT_FALSE(quiet.receive(1).has_value());

    peer.send({0x06, 2, 0x00, 0x00});  // heartbeat with nothing collected
    EXPECT_EQ(Bytes({0x06, 2, 0x00, 0x02}), peer.readPacket());
    EXPECT_FALSE(streamer.receive(150).has_value());
    EXPECT_EQ(1u, aServer_StreamingClientCount(server));
}

// With no streaming client, stream packets are still taken from the device
// link's queue (the broker drops their batch), and so is a packet nobody
// asked for: it never passes for the answer to a later request.
TEST_F(ServerTest, DevicePacketsAreTakenWithoutStreamingClients) {
    peer.send({0x06, 5, 0x0A, 0x05, 0x41, 0x00, 0x07, 0x06, 4, 0x03, 0x08, 0x00, 0x99});
    aPacket* left = aLink_AwaitPacket(peer.id, 300);
    EXPECT_EQ(Bytes(), wireOf(left));
    Client& c = client();
    c.send(kGetModel);
    expectAndAnswer(kGetModel, kModelAnswer);
    EXPECT_EQ(kModelAnswer, c.receive());
    EXPECT_FALSE(c.receive(50).has_value());
}

// A streaming client that goes away is dropped from the list at the next
// batch the frontend cannot route to it; the others keep their batches.
TEST_F(ServerTest, VanishedStreamingClientIsDropped) {
    Client& gone = client();
    Client& stays = client();
    const Bytes enable = {0x06, 7, 0x5D, 0x81, 0x20, 0, 0, 0, 1};
    for (Client* c : {&gone, &stays}) {
        c->send(enable);
        expectAndAnswer(enable, {0x06, 4, 0x5D, 0xC1, 0x20, 0});
        ASSERT_TRUE(c->receive().has_value());
    }
    EXPECT_EQ(2u, aServer_StreamingClientCount(server));
    gone.close();

    const Bytes sample = {0x06, 5, 0x0A, 0x05, 0x41, 0x00, 0x07};
    Bytes round = sample;
    round.insert(round.end(), {0x06, 2, 0x00, 0x01});
    const uint64_t start = aTime_GetMSTicks();
    while (aServer_StreamingClientCount(server) != 1 && aTime_GetMSTicks() - start < 3000) {
        peer.send(round);
        ASSERT_EQ(Bytes({0x06, 2, 0x00, 0x03}), peer.readPacket());
        EXPECT_EQ(sample, stays.receive());
    }
    EXPECT_EQ(1u, aServer_StreamingClientCount(server));
}

// A request the device does not answer within 2000 ms gets no answer, and the
// late answer is never delivered for the next client's request.
TEST_F(ServerTest, LateAnswerIsNotDeliveredToTheNextRequest) {
    Client& slow = client();
    Client& next = client();
    slow.send(kGetModel);
    ASSERT_EQ(kGetModel, peer.readPacket());
    EXPECT_FALSE(slow.receive(2300).has_value());
    peer.send({0x06, 4, 0x03, 0x08, 0x00, 0x99});  // too late
    EXPECT_TRUE(peer.silent(50));
    next.send({0x06, 3, 0x03, 0x41, 0x20});
    expectAndAnswer({0x06, 3, 0x03, 0x41, 0x20}, {0x06, 4, 0x03, 0x01, 0x00, 0x2A});
    EXPECT_EQ(Bytes({0x06, 4, 0x03, 0x01, 0x00, 0x2A}), next.receive());
    EXPECT_FALSE(slow.receive(50).has_value());
}

// No answer is ever guessed: a packet the device does not answer opens
// nothing, so the next answer goes to the request it answers; two requests
// one answer could end are never at the device together; a request whose
// answer was lost keeps its key a little longer, so the late answer is
// dropped and the next equal request gets its own.
TEST_F(ServerTest, AnswersAreNeverGuessed) {
    Client& a = client();
    Client& b = client();
    a.send({0x06, 1, 0x03});  // too short to be a request
    ASSERT_EQ(Bytes({0x06, 1, 0x03}), peer.readPacket());
    b.send(kGetModel);
    expectAndAnswer(kGetModel, kModelAnswer);
    EXPECT_EQ(kModelAnswer, b.receive());
    EXPECT_FALSE(a.receive(50).has_value());

    // Equal requests: the second goes once the first is answered.
    a.send(kGetModel);
    b.send(kGetModel);
    ASSERT_EQ(kGetModel, peer.readPacket());
    EXPECT_TRUE(peer.silent(150));
    peer.send({0x06, 4, 0x03, 0x08, 0x00, 0x0A});
    expectAndAnswer(kGetModel, {0x06, 4, 0x03, 0x08, 0x00, 0x0B});
    EXPECT_EQ(Bytes({0x06, 4, 0x03, 0x08, 0x00, 0x0A}), a.receive());
    EXPECT_EQ(Bytes({0x06, 4, 0x03, 0x08, 0x00, 0x0B}), b.receive());

    // A lost answer: a's request runs out; b's equal request waits out the
    // hold, the late answer is dropped, and b gets the answer to its own.
    a.send(kGetModel);
    ASSERT_EQ(kGetModel, peer.readPacket());
    const uint64_t sent = aTime_GetMSTicks();
    EXPECT_FALSE(a.receive(int(aServerExchanges::kAnswerWaitMs) + 50).has_value());
    b.send(kGetModel);
    peer.send({0x06, 4, 0x03, 0x08, 0x00, 0x0C});  // late
    ASSERT_EQ(kGetModel, peer.readPacket(2000));
    EXPECT_GE(aTime_GetMSTicks() - sent,
              aServerExchanges::kAnswerWaitMs + aServerExchanges::kLateAnswerMs - 20);
    peer.send({0x06, 4, 0x03, 0x08, 0x00, 0x0D});
    EXPECT_EQ(Bytes({0x06, 4, 0x03, 0x08, 0x00, 0x0D}), b.receive());
    EXPECT_FALSE(a.receive(50).has_value());
    EXPECT_FALSE(b.receive(1).has_value());
}

// A client that sends a message of more than one frame breaks the protocol:
// its connection is cut (also an admitted client's), and the others are
// served on.
TEST_F(ServerTest, MultipartMessageCutsItsConnection) {
    Client& bad = client();
    Client& good = client();
    good.send(kGetModel);
    expectAndAnswer(kGetModel, kModelAnswer);
    ASSERT_EQ(kModelAnswer, good.receive());

    void* events = nullptr;
    ASSERT_EQ(0, zmq_socket_monitor(bad.socket(), "inproc://multipart-cut",
                                    ZMQ_EVENT_HANDSHAKE_SUCCEEDED | ZMQ_EVENT_DISCONNECTED));
    events = zmq_socket(context(), ZMQ_PAIR);
    ASSERT_EQ(0, zmq_connect(events, "inproc://multipart-cut"));
    bad.send(kGetModel);  // connected and admitted
    expectAndAnswer(kGetModel, kModelAnswer);
    ASSERT_EQ(kModelAnswer, bad.receive());
    for (int i = 0; i < 3; ++i)
        zmq_send(bad.socket(), kGetModel.data(), kGetModel.size(), i < 2 ? ZMQ_SNDMORE : 0);
    bool disconnected = false;
    const int waitMs = 2000;
    zmq_setsockopt(events, ZMQ_RCVTIMEO, &waitMs, sizeof waitMs);
    for (int i = 0; i < 10 && !disconnected; ++i) {
        zmq_msg_t head;
        zmq_msg_init(&head);
        if (zmq_msg_recv(&head, events, 0) < 0) {
            zmq_msg_close(&head);
            break;
        }
        uint16_t event = 0;
        if (zmq_msg_size(&head) >= 2) std::memcpy(&event, zmq_msg_data(&head), 2);
        disconnected = event == ZMQ_EVENT_DISCONNECTED;
        const bool more = zmq_msg_more(&head);
        zmq_msg_close(&head);
        if (more) {
            zmq_msg_t address;
            zmq_msg_init(&address);
            zmq_msg_recv(&address, events, 0);
            zmq_msg_close(&address);
        }
    }
    EXPECT_TRUE(disconnected);
    EXPECT_TRUE(peer.silent(100));  // none of its parts reached the device
    zmq_socket_monitor(bad.socket(), nullptr, 0);
    zmq_close(events);

    good.send(kGetModel);
    expectAndAnswer(kGetModel, kModelAnswer);
    EXPECT_EQ(kModelAnswer, good.receive());
}

// After a flush, the answer to a forgotten request is dropped instead of
// going to anyone, and later requests are answered as usual.
TEST_F(ServerTest, FlushForgetsWaitingRequests) {
    Client& a = client();
    Client& b = client();
    a.send(kGetModel);
    ASSERT_EQ(kGetModel, peer.readPacket());
    // The flush is queued to the broker before the answer exists, and the
    // broker reads its pipe before the device's answers.
    ASSERT_EQ(aErrNone, aServer_FlushFIFO(server));
    peer.send(kModelAnswer);
    EXPECT_FALSE(a.receive(200).has_value());
    b.send({0x06, 3, 0x03, 0x41, 0x20});
    expectAndAnswer({0x06, 3, 0x03, 0x41, 0x20}, {0x06, 4, 0x03, 0x01, 0x00, 0x2A});
    EXPECT_EQ(Bytes({0x06, 4, 0x03, 0x01, 0x00, 0x2A}), b.receive());
    EXPECT_FALSE(a.receive(1).has_value());
}

// Destroying a server joins every thread it started, also while a request
// waits for its device answer.
TEST_F(ServerTest, DestroyLeavesNoThreadBehind) {
    // The first server of the process also starts the messaging library's
    // own threads, which stay; count from here.
    LinkPeer other;
    openDeviceLink(other, LINK_TCPIP);
    const size_t before = threadCount();
    aServer* second = aServer_Create(uint32_t(other.id), 0, true);
    ASSERT_NE(nullptr, second);
    ASSERT_EQ(aErrNone, aServer_Start(second));
    EXPECT_GT(threadCount(), before);
    uint16_t secondPort = 0;
    ASSERT_EQ(aErrNone, aServer_GetPort(second, &secondPort));
    EXPECT_NE(port, secondPort);
    {
        void* context = zmq_ctx_new();
        Client c(context, secondPort);
        c.send(kGetModel);
        ASSERT_EQ(kGetModel, other.readPacket());  // now waiting for the answer
        c.close();
        zmq_ctx_term(context);
    }
    const uint64_t start = aTime_GetMSTicks();
    EXPECT_EQ(aErrNone, aServer_Destroy(&second));
    EXPECT_LT(aTime_GetMSTicks() - start, 1500u) << "stop waited out the answer";
    // The connection guard is a CZMQ actor: its thread is detached and ends
    // just after it has signalled its end, so give it a moment to go.
    for (int i = 0; i < 100 && threadCount() != before; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(before, threadCount());
}

// A client whose requests go to a silent module address does not hold up
// another client: the other client's request is the next one the device
// sees, not the fifth, and is answered while the silent one still waits.
TEST_F(ServerTest, SilentAddressDoesNotHoldUpOthers) {
    Client& greedy = client();
    Client& other = client();
    const Bytes silent = {0x08, 3, 0x03, 0x48, 0x20};
    for (size_t i = 0; i < aServerBroker::kMaxPendingPerClient; ++i) greedy.send(silent);
    ASSERT_EQ(silent, peer.readPacket());  // the first one is in progress
    // More clients waiting on the silent address, each with its own echo,
    // fill that address's places only.
    for (size_t i = 0; i < aServerBroker::kMaxInProgressPerAddress + 2; ++i)
        client().send({0x08, 2, 0x17, uint8_t(i)});
    for (size_t i = 1; i < aServerBroker::kMaxInProgressPerAddress; ++i)
        ASSERT_EQ(0x08, peer.readPacket()[0]);
    EXPECT_TRUE(peer.silent(100));
    const uint64_t start = aTime_GetMSTicks();
    other.send(kGetModel);
    ASSERT_EQ(kGetModel, peer.readPacket(4000));
    peer.send(kModelAnswer);
    EXPECT_EQ(kModelAnswer, other.receive(1000));
    EXPECT_LT(aTime_GetMSTicks() - start, aServerExchanges::kAnswerWaitMs);
    EXPECT_FALSE(greedy.receive(0).has_value());  // its request still waits
    // A request beyond the client's bound is answered with aErrBusy at once.
    for (size_t i = 0; i < aServerBroker::kMaxPendingPerClient; ++i) greedy.send(silent);
    EXPECT_EQ(Bytes({0x08, 4, 0x03, 0x08, 0x80, aErrBusy}), greedy.receive(1000));
}

// A streaming client that does not read is dropped from the streaming list
// once its backlog is full; a client that reads keeps getting every batch.
TEST_F(ServerTest, NonReadingStreamingClientIsDropped) {
    Client& reader = client();
    Client& stuck = client();
    int one = 1, small = 4096;
    zmq_setsockopt(stuck.socket(), ZMQ_RCVHWM, &one, sizeof one);
    zmq_setsockopt(stuck.socket(), ZMQ_RCVBUF, &small, sizeof small);
    const Bytes enable = {0x06, 7, 0x5D, 0x81, 0x20, 0, 0, 0, 1};
    for (Client* c : {&reader, &stuck}) {
        c->send(enable);
        expectAndAnswer(enable, {0x06, 4, 0x5D, 0xC1, 0x20, 0});
        ASSERT_TRUE(c->receive().has_value());
    }
    // Rounds of large stream packets, one batch of about 4 KB each, which the
    // reader takes before the next round.
    Bytes sample = {0x06, 28, 0x0A, 0x05, 0x41};
    sample.resize(30, 0x5A);
    Bytes round;
    for (int i = 0; i < 136; ++i) round.insert(round.end(), sample.begin(), sample.end());
    round.insert(round.end(), {0x06, 2, 0x00, 0x01});
    size_t received = 0, rounds = 0;
    const uint64_t start = aTime_GetMSTicks();
    while (aServer_StreamingClientCount(server) > 1 && aTime_GetMSTicks() - start < 60000) {
        ++rounds;
        peer.send(round);
        ASSERT_EQ(Bytes({0x06, 2, 0x00, 0x03}), peer.readPacket());
        ASSERT_TRUE(reader.receive(2000).has_value()) << "round " << rounds;
        ++received;
    }
    EXPECT_EQ(1u, aServer_StreamingClientCount(server)) << rounds << " rounds, " << received;
    // The reader still gets the next batch.
    peer.send(round);
    ASSERT_EQ(Bytes({0x06, 2, 0x00, 0x03}), peer.readPacket());
    const std::optional<Bytes> last = reader.receive(2000);
    ASSERT_TRUE(last.has_value());
    EXPECT_EQ(0u, last->size() % sample.size());
}

// A device link that fails is noticed within 2 s: the server stops
// announcing the device and answers UEI requests with aErrConnection at once
// (a serial link cannot be made again, so it stays lost, then gone).
TEST_F(ServerTest, LostDeviceIsNoticedAndRefused) {
    ASSERT_EQ(aSERVER_DEVICE_SERVING, aServer_GetDeviceState(server));
    const uint64_t start = aTime_GetMSTicks();
    aStream_Destroy(&peer.device);  // the device end goes away
    while (aServer_GetDeviceState(server) == aSERVER_DEVICE_SERVING &&
           aTime_GetMSTicks() - start < 5000)
        aTime_MSSleep(20);
    EXPECT_NE(aSERVER_DEVICE_SERVING, aServer_GetDeviceState(server));
    EXPECT_LT(aTime_GetMSTicks() - start, 2000u);
    Client& c = client();
    c.send(kGetModel);
    EXPECT_EQ(Bytes({0x06, 4, 0x03, 0x08, 0x80, aErrConnection}), c.receive(1000));
}

// Only a client that completes the CURVE handshake with an admitted key gets
// a packet to the device: a plain client and a client with an unknown key
// are refused at the handshake; the user's own key is admitted.
TEST_F(ServerTest, OnlyAdmittedClientsReachTheDevice) {
    Client& plain = client(std::nullopt);
    Client& stranger = client(strangerPair());
    plain.send(kGetModel);
    stranger.send(kGetModel);
    EXPECT_TRUE(peer.silent(500));
    Client& own = client();
    own.send(kGetModel);
    expectAndAnswer(kGetModel, kModelAnswer);
    EXPECT_EQ(kModelAnswer, own.receive());
    EXPECT_FALSE(plain.receive(1).has_value());
    EXPECT_FALSE(stranger.receive(1).has_value());
}

// A connection that never finishes its handshake (here: never sends a byte)
// is closed by the server after the handshake interval.
TEST_F(ServerTest, SilentConnectionIsDroppedAfterTheHandshakeInterval) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(0, connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address));
    timeval limit{aZMQ_HANDSHAKE_MS / 1000 + 10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    const uint64_t start = aTime_GetMSTicks();
    char buffer[256];
    ssize_t n = 0;
    while ((n = recv(fd, buffer, sizeof buffer, 0)) > 0) {
    }
    EXPECT_EQ(0, n) << "not closed by the server";
    EXPECT_GE(aTime_GetMSTicks() - start, uint64_t(aZMQ_HANDSHAKE_MS) - 100);
    close(fd);
}

// A certificate that the user put into authorized/ is admitted by a server
// started afterwards; a server told to serve the open protocol admits plain
// peers and no CURVE client.
TEST(ServerSecurity, AuthorizedCertificateAndOpenProtocol) {
    const aKeyPair guest = strangerPair();
    const std::string folder = aKeys_Folder() + "/authorized";
    ASSERT_TRUE(aKeys_Local(nullptr, nullptr));
    mkdir(folder.c_str(), 0700);
    const std::string file = folder + "/guest.cert";
    {
        uint8_t publicKey[32], noSecret[32] = {};
        ASSERT_NE(nullptr, zmq_z85_decode(publicKey, guest.publicKey.c_str()));
        zcert_t* cert = zcert_new_from(publicKey, noSecret);
        ASSERT_EQ(0, zcert_save_public(cert, file.c_str()));
        zcert_destroy(&cert);
    }
    void* context = zmq_ctx_new();
    for (const bool open : {false, true}) {
        LinkPeer device;
        openDeviceLink(device, LINK_USB);
        aServer* server = aServer_Create(uint32_t(device.id), 0, true);
        ASSERT_NE(nullptr, server);
        ASSERT_EQ(aErrNone, aServer_SetOpenProtocol(server, open));
        ASSERT_EQ(aErrNone, aServer_Start(server));
        EXPECT_EQ(aErrParam, aServer_SetOpenProtocol(server, !open));
        uint16_t port = 0;
        ASSERT_EQ(aErrNone, aServer_GetPort(server, &port));
        {
            Client refused(context, port, open ? std::optional<aKeyPair>(ownPair()) : std::nullopt);
            Client admitted(context, port, open ? std::nullopt : std::optional<aKeyPair>(guest));
            refused.send(kGetModel);
            EXPECT_TRUE(device.silent(300)) << open;
            admitted.send(kGetModel);
            ASSERT_EQ(kGetModel, device.readPacket()) << open;
            device.send(kModelAnswer);
            EXPECT_EQ(kModelAnswer, admitted.receive()) << open;
            EXPECT_FALSE(refused.receive(1).has_value()) << open;
        }
        EXPECT_EQ(aErrNone, aServer_Destroy(&server));
    }
    zmq_ctx_term(context);
    unlink(file.c_str());
}
