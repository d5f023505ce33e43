// The broker's decisions: requests and their pending entries, replies routed
// by id, flush, the streaming list and the limits that bound one client.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Lumivance2/common/aServer_Broker.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Output = aServerBroker::Output;

const Bytes kGetModel = {0x06, 3, 0x03, 0x48, 0x20};
const Bytes kEnable = {0x06, 7, 0x5D, 0x81, 0x20, 0, 0, 0, 1};
const Bytes kEcho = {0x06, 2, 0x17, 0x01};

void send(aServerBroker& broker, const std::string& who, const Bytes& frame, Output* out) {
    broker.frontend(who, frame.data(), frame.size(), out);
}

aServerReply replyTo(uint32_t id, std::vector<Bytes> answers) {
    aServerReply reply;
    reply.id = id;
    for (const Bytes& a : answers) reply.answers.push_back(aServer_MakePacket(a[0], a[1], &a[2]));
    return reply;
}

}  // namespace

// Collects the requests handed to the device, oldest first.
struct Worker {
    std::vector<uint32_t> ids;
    void take(Output* out) {
        for (const aServerRequest& r : out->toDevice) ids.push_back(r.id);
        out->toDevice.clear();
    }
    // Replies to the oldest request in progress with these answers.
    void answer(aServerBroker& broker, Output* out, std::vector<Bytes> answers) {
        take(out);
        ASSERT_FALSE(ids.empty());
        const uint32_t id = ids.front();
        ids.erase(ids.begin());
        out->toClients.clear();
        broker.deviceReply(replyTo(id, std::move(answers)), out);
        take(out);
    }
};

// Replies go to the client whose request carried the id, whatever the order
// of the replies; never two requests of one client are in progress, and a
// client's next goes out when the reply to its last is in.
TEST(ServerBroker, RepliesFollowTheirIds) {
    aServerBroker broker;
    Output out;
    send(broker, "a", kGetModel, &out);
    send(broker, "a", kGetModel, &out);
    send(broker, "b", kEcho, &out);
    ASSERT_EQ(2u, out.toDevice.size());  // a's first and b's, not a's second
    const uint32_t idA = out.toDevice[0].id, idB = out.toDevice[1].id;
    EXPECT_NE(0u, idA);
    EXPECT_NE(idA, idB);
    EXPECT_EQ(3u, broker.pendingCount());
    EXPECT_EQ(2u, broker.inProgress());
    out.clear();

    broker.deviceReply(replyTo(idB, {{0x06, 1, 0x7E}}), &out);
    ASSERT_EQ(1u, out.toClients.size());
    EXPECT_EQ("b", out.toClients[0].first);
    EXPECT_EQ(Bytes({0x06, 1, 0x7E}), out.toClients[0].second);
    EXPECT_TRUE(out.toDevice.empty());  // a's second waits for a's first
    out.clear();
    broker.deviceReply(replyTo(idA, {{0x06, 2, 1, 2}, {0x06, 1, 3}}), &out);
    ASSERT_EQ(2u, out.toClients.size());
    EXPECT_EQ("a", out.toClients[0].first);
    EXPECT_EQ(Bytes({0x06, 2, 1, 2}), out.toClients[0].second);
    EXPECT_EQ("a", out.toClients[1].first);
    ASSERT_EQ(1u, out.toDevice.size());
    const uint32_t idA2 = out.toDevice[0].id;
    out.clear();
    broker.deviceReply(replyTo(idA2, {{0x06, 1, 4}}), &out);
    EXPECT_EQ(0u, broker.pendingCount());
    EXPECT_EQ(0u, broker.inProgress());

    out.clear();
    broker.deviceReply(replyTo(idA, {{0x06, 1, 9}}), &out);  // a second reply: nobody's
    EXPECT_TRUE(out.toClients.empty());
}

// Clients take turns: a client with a queue of requests (to a silent module,
// say) holds up another client's request by at most the one request in
// progress; each client has at most kMaxPendingPerClient requests pending,
// and a UEI request beyond that is answered with aErrBusy at once.
TEST(ServerBroker, ClientsTakeTurnsAndEachIsBounded) {
    aServerBroker broker;
    Output out;
    for (size_t i = 0; i < aServerBroker::kMaxPendingPerClient + 2; ++i)
        send(broker, "greedy", kGetModel, &out);
    ASSERT_EQ(1u, out.toDevice.size());
    ASSERT_EQ(2u, out.toClients.size());
    EXPECT_EQ("greedy", out.toClients[0].first);
    EXPECT_EQ(Bytes({0x06, 4, 0x03, 0x08, 0x80, aErrBusy}), out.toClients[0].second);
    EXPECT_EQ(2u, broker.refusedRequests());
    EXPECT_EQ(aServerBroker::kMaxPendingPerClient, broker.pendingCount());

    // Turns: after greedy's first request, other and third come first.
    aServerBroker fair;
    Output o;
    Worker worker;
    for (int i = 0; i < 3; ++i) send(fair, "greedy", kGetModel, &o);
    send(fair, "other", kGetModel, &o);
    send(fair, "third", kGetModel, &o);
    std::vector<std::string> served;
    for (int i = 0; i < 5; ++i) {
        worker.answer(fair, &o, {{0x06, 4, 0x03, 0x08, 0x00, 0x11}});
        ASSERT_EQ(1u, o.toClients.size());
        served.push_back(o.toClients[0].first);
    }
    EXPECT_EQ(std::vector<std::string>({"greedy", "other", "third", "greedy", "greedy"}), served);
}

