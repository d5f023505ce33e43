// Serial download exchanges against a scripted transport: the packets that go
// out, the data phase in reports of 1024 bytes, and the codes for a ROM that
// is silent, talks during the transfer or does not confirm it.
#include <gtest/gtest.h>

#include <cstdio>
#include <deque>
#include <string>

#include "SDPLoader.h"
#include "app/Log.h"

namespace {

using Bytes = SDPBuffer;

// Security mode (open) and a reply word, as the ROM sends them on a UART.
Bytes Reply(uint32_t word) {
    // The word follows the four fixed leading bytes least significant byte first, so
    // Reply(0x11223344) ends in 0x44, 0x33, 0x22, 0x11.
    return {0x56, 0x78, 0x78, 0x56, uint8_t(word), uint8_t(word >> 8), uint8_t(word >> 16),
            uint8_t(word >> 24)};
}

// Plays the ROM: every readData appends the next scripted reply (nothing
// when the script is used up); the reply word sits at bytes 4-7.
struct Scripted : SDPLoader_Interface {
    // The state lives outside the transport because setLoader takes ownership of the Scripted
    // object. The test keeps Shared and inspects the packets written and the timeout of every read
    // once the loader is done.
    struct Shared {
        std::vector<Bytes> writes;
        std::vector<int> readTimeouts;
        std::deque<Bytes> replies;
        bool initResult = true;
        int failWriteAt = -1;  // this write (0-based) takes nothing
    };
    Shared& s;
    explicit Scripted(Shared& shared) : s(shared) {}
    bool init() override { return s.initResult; }
    long writeData(const Bytes& packet) override {
        s.writes.push_back(packet);
        // Each write is recorded before this check, so failWriteAt 1 refuses the second packet
        // (the write file command) after logging it, and -1 never matches.
        if (int(s.writes.size()) - 1 == s.failWriteAt) return -1;
        return long(packet.size());
    }
    long readData(Bytes& buffer, int timeoutMs) override {
        s.readTimeouts.push_back(timeoutMs);
        // A used-up script and a scripted empty reply look alike to the loader: zero bytes, as
        // from a silent ROM.
        if (s.replies.empty()) return 0;
        Bytes r = s.replies.front();
        s.replies.pop_front();
        // Appending rather than replacing lets a reply that comes in pieces build up in the
        // caller's buffer over several reads.
        buffer.insert(buffer.end(), r.begin(), r.end());
        return long(r.size());
    }
    bool getDataFromBuffer(const Bytes& buffer, size_t index, uint32_t& value) override {
        if (buffer.size() < (index + 2) * 4) return false;
        for (int i = 0; i < 4; ++i) value |= uint32_t(buffer[index + 4 + i]) << (8 * i);
        return true;
    }
};

struct LoaderFixture : ::testing::Test {
    Scripted::Shared rom;
    SDPLoader loader;
    // Each test gets a fresh loader that owns its Scripted transport, while rom stays with the
    // fixture for inspection.
    void SetUp() override { ASSERT_TRUE(loader.setLoader(std::make_unique<Scripted>(rom))); }
    Bytes Data(size_t n) {
        Bytes d(n);
        // The bytes depend on their position, so a report that is joined out of order or shifted
        // by one byte fails the comparison.
        for (size_t i = 0; i < n; ++i) d[i] = uint8_t(i * 7 + 3);
        return d;
    }
};

Bytes Padded(Bytes head) {
    // Command packets are the report ID plus 16 bytes, 17 in all, so the expected heads are
    // zero-filled to that length.
    head.resize(17, 0);
    return head;
}

// Every expected packet is report ID 1, the command type twice, then fields most significant byte
// first. For example, length 5000 becomes 0, 0, 0x13, 0x88, and the byte after the address is 0x20
// in both the write file and read register packets.
TEST(SDPPackets, CommandPacketsCarryReportIdTypeTwiceAndBigEndianFields) {
    struct Case {
        const char* what;
        Bytes packet;
        Bytes expected;
    } cases[] = {
        {"write file", SDPLoader::_createWriteFilePacket(0x20000000, 5000),
         Padded({1, 4, 4, 0x20, 0, 0, 0, 0x20, 0, 0, 0x13, 0x88})},
        {"jump", SDPLoader::_createJumpPacket(0x20000400), Padded({1, 0x0B, 0x0B, 0x20, 0, 4, 0})},
        {"read register", SDPLoader::_create4ByteReadRegisterPacket(0x401F4410),
         Padded({1, 1, 1, 0x40, 0x1F, 0x44, 0x10, 0x20, 0, 0, 0, 4})},
        {"status", SDPLoader::_createStatusPacket(), Padded({1, 5, 5})},
        {"write file, top bits", SDPLoader::_createWriteFilePacket(0xFFFFFFFF, 0x01020304),
         Padded({1, 4, 4, 0xFF, 0xFF, 0xFF, 0xFF, 0x20, 1, 2, 3, 4})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.expected, c.packet);
        EXPECT_EQ(MAX_COMMAND_BYTES, c.packet.size());
    }
}

// With no transport, init, writeLoader and getFingerprint all return 1. setLoader refuses null and
// refuses a second transport once one is set. init passes a failing transport init on as 6.
TEST(SDPLoaderSetup, TransportIsTakenOnceAndInitReportsItsResult) {
    SDPLoader none;
    EXPECT_EQ(1, none.init());
    EXPECT_FALSE(none.setLoader(nullptr));
    EXPECT_EQ(1, none.writeLoader({1, 2, 3, 4}, 0x20000000));
    uint64_t fp = 0;
    EXPECT_EQ(1, none.getFingerprint(fp));

    Scripted::Shared ok, bad;
    bad.initResult = false;
    SDPLoader a, b;
    EXPECT_TRUE(a.setLoader(std::make_unique<Scripted>(ok)));
    EXPECT_FALSE(a.setLoader(std::make_unique<Scripted>(bad)));  // one is already set
    EXPECT_EQ(0, a.init());
    EXPECT_TRUE(b.setLoader(std::make_unique<Scripted>(bad)));
    EXPECT_EQ(6, b.init());
}

// The script answers status, gives nothing to the three polls, then sends completion 0x88888888.
// The 2500 bytes split into reports of 1024, 1024 and 452 data bytes, each led by report ID 2.
TEST_F(LoaderFixture, LoaderGoesOutInReportsOf1024DataBytes) {
    rom.replies = {Reply(0xF0F0F0F0), {}, {}, {}, Reply(0x88888888)};
    const Bytes data = Data(2500);
    ASSERT_EQ(0, loader.writeLoader(data, 0x20000000));

    // status, write file, three data reports
    ASSERT_EQ(5u, rom.writes.size());
    EXPECT_EQ(SDPLoader::_createStatusPacket(), rom.writes[0]);
    EXPECT_EQ(SDPLoader::_createWriteFilePacket(0x20000000, 2500), rom.writes[1]);
    const size_t sizes[3] = {1024, 1024, 452};
    Bytes joined;
    for (int i = 0; i < 3; ++i) {
        const Bytes& r = rom.writes[2 + i];
        // Each report is one byte longer than its data because of the leading report ID.
        ASSERT_EQ(sizes[i] + 1, r.size()) << "report " << i;
        EXPECT_EQ(2, r[0]) << "report " << i;
        joined.insert(joined.end(), r.begin() + 1, r.end());
    }
    EXPECT_EQ(data, joined);
    // status reply, a poll before each report, the final reply
    EXPECT_EQ((std::vector<int>{100, 0, 0, 0, 100}), rom.readTimeouts);
}

TEST_F(LoaderFixture, ExactMultipleOf1024AndEmptyLoader) {
    // 2048 bytes divide exactly into two full reports with no empty third one, so four writes in
    // all, the last of 1024 + 1 bytes.
    rom.replies = {Reply(0), {}, {}, Reply(0x88888888)};
    ASSERT_EQ(0, loader.writeLoader(Data(2048), 0x20200000));
    ASSERT_EQ(4u, rom.writes.size());
    EXPECT_EQ(1025u, rom.writes[3].size());

    Scripted::Shared empty;
    empty.replies = {Reply(0), Reply(0x88888888)};
    SDPLoader l;
    l.setLoader(std::make_unique<Scripted>(empty));
    // An empty loader still gets status and a write file command with length 0, and no data
    // report.
    EXPECT_EQ(0, l.writeLoader({}, 0x20000000));
    EXPECT_EQ(2u, empty.writes.size());  // status and write file, no data report
}

// Code 2 means no usable status reply after five tries or a packet not taken, 3 means bytes
// arrived during the data phase, and 4 means no completion word. In "final status in pieces", the
// pieces 56 78 78 and 56 88 88 88 88 join into Reply(0x88888888), so success is reached over
// reads. In "alive on the fifth attempt", the count is 5 status + 1 write file + 3 reports = 9.
TEST_F(LoaderFixture, ReturnCodesFollowTheRomsAnswers) {
    struct Case {
        const char* what;
        std::deque<Bytes> replies;
        int failWriteAt;
        int code;
        size_t writes;  // packets sent in all
    } cases[] = {
        {"complete", {Reply(0), {}, {}, {}, Reply(0x88888888)}, -1, 0, 5},
        {"silent ROM: five status attempts", {}, -1, 2, 5},
        {"alive on the fifth attempt", {{}, {}, {}, {}, Reply(0), {}, {}, {}, Reply(0x88888888)}, -1, 0, 9},
        {"short status replies only", {{1, 2, 3}, {1}, {}, {1, 2, 3, 4, 5, 6, 7}, {}}, -1, 2, 5},
        {"ROM talks during the transfer", {Reply(0), {}, {0x12}}, -1, 3, 3},
        {"final status not complete", {Reply(0), {}, {}, {}, Reply(0x12345678)}, -1, 4, 5},
        {"no final status", {Reply(0), {}, {}, {}}, -1, 4, 5},
        {"final status in pieces, late", {Reply(0), {}, {}, {}, {}, {0x56, 0x78, 0x78}, {}, {0x56, 0x88, 0x88, 0x88, 0x88}}, -1, 0, 5},
        {"write file command not taken", {Reply(0)}, 1, 2, 2},
        {"port stops taking data", {Reply(0), {}, {}}, 3, 2, 4},
    };
    // Each case gets its own Shared and loader, so leftover replies from one case never reach the
    // next.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Scripted::Shared s;
        s.replies = c.replies;
        s.failWriteAt = c.failWriteAt;
        SDPLoader l;
        l.setLoader(std::make_unique<Scripted>(s));
        EXPECT_EQ(c.code, l.writeLoader(Data(2500), 0x20000000));
        EXPECT_EQ(c.writes, s.writes.size());
    }
}

