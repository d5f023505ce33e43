// The simulator's measurement entity streamed through a session: every sample
// type with and without subindex, rounds at the configured rate stamped with
// their own due times, and no flood of catch-up rounds after a pause.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "EventLog.h"
#include "Module.h"
#include "Session.h"

using namespace sim;
using std::chrono::milliseconds;

namespace {

std::vector<Packet> packets(const std::vector<uint8_t>& bytes) {
    PacketParser parser;
    std::vector<Packet> out;
    Packet p;
    for (uint8_t b : bytes)
        if (parser.feed(b, p)) out.push_back(p);
    return out;
}

uint64_t stampOf(const Packet& p) {
    size_t at = p.data[3] >= 5 ? 5 : 4;
    uint64_t t = 0;
    for (size_t i = 0; i < 8; ++i) t = t << 8 | p.data[at + i];
    return t;
}

}  // namespace

TEST(SimSampleEntity, StreamsEveryTypeAtTheConfiguredRate) {
    EventLog log;
    ModuleConfig c;
    c.serial = 0x5EED;
    c.address = 2;
    c.heartbeatMs = 0;
    c.streamHz = 1000;
    Module m(c, log);
    Clock::time_point t0 = Clock::now();
    Session s(m, Framing::Raw, "tcp", log, nullptr, true, t0);
    // Enable class 10, every option, index 0: 0x5D set of option 1 with the key.
    std::vector<uint8_t> enable{2, 7, 0x5D, 0x81, 0x20, 2, 10, 0xFF, 0};
    s.receive(enable.data(), enable.size(), t0);
    std::vector<Packet> reply = packets(s.takeOutput(t0));
    ASSERT_EQ(reply.size(), 1u);
    EXPECT_EQ(reply[0].data, std::vector<uint8_t>({0x5D, 0xC1, 0x00}));

    s.tick(t0);
    Clock::time_point t = t0 + milliseconds(10);
    s.tick(t);
    std::vector<Packet> out = packets(s.takeOutput(t));
    // 15 samples a round (three plain options, three with four subindexes),
    // a round every millisecond: rounds at 0 and 1..10 ms.
    ASSERT_EQ(out.size() % 15, 0u);
    EXPECT_GE(out.size() / 15, 10u);
    EXPECT_LE(out.size() / 15, 12u);
    std::map<uint8_t, std::set<uint8_t>> subs;
    std::map<uint8_t, size_t> lengths;
    uint64_t last = 0;
    for (const Packet& p : out) {
        ASSERT_GE(p.data.size(), 14u);
        EXPECT_EQ(p.data[0], 10);
        EXPECT_EQ(p.data[2], 0x40);
        uint8_t type = p.data[3];
        subs[type].insert(type >= 5 ? p.data[4] : 0);
        lengths[type] = p.data.size();
        EXPECT_EQ(p.data.back(), 0);
        EXPECT_GE(stampOf(p), last);
        last = stampOf(p);
    }
    EXPECT_EQ(lengths, (std::map<uint8_t, size_t>{{1, 14}, {2, 15}, {3, 17}, {5, 15}, {6, 16},
                                                   {7, 18}}));
    for (uint8_t type : {5, 6, 7}) EXPECT_EQ(subs[type], (std::set<uint8_t>{0, 1, 2, 3}));
    // Rounds of one wake carry their own times, a millisecond apart.
    EXPECT_GE(stampOf(out.back()) - stampOf(out.front()), 8000u);

    // After a long pause one round follows, not a second's worth.
    t += milliseconds(2000);
    s.tick(t);
    EXPECT_EQ(packets(s.takeOutput(t)).size(), 15u);
}
