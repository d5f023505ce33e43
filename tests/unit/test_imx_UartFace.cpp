// The ROM stand-in's protocol through its UART face: replies in the ROM's
// order, the WRITE_FILE data phase in any pieces, register reads, jumps,
// resynchronisation, time-outs and the faults.
#include <gtest/gtest.h>

#include <string>

#include "Rom.h"
#include "UartFace.h"

using namespace imxrom;

namespace {

using Bytes = std::vector<uint8_t>;

Bytes Cmd(uint8_t type, uint32_t address = 0, uint8_t format = 0, uint32_t count = 0,
          uint32_t data = 0) {
    // Sixteen bytes, the fields of HID report 1 without its ID, high byte first.
    Bytes c{type, type};
    for (uint32_t v : {address}) for (int s = 24; s >= 0; s -= 8) c.push_back(uint8_t(v >> s));
    c.push_back(format);
    for (uint32_t v : {count, data}) for (int s = 24; s >= 0; s -= 8) c.push_back(uint8_t(v >> s));
    c.push_back(0);
    return c;
}

// Little-endian words back to back, the order the UART face sends replies in.
Bytes Words(std::initializer_list<uint32_t> words) {
    Bytes b;
    for (uint32_t w : words)
        for (int s = 0; s < 32; s += 8) b.push_back(uint8_t(w >> s));
    return b;
}

struct Event {
    std::string name, fields;
};

struct RomFixture : ::testing::Test {
    RomConfig config;
    std::vector<Event> events;
    std::unique_ptr<Rom> rom;
    std::unique_ptr<UartFace> face;
    Clock::time_point now = Clock::now();

    void Make() {
        // The name and the JSON text are kept apart, so Find and Count match names exactly.
        auto sink = [this](const char* n, const sim::JsonObject& f) { events.push_back({n, f.text()}); };
        rom = std::make_unique<Rom>(config, sink);
        face = std::make_unique<UartFace>(*rom, sink);
    }
    void SetUp() override { Make(); }
    Bytes Send(const Bytes& b) {
        face->receive(b.data(), b.size(), now);
        return face->takeOutput();
    }
    // Returns the first event of that name, or nullptr when none was logged.
    const Event* Find(const std::string& name) const {
        for (const Event& e : events)
            if (e.name == name) return &e;
        return nullptr;
    }
    int Count(const std::string& name) const {
        int n = 0;
        for (const Event& e : events) n += e.name == name;
        return n;
    }
};

TEST_F(RomFixture, StatusAnswersSecurityModeThenStatusWord) {
    EXPECT_EQ(Words({kSecurityOpen, kStatusOk}), Send(Cmd(kErrorStatus)));
    config.security = kSecurityClosed;
    Make();
    // Written as raw bytes, so the byte order on the wire is checked directly rather than through
    // Words().
    EXPECT_EQ(Bytes({0x12, 0x34, 0x34, 0x12, 0xF0, 0xF0, 0xF0, 0xF0}), Send(Cmd(kErrorStatus)));
}

TEST_F(RomFixture, WriteFileRepliesOnlyAfterItsDataPhaseInAnyPieces) {
    Bytes data(2500);
    for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 13 + 1);
    Bytes command = Cmd(kWriteFile, 0x20000400, 0x20, uint32_t(data.size()));
    // The 16-byte command split after 7 bytes brings nothing until its last byte arrives.
    EXPECT_TRUE(Send(Bytes(command.begin(), command.begin() + 7)).empty());
    EXPECT_TRUE(Send(Bytes(command.begin() + 7, command.end())).empty());
    size_t at = 0;
    // Pieces of 1, 1024 and 1000 bytes leave 2500 - 2025 = 475 bytes for the tail.
    for (size_t piece : {1u, 1024u, 1000u}) {
        EXPECT_TRUE(Send(Bytes(data.begin() + long(at), data.begin() + long(at + piece))).empty());
        at += piece;
    }
    // The last data bytes and the next command in one read.
    Bytes tail(data.begin() + long(at), data.end());
    Bytes status = Cmd(kErrorStatus);
    tail.insert(tail.end(), status.begin(), status.end());
    // One read that finishes the data and carries a command gives the WRITE_FILE reply first, then
    // the status reply.
    EXPECT_EQ(Words({kSecurityOpen, kWriteComplete, kSecurityOpen, kStatusOk}), Send(tail));

    ASSERT_EQ(1u, rom->memory().regions().size());
    EXPECT_EQ(0x20000400u, rom->memory().regions().begin()->first);
    EXPECT_EQ(data, rom->memory().regions().begin()->second);
    const Event* w = Find("write_file");
    ASSERT_NE(nullptr, w);
    // 536871936 is 0x20000400 in decimal.
    EXPECT_NE(std::string::npos, w->fields.find("\"address\":536871936,\"length\":2500"));
    // data[i] = i * 13 + 1 gives 1, 14, 27, 40 for the first four bytes, that is 01 0E 1B 28.
    EXPECT_NE(std::string::npos, w->fields.find("\"head\":\"01 0E 1B 28"));
}

