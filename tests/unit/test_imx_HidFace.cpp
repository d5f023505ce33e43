// The ROM stand-in's HID face: report 1 is a command, report 2 data of a
// WRITE_FILE phase, replies leave as report 3 (security mode) and report 4
// (64 bytes). Also the host's own SDPLoader over a transport that hands its
// reports to the face, as hidraw and uhid would.
#include <gtest/gtest.h>

#include <deque>
#include <string>

#include "HidFace.h"
#include "Rom.h"
#include "recovery/HID_SDPReport.h"
#include "recovery/SDPLoader.h"

using namespace imxrom;

namespace {

using Bytes = std::vector<uint8_t>;

// Report 1: ID, then type twice, address, format, count, data (big-endian), spare.
Bytes Cmd(uint8_t type, uint32_t address = 0, uint8_t format = 0, uint32_t count = 0,
          uint32_t data = 0) {
    // Seventeen bytes in all, ID included, the same length SDPHid::fullReport gives report 1, so
    // the face sees a full-length command with no padding; multi-byte fields go high byte first.
    Bytes c{HidFace::kCommandReport, type, type};
    for (int s = 24; s >= 0; s -= 8) c.push_back(uint8_t(address >> s));
    c.push_back(format);
    for (uint32_t v : {count, data})
        for (int s = 24; s >= 0; s -= 8) c.push_back(uint8_t(v >> s));
    c.push_back(0);
    return c;
}

Bytes Data(const Bytes& payload) {
    // Only the report ID is put in front; the payload is not padded to 1025 bytes here, so tests
    // that need a full-length data report wrap the result in SDPHid::fullReport.
    Bytes r{HidFace::kDataReport};
    r.insert(r.end(), payload.begin(), payload.end());
    return r;
}

Bytes Security(uint32_t w) {
    // Report 3 carries the security-mode word low byte first, five bytes with its ID.
    return {3, uint8_t(w), uint8_t(w >> 8), uint8_t(w >> 16), uint8_t(w >> 24)};
}

// Report 4: the bytes, then zeros to 64.
Bytes Status(const Bytes& bytes) {
    Bytes r{4};
    r.insert(r.end(), bytes.begin(), bytes.end());
    // 65 is the ID plus 64 reply bytes, so a 4-byte status word is followed by 60 zeros.
    r.resize(65, 0);
    return r;
}

Bytes Word(uint32_t w) {
    // Low byte first, the order the face puts status words into report 4.
    return {uint8_t(w), uint8_t(w >> 8), uint8_t(w >> 16), uint8_t(w >> 24)};
}

struct HidFixture : ::testing::Test {
    RomConfig config;
    std::vector<std::string> events;
    std::unique_ptr<Rom> rom;
    std::unique_ptr<HidFace> face;
    // True makes the face refuse reports shorter than their full length;
    // ShortReportsAreRefusedUnlessLenient sets it false and calls Make() again.
    bool strict = true;
    // Fixed once, so every Send hands the face the same time stamp.
    Clock::time_point now = Clock::now();

