// Requests at the device and the answers that end them: matched by module
// address and command byte, equal requests in their order, byte runs kept
// together, waits that run out, a lost device, packets nobody asked for.
#include <gtest/gtest.h>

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

// Answers end the oldest open request from their module with their command
// byte; a packet nobody waits for is dropped and counted.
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
        {"equal requests of two clients: first answer to the first",
         {requestOf(1, {kEcho}), requestOf(2, {kEcho})},
         {{0x06, 2, 0x17, 0xA1}, {0x06, 2, 0x17, 0xB2}},
         {"1:06/A1.", "2:06/B2."},
         0},
        {"other command byte, other address, nobody's",
         {requestOf(1, {kGetModel})},
         {{0x06, 2, 0x17, 0x01}, {0x0A, 4, 0x03, 0x08, 0x00, 0x11}, {0x06, 0}},
         {},
         3},
        {"module-address query: the answer comes from the module's address",
         {requestOf(1, {{0xAD, 0}}), requestOf(2, {kGetModel})},
         {{0x06, 0}, {0x06, 4, 0x03, 0x08, 0x00, 0x11}},
         {"1:06/00.", "2:06/08."},
         0},
        {"a byte run stays with its request, an equal one waits its turn",
         {requestOf(1, {{0x06, 3, 0x10, 0x41, 0x20}}), requestOf(2, {{0x06, 3, 0x10, 0x41, 0x20}})},
         {chunk(0x80),
          chunk(0x81),
          {0x06, 4, 0x10, 0x01, 0x20, 0x02},
          {0x06, 4, 0x10, 0x01, 0x20, 0x00}},
         {"1:06/01.06/01.06/01.", "2:06/01."},
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        aServerExchanges exchanges;
        std::vector<aServerReply> done;
        for (const aServerRequest& request : c.sent) exchanges.sent(request, 0, &done);
        ASSERT_TRUE(done.empty());
        for (const Bytes& answer : c.answers) exchanges.answer(packetOf(answer), 10, &done);
        EXPECT_EQ(c.ended, describe(done));
        EXPECT_EQ(c.unmatched, exchanges.unmatched());
        EXPECT_EQ(c.sent.size() - c.ended.size(), exchanges.openCount());
    }
}

// What needs no answer ends at once; a request waits kAnswerWaitMs for its
// first answer and again for each chunk of a byte run; its late answer then
// belongs to nobody.
TEST(ServerExchanges, WaitsRunOut) {
    aServerExchanges exchanges;
    std::vector<aServerReply> done;
    exchanges.sent(requestOf(1, {{0xAF, 2, 1, 0}}), 0, &done);  // route packet
    exchanges.sent(requestOf(2, {chunk(0x80)}), 0, &done);      // more chunks follow
    EXPECT_EQ(std::vector<std::string>({"1:", "2:"}), describe(done));
    done.clear();

    exchanges.sent(requestOf(3, {kGetModel}), 100, &done);
    exchanges.sent(requestOf(4, {{0x06, 3, 0x10, 0x41, 0x20}}), 100, &done);
    EXPECT_EQ(100 + aServerExchanges::kAnswerWaitMs, exchanges.nextDeadline());
    exchanges.answer(packetOf(chunk(0x80)), 1000, &done);  // the run goes on
    exchanges.expire(100 + aServerExchanges::kAnswerWaitMs - 1, &done);
    EXPECT_TRUE(done.empty());
    exchanges.expire(100 + aServerExchanges::kAnswerWaitMs, &done);
    EXPECT_EQ(std::vector<std::string>({"3:"}), describe(done));
    EXPECT_EQ(1000 + aServerExchanges::kAnswerWaitMs, exchanges.nextDeadline());
    exchanges.expire(1000 + aServerExchanges::kAnswerWaitMs, &done);
    EXPECT_EQ(std::vector<std::string>({"3:", "4:06/01."}), describe(done));
    EXPECT_EQ(0u, exchanges.nextDeadline());

    exchanges.answer(packetOf({0x06, 4, 0x03, 0x08, 0x00, 0x11}), 5000, &done);
    EXPECT_EQ(2u, done.size());
    EXPECT_EQ(1u, exchanges.unmatched());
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