TEST_F(RomFixture, WriteFileLogsTheSha256OfItsData) {
    Send(Cmd(kWriteFile, 0x20000000, 0x20, 3));
    EXPECT_EQ(Words({kSecurityOpen, kWriteComplete}), Send({'a', 'b', 'c'}));
    ASSERT_NE(nullptr, Find("write_file"));
    EXPECT_NE(std::string::npos,
              Find("write_file")->fields.find(
                  "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"));
    // An empty write completes at once.
    EXPECT_EQ(Words({kSecurityOpen, kWriteComplete}), Send(Cmd(kWriteFile, 0x20001000, 0x20, 0)));
}

TEST_F(RomFixture, ReadRegisterGivesFuseWordsAndWrittenRam) {
    config.fuses[0] = 0x11223344;
    config.fuses[1] = 0xA0B0C0D0;
    Make();
    EXPECT_EQ(Words({kSecurityOpen, 0x11223344}), Send(Cmd(kReadRegister, kFuseCfg0, 0x20, 4)));
    EXPECT_EQ(Words({kSecurityOpen, 0xA0B0C0D0}), Send(Cmd(kReadRegister, kFuseCfg1, 0x20, 4)));
    Send(Cmd(kWriteFile, 0x20000000, 0x20, 4));
    Send({1, 2, 3, 4});
    // Six bytes round up to two words; bytes never written read as 0.
    EXPECT_EQ(Bytes({0x56, 0x78, 0x78, 0x56, 1, 2, 3, 4, 0, 0, 0, 0}),
              Send(Cmd(kReadRegister, 0x20000000, 0x20, 6)));
    // A word at an address nobody wrote reads as 0 rather than being refused.
    EXPECT_EQ(Words({kSecurityOpen, 0}), Send(Cmd(kReadRegister, 0x30000000, 0x20, 4)));
}

TEST_F(RomFixture, JumpOutsideWrittenRamIsRefusedAndInsideLeavesTheRom) {
    // With nothing written no address is inside RAM, so the jump is refused and kErrorJump becomes
    // the word the next ERROR_STATUS returns.
    EXPECT_EQ(Words({kSecurityOpen, kErrorJump}), Send(Cmd(kJumpAddress, 0x20000400)));
    EXPECT_EQ(Words({kSecurityOpen, kErrorJump}), Send(Cmd(kErrorStatus)));
    EXPECT_FALSE(rom->takeJump());

    Send(Cmd(kWriteFile, 0x20000000, 0x20, 0x500));
    Bytes loader(0x500, 0);
    loader[0x400] = 0xD1;  // an image vector table at the jump address
    Send(loader);
    // Completing a write brings the status back to kStatusOk.
    EXPECT_EQ(Words({kSecurityOpen, kStatusOk}), Send(Cmd(kErrorStatus)));
    // The last byte written is inside; the next one is not.
    EXPECT_EQ(Words({kSecurityOpen, kErrorJump}), Send(Cmd(kJumpAddress, 0x20000500)));
    // An accepted jump is answered with the security word alone.
    EXPECT_EQ(Words({kSecurityOpen}), Send(Cmd(kJumpAddress, 0x20000400)));
    EXPECT_TRUE(rom->jumped());
    EXPECT_EQ(0x20000400u, rom->takeJump().value_or(0));
    EXPECT_FALSE(rom->takeJump());  // once
    // The last event logged records the accepted jump and that an IVT was found.
    EXPECT_NE(std::string::npos, events[events.size() - 1].fields.find("\"accepted\":true,\"ivt\":true"));
    // The ROM has left: nothing answers any more.
    EXPECT_TRUE(Send(Cmd(kErrorStatus)).empty());
    EXPECT_EQ(1, Count("ignored"));
}

TEST_F(RomFixture, AssociationIsEchoedAndGarbageSkippedUntilInStep) {
    EXPECT_TRUE(Send({0x23, 0x45}).empty());  // half of it: wait for the rest
    // Once all four bytes 23 45 45 23 are in, they are echoed back as they came.
    EXPECT_EQ(Bytes({0x23, 0x45, 0x45, 0x23}), Send({0x45, 0x23}));
    Bytes junk = {0x00, 0x07, 0x13, 0x44, 0x44};
    Bytes status = Cmd(kErrorStatus);
    junk.insert(junk.end(), status.begin(), status.end());
    // The five junk bytes are skipped as one bad_command event, after which the face is back in
    // step and answers the status command in the same read.
    EXPECT_EQ(Words({kSecurityOpen, kStatusOk}), Send(junk));
    EXPECT_EQ(1, Count("bad_command"));
    EXPECT_EQ(1, Count("associate"));
    EXPECT_EQ(1, Count("command"));
    EXPECT_EQ(Words({kSecurityOpen, kStatusOk}), Send(status));  // nothing left over
}

