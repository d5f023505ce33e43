// The network server's message formats: frontend frames <-> packets and the
// packet kinds the server treats specially.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Lumivance2/common/aServer_Frames.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Builds a packet from a whole wire frame: the first byte goes in as given, the payload starts at
// the third byte, and its length is taken from the vector's size, not from the second byte, so
// `wire` must hold at least two bytes.
aPacket packetOf(const Bytes& wire) {
    return aServer_MakePacket(wire[0], wire.size() - 2, wire.data() + 2);
}

// Builds a byte-run chunk frame with `length` payload bytes: command, option 0x81 and 0x20, then
// 0x55 filler, with `sequenceByte` as the last payload byte. For example, chunk(28, 0x80) is 30
// bytes, and payload byte 27 is 0x80.
Bytes chunk(uint8_t length, uint8_t sequenceByte, uint8_t command = 0x10) {
    Bytes wire = {0x06, length, command, 0x81, 0x20};
    // Assumes `length` is at least 4, so that the resize only adds filler after the three header
    // payload bytes.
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
    // Two header bytes plus 28 payload bytes give a 30-byte frame that announces 28, the largest
    // case expected to be accepted.
    Bytes longest = {0x06, 28};
    longest.resize(30, 0xEE);
    // Same announced length of 28, but it holds 29 payload bytes.
    Bytes tooLong = longest;
    tooLong.push_back(0);
    // A frame is accepted here only when its second byte equals the number of bytes after it and
    // is at most 28.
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
            // An accepted frame must convert back to exactly the same bytes.
            EXPECT_EQ(c.frame, aServer_PacketToFrame(packet));
        }
    }
    aPacket packet;
    // A null buffer with a nonzero size must be rejected.
    EXPECT_FALSE(aServer_FrameToPacket(nullptr, 2, &packet));
}

TEST(ServerFrames, PacketKinds) {
    // A 7-byte payload of 0x5D, 0x81, 0x20 and a 4-byte value counts; a 6-byte payload or option
    // 0x01 does not.
    EXPECT_TRUE(aServer_IsStreamEnable(packetOf({0x06, 7, 0x5D, 0x81, 0x20, 0, 0, 0, 1})));
    EXPECT_FALSE(aServer_IsStreamEnable(packetOf({0x06, 6, 0x5D, 0x81, 0x20, 0, 0, 0})));
    EXPECT_FALSE(aServer_IsStreamEnable(packetOf({0x06, 7, 0x5D, 0x01, 0x20, 0, 0, 0, 1})));

    // Only address 0xAF with a one-byte payload counts; a longer payload or address 0x06 does not.
    EXPECT_TRUE(aServer_IsForceRoute(packetOf({0xAF, 1, 1})));
    EXPECT_FALSE(aServer_IsForceRoute(packetOf({0xAF, 2, 1, 0})));
    EXPECT_FALSE(aServer_IsForceRoute(packetOf({0x06, 1, 1})));

    // The payload must be exactly {0, 1}.
    EXPECT_TRUE(aServer_IsHeartbeat(packetOf({0x06, 2, 0, 1})));
    EXPECT_FALSE(aServer_IsHeartbeat(packetOf({0x06, 2, 1, 1})));
    EXPECT_FALSE(aServer_IsHeartbeat(packetOf({0x06, 3, 0, 1, 0})));

    // Continuing byte-run chunks: UEI payload, 27 or 28 bytes, continue bit.
    EXPECT_TRUE(aServer_ContinuesByteRun(packetOf(chunk(28, 0x80))));
    // A 27-byte chunk still continues when its sequence byte has the high bit set; low bits such
    // as 5 do not matter.
    EXPECT_TRUE(aServer_ContinuesByteRun(packetOf(chunk(27, 0x85))));
    EXPECT_FALSE(aServer_ContinuesByteRun(packetOf(chunk(28, 0x05))));
    EXPECT_FALSE(aServer_ContinuesByteRun(packetOf(chunk(26, 0x80))));
    EXPECT_FALSE(aServer_ContinuesByteRun(packetOf(chunk(28, 0x80, 0x5E))));  // not UEI

    EXPECT_TRUE(aServer_NeedsAnswer(packetOf({0x06, 3, 3, 0x48, 0x20})));
    // A chunk without the continue bit ends the run and needs an answer, while a continuing chunk
    // does not.
    EXPECT_TRUE(aServer_NeedsAnswer(packetOf(chunk(28, 0x01))));
    EXPECT_FALSE(aServer_NeedsAnswer(packetOf(chunk(28, 0x81))));
    EXPECT_FALSE(aServer_NeedsAnswer(packetOf({0xAF, 2, 1, 0})));
}

