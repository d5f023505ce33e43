// Requests at the device and the answers that end them: matched by key, one
// open request per key, byte runs kept together, waits that run out and late
// answers, a lost device, packets nobody asked for.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "Lumivance2/common/aServer_Exchanges.h"
#include "Lumivance2/common/aUEI.h"

namespace {

using Bytes = std::vector<uint8_t>;

aPacket packetOf(const Bytes& wire) {
    return aServer_MakePacket(wire[0], wire.size() - 2, wire.data() + 2);
}

aServerRequest requestOf(uint32_t id, std::initializer_list<Bytes> packets) {
    aServerRequest request;
    request.id = id;
    for (const Bytes& p : packets) request.packets.push_back(packetOf(p));
    return request;
}

// A byte-run chunk of the bytes option 1 of class 0x10 at module 6.
Bytes chunk(uint8_t sequenceByte) {
    Bytes wire = {0x06, 28, 0x10, 0x01, 0x20};
    wire.resize(29, 0x44);
    wire.push_back(sequenceByte);
    return wire;
}

// Each reply as "id:answer frames" (the answers' first data bytes), in order.
std::vector<std::string> describe(const std::vector<aServerReply>& replies) {
    std::vector<std::string> out;
    for (const aServerReply& reply : replies) {
        std::string text = std::to_string(reply.id) + ":";
        for (const aPacket& answer : reply.answers) {
            char part[16];
            std::snprintf(part, sizeof part, "%02X/%02X.", answer.address,
                          answer.length > 1 ? answer.data[1] : 0);
            text += part;
        }
        out.push_back(text);
    }
    return out;
}

const Bytes kGetModel = {0x06, 3, 0x03, 0x48, 0x20};
const Bytes kEcho = {0x06, 2, 0x17, 0x01};

}  // namespace