TEST_F(RomFixture, IncompleteCommandIsDroppedAfterItsTimeOut) {
    Bytes status = Cmd(kErrorStatus);
    EXPECT_TRUE(Send(Bytes(status.begin(), status.begin() + 5)).empty());
    // A partial command asks to be woken no later than kPartialMs after its bytes came.
    EXPECT_LE(face->nextWake(), now + std::chrono::milliseconds(UartFace::kPartialMs));
    face->tick(now + std::chrono::milliseconds(UartFace::kPartialMs - 1));
    EXPECT_EQ(0, Count("partial_discarded"));
    // The discard happens exactly at kPartialMs, not a millisecond before.
    face->tick(now + std::chrono::milliseconds(UartFace::kPartialMs));
    EXPECT_EQ(1, Count("partial_discarded"));
    // The dropped bytes do not prefix the next command, so a fresh status command is answered.
    EXPECT_EQ(Words({kSecurityOpen, kStatusOk}), Send(status));
}

TEST_F(RomFixture, StalledDataPhaseIsAbandonedAndReported) {
    Send(Cmd(kWriteFile, 0x20000000, 0x20, 100));
    Send(Bytes(10, 0xAA));
    // Only 10 of 100 bytes came; the phase survives one millisecond short of dataIdleMs and ends
    // at exactly that mark.
    face->tick(now + std::chrono::milliseconds(config.dataIdleMs - 1));
    EXPECT_TRUE(rom->inDataPhase());
    face->tick(now + std::chrono::milliseconds(config.dataIdleMs));
    EXPECT_FALSE(rom->inDataPhase());
    ASSERT_NE(nullptr, Find("data_timeout"));
    EXPECT_NE(std::string::npos, Find("data_timeout")->fields.find("\"expected\":100,\"received\":10"));
    // The partial data is dropped, not stored.
    EXPECT_TRUE(rom->memory().regions().empty());
    // The time-out stays as the status word.
    EXPECT_EQ(Words({kSecurityOpen, kErrorDataTimeout}), Send(Cmd(kErrorStatus)));
}

TEST_F(RomFixture, RefusedAndUnservedCommandsAnswerTheirErrorWords) {
    config.maxWrite = 1024;
    Make();
    EXPECT_EQ(Words({kSecurityOpen, kErrorWrite}), Send(Cmd(kWriteFile, 0x20000000, 0x20, 1025)));
    // 0xFFFFFF00 + 0x101 = 0x100000001 runs past the top of the 32-bit address space, so this
    // 257-byte write is refused though it is under maxWrite.
    EXPECT_EQ(Words({kSecurityOpen, kErrorWrite}), Send(Cmd(kWriteFile, 0xFFFFFF00, 0x20, 0x101)));
    EXPECT_EQ(2, Count("write_refused"));
    // No data phase began: the next bytes are a command.
    EXPECT_EQ(Words({kSecurityOpen, kErrorUnsupported}), Send(Cmd(kDcdWrite, 0x20000000, 0x20, 8)));
    // WRITE_REGISTER answers 0x128A8A12 after the security word, and the value it wrote reads back
    // with READ_REGISTER.
    EXPECT_EQ(Words({kSecurityOpen, 0x128A8A12}), Send(Cmd(kWriteRegister, 0x20000000, 0x20, 4, 0xCAFEF00D)));
    EXPECT_EQ(Words({kSecurityOpen, 0xCAFEF00D}), Send(Cmd(kReadRegister, 0x20000000, 0x20, 4)));
}

TEST_F(RomFixture, FaultsChangeWhatTheHostSees) {
    struct Case {
        const char* what;
        void (*set)(RomConfig&);
        Bytes afterCommand, afterData, read;
    } cases[] = {
        {"silent", [](RomConfig& c) { c.silent = true; }, {}, {}, {}},
        {"early write reply", [](RomConfig& c) { c.earlyWriteReply = true; }, Words({kSecurityOpen}),
         Words({kWriteComplete}), Words({kSecurityOpen, 0x04030201})},
        {"bad complete", [](RomConfig& c) { c.badComplete = true; }, {},
         Words({kSecurityOpen, 0x12345678}), Words({kSecurityOpen, 0x04030201})},
        {"corrupt read", [](RomConfig& c) { c.corruptRead = true; }, {},
         Words({kSecurityOpen, kWriteComplete}), Words({kSecurityOpen, 0x040302FE})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts from a fresh RomConfig, so only its own fault is on.
        config = RomConfig();
        c.set(config);
        Make();
        // Each fault shows in three places: the reply to the command, the reply after the four
        // data bytes, and reading them back, where bytes 1, 2, 3, 4 little-endian make 0x04030201.
        EXPECT_EQ(c.afterCommand, Send(Cmd(kWriteFile, 0x20000000, 0x20, 4)));
        EXPECT_EQ(c.afterData, Send({1, 2, 3, 4}));
        EXPECT_EQ(c.read, Send(Cmd(kReadRegister, 0x20000000, 0x20, 4)));
        // Even the silent ROM logs the write.
        EXPECT_EQ(1, Count("write_file"));
        // Cleared so the next case counts only its own write_file.
        events.clear();
    }
}

}  // namespace
