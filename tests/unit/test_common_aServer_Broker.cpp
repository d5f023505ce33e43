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

void send(aServerBroker& broker, const std::string& who, const Bytes& frame, Output* out) {
    broker.frontend(who, frame.data(), frame.size(), out);
}

aServerMessage replyTo(uint32_t id, std::vector<Bytes> answers) {
    aServerReply reply;
    reply.id = id;
    for (const Bytes& a : answers) reply.answers.push_back(aServer_MakePacket(a[0], a[1], &a[2]));
    return aServer_EncodeReply(reply);
}

}  // namespace

// Replies go to the client whose request carried the id, whatever the order
// of the replies; every entry ends with its one reply.
TEST(ServerBroker, RepliesFollowTheirIds) {
    aServerBroker broker;
    Output out;
    send(broker, "a", kGetModel, &out);
    send(broker, "b", kGetModel, &out);
    ASSERT_EQ(2u, out.toSync.size());
    const uint32_t idA = out.toSync[0].id, idB = out.toSync[1].id;
    EXPECT_NE(0u, idA);
    EXPECT_NE(idA, idB);
    EXPECT_EQ(2u, broker.pendingCount());
    out.clear();

    broker.syncReply(replyTo(idB, {{0x06, 1, 0x7E}}), &out);
    broker.syncReply(replyTo(idA, {{0x06, 2, 1, 2}, {0x06, 1, 3}}), &out);
    ASSERT_EQ(3u, out.toClients.size());
    EXPECT_EQ("b", out.toClients[0].first);
    EXPECT_EQ(Bytes({0x06, 1, 0x7E}), out.toClients[0].second);
    EXPECT_EQ("a", out.toClients[1].first);
    EXPECT_EQ("a", out.toClients[2].first);
    EXPECT_EQ(0u, broker.pendingCount());

    out.clear();
    broker.syncReply(replyTo(idA, {{0x06, 1, 9}}), &out);  // a second reply: nobody's
    EXPECT_TRUE(out.toClients.empty());
}

TEST(ServerBroker, FlushAndUnsentRequestsEndTheirEntries) {
    aServerBroker broker;
    Output out;
    send(broker, "a", kGetModel, &out);
    send(broker, "a", kGetModel, &out);
    const uint32_t first = out.toSync[0].id, second = out.toSync[1].id;
    broker.requestNotSent(second);
    EXPECT_EQ(1u, broker.pendingCount());
    broker.flush();
    EXPECT_EQ(0u, broker.pendingCount());
    out.clear();
    broker.syncReply(replyTo(first, {{0x06, 1, 1}}), &out);
    EXPECT_TRUE(out.toClients.empty());
    // A malformed reply changes nothing.
    send(broker, "b", kGetModel, &out);
    broker.syncReply({{0, 0, 0}}, &out);
    EXPECT_EQ(1u, broker.pendingCount());
    EXPECT_TRUE(out.toClients.empty());
}

TEST(ServerBroker, WhatIsForwardedAndWhatNot) {
    aServerBroker broker;
    Output out;
    send(broker, "a", {0xAF, 1, 1}, &out);  // route forcing: blocked
    send(broker, "a", {0x06, 2, 1}, &out);  // bad frame
    EXPECT_TRUE(out.toSync.empty());
    EXPECT_EQ(1u, broker.badFrames());

    send(broker, "a", {0xAF, 2, 1, 0}, &out);  // forwarded, no reply expected
    ASSERT_EQ(1u, out.toSync.size());
    EXPECT_EQ(0u, out.toSync[0].id);
    EXPECT_EQ(0u, broker.pendingCount());

    // A pooled write is one request with one entry.
    out.clear();
    Bytes first = {0x06, 28, 0x10, 0x81, 0x20};
    first.resize(29, 0x11);
    first.push_back(0x80);
    send(broker, "a", first, &out);
    EXPECT_TRUE(out.toSync.empty());
    send(broker, "a", {0x06, 4, 0x10, 0x81, 0x20, 0x01}, &out);
    ASSERT_EQ(1u, out.toSync.size());
    EXPECT_EQ(2u, out.toSync[0].packets.size());
    EXPECT_EQ(1u, broker.pendingCount());
}

// One client cannot fill the broker: its requests beyond the per-client limit
// are dropped while another client is still served.
TEST(ServerBroker, PendingEntriesPerClientAreBounded) {
    aServerBroker broker;
    Output out;
    for (size_t i = 0; i < aServerBroker::kMaxPendingPerClient + 10; ++i)
        send(broker, "greedy", kGetModel, &out);
    EXPECT_EQ(aServerBroker::kMaxPendingPerClient, out.toSync.size());
    const uint32_t oldest = out.toSync[0].id;
    out.clear();
    send(broker, "other", kGetModel, &out);
    EXPECT_EQ(1u, out.toSync.size());
    // An answered request makes room again.
    broker.syncReply(replyTo(oldest, {{0x06, 1, 1}}), &out);
    out.clear();
    send(broker, "greedy", kGetModel, &out);
    EXPECT_EQ(1u, out.toSync.size());
}

// Streaming: listed once however often enabled, each batch once per client,
// no empty batch, unreachable clients dropped, the list bounded.
TEST(ServerBroker, StreamingList) {
    aServerBroker broker;
    Output out;
    send(broker, "a", kEnable, &out);
    send(broker, "a", kEnable, &out);
    send(broker, "b", kEnable, &out);
    EXPECT_EQ(3u, out.toSync.size());  // the enable requests still reach the device
    EXPECT_EQ(2u, broker.streamingCount());
    out.clear();

    broker.streamBatch({0x06, 5, 0x0A, 0x05, 0x41, 0, 7}, &out);
    ASSERT_EQ(2u, out.toClients.size());
    EXPECT_EQ("a", out.toClients[0].first);
    EXPECT_EQ("b", out.toClients[1].first);
    out.clear();
    broker.streamBatch({}, &out);
    EXPECT_TRUE(out.toClients.empty());

    broker.clientUnreachable("a");
    broker.streamBatch({0x06, 5, 0x0A, 0x05, 0x41, 0, 7}, &out);
    ASSERT_EQ(1u, out.toClients.size());
    EXPECT_EQ("b", out.toClients[0].first);

    for (size_t i = 0; i < aServerBroker::kMaxStreamingClients + 5; ++i)
        send(broker, "c" + std::to_string(i), kEnable, &out);
    EXPECT_EQ(aServerBroker::kMaxStreamingClients, broker.streamingCount());
}
