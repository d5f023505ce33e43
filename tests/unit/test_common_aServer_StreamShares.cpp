// Streams shared by the server's clients: a client turning its watch off
// stops only what no other client watches.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Lumivance2/common/aServer_Frames.h"
#include "Lumivance2/common/aServer_StreamShares.h"

namespace {

// A stream on (option 1) or off (option 2) request for key at module 6.
aPacket streamRequest(bool on, uint32_t key) {
    const uint8_t data[7] = {0x5D,
                             uint8_t(on ? 0x81 : 0x82),
                             0x20,
                             uint8_t(key >> 24),
                             uint8_t(key >> 16),
                             uint8_t(key >> 8),
                             uint8_t(key)};
    return aServer_MakePacket(0x06, sizeof data, data);
}

}  // namespace

TEST(ServerStreamShares, OffOnlyWhenNobodyElseWatches) {
    struct Step {
        const char* who;
        bool on;
        uint32_t key;
        bool answeredHere;
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
    };
    const std::vector<Case> cases = {
        {"two watchers of one stream: the first off is answered here, the last goes",
         {{"a", true, 0x06030001, false},
          {"b", true, 0x06030001, false},
          {"a", false, 0x06030001, true},
          {"b", false, 0x06030001, false}}},
        {"other streams of the same module do not keep this one",
         {{"a", true, 0x06030001, false},
          {"b", true, 0x06030201, false},
          {"a", false, 0x06030001, false}}},
        {"an off for every option keeps another's single option",
         {{"a", true, 0x0603FF00, false},
          {"b", true, 0x06030500, false},
          {"a", false, 0x0603FF00, true},
          {"b", false, 0x06030500, false}}},
        {"another module's stream changes nothing",
         {{"a", true, 0x06030001, false},
          {"b", true, 0x08030001, false},
          {"a", false, 0x06030001, false}}},
        {"an off from a client that never watched, while another watches",
         {{"a", true, 0x06030001, false}, {"b", false, 0x06030001, true}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        aServerStreamShares shares;
        for (const Step& step : c.steps) {
            aPacket answer;
            const bool here = shares.offer(step.who, streamRequest(step.on, step.key), &answer);
            EXPECT_EQ(step.answeredHere, here)
                << step.who << (step.on ? " on " : " off ") << std::hex << step.key;
            if (here) {  // as the device answers a set: option 0xC2, bare index
                EXPECT_EQ(std::vector<uint8_t>({0x06, 3, 0x5D, 0xC2, 0x00}),
                          aServer_PacketToFrame(answer));
            }
        }
    }
}

TEST(ServerStreamShares, GoneClientsAndOtherPacketsHoldNothing) {
    aServerStreamShares shares;
    aPacket answer;
    EXPECT_FALSE(shares.offer("a", streamRequest(true, 0x06030001), &answer));
    EXPECT_FALSE(shares.offer("a", streamRequest(true, 0x06030002), &answer));
    EXPECT_FALSE(shares.offer("b", streamRequest(true, 0x06030002), &answer));
    EXPECT_TRUE(shares.offer("c", streamRequest(false, 0x06030001), &answer));
    // a goes: its stream nobody else watches is turned off in the server's
    // name, the one b watches stays on.
    const std::vector<aPacket> offs = shares.forget("a");
    ASSERT_EQ(1u, offs.size());
    EXPECT_EQ(std::vector<uint8_t>({0x06, 7, 0x5D, 0x82, 0x20, 0x06, 0x03, 0x00, 0x01}),
              aServer_PacketToFrame(offs[0]));
    EXPECT_FALSE(shares.offer("c", streamRequest(false, 0x06030001), &answer));
    EXPECT_TRUE(shares.forget("a").empty());

    // A get of the stream state, and other classes, are never taken.
    const uint8_t get[3] = {0x5D, 0x41, 0x20};
    EXPECT_FALSE(shares.offer("a", aServer_MakePacket(0x06, 3, get), &answer));
    const uint8_t other[7] = {0x5C, 0x82, 0x20, 6, 3, 0, 1};
    EXPECT_FALSE(shares.offer("a", aServer_MakePacket(0x06, 7, other), &answer));

    // One client's keys are bounded.
    for (uint32_t i = 0; i < aServerStreamShares::kMaxKeysPerClient + 10; ++i)
        shares.offer("c", streamRequest(true, 0x06030000 | i), &answer);
    EXPECT_EQ(aServerStreamShares::kMaxKeysPerClient, shares.keyCount("c"));
}
