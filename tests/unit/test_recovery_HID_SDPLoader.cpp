// Reply assembly of the HID transport: report 3 counts with its first five
// bytes, report 4 whole, and only a 70-byte reply yields a reply word.
#include <gtest/gtest.h>

#include <deque>

#include "HID_SDPLoader.h"
#include "HID_SDPReport.h"

namespace {

using Bytes = SDPBuffer;

// Input reports as hidraw hands them out: report ID first, 65 bytes each.
Bytes Report(uint8_t id, std::initializer_list<uint8_t> data) {
    Bytes r(MAX_READ_BYTES, 0xEE);  // filler beyond the meaningful bytes
    r[0] = id;
    size_t i = 1;
    for (uint8_t b : data) r[i++] = b;
    return r;
}

Bytes Assemble(const std::vector<Bytes>& reports) {
    Bytes reply;
    for (const Bytes& r : reports) SDPHid::appendReport(reply, r.data(), r.size());
    return reply;
}

TEST(HIDReply, SecurityReportIsCutToFiveBytesAndStatusReportKeptWhole) {
    const Bytes security = Report(3, {0x56, 0x78, 0x78, 0x56});
    const Bytes status = Report(4, {0x88, 0x88, 0x88, 0x88});
    Bytes reply;
    EXPECT_EQ(5u, SDPHid::appendReport(reply, security.data(), security.size()));
    EXPECT_EQ(65u, SDPHid::appendReport(reply, status.data(), status.size()));
    ASSERT_EQ(70u, reply.size());
    EXPECT_EQ((Bytes{3, 0x56, 0x78, 0x78, 0x56, 4, 0x88}), Bytes(reply.begin(), reply.begin() + 7));

    uint32_t value = 0;
    ASSERT_TRUE(SDPHid::replyWord(reply, 0, value));
    EXPECT_EQ(0x88888888u, value);
    // A short report 3 (4 bytes) counts as it is.
    Bytes shortReply;
    EXPECT_EQ(4u, SDPHid::appendReport(shortReply, security.data(), 4));
    EXPECT_EQ(0u, SDPHid::appendReport(shortReply, nullptr, 5));
}

TEST(HIDReply, OnlyASeventyByteReplyGivesTheLittleEndianWordAfterReportFoursId) {
    const Bytes good = Assemble({Report(3, {0x12, 0x34, 0x34, 0x12}),
                                 Report(4, {0x78, 0x56, 0x34, 0x12, 0xAA, 0xBB, 0xCC, 0xDD})});
    HID_SDPLoader hid(IMX1050::VID, IMX1050::PID);  // not opened: no device needed
    struct Case {
        const char* what;
        Bytes reply;
        size_t index;
        bool ok;
        uint32_t value;
    } cases[] = {
        {"complete reply", good, 0, true, 0x12345678},
        {"index 4", good, 4, true, 0xDDCCBBAA},
        {"index 15 is the last allowed", good, 15, true, 0xEEEEEEEE},
        {"index 16", good, 16, false, 0},
        {"69 bytes", Bytes(good.begin(), good.end() - 1), 0, false, 0},
        {"71 bytes", [&] { Bytes b = good; b.push_back(0); return b; }(), 0, false, 0},
        {"report 4 alone", Assemble({Report(4, {1, 2, 3, 4})}), 0, false, 0},
        {"report 3 uncut would be 130 bytes",
         [] { Bytes b = Report(3, {1}); Bytes s = Report(4, {}); b.insert(b.end(), s.begin(), s.end()); return b; }(),
         0, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        uint32_t value = 0;
        EXPECT_EQ(c.ok, SDPHid::replyWord(c.reply, c.index, value));
        EXPECT_EQ(c.value, value);
        uint32_t viaLoader = 0;
        EXPECT_EQ(c.ok, hid.getDataFromBuffer(c.reply, c.index, viaLoader));
        EXPECT_EQ(c.value, viaLoader);
    }
    // The word is OR-ed into what the caller holds.
    uint32_t value = 0x80000000;
    ASSERT_TRUE(SDPHid::replyWord(good, 0, value));
    EXPECT_EQ(0x92345678u, value);
}

TEST(HIDTransport, UnopenedDeviceRefusesWritesAndReads) {
    HID_SDPLoader hid(IMX1050::VID, IMX1050::PID);
    Bytes buffer;
    EXPECT_EQ(-1, hid.writeData({1, 5, 5}));
    EXPECT_EQ(-1, hid.readData(buffer, 0));
    EXPECT_TRUE(buffer.empty());
}

// A HID transport without hidapi: each read hands out the scripted input
// reports (65 bytes each, as hidraw gives them) through the same assembly as
// HID_SDPLoader, and replies are judged by the same 70-byte rule.
struct ScriptedHid : SDPLoader_Interface {
    std::vector<Bytes>& writes;
    std::deque<std::vector<Bytes>> reads;  // the reports of one readData each
    explicit ScriptedHid(std::vector<Bytes>& w) : writes(w) {}
    bool init() override { return true; }
    long writeData(const Bytes& packet) override {
        writes.push_back(packet);
        return long(packet.size());
    }
    long readData(Bytes& buffer, int) override {
        long n = 0;
        if (reads.empty()) return 0;
        for (const Bytes& r : reads.front()) n += long(SDPHid::appendReport(buffer, r.data(), r.size()));
        reads.pop_front();
        return n;
    }
    bool getDataFromBuffer(const Bytes& buffer, size_t index, uint32_t& value) override {
        return SDPHid::replyWord(buffer, index, value);
    }
};

TEST(HIDTransport, LoaderRunsOnAssembledReportsAndKeepsReportIds) {
    const std::vector<Bytes> alive = {Report(3, {0x56, 0x78, 0x78, 0x56}), Report(4, {0xF0, 0xF0, 0xF0, 0xF0})};
    const std::vector<Bytes> complete = {Report(3, {0x56, 0x78, 0x78, 0x56}),
                                         Report(4, {0x88, 0x88, 0x88, 0x88})};
    struct Case {
        const char* what;
        std::deque<std::vector<Bytes>> reads;
        int code;
    } cases[] = {
        {"security and status reports", {alive, {}, {}, complete}, 0},
        {"security report only at the end", {alive, {}, {}, {complete[0]}}, 4},
        {"status report twice", {alive, {}, {}, {complete[1], complete[1]}}, 4},
        {"security reports only: no ROM", {{alive[0]}, {alive[0]}, {alive[0]}, {alive[0]}, {alive[0]}}, 2},
        {"a report during the data phase", {alive, {}, {alive[0]}}, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<Bytes> writes;
        auto t = std::make_unique<ScriptedHid>(writes);
        t->reads = c.reads;
        SDPLoader loader;
        ASSERT_TRUE(loader.setLoader(std::move(t)));
        EXPECT_EQ(c.code, loader.writeLoader(Bytes(1500, 0x3C), 0x20000000));
        if (c.code == 0) {
            // Over HID the report IDs go out: 1 for commands, 2 for data.
            ASSERT_EQ(4u, writes.size());
            EXPECT_EQ(1, writes[1][0]);
            EXPECT_EQ(1025u, writes[2].size());
            EXPECT_EQ(2, writes[2][0]);
            EXPECT_EQ(477u, writes[3].size());
            EXPECT_EQ(2, writes[3][0]);
        }
    }
}

}  // namespace