    // Rebuilds the ROM and the face from config and strict, so tests change those fields and then
    // call Make(); the face is built on *rom, so the ROM is made first.
    void Make() {
        auto sink = [this](const char* n, const sim::JsonObject& f) {
            events.push_back(std::string(n) + " " + f.text());
        };
        rom = std::make_unique<Rom>(config, sink);
        face = std::make_unique<HidFace>(*rom, sink, strict);
    }
    void SetUp() override { Make(); }
    // The tests count on the reports taken here being only the replies to this one report.
    std::vector<Bytes> Send(const Bytes& report) {
        face->receive(report.data(), report.size(), now);
        return face->takeReports();
    }
    int Count(const std::string& name) const {
        int n = 0;
        // Matches the name plus a trailing space at the start of each event line, so
        // Count("command") counts only events named exactly command, not longer names that begin
        // with it.
        for (const std::string& e : events) n += e.compare(0, name.size() + 1, name + " ") == 0;
        return n;
    }
};

TEST_F(HidFixture, CommandReportIsAnsweredWithReportsThreeAndFour) {
    EXPECT_EQ((std::vector<Bytes>{Security(kSecurityOpen), Status(Word(kStatusOk))}),
              Send(Cmd(kErrorStatus)));
    config.security = kSecurityClosed;
    config.fuses[1] = 0xA0B0C0D0;
    Make();
    // A 4-byte read of kFuseCfg1 returns fuses[1] as the word in report 4, and report 3 follows
    // config.security.
    EXPECT_EQ((std::vector<Bytes>{Security(kSecurityClosed), Status(Word(0xA0B0C0D0))}),
              Send(Cmd(kReadRegister, kFuseCfg1, 0x20, 4)));
}

TEST_F(HidFixture, ShortReportsAreRefusedUnlessLenient) {
    Bytes status = Cmd(kErrorStatus);
    status.resize(4);
    Bytes header = Cmd(kWriteFile, 0x20000000, 0x20, 8);
    Bytes data = Data({1, 2, 3, 4, 5, 6, 7, 8});
    EXPECT_TRUE(Send(status).empty());
    // The 4-byte command report gets no reply and is logged once as unexpected_report.
    EXPECT_EQ(1, Count("unexpected_report"));
    // The full 17-byte WRITE_FILE header is taken and opens an 8-byte data phase, which stays
    // silent until filled.
    EXPECT_TRUE(Send(header).empty());
    EXPECT_TRUE(Send(data).empty());  // 9 bytes of a 1025-byte report
    EXPECT_EQ(2, Count("unexpected_report"));
    // Padded to full length, the same data completes the write.
    EXPECT_EQ(2u, Send(SDPHid::fullReport(data)).size());
    // The short data report stored nothing: the only region holds the eight bytes of the padded
    // one.
    EXPECT_EQ(Bytes({1, 2, 3, 4, 5, 6, 7, 8}), rom->memory().regions().begin()->second);

    // Lenient: a short command report (the kernel does not pad it) reads as
    // zeros after its end.
    strict = false;
    Make();
    // The same 4-byte status command is now answered with the security and status reports.
    EXPECT_EQ(2u, Send(status).size());
}

TEST(HidReport, OutputReportsGoOutAtFullLength) {
    // Report 1 pads to 17 bytes and report 2 to 1025 with zeros; a report already at full length
    // is unchanged, and report 3 is left as given.
    EXPECT_EQ(SDPHid::fullReport({1, 5, 5}).size(), 17u);
    EXPECT_EQ(SDPHid::fullReport(Bytes(17, 1)).size(), 17u);
    const Bytes data = SDPHid::fullReport({2, 9, 9, 9});
    ASSERT_EQ(data.size(), 1025u);
    EXPECT_EQ(Bytes(data.begin(), data.begin() + 4), (Bytes{2, 9, 9, 9}));
    EXPECT_EQ(Bytes(data.begin() + 4, data.end()), Bytes(1021, 0));
    EXPECT_EQ(SDPHid::fullReport({3, 1}).size(), 2u);
}

TEST_F(HidFixture, DataReportsFillTheWriteAndOnlyItsEndIsAnswered) {
    Bytes data(2500);
    for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 13 + 1);
    // The header alone brings no reports; the reply waits for the end of the data phase.
    EXPECT_TRUE(Send(Cmd(kWriteFile, 0x20000000, 0x20, uint32_t(data.size()))).empty());
    EXPECT_TRUE(Send(Data(Bytes(data.begin(), data.begin() + 1024))).empty());
    EXPECT_TRUE(Send(Data(Bytes(data.begin() + 1024, data.begin() + 2048))).empty());
    // The last report padded past the count: the padding is not data.
    Bytes last(data.begin() + 2048, data.end());
    // Only 2500 - 2048 = 452 of these 1024 bytes fall within the count; the 0xEE tail must not
    // reach memory, as the region comparison below checks.
    last.resize(1024, 0xEE);
    EXPECT_EQ((std::vector<Bytes>{Security(kSecurityOpen), Status(Word(kWriteComplete))}),
              Send(Data(last)));
    ASSERT_EQ(1u, rom->memory().regions().size());
    EXPECT_EQ(data, rom->memory().regions().begin()->second);
    EXPECT_FALSE(rom->inDataPhase());
}