// With no completion, the loader makes 30 reads of 100 ms (3 s) after the data polls and returns
// 4. With Data(10) there is one report and so one zero-timeout poll. A full reply with another
// word returns 4 after one read.
TEST_F(LoaderFixture, CompletionIsAwaitedInReadsOf100msForAtMost3s) {
    rom.replies = {Reply(0), {}, {}, {}};
    EXPECT_EQ(4, loader.writeLoader(Data(2500), 0x20000000));
    std::vector<int> expected = {100, 0, 0, 0};
    expected.insert(expected.end(), 30, 100);
    EXPECT_EQ(expected, rom.readTimeouts);
    // A complete reply with another word ends the wait at once.
    Scripted::Shared s;
    s.replies = {Reply(0), {}, Reply(0xF0F0F0F0)};
    SDPLoader l;
    l.setLoader(std::make_unique<Scripted>(s));
    EXPECT_EQ(4, l.writeLoader(Data(10), 0x20000000));
    EXPECT_EQ((std::vector<int>{100, 0, 100}), s.readTimeouts);
}

// With no reply to any of the five status commands, no write file command follows, and each status
// read waits 100 ms.
TEST_F(LoaderFixture, SilentRomGetsFiveStatusCommandsAndNothingElse) {
    EXPECT_EQ(2, loader.writeLoader(Data(10), 0x20000000));
    ASSERT_EQ(5u, rom.writes.size());
    for (const Bytes& w : rom.writes) EXPECT_EQ(SDPLoader::_createStatusPacket(), w);
    EXPECT_EQ(std::vector<int>(5, 100), rom.readTimeouts);
}

