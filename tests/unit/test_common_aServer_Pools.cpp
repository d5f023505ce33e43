// Pooled UEI byte writes: held until the last chunk, sequence rules, the
// time-to-live and what passes while a pool waits.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Lumivance2/common/aServer_Frames.h"
#include "Lumivance2/common/aServer_Pools.h"

namespace {

using Verdict = aServerPools::Verdict;
using Bytes = std::vector<uint8_t>;

// A byte-run chunk of entity 0x10/0x81/0x20 with `length` data bytes.
aPacket chunk(uint8_t length, uint8_t sequenceByte, uint8_t option = 0x81) {
    uint8_t data[28] = {0x10, option, 0x20};
    for (int i = 3; i < length - 1; ++i) data[i] = uint8_t(i);
    data[length - 1] = sequenceByte;
    return aServer_MakePacket(0x06, length, data);
}

aPacket getModel() {
    const uint8_t data[] = {0x03, 0x48, 0x20};
    return aServer_MakePacket(0x06, 3, data);
}

}  // namespace

TEST(ServerPools, TwoChunkWriteCompletesInOrder) {
    aServerPools pools;
    std::vector<aPacket> write;
    EXPECT_EQ(Verdict::Taken, pools.offer("a", chunk(28, 0x80), &write));
    EXPECT_TRUE(pools.hasPool("a"));
    EXPECT_EQ(Verdict::Complete, pools.offer("a", chunk(10, 0x01), &write));
    ASSERT_EQ(2u, write.size());
    EXPECT_EQ(28, write[0].length);
    EXPECT_EQ(10, write[1].length);
    EXPECT_EQ(0u, pools.poolCount());
}

TEST(ServerPools, OnlyAFullFirstChunkOpensAPool) {
    aServerPools pools;
    std::vector<aPacket> write;
    for (const aPacket& p : {chunk(27, 0x80), chunk(28, 0x81), chunk(28, 0x00), getModel()})
        EXPECT_EQ(Verdict::NotTaken, pools.offer("a", p, &write));
    const uint8_t notUei[28] = {0x5E, 0x81, 0x20};
    EXPECT_EQ(Verdict::NotTaken, pools.offer("a", aServer_MakePacket(0x06, 28, notUei), &write));
    EXPECT_EQ(0u, pools.poolCount());
}

// Sequence numbers run modulo 128: a write of 130 chunks wraps from 127 to 0
// without being taken for a new write.
TEST(ServerPools, LongWriteWrapsItsSequence) {
    aServerPools pools;
    std::vector<aPacket> write;
    ASSERT_EQ(Verdict::Taken, pools.offer("a", chunk(28, 0x80), &write));
    for (int i = 1; i < 129; ++i)
        ASSERT_EQ(Verdict::Taken, pools.offer("a", chunk(28, uint8_t(0x80 | (i & 0x7F))), &write))
            << i;
    ASSERT_EQ(Verdict::Complete, pools.offer("a", chunk(5, 129 & 0x7F), &write));
    ASSERT_EQ(130u, write.size());
    EXPECT_EQ(0x80, write[128].data[27]);  // chunk 128 carried sequence 0
}

// Clients pool apart: interleaved chunks of two writers complete separately.
TEST(ServerPools, ClientsPoolApart) {
    aServerPools pools;
    std::vector<aPacket> write;
    EXPECT_EQ(Verdict::Taken, pools.offer("a", chunk(28, 0x80), &write));
    EXPECT_EQ(Verdict::Taken, pools.offer("b", chunk(28, 0x80), &write));
    EXPECT_EQ(Verdict::Complete, pools.offer("b", chunk(6, 0x01), &write));
    EXPECT_EQ(2u, write.size());
    EXPECT_TRUE(pools.hasPool("a"));
    EXPECT_FALSE(pools.hasPool("b"));
}

// A chunk out of sequence breaks the write: the rest of it is swallowed and
// its last chunk gets one error answer; nothing of it is ever completed.
TEST(ServerPools, MixedUpWriteIsAnsweredWithAnError) {
    aServerPools pools;
    std::vector<aPacket> write;
    std::vector<aServerOwedAnswer> owed;
    ASSERT_EQ(Verdict::Taken, pools.offer("a", chunk(28, 0x80), &write, &owed));
    EXPECT_EQ(Verdict::Dropped, pools.offer("a", chunk(28, 0x83), &write, &owed));
    EXPECT_EQ(Verdict::Dropped, pools.offer("a", chunk(28, 0x84), &write, &owed));
    EXPECT_TRUE(owed.empty());
    EXPECT_EQ(Verdict::Dropped, pools.offer("a", chunk(10, 0x05), &write, &owed));
    ASSERT_EQ(1u, owed.size());
    EXPECT_EQ("a", owed[0].identity);
    EXPECT_EQ(Bytes({0x06, 4, 0x10, 0xC1, 0x80, aErrPacket}),
              aServer_PacketToFrame(owed[0].answer));
    EXPECT_FALSE(pools.hasPool("a"));
    EXPECT_TRUE(write.empty());
}