// Never two requests at the device that one answer could end: a request
// whose key is in progress, or held for a late answer, waits while other
// clients go; each module address has kMaxInProgressPerAddress places, so
// clients waiting on a silent address never take an answering one's.
TEST(ServerBroker, OneRequestPerKeyAndPlacesPerAddress) {
    aServerBroker broker;
    Output out;
    aServerKey held;
    broker.setKeyHeld([&held](const aServerKey& key) { return key == held; });
    send(broker, "a", kGetModel, &out);
    send(broker, "b", kGetModel, &out);              // same key: waits
    send(broker, "c", {0x06, 2, 0x17, 0x02}, &out);  // another echo than d's
    send(broker, "d", kEcho, &out);
    std::vector<uint32_t> ids;
    for (const aServerRequest& r : out.toDevice) ids.push_back(r.id);
    ASSERT_EQ(3u, ids.size());
    EXPECT_EQ(3u, broker.inProgress());
    out.clear();
    // a's request ran out; its key stays held, so b still waits.
    ASSERT_TRUE(aServer_RequestKey(aServer_MakePacket(0x06, 3, &kGetModel[2]), &held));
    broker.deviceReply(replyTo(ids[0], {}), &out);
    EXPECT_TRUE(out.toDevice.empty());
    held.clear();
    broker.dispatch(&out);
    ASSERT_EQ(1u, out.toDevice.size());
    const uint32_t idB = out.toDevice[0].id;
    out.clear();
    broker.deviceReply(replyTo(idB, {{0x06, 4, 0x03, 0x08, 0x00, 0x11}}), &out);
    ASSERT_EQ(1u, out.toClients.size());
    EXPECT_EQ("b", out.toClients[0].first);

    // Silent address 0x0A: its places fill up, 0x06 still gets through.
    aServerBroker places;
    Output o;
    for (size_t i = 0; i <= aServerBroker::kMaxInProgressPerAddress; ++i)
        send(places, "silent" + std::to_string(i), {0x0A, 2, 0x17, uint8_t(i)}, &o);
    EXPECT_EQ(aServerBroker::kMaxInProgressPerAddress, o.toDevice.size());
    o.clear();
    send(places, "answering", kEcho, &o);
    ASSERT_EQ(1u, o.toDevice.size());
    EXPECT_EQ(0x06, o.toDevice[0].packets[0].address);
}

TEST(ServerBroker, FlushAndDroppedRequestsEndTheirEntries) {
    aServerBroker broker;
    Output out;
    send(broker, "a", kGetModel, &out);
    const uint32_t first = out.toDevice[0].id;
    send(broker, "a", kGetModel, &out);
    EXPECT_EQ(1u, out.toDevice.size());
    // The request ended without an answer: the client's next one goes.
    out.clear();
    broker.deviceReply(replyTo(first, {}), &out);
    EXPECT_EQ(1u, broker.pendingCount());
    EXPECT_TRUE(out.toClients.empty());
    ASSERT_EQ(1u, out.toDevice.size());
    const uint32_t second = out.toDevice[0].id;
    send(broker, "a", kGetModel, &out);
    broker.flush();
    EXPECT_EQ(0u, broker.pendingCount());
    EXPECT_EQ(0u, broker.queuedCount());
    out.clear();
    broker.deviceReply(replyTo(second, {{0x06, 1, 1}}), &out);
    EXPECT_TRUE(out.toClients.empty());
    EXPECT_TRUE(out.toDevice.empty());
    // A reply to an id nobody waits for changes nothing.
    send(broker, "b", kGetModel, &out);
    EXPECT_EQ(1u, out.toDevice.size());
    broker.deviceReply(replyTo(first + 1000, {{0x06, 1, 1}}), &out);
    EXPECT_EQ(1u, broker.pendingCount());
    EXPECT_TRUE(out.toClients.empty());
}

TEST(ServerBroker, WhatIsForwardedAndWhatNot) {
    aServerBroker broker;
    Output out;
    send(broker, "a", {0xAF, 1, 1}, &out);  // route forcing: blocked
    send(broker, "a", {0x06, 2, 1}, &out);  // bad frame
    EXPECT_TRUE(out.toDevice.empty());
    EXPECT_EQ(1u, broker.badFrames());

    send(broker, "a", {0xAF, 2, 1, 0}, &out);  // forwarded in the client's turn
    ASSERT_EQ(1u, out.toDevice.size());
    Worker().answer(broker, &out, {});
    EXPECT_TRUE(out.toClients.empty());
    EXPECT_EQ(0u, broker.pendingCount());

    // A pooled write is one request with one entry.
    out.clear();
    Bytes first = {0x06, 28, 0x10, 0x81, 0x20};
    first.resize(29, 0x11);
    first.push_back(0x80);
    send(broker, "a", first, &out);
    EXPECT_TRUE(out.toDevice.empty());
    send(broker, "a", {0x06, 4, 0x10, 0x81, 0x20, 0x01}, &out);
    ASSERT_EQ(1u, out.toDevice.size());
    EXPECT_EQ(2u, out.toDevice[0].packets.size());
    EXPECT_EQ(1u, broker.pendingCount());
}