// startLoader sends one jump packet and makes one 100 ms read. Nothing is scripted, yet nothing
// fails.
TEST_F(LoaderFixture, JumpIsSentAndItsAnswerIgnored) {
    loader.startLoader(0x20000400);
    ASSERT_EQ(1u, rom.writes.size());
    EXPECT_EQ(SDPLoader::_createJumpPacket(0x20000400), rom.writes[0]);
    EXPECT_EQ(std::vector<int>{100}, rom.readTimeouts);
}

// Status comes first, then reads of 0x401F4410 and 0x401F4420. The first word is the low half, so
// 0x11223344 and 0xAABBCCDD give 0xAABBCCDD11223344. An unanswered second read returns 7, and a
// silent ROM stops at status with 2.
TEST_F(LoaderFixture, FingerprintReadsCfg0ThenCfg1IntoLowAndHighWords) {
    rom.replies = {Reply(0), Reply(0x11223344), Reply(0xAABBCCDD)};
    uint64_t value = 0;
    ASSERT_EQ(0, loader.getFingerprint(value));
    EXPECT_EQ(0xAABBCCDD11223344ull, value);
    ASSERT_EQ(3u, rom.writes.size());
    EXPECT_EQ(SDPLoader::_create4ByteReadRegisterPacket(0x401F4410), rom.writes[1]);
    EXPECT_EQ(SDPLoader::_create4ByteReadRegisterPacket(0x401F4420), rom.writes[2]);

    Scripted::Shared s;
    s.replies = {Reply(0), Reply(0x11223344)};  // CFG1 unanswered
    SDPLoader l;
    l.setLoader(std::make_unique<Scripted>(s));
    uint64_t v2 = 0;
    EXPECT_EQ(7, l.getFingerprint(v2));
    Scripted::Shared silent;
    SDPLoader l2;
    l2.setLoader(std::make_unique<Scripted>(silent));
    EXPECT_EQ(2, l2.getFingerprint(v2));
}

