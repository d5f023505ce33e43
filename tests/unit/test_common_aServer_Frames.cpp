// The network server's message formats: frontend frames <-> packets and the
// packet kinds the server treats specially.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Lumivance2/common/aServer_Frames.h"

namespace {

using Bytes = std::vector<uint8_t>;

aPacket packetOf(const Bytes& wire) {
    return aServer_MakePacket(wire[0], wire.size() - 2, wire.data() + 2);
}

Bytes chunk(uint8_t length, uint8_t sequenceByte, uint8_t command = 0x10) {
    Bytes wire = {0x06, length, command, 0x81, 0x20};
    wire.resize(size_t(length) + 1, 0x55);
    wire.push_back(sequenceByte);
    return wire;
}

}  // namespace

TEST(ServerFrames, FrameToPacketAcceptsOnlyExactFrames) {
    struct Case {
        Bytes frame;
        bool ok;
    };
    Bytes longest = {0x06, 28};
    longest.resize(30, 0xEE);
    Bytes tooLong = longest;
    tooLong.push_back(0);
    const std::vector<Case> cases = {
        {{0x06, 0}, true},      {{0xAD, 0}, true}, {{0x06, 1, 0x7E}, true},
        {longest, true},        {{}, false},       {{0x06}, false},
        {{0x06, 2, 1}, false},   // announces more than it holds
        {{0x06, 0, 1}, false},   // announces fewer
        {{0x06, 29, 1}, false},  // above 28
        {{0x06, 0xFF}, false},  {tooLong, false},
    };
    for (const Case& c : cases) {
        aPacket packet;
        ASSERT_EQ(c.ok, aServer_FrameToPacket(c.frame.data(), c.frame.size(), &packet))
            << testing::PrintToString(c.frame);
        if (c.ok) {
            EXPECT_TRUE(aVALIDPACKET(&packet));
            EXPECT_EQ(c.frame, aServer_PacketToFrame(packet));
        }
    }
    aPacket packet;
    EXPECT_FALSE(aServer_FrameToPacket(nullptr, 2, &packet));
}

TEST(ServerFrames, PacketKinds) {
    EXPECT_TRUE(aServer_IsStreamEnable(packetOf({0x06, 7, 0x5D, 0x81, 0x20, 0, 0, 0, 1})));
    EXPECT_FALSE(aServer_IsStreamEnable(packetOf({0x06, 6, 0x5D, 0x81, 0x20, 0, 0, 0})));
    EXPECT_FALSE(aServer_IsStreamEnable(packetOf({0x06, 7, 0x5D, 0x01, 0x20, 0, 0, 0, 1})));

    EXPECT_TRUE(aServer_IsForceRoute(packetOf({0xAF, 1, 1})));
    EXPECT_FALSE(aServer_IsForceRoute(packetOf({0xAF, 2, 1, 0})));
    EXPECT_FALSE(aServer_IsForceRoute(packetOf({0x06, 1, 1})));

    EXPECT_TRUE(aServer_IsHeartbeat(packetOf({0x06, 2, 0, 1})));
    EXPECT_FALSE(aServer_IsHeartbeat(packetOf({0x06, 2, 1, 1})));
    EXPECT_FALSE(aServer_IsHeartbeat(packetOf({0x06, 3, 0, 1, 0})));

    // Continuing byte-run chunks: UEI payload, 27 or 28 bytes, continue bit.
    EXPECT_TRUE(aServer_ContinuesByteRun(packetOf(chunk(28, 0x80))));
    EXPECT_TRUE(aServer_ContinuesByteRun(packetOf(chunk(27, 0x85))));
    EXPECT_FALSE(aServer_ContinuesByteRun(packetOf(chunk(28, 0x05))));
    EXPECT_FALSE(aServer_ContinuesByteRun(packetOf(chunk(26, 0x80))));
    EXPECT_FALSE(aServer_ContinuesByteRun(packetOf(chunk(28, 0x80, 0x5E))));  // not UEI

    EXPECT_TRUE(aServer_NeedsAnswer(packetOf({0x06, 3, 3, 0x48, 0x20})));
    EXPECT_TRUE(aServer_NeedsAnswer(packetOf(chunk(28, 0x01))));
    EXPECT_FALSE(aServer_NeedsAnswer(packetOf(chunk(28, 0x81))));
    EXPECT_FALSE(aServer_NeedsAnswer(packetOf({0xAF, 2, 1, 0})));
}