// Pools age per client: other clients' packets never expire a waiting write,
// the client's own packets do (after kTimeToLive of them, with an error
// answer), and so does being idle for kIdleMs.
TEST(ServerPools, PoolsAgePerClientAndByIdleTime) {
    aServerPools pools;
    std::vector<aPacket> write;
    std::vector<aServerOwedAnswer> owed;
    ASSERT_EQ(Verdict::Taken, pools.offer("a", chunk(28, 0x80), &write, &owed, 100));
    for (uint32_t i = 0; i < 3 * aServerPools::kTimeToLive; ++i)
        pools.offer("b", getModel(), &write, &owed, 100);
    EXPECT_TRUE(pools.hasPool("a"));
    EXPECT_EQ(Verdict::Complete, pools.offer("a", chunk(6, 0x01), &write, &owed, 100));
    EXPECT_EQ(2u, write.size());
    EXPECT_TRUE(owed.empty());

    ASSERT_EQ(Verdict::Taken, pools.offer("a", chunk(28, 0x80), &write, &owed, 100));
    for (uint32_t i = 0; i < aServerPools::kTimeToLive; ++i)
        ASSERT_EQ(Verdict::NotTaken, pools.offer("a", getModel(), &write, &owed, 100));
    EXPECT_TRUE(pools.hasPool("a"));
    EXPECT_EQ(Verdict::NotTaken, pools.offer("a", getModel(), &write, &owed, 100));
    EXPECT_FALSE(pools.hasPool("a"));
    ASSERT_EQ(1u, owed.size());
    EXPECT_EQ(aErrTimeout, owed[0].answer.data[3]);

    owed.clear();
    ASSERT_EQ(Verdict::Taken, pools.offer("c", chunk(28, 0x80), &write, &owed, 1000));
    pools.expire(1000 + aServerPools::kIdleMs, &owed);
    EXPECT_TRUE(pools.hasPool("c"));
    pools.expire(1001 + aServerPools::kIdleMs, &owed);
    EXPECT_FALSE(pools.hasPool("c"));
    ASSERT_EQ(1u, owed.size());
    EXPECT_EQ("c", owed[0].identity);
}

// At most kMaxPools writes wait at once: a new one displaces the one idle the
// longest, whose client is told (aErrBusy).
TEST(ServerPools, PoolCountIsBounded) {
    aServerPools pools;
    std::vector<aPacket> write;
    std::vector<aServerOwedAnswer> owed;
    for (size_t i = 0; i <= aServerPools::kMaxPools; ++i)
        ASSERT_EQ(Verdict::Taken,
                  pools.offer("c" + std::to_string(i), chunk(28, 0x80), &write, &owed, 10 + i));
    EXPECT_EQ(aServerPools::kMaxPools, pools.poolCount());
    EXPECT_FALSE(pools.hasPool("c0"));
    ASSERT_EQ(1u, owed.size());
    EXPECT_EQ("c0", owed[0].identity);
    EXPECT_EQ(aErrBusy, owed[0].answer.data[3]);
}

// While a client's pool waits, its requests for other entities pass as single
// requests (whatever their last byte), and a new opening chunk replaces the
// unfinished write.
TEST(ServerPools, WaitingPoolDoesNotSilenceItsClient) {
    aServerPools pools;
    std::vector<aPacket> write;
    ASSERT_EQ(Verdict::Taken, pools.offer("a", chunk(28, 0x80), &write));
    // Another entity's request whose last byte reads as the next chunk number.
    EXPECT_EQ(Verdict::NotTaken, pools.offer("a", chunk(10, 0x01, 0x82), &write));
    EXPECT_EQ(Verdict::Dropped, pools.offer("a", chunk(10, 0x05), &write));
    EXPECT_EQ(Verdict::NotTaken, pools.offer("a", getModel(), &write));
    EXPECT_EQ(Verdict::NotTaken, pools.offer("a", chunk(10, 0x05, 0x82), &write));
    EXPECT_EQ(Verdict::Taken, pools.offer("a", chunk(28, 0x80), &write));
    EXPECT_EQ(1u, pools.packetCount());
    EXPECT_EQ(Verdict::Complete, pools.offer("a", chunk(4, 0x01), &write));
    EXPECT_EQ(2u, write.size());
}