// Unbuffered output to a memory stream puts the text in the array as it is written. Every package
// but DEBUG_iMXSerial must log nothing here.
TEST_F(LoaderFixture, MessagesGoToTheDebugLogUnderItsPackageOnly) {
    char text[1 << 16] = {};
    FILE* stream = fmemopen(text, sizeof text - 1, "w");
    ASSERT_NE(nullptr, stream);
    setvbuf(stream, nullptr, _IONBF, 0);
    Log::SetOutput(stream);
    Log::DeactivatePackage(0xFFFFFFFF);
    Log::ActivatePackage(~uint32_t(DEBUG_iMXSerial));
    rom.replies = {Reply(0), {}, Reply(0x88888888)};
    EXPECT_EQ(0, loader.writeLoader(Data(100), 0x20000000));
    EXPECT_EQ(std::string(), std::string(text));

    Log::DeactivatePackage(0xFFFFFFFF);
    Log::ActivatePackage(DEBUG_iMXSerial);
    rom.replies = {Reply(0), {}, Reply(0x88888888)};
    EXPECT_EQ(0, loader.writeLoader(Data(100), 0x20000000));
    rom.replies.clear();
    // The emptied script makes the status step fail, which is what logs the missing ack.
    EXPECT_EQ(2, loader.writeLoader(Data(100), 0x20000000));
    Log::SetOutput(nullptr);
    Log::DeactivatePackage(0xFFFFFFFF);
    fclose(stream);
    const std::string log(text);
    // Packets are dumped as hex without leading zeros, each byte followed by a space. The 64 in
    // the write file dump below is the 100-byte length.
    EXPECT_NE(std::string::npos, log.find("bytesWritten: 17\n1 5 5 0 0 0 0 0 0 0 0 0 0 0 0 0 0 \n"))
        << log;
    EXPECT_NE(std::string::npos, log.find("Write Res: 17\n1 4 4 20 0 0 0 20 0 0 0 64 0 0 0 0 0 \n"));
    // 101 is the single data report: report ID plus 100 bytes.
    EXPECT_NE(std::string::npos,
              log.find("Write Res: 101 , Total: 101, Loop: 0, tell: 100, size: 101\n"));
    EXPECT_NE(std::string::npos, log.find("Written Bytes: 101\nData Read: \n"));
    EXPECT_NE(std::string::npos, log.find("Loader Transfer Successful\n"));
    EXPECT_NE(std::string::npos, log.find("Error: No ack from iMX device\n"));
}

}  // namespace