// An answer ends the one open request with its key (module address, command
// byte, and what the answer repeats beyond it); a packet nobody waits for is
// dropped and counted, never taken for the answer to another request.
TEST(ServerExchanges, AnswersFindTheirRequests) {
    struct Case {
        const char* name;
        std::vector<aServerRequest> sent;
        std::vector<Bytes> answers;
        std::vector<std::string> ended;
        size_t unmatched;
    };
    const std::vector<Case> cases = {
        {"in the device's order, whatever the order sent",
         {requestOf(1, {{0x08, 3, 0x03, 0x48, 0x20}}), requestOf(2, {kGetModel})},
         {{0x06, 4, 0x03, 0x08, 0x00, 0x11}, {0x08, 4, 0x03, 0x08, 0x00, 0x12}},
         {"2:06/08.", "1:08/08."},
         0},
        {"echoes told apart by their data",
         {requestOf(1, {{0x06, 2, 0x17, 0xA1}}), requestOf(2, {{0x06, 2, 0x17, 0xB2}})},
         {{0x06, 2, 0x17, 0xB2}, {0x06, 2, 0x17, 0xA1}},
         {"2:06/B2.", "1:06/A1."},
         0},
        {"UEI answers told apart by option and index, a set by its answer bits",
         {requestOf(1, {{0x06, 3, 0x03, 0x48, 0x20}}), requestOf(2, {{0x06, 3, 0x03, 0x48, 0x21}}),
          requestOf(3, {{0x06, 4, 0x03, 0x89, 0x20, 0x01}})},
         {{0x06, 3, 0x03, 0xC9, 0x00},
          {0x06, 4, 0x03, 0x08, 0x01, 0x22},
          {0x06, 4, 0x03, 0x08, 0x00, 0x11}},
         {"3:06/C9.", "2:06/08.", "1:06/08."},
         0},
        {"an error answer ends its request",
         {requestOf(1, {kGetModel})},
         {{0x06, 4, 0x03, 0x08, 0x80, aErrIndexRange}},
         {"1:06/08."},
         0},
        {"other command byte, option, index or address, or no data: nobody's",
         {requestOf(1, {kGetModel})},
         {{0x06, 2, 0x17, 0x01},
          {0x0A, 4, 0x03, 0x08, 0x00, 0x11},
          {0x06, 4, 0x03, 0x09, 0x00, 0x11},
          {0x06, 4, 0x03, 0x08, 0x01, 0x11},
          {0x06, 0}},
         {},
         5},
        {"a packet the device never answers opens nothing for the next answer",
         {requestOf(1, {{0x02, 1, 0x03}}), requestOf(2, {{0x02, 3, 0x03, 0x08, 0x20}}),
          requestOf(3, {kGetModel})},
         {{0x06, 4, 0x03, 0x08, 0x00, 0x11}},
         {"1:", "2:", "3:06/08."},
         0},
        {"module-address query: the answer comes from the module's address",
         {requestOf(1, {{0xAD, 0}}), requestOf(2, {kGetModel})},
         {{0x06, 0}, {0x06, 4, 0x03, 0x08, 0x00, 0x11}},
         {"1:06/00.", "2:06/08."},
         0},
        {"a byte run stays with its request; an equal request is refused while it is open",
         {requestOf(1, {{0x06, 3, 0x10, 0x41, 0x20}}), requestOf(2, {{0x06, 3, 0x10, 0x41, 0x20}})},
         {chunk(0x80), chunk(0x81), {0x06, 4, 0x10, 0x01, 0x20, 0x02}},
         {"2:06/01.", "1:06/01.06/01.06/01."},
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        aServerExchanges exchanges;
        std::vector<aServerReply> done;
        for (const aServerRequest& request : c.sent) exchanges.sent(request, 0, &done);
        for (const Bytes& answer : c.answers) exchanges.answer(packetOf(answer), 10, &done);
        EXPECT_EQ(c.ended, describe(done));
        EXPECT_EQ(c.unmatched, exchanges.unmatched());
        EXPECT_EQ(0u, exchanges.late());
        EXPECT_EQ(c.sent.size() - c.ended.size(), exchanges.openCount());
    }
}

// What needs no answer ends at once; a request waits kAnswerWaitMs for its
// first answer and again for each chunk of a byte run. Once its wait has run
// out its key stays held for kLateAnswerMs: its late answer is dropped and
// counted, never handed to the next request with that key.
TEST(ServerExchanges, WaitsRunOut) {
    aServerExchanges exchanges;
    std::vector<aServerReply> done;
    exchanges.sent(requestOf(1, {{0xAF, 2, 1, 0}}), 0, &done);  // route packet
    exchanges.sent(requestOf(2, {chunk(0x80)}), 0, &done);      // more chunks follow
    EXPECT_EQ(std::vector<std::string>({"1:", "2:"}), describe(done));
    done.clear();

    const uint64_t wait = aServerExchanges::kAnswerWaitMs;
    exchanges.sent(requestOf(3, {kGetModel}), 100, &done);
    exchanges.sent(requestOf(4, {{0x06, 3, 0x10, 0x41, 0x20}}), 100, &done);
    EXPECT_EQ(100 + wait, exchanges.nextDeadline());
    exchanges.answer(packetOf(chunk(0x80)), 1000, &done);  // the run goes on
    exchanges.expire(100 + wait - 1, &done);
    EXPECT_TRUE(done.empty());
    std::vector<uint8_t> silent;
    exchanges.expire(100 + wait, &done, &silent);
    EXPECT_EQ(std::vector<std::string>({"3:"}), describe(done));
    EXPECT_EQ(std::vector<uint8_t>({0x06}), silent);  // no answer at all
    EXPECT_TRUE(exchanges.holds(aServerKey({'C', 0x06, 0x03, 0x08, 0x00})));
    EXPECT_EQ(100 + wait + aServerExchanges::kLateAnswerMs, exchanges.nextDeadline());

    // The lost answer comes late: dropped while the key is held, and a
    // request with that key is refused meanwhile (the broker holds it back).
    exchanges.answer(packetOf({0x06, 4, 0x03, 0x08, 0x00, 0x11}), 1200, &done);
    exchanges.sent(requestOf(5, {kGetModel}), 1200, &done);
    EXPECT_EQ(std::vector<std::string>({"3:", "5:06/08."}), describe(done));
    EXPECT_EQ(aErrConnection, done.back().answers[0].data[3]);
    EXPECT_EQ(1u, exchanges.late());
    done.clear();

    exchanges.expire(1000 + wait, &done, &silent);
    EXPECT_EQ(std::vector<std::string>({"4:06/01."}), describe(done));
    EXPECT_EQ(1u, silent.size());  // a run cut short is no silence
    EXPECT_FALSE(exchanges.holds(aServerKey({'C', 0x06, 0x03, 0x08, 0x00})));
    EXPECT_EQ(1000 + wait + aServerExchanges::kLateAnswerMs, exchanges.nextDeadline());
    exchanges.expire(1000 + wait + aServerExchanges::kLateAnswerMs, &done);
    EXPECT_EQ(0u, exchanges.nextDeadline());
    done.clear();

    // The key is free again: the next request gets its own answer, and a
    // packet nobody asked for counts as unmatched.
    exchanges.sent(requestOf(6, {kGetModel}), 3000, &done);
    exchanges.answer(packetOf({0x06, 4, 0x03, 0x08, 0x00, 0x12}), 3001, &done);
    exchanges.answer(packetOf({0x06, 4, 0x03, 0x08, 0x00, 0x13}), 3002, &done);
    EXPECT_EQ(std::vector<std::string>({"6:06/08."}), describe(done));
    EXPECT_EQ(0x12, done[0].answers[0].data[3]);
    EXPECT_EQ(1u, exchanges.late());
    EXPECT_EQ(1u, exchanges.unmatched());
}

// A byte write of more than 1000 bytes waits as long as its client does.
TEST(ServerExchanges, LongByteWritesWaitLonger) {
    aServerRequest write;
    for (int i = 0; i < 45; ++i) write.packets.push_back(packetOf(chunk(uint8_t(0x80 | i))));
    EXPECT_EQ(aServerExchanges::kLongWriteWaitMs, aServer_AnswerWaitMs(write));
    write.packets.resize(30);
    EXPECT_EQ(aServerExchanges::kAnswerWaitMs, aServer_AnswerWaitMs(write));
    EXPECT_EQ(aServerExchanges::kAnswerWaitMs, aServer_AnswerWaitMs(requestOf(1, {kGetModel})));
}

// A lost device ends every open request: a UEI get or set gets aErrConnection
// (after the chunks it already has), other requests end without answers.
TEST(ServerExchanges, FailAllAnswersWithErrors) {
    aServerExchanges exchanges;
    std::vector<aServerReply> done;
    exchanges.sent(requestOf(1, {kGetModel}), 0, &done);
    exchanges.sent(requestOf(2, {kEcho}), 0, &done);
    exchanges.sent(requestOf(3, {{0x06, 3, 0x10, 0x41, 0x20}}), 0, &done);
    exchanges.answer(packetOf(chunk(0x80)), 1, &done);
    exchanges.failAll(&done);
    ASSERT_EQ(3u, done.size());
    std::sort(done.begin(), done.end(),
              [](const aServerReply& a, const aServerReply& b) { return a.id < b.id; });
    EXPECT_EQ(0u, exchanges.openCount());
    ASSERT_EQ(1u, done[0].answers.size());
    EXPECT_EQ(Bytes({0x06, 4, 0x03, 0x08, 0x80, aErrConnection}),
              aServer_PacketToFrame(done[0].answers[0]));
    EXPECT_TRUE(done[1].answers.empty());
    ASSERT_EQ(2u, done[2].answers.size());
    EXPECT_EQ(Bytes({0x06, 4, 0x10, 0x01, 0x80, aErrConnection}),
              aServer_PacketToFrame(done[2].answers[1]));

    // The same reply for a request that cannot reach the device at all.
    const aServerReply failed = aServer_FailedReply(requestOf(9, {kGetModel}));
    EXPECT_EQ(9u, failed.id);
    EXPECT_EQ(1u, failed.answers.size());
    EXPECT_TRUE(aServer_FailedReply(requestOf(9, {kEcho})).answers.empty());
}