TEST_F(HidFixture, ReportsOutOfPlaceAreLoggedAndDropped) {
    struct Case {
        const char* what;
        Bytes report;
        const char* event;
    } cases[] = {
        {"data with no WRITE_FILE", SDPHid::fullReport(Data({1, 2, 3})), "unexpected_report"},
        {"an input report ID", Security(kSecurityOpen), "unexpected_report"},
        {"only an ID", {1}, "unexpected_report"},
        {"type bytes differ", {1, 5, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, "bad_command"},
        {"unknown type", Cmd(0x33), "bad_command"},
    };
    // Events are cleared per case, so each case is checked for its one expected event and for no
    // command event.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        events.clear();
        EXPECT_TRUE(Send(c.report).empty());
        EXPECT_EQ(1, Count(c.event));
        EXPECT_EQ(0, Count("command"));
    }
    // A command in the middle of a data phase is not taken for one.
    Send(Cmd(kWriteFile, 0x20000000, 0x20, 8));
    // Report 1 arrives while 8 data bytes are still owed: it gets no reply and the data phase
    // stays open.
    EXPECT_TRUE(Send(Cmd(kErrorStatus)).empty());
    EXPECT_TRUE(rom->inDataPhase());
    // The padded data report then fills the write and brings the usual two reports.
    EXPECT_EQ(2u, Send(SDPHid::fullReport(Data({1, 2, 3, 4, 5, 6, 7, 8}))).size());
}

TEST_F(HidFixture, ReadOfMoreThanOneReportSpreadsOverReportsFour) {
    Send(Cmd(kWriteFile, 0x20000000, 0x20, 100));
    Bytes ram(100);
    // Bytes 1..100 at 0x20000000 give the read known values.
    for (size_t i = 0; i < ram.size(); ++i) ram[i] = uint8_t(i + 1);
    Send(SDPHid::fullReport(Data(ram)));
    std::vector<Bytes> got = Send(Cmd(kReadRegister, 0x20000000, 0x20, 100));
    // 100 bytes split into 64 and 36, each in its own report 4 after one security report; the
    // second is zero-filled to 64.
    ASSERT_EQ(3u, got.size());
    EXPECT_EQ(Security(kSecurityOpen), got[0]);
    EXPECT_EQ(Status(Bytes(ram.begin(), ram.begin() + 64)), got[1]);
    EXPECT_EQ(Status(Bytes(ram.begin() + 64, ram.end())), got[2]);
}

TEST_F(HidFixture, JumpAnswersTheSecurityModeAndTheRomLeaves) {
    Send(Cmd(kWriteFile, 0x20000000, 0x20, 4));
    Send(SDPHid::fullReport(Data({0xD1, 0, 0x20, 0x41})));
    // An accepted jump is answered by the security report alone, with no report 4.
    EXPECT_EQ((std::vector<Bytes>{Security(kSecurityOpen)}), Send(Cmd(kJumpAddress, 0x20000000)));
    EXPECT_TRUE(rom->jumped());
    // After the jump the face answers nothing and the command is logged as ignored.
    EXPECT_TRUE(Send(Cmd(kErrorStatus)).empty());
    EXPECT_EQ(1, Count("ignored"));
}

TEST_F(HidFixture, ClosedPartRefusesTheJumpWithItsStatus) {
    config.security = kSecurityClosed;
    Make();
    Send(Cmd(kWriteFile, 0x20000000, 0x20, 4));
    Send(SDPHid::fullReport(Data({0xD1, 0, 0x20, 0x41})));
    // The closed part stores the image but refuses the jump with kErrorHabRefused in report 4.
    EXPECT_EQ((std::vector<Bytes>{Security(kSecurityClosed), Status(Word(kErrorHabRefused))}),
              Send(Cmd(kJumpAddress, 0x20000000)));
    EXPECT_FALSE(rom->jumped());
    // The refusal stays as the status word for the next ERROR_STATUS.
    EXPECT_EQ((std::vector<Bytes>{Security(kSecurityClosed), Status(Word(kErrorHabRefused))}),
              Send(Cmd(kErrorStatus)));
}

TEST_F(HidFixture, SilentRomSendsNoReports) {
    config.silent = true;
    Make();
    EXPECT_TRUE(Send(Cmd(kErrorStatus)).empty());
    EXPECT_TRUE(Send(Cmd(kReadRegister, kFuseCfg0, 0x20, 4)).empty());
    // Both commands are still logged as command events; only the reports are withheld.
    EXPECT_EQ(2, Count("command"));
}

