// One request against a device link, as the network server's sync worker runs
// it: stale packets dropped first, packets out back to back, answers
// collected while a byte run continues, no wait for what needs no answer.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "Lumivance2/common/aServer_Sync.h"
#include "test_common_aLink_peer.h"

namespace {

aPacket packetOf(const Bytes& wire) {
    return aServer_MakePacket(wire[0], wire.size() - 2, wire.data() + 2);
}

aServerRequest requestOf(uint32_t id, std::initializer_list<Bytes> packets) {
    aServerRequest request;
    request.id = id;
    for (const Bytes& p : packets) request.packets.push_back(packetOf(p));
    return request;
}

Bytes runChunk(uint8_t sequenceByte) {
    Bytes wire = {0x06, 28, 0x10, 0x01, 0x20};
    wire.resize(29, 0x44);
    wire.push_back(sequenceByte);
    return wire;
}

bool stopAtOnce(void*) {
    return true;
}

const Bytes kGetModel = {0x06, 3, 0x03, 0x48, 0x20};
const Bytes kModelAnswer = {0x06, 4, 0x03, 0x08, 0x00, 0x11};

}  // namespace

// A packet left over from an earlier request is dropped before the request
// goes out; the answer that follows is this request's.
TEST(ServerSync, StalePacketsAreDroppedBeforeTheRequest) {
    LinkPeer peer;
    peer.open();
    peer.send({0x06, 4, 0x03, 0x08, 0x00, 0x99});  // a late answer to someone else
    for (int i = 0; i < 200 && aStream_MemoryPending(peer.device) > 0; ++i) aTime_MSSleep(5);
    aTime_MSSleep(20);  // the reader queues it after reading its last byte

    std::thread device([&] {
        if (peer.readPacket() == kGetModel) peer.send(kModelAnswer);
    });
    const aServerReply reply =
        aServer_Exchange(peer.id, requestOf(9, {kGetModel}), nullptr, nullptr);
    device.join();
    EXPECT_EQ(9u, reply.id);
    ASSERT_EQ(1u, reply.answers.size());
    EXPECT_EQ(kModelAnswer, aServer_PacketToFrame(reply.answers[0]));
}

// A byte-run answer is collected chunk by chunk until a chunk without the
// continue bit.
TEST(ServerSync, ByteRunAnswersAreCollectedToTheEnd) {
    LinkPeer peer;
    peer.open();
    std::thread device([&] {
        if (peer.readPacket() != kGetModel) return;
        peer.send(runChunk(0x80));
        peer.send(runChunk(0x81));
        peer.send({0x06, 5, 0x10, 0x01, 0x20, 0x44, 0x02});
        peer.send({0x06, 3, 0x09, 0x09, 0x09});  // not part of the answer
    });
    const aServerReply reply =
        aServer_Exchange(peer.id, requestOf(1, {kGetModel}), nullptr, nullptr);
    device.join();
    ASSERT_EQ(3u, reply.answers.size());
    EXPECT_EQ(5, reply.answers[2].length);
}

// Packets that need no answer go out and the exchange returns at once with
// none; a pooled write's packets go out back to back.
TEST(ServerSync, NoWaitForWhatNeedsNoAnswer) {
    LinkPeer peer;
    peer.open();
    const uint64_t start = aTime_GetMSTicks();
    EXPECT_TRUE(aServer_Exchange(peer.id, requestOf(0, {{0xAF, 2, 1, 0}}), nullptr, nullptr)
                    .answers.empty());
    EXPECT_TRUE(aServer_Exchange(peer.id, requestOf(2, {runChunk(0x80)}), nullptr, nullptr)
                    .answers.empty());
    EXPECT_LT(aTime_GetMSTicks() - start, 1000u);
    EXPECT_EQ(Bytes({0xAF, 2, 1, 0}), peer.readPacket());
    EXPECT_EQ(runChunk(0x80), peer.readPacket());

    std::thread device([&] {
        Bytes first = peer.readPacket();
        Bytes second = peer.readPacket();
        if (first == runChunk(0x80) && second == Bytes({0x06, 3, 0x10, 0x01, 0x01}))
            peer.send({0x06, 4, 0x10, 0xC1, 0x20, 0});
    });
    const aServerReply reply = aServer_Exchange(
        peer.id, requestOf(3, {runChunk(0x80), {0x06, 3, 0x10, 0x01, 0x01}}), nullptr, nullptr);
    device.join();
    EXPECT_EQ(1u, reply.answers.size());
}

// A stopping server abandons the wait; a request that cannot reach the
// device (its link is gone) is answered with a UEI error reply at once.
TEST(ServerSync, StopAndMissingLinkEndTheWait) {
    LinkPeer peer;
    peer.open();
    const uint64_t start = aTime_GetMSTicks();
    EXPECT_TRUE(
        aServer_Exchange(peer.id, requestOf(4, {kGetModel}), stopAtOnce, nullptr).answers.empty());
    EXPECT_LT(aTime_GetMSTicks() - start, 1000u);
    const aServerReply gone = aServer_Exchange(999999, requestOf(5, {kGetModel}), nullptr, nullptr);
    ASSERT_EQ(1u, gone.answers.size());
    EXPECT_EQ(Bytes({0x06, 4, 0x03, 0x08, 0x80, aErrConnection}),
              aServer_PacketToFrame(gone.answers[0]));
    // A route packet needs no answer and gets none.
    EXPECT_TRUE(aServer_Exchange(999999, requestOf(6, {Bytes{0xAF, 2, 1, 0}}), nullptr, nullptr)
                    .answers.empty());
}
