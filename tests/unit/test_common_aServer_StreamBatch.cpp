// Stream batches: stream packets collected until the heartbeat or until the
// buffer is nearly full; never an empty batch.
#include <gtest/gtest.h>

#include <vector>

#include "Lumivance2/common/aServer_StreamBatch.h"

namespace {

using Bytes = std::vector<uint8_t>;

aPacket packetOf(const Bytes& wire) {
    return aServer_MakePacket(wire[0], wire.size() - 2, wire.data() + 2);
}

const Bytes kSample = {0x06, 5, 0x0A, 0x05, 0x41, 0x00, 0x07};
const Bytes kHeartbeat = {0x06, 2, 0x00, 0x01};

}  // namespace

TEST(ServerStreamBatch, HeartbeatSendsWhatWasCollected) {
    aServerStreamBatch batch;
    aServerBytes due;
    EXPECT_FALSE(batch.offer(packetOf(kHeartbeat), &due));  // nothing collected: no batch
    EXPECT_TRUE(due.empty());

    EXPECT_TRUE(batch.offer(packetOf(kSample), &due));
    EXPECT_TRUE(due.empty());
    const Bytes second = {0x08, 6, 0x0B, 0x00, 0x42, 1, 2, 3};
    EXPECT_TRUE(batch.offer(packetOf(second), &due));
    // Packets that are not stream packets pass and do not send the batch.
    EXPECT_FALSE(batch.offer(packetOf({0x06, 5, 0x0A, 0x45, 0x41, 0, 7}), &due));  // a get answer
    EXPECT_FALSE(batch.offer(packetOf({0x06, 4, 0x0A, 0x05, 0x41, 0}), &due));     // too short
    EXPECT_FALSE(batch.offer(packetOf({0x06, 5, 0x5E, 0x05, 0x41, 0, 7}), &due));  // not UEI
    EXPECT_TRUE(due.empty());

    EXPECT_FALSE(batch.offer(packetOf(kHeartbeat), &due));  // left to the link to answer
    Bytes expected = kSample;
    expected.insert(expected.end(), second.begin(), second.end());
    EXPECT_EQ(expected, due);
    EXPECT_EQ(0u, batch.size());
    EXPECT_FALSE(batch.offer(packetOf(kHeartbeat), &due));
    EXPECT_TRUE(due.empty());
}

TEST(ServerStreamBatch, FullBufferIsSentWithoutHeartbeat) {
    Bytes full = {0x06, 28, 0x0A, 0x05, 0x41};
    full.resize(30, 0x33);
    aServerStreamBatch batch;
    aServerBytes due;
    for (int i = 0; i < 135; ++i) {  // 4050 bytes: not yet above 4065
        ASSERT_TRUE(batch.offer(packetOf(full), &due));
        ASSERT_TRUE(due.empty()) << i;
    }
    EXPECT_TRUE(batch.offer(packetOf(full), &due));
    EXPECT_EQ(136u * 30u, due.size());
    EXPECT_EQ(0u, batch.size());
}