// Which packets the device answers, and which answers share a request's key.
TEST(ServerFrames, RequestAndAnswerKeys) {
    struct Case {
        const char* name;
        Bytes request;
        // `answer` and `other` are only used for requested packets, which is why every answered
        // case gives both as non-empty.
        Bytes answer;  // empty: the request is never answered
        Bytes other;   // an answer of another request (empty: none)
    };
    const std::vector<Case> cases = {
        {"UEI get",
         {0x06, 3, 0x03, 0x48, 0x20},
         {0x06, 4, 0x03, 0x08, 0x00, 1},
         {0x06, 4, 0x03, 0x08, 0x01, 1}},
        {"UEI set",
         {0x06, 4, 0x03, 0x89, 0x22, 1},
         {0x06, 3, 0x03, 0xC9, 0x02},
         {0x06, 3, 0x03, 0xCA, 0x02}},
        {"UEI error answer",
         {0x06, 3, 0x03, 0x48, 0x20},
         {0x06, 4, 0x03, 0x08, 0x80, 3},
         {0x08, 4, 0x03, 0x08, 0x80, 3}},
        {"echo", {0x06, 3, 0x17, 1, 2}, {0x06, 3, 0x17, 1, 2}, {0x06, 3, 0x17, 1, 3}},
        {"empty echo", {0x06, 1, 0x17}, {0x06, 1, 0x17}, {0x06, 2, 0x17, 0}},
        {"slot, error bit",
         {0x06, 4, 4, 1, 0, 2},
         {0x06, 5, 4, 0x81, 0, 2, 9},
         {0x06, 5, 4, 2, 0, 2, 9}},
        {"module query", {0x06, 3, 0x49, 4, 3}, {0x06, 4, 0x49, 4, 3, 1}, {0x06, 2, 0x49, 0xFF}},
        {"factory", {0x06, 2, 0x5E, 0x41}, {0x06, 3, 0x5E, 0x01, 7}, {0x08, 3, 0x5E, 0x01, 7}},
        {"firmware", {0x06, 2, 0x5F, 1}, {0x06, 3, 0x5F, 1, 0}, {0x06, 1, 0x17}},
        {"module-address query", {0xAD, 0}, {0x06, 0}, {0x06, 1, 0x17}},
        {"too short for a UEI request", {0x02, 1, 0x03}, {}, {}},
        {"UEI without get or set", {0x06, 3, 0x03, 0x08, 0x20}, {}, {}},
        {"stream sample", {0x06, 14, 0x03, 0x01, 0x40, 1, 0, 0, 0, 0, 0, 0, 0, 1, 5, 0}, {}, {}},
        {"route packet", {0xAF, 2, 1, 0}, {}, {}},
        {"byte-run chunk that more follow", chunk(28, 0x81), {}, {}},
        {"heartbeat", {0x06, 2, 0, 1}, {}, {}},
        {"empty packet to a module", {0x06, 0}, {}, {}},
        {"slot without sub-command", {0x06, 1, 4}, {}, {}},
        {"command never asked", {0x06, 2, 9, 1}, {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        aServerKey requestKey;
        const bool answered = aServer_RequestKey(packetOf(c.request), &requestKey);
        ASSERT_EQ(!c.answer.empty(), answered);
        // RequestKey and NeedsAnswer must agree for every request.
        EXPECT_EQ(answered, aServer_NeedsAnswer(packetOf(c.request)));
        if (!answered) continue;
        aServerKey answerKey;
        ASSERT_TRUE(aServer_AnswerKey(packetOf(c.answer), &answerKey));
        EXPECT_EQ(requestKey, answerKey);
        aServerKey otherKey;
        // `other` may have no answer key at all; it is checked only when it yields one, and then
        // that key must differ from the request's.
        if (aServer_AnswerKey(packetOf(c.other), &otherKey)) {
            EXPECT_NE(requestKey, otherKey);
        }
    }
    // Packets that answer nothing.
    aServerKey key;
    // A heartbeat and a stream sample must not produce an answer key.
    EXPECT_FALSE(aServer_AnswerKey(packetOf({0x06, 2, 0, 1}), &key));
    EXPECT_FALSE(aServer_AnswerKey(
        packetOf({0x06, 14, 0x03, 0x01, 0x40, 1, 0, 0, 0, 0, 0, 0, 0, 1, 5, 0}), &key));
}