// The host's transport as HID_SDPLoader does it, minus hidapi: each write is
// one output report, each read collects the input reports waiting.
class FaceTransport : public SDPLoader_Interface {
  public:
    // Holds the face by reference, so it must not outlive the HidFace it was built on.
    explicit FaceTransport(HidFace& face) : face_(face) {}
    bool init() override { return true; }
    long writeData(const SDPBuffer& packet) override {
        // The host packet is padded to full report length, so the strict face takes it.
        const SDPBuffer report = SDPHid::fullReport(packet);
        face_.receive(report.data(), report.size(), Clock::now());
        ++writes;
        // Replies are collected at write time and held until the loader's next readData.
        for (Bytes& r : face_.takeReports()) queue_.push_back(std::move(r));
        // Returns the packet's own length, not that of the padded report.
        return long(packet.size());
    }
    long readData(SDPBuffer& buffer, int) override {
        long total = 0;
        // Moves every queued report into buffer, ignoring the time-out argument; returns 0 when
        // nothing waits, otherwise the sum of what appendReport returns.
        for (; !queue_.empty(); queue_.pop_front())
            total +=
                long(SDPHid::appendReport(buffer, queue_.front().data(), queue_.front().size()));
        return total;
    }
    bool getDataFromBuffer(const SDPBuffer& buffer, size_t index, uint32_t& value) override {
        return SDPHid::replyWord(buffer, index, value);
    }
    // Counts writeData calls; the jump test uses it to see that startLoader sends exactly one
    // report.
    int writes = 0;

  private:
    HidFace& face_;
    std::deque<Bytes> queue_;
};

TEST_F(HidFixture, HostLoaderReadsTheFingerprintWritesTheLoaderAndJumps) {
    config.fuses[0] = 0x11223344;
    config.fuses[1] = 0x55667788;
    Make();
    SDPLoader loader;
    auto transport = std::make_unique<FaceTransport>(*face);
    FaceTransport* t = transport.get();
    ASSERT_TRUE(loader.setLoader(std::move(transport)));
    ASSERT_EQ(0, loader.init());
    uint64_t fingerprint = 0;
    EXPECT_EQ(0, loader.getFingerprint(fingerprint));
    // fuses[1] forms the high half and fuses[0] the low: 0x55667788 << 32 | 0x11223344.
    EXPECT_EQ(0x5566778811223344ull, fingerprint);

    Bytes image(2504);
    for (size_t i = 0; i < image.size(); ++i) image[i] = uint8_t(i * 7 + 3);
    // 2504 bytes go out as data reports of 1024, 1024 and 456 bytes.
    EXPECT_EQ(0, loader.writeLoader(image, 0x20000000));
    ASSERT_EQ(1u, rom->memory().regions().size());
    EXPECT_EQ(image, rom->memory().regions().begin()->second);
    const int writes = t->writes;
    EXPECT_EQ(0, loader.startLoader(0x20000400));
    // Exactly one more write: startLoader sends only the JUMP_ADDRESS command.
    EXPECT_EQ(writes + 1, t->writes);
    EXPECT_EQ(0x20000400u, rom->takeJump().value_or(0));
}

TEST_F(HidFixture, HostLoaderReadsTheStatusOfARefusedJump) {
    config.security = kSecurityClosed;
    Make();
    SDPLoader loader;
    ASSERT_TRUE(loader.setLoader(std::make_unique<FaceTransport>(*face)));
    EXPECT_EQ(0, loader.writeLoader(Bytes(2504, 0x5A), 0x20000000));
    uint32_t status = 0;
    // On a refused jump startLoader returns 5 and fills status with the word from report 4.
    EXPECT_EQ(5, loader.startLoader(0x20000400, &status));
    EXPECT_EQ(kErrorHabRefused, status);
    EXPECT_FALSE(rom->takeJump().has_value());
    EXPECT_EQ(5, loader.startLoader(0x30000000, &status));  // outside written RAM
    EXPECT_EQ(kErrorJump, status);
}

TEST_F(HidFixture, HostLoaderSeesTheCompletionFaultAndTheSilentRom) {
    config.badComplete = true;
    Make();
    {
        // This loader sits in its own block so that it, and its transport holding the old face by
        // reference, is gone before Make() replaces that face.
        SDPLoader loader;
        ASSERT_TRUE(loader.setLoader(std::make_unique<FaceTransport>(*face)));
        // The wrong completion word makes writeLoader return 4.
        EXPECT_EQ(4, loader.writeLoader(Bytes(1500, 0x5A), 0x20000000));
    }
    config.badComplete = false;
    config.silent = true;
    Make();
    SDPLoader loader;
    ASSERT_TRUE(loader.setLoader(std::make_unique<FaceTransport>(*face)));
    uint64_t fingerprint = 0;
    // With no reports coming back, both calls return 2.
    EXPECT_EQ(2, loader.getFingerprint(fingerprint));
    EXPECT_EQ(2, loader.writeLoader(Bytes(16, 1), 0x20000000));
}

}  // namespace