// While the device is lost, queued and new UEI requests are answered with
// aErrConnection at once (others are dropped); once back, requests flow.
TEST(ServerBroker, LostDeviceRefusesRequests) {
    aServerBroker broker;
    Output out;
    send(broker, "a", kGetModel, &out);
    const uint32_t inProgress = out.toDevice[0].id;
    send(broker, "a", kGetModel, &out);
    send(broker, "a", {0x06, 0}, &out);
    out.clear();
    broker.setDeviceLost(true, &out);
    ASSERT_EQ(1u, out.toClients.size());
    EXPECT_EQ("a", out.toClients[0].first);
    EXPECT_EQ(Bytes({0x06, 4, 0x03, 0x08, 0x80, aErrConnection}), out.toClients[0].second);
    out.clear();
    send(broker, "c", kGetModel, &out);
    EXPECT_TRUE(out.toDevice.empty());
    EXPECT_EQ(1u, out.toClients.size());
    EXPECT_EQ(1u, broker.inProgress());
    out.clear();
    broker.deviceReply(replyTo(inProgress, {}), &out);  // in progress when the device went
    EXPECT_EQ(0u, broker.pendingCount());
    broker.setDeviceLost(false, &out);
    send(broker, "c", kGetModel, &out);
    EXPECT_EQ(1u, out.toDevice.size());
}

// Streaming: listed once however often enabled, each batch once per client,
// no empty batch, unreachable and stalled clients dropped, the list bounded.
TEST(ServerBroker, StreamingList) {
    aServerBroker broker;
    Output out;
    send(broker, "a", kEnable, &out);
    send(broker, "a", kEnable, &out);
    send(broker, "b", kEnable, &out);
    EXPECT_EQ(3u, broker.pendingCount());  // the enable requests still reach the device
    EXPECT_EQ(2u, broker.streamingCount());
    ASSERT_EQ(1u, out.toDevice.size());  // the others have its key
    const uint32_t firstEnable = out.toDevice[0].id;
    out.clear();

    broker.streamBatch({0x06, 5, 0x0A, 0x05, 0x41, 0, 7}, &out);
    ASSERT_EQ(2u, out.toStreaming.size());
    EXPECT_EQ("a", out.toStreaming[0].first);
    EXPECT_EQ("b", out.toStreaming[1].first);
    out.clear();
    broker.streamBatch({}, &out);
    EXPECT_TRUE(out.toStreaming.empty());

    // a goes while b still watches the same stream: nothing for the device.
    out.clear();
    broker.clientUnreachable("a");
    broker.dispatch(&out);
    EXPECT_TRUE(out.toDevice.empty());
    broker.streamBatch({0x06, 5, 0x0A, 0x05, 0x41, 0, 7}, &out);
    ASSERT_EQ(1u, out.toStreaming.size());
    EXPECT_EQ("b", out.toStreaming[0].first);
    // b, the last watcher, stops reading: it holds nothing, so its stream
    // is turned off in the server's name once b's requests have ended, and
    // the answer goes to nobody.
    out.clear();
    broker.flush();
    broker.streamingClientStalled("b");
    EXPECT_EQ(1u, broker.stalledStreamingClients());
    broker.deviceReply(replyTo(firstEnable, {}), &out);
    ASSERT_EQ(1u, out.toDevice.size());
    EXPECT_EQ(Bytes({0x06, 7, 0x5D, 0x82, 0x20, 0, 0, 0, 1}),
              aServer_PacketToFrame(out.toDevice.back().packets.back()));
    out.toClients.clear();
    broker.deviceReply(replyTo(out.toDevice.back().id, {{0x06, 3, 0x5D, 0xC2, 0x00}}), &out);
    EXPECT_TRUE(out.toClients.empty());
    broker.streamBatch({0x06, 5, 0x0A, 0x05, 0x41, 0, 7}, &out);
    EXPECT_TRUE(out.toStreaming.empty());
    // When b is found gone later, nothing more goes to the device.
    out.clear();
    broker.clientUnreachable("b");
    broker.dispatch(&out);
    EXPECT_TRUE(out.toDevice.empty());

    for (size_t i = 0; i < aServerBroker::kMaxStreamingClients + 5; ++i)
        send(broker, "c" + std::to_string(i), kEnable, &out);
    EXPECT_EQ(aServerBroker::kMaxStreamingClients, broker.streamingCount());
}
