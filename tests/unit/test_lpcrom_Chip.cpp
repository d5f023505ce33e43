// lpcrom's chip: auto-baud synchronisation, echo, the lock, the ISP
// commands' rules and return codes (prepare/erase/copy, RAM writes with
// checksums and resends, reads, compare, queries, go), flash that only
// clears bits, and the faults.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "Chip.h"
#include "UuCodec.h"

namespace {

using lpcrom::Chip;
using lpcrom::ChipConfig;

std::string Feed(Chip& chip, const std::string& bytes) {
    for (char c : bytes) chip.receive(static_cast<uint8_t>(c));
    return chip.takeOutput();
}

// Synchronises, switches echo off and, when asked, unlocks.
void Ready(Chip& chip, bool unlock = true) {
    Feed(chip, "?");
    Feed(chip, "Synchronized\r\n");
    Feed(chip, "14746\r\n");
    ASSERT_TRUE(chip.synchronized());
    ASSERT_EQ(Feed(chip, "A 0\r\n"), "A 0\r\n0\r\n");
    if (unlock) {
        ASSERT_EQ(Feed(chip, "U 23130\r\n"), "0\r\n");
    }
}

std::vector<uint8_t> Pattern(size_t n, uint32_t seed) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) {
        seed = seed * 1103515245u + 12345u;
        v[i] = static_cast<uint8_t>(seed >> 16);
    }
    return v;
}

// The data phase of a W command as a host sends it (after the command's "0"):
// lines of 45 bytes, a checksum after every 20 lines and after the last.
// Returns what the chip answered to each checksum, in order.
std::vector<std::string> SendData(Chip& chip, const std::vector<uint8_t>& data,
                                  int maxChecksums = 20) {
    std::vector<std::string> answers;
    size_t sent = 0, confirmed = 0;
    int lines = 0;
    while (sent < data.size() && static_cast<int>(answers.size()) < maxChecksums) {
        size_t n = std::min<size_t>(45, data.size() - sent);
        EXPECT_EQ(Feed(chip, lpcrom::uuEncodeLine(data.data() + sent, n) + "\r\n"), "");
        sent += n;
        if (++lines < 20 && sent < data.size()) continue;
        lines = 0;
        uint32_t sum = lpcrom::byteSum(data.data() + confirmed, sent - confirmed);
        std::string answer = Feed(chip, std::to_string(sum) + "\r\n");
        answers.push_back(answer);
        if (answer == "OK\r\n") {
            confirmed = sent;
        } else {
            sent = confirmed;
        }
    }
    return answers;
}

// ---- synchronisation and echo -------------------------------------------------

TEST(LpcRomChip, AutoBaudSynchronisation) {
    Chip chip;
    EXPECT_EQ(Feed(chip, "xyz\r\n"), "");  // nothing but "?" is heard before sync
    EXPECT_EQ(Feed(chip, "?"), "Synchronized\r\n");
    EXPECT_EQ(Feed(chip, "Synchronized\r\n"), "Synchronized\r\nOK\r\n");
    EXPECT_FALSE(chip.synchronized());
    EXPECT_EQ(Feed(chip, "14746\r\n"), "14746\r\nOK\r\n");
    EXPECT_TRUE(chip.synchronized());
    EXPECT_EQ(chip.commands().size(), 3u);
    EXPECT_EQ(chip.commands()[1].line, "Synchronized");
}

TEST(LpcRomChip, WrongAnswersRestartTheAutoBaud) {
    for (const char* wrong : {"Synchronised\r\n", "SYNC\r\n"}) {
        Chip chip;
        Feed(chip, "?");
        Feed(chip, wrong);
        EXPECT_EQ(Feed(chip, "?"), "Synchronized\r\n") << wrong;
    }
    Chip chip;
    Feed(chip, "?");
    Feed(chip, "Synchronized\r\n");
    Feed(chip, "fast\r\n");  // not a crystal frequency
    EXPECT_FALSE(chip.synchronized());
    EXPECT_EQ(Feed(chip, "?"), "Synchronized\r\n");
}

TEST(LpcRomChip, SecondQuestionMarkIsAnUnknownCommand) {
    Chip chip;
    Feed(chip, "?");
    Feed(chip, "Synchronized\r\n");
    Feed(chip, "14746\r\n");
    // Echoed, and no "Synchronized": a host must recognise a synchronised chip.
    EXPECT_EQ(Feed(chip, "?"), "?");
    EXPECT_EQ(Feed(chip, "Synchronized\r\n"), "Synchronized\r\n1\r\n");
    EXPECT_EQ(Feed(chip, "J\r\n"), "J\r\n0\r\n638664503\r\n");
}

TEST(LpcRomChip, EchoFollowsTheACommand) {
    Chip chip;
    Feed(chip, "?");
    Feed(chip, "Synchronized\r\n");
    Feed(chip, "14746\r\n");
    EXPECT_EQ(Feed(chip, "A 2\r\n"), "A 2\r\n12\r\n");
    EXPECT_EQ(Feed(chip, "A 0\r\n"), "A 0\r\n0\r\n");
    EXPECT_FALSE(chip.echo());
    EXPECT_EQ(Feed(chip, "K\r\n"), "0\r\n4\r\n1\r\n");
    EXPECT_EQ(Feed(chip, "A 1\r\n"), "0\r\n");
    EXPECT_EQ(Feed(chip, "Q\r\n"), "Q\r\n1\r\n");  // unknown command
    EXPECT_EQ(Feed(chip, "\r\n"), "\r\n");         // an empty line is ignored
}

// ---- return codes of the commands ---------------------------------------------

TEST(LpcRomChip, CommandRulesAndReturnCodes) {
    struct Case {
        const char* line;
        int code;
    };
    // In order, on one unlocked chip with echo off.
    const Case cases[] = {
        {"U 1234", 16},
        {"U", 12},
        {"B 12345 1", 17},
        {"B 115200 3", 18},
        {"P 5 4", 7},
        {"P 0 30", 7},
        {"P 1 x", 12},
        {"E 0 0", 9},  // not prepared
        {"P 0 1", 0},
        {"E 0 0", 0},
        {"E 1 1", 0},            // the erase protected only sector 0 again
        {"E 1 1", 9},            // and this one sector 1
        {"W 268435456 16", 14},  // the ROM's own RAM
        {"W 268435964 8", 14},   // overlaps it
        {"W 268439554 16", 13},  // not word aligned
        {"W 268439552 6", 6},
        {"W 268468224 4", 14},  // beyond RAM
        {"W 0 16", 14},         // flash is not writable this way
        {"R 2 4", 13},
        {"R 524288 4", 14},
        {"P 0 0", 0},
        {"C 0 268439552 100", 6},
        {"C 4224 268439552 256", 3},  // 0x1080 is not 256-byte aligned
        {"C 0 268439554 256", 2},
        {"C 524288 268439552 256", 5},
        {"C 0 4096 256", 4},          // source must be RAM
        {"C 0 268468000 1024", 4},    // source runs past the end of RAM
        {"C 4096 268439552 256", 9},  // sector 1 not prepared
        {"C 0 268439552 4096", 0},
        {"C 0 268439552 4096", 9},  // consumed by the copy
        {"P 15 16", 0},
        {"C 61440 268439552 4096", 0},  // sector 15 only
        {"M 0 268439552 6", 6},
        {"M 2 268439552 4", 13},
        {"M 0 268468224 4", 14},
        {"G 0 X", 12},
        {"G 600000 T", 14},
        {"J 1", 12},
    };
    Chip chip;
    Ready(chip);
    for (const Case& c : cases) {
        EXPECT_EQ(Feed(chip, std::string(c.line) + "\r\n"), std::to_string(c.code) + "\r\n")
            << c.line;
        EXPECT_EQ(chip.commands().back().code, c.code) << c.line;
    }
}

TEST(LpcRomChip, LockedCommandsNeedTheUnlockCode) {
    Chip chip;
    Ready(chip, false);
    for (const char* line : {"E 0 0\r\n", "C 0 268439552 256\r\n", "G 0 T\r\n"})
        EXPECT_EQ(Feed(chip, line), "15\r\n") << line;
    EXPECT_EQ(Feed(chip, "P 0 0\r\n"), "0\r\n");  // prepare is not locked
    EXPECT_EQ(Feed(chip, "U 23130\r\n"), "0\r\n");
    EXPECT_EQ(Feed(chip, "E 0 0\r\n"), "0\r\n");
}

// ---- memory -------------------------------------------------------------------

TEST(LpcRomChip, WriteCopyAndCompareProgramFlash) {
    Chip chip;
    Ready(chip);
    std::vector<uint8_t> data = Pattern(4096, 11);
    ASSERT_EQ(Feed(chip, "W 268439552 4096\r\n"), "0\r\n");
    EXPECT_EQ(SendData(chip, data),
              std::vector<std::string>(5, "OK\r\n"));  // 92 lines: checksums after 20..80, 92
    EXPECT_EQ(chip.checksumsReceived(), 5u);
    EXPECT_EQ(0, std::memcmp(chip.ram().data() + 0x1000, data.data(), 4096));

    EXPECT_EQ(Feed(chip, "P 2 2\r\n"), "0\r\n");
    EXPECT_EQ(Feed(chip, "C 8192 268439552 4096\r\n"), "0\r\n");
    EXPECT_EQ(0, std::memcmp(chip.flash().data() + 8192, data.data(), 4096));
    EXPECT_EQ(chip.flash()[8191], 0xFF);
    EXPECT_EQ(chip.flash()[12288], 0xFF);
    EXPECT_EQ(Feed(chip, "M 8192 268439552 4096\r\n"), "0\r\n");
    EXPECT_EQ(Feed(chip, "M 8188 268439548 8\r\n"), "10\r\n0\r\n");
    EXPECT_EQ(Feed(chip, "M 8192 268439556 4092\r\n").substr(0, 4), "10\r\n");
}

TEST(LpcRomChip, FlashWritesOnlyClearBits) {
    Chip chip;
    Ready(chip);
    chip.flash()[0] = 0xF0;
    ASSERT_EQ(Feed(chip, "W 268439552 4\r\n"), "0\r\n");
    std::vector<uint8_t> data = {0x3C, 0xFF, 0x00, 0xAA};
    ASSERT_EQ(SendData(chip, data), std::vector<std::string>{"OK\r\n"});
    Feed(chip, "P 0 0\r\n");
    ASSERT_EQ(Feed(chip, "C 0 268439552 256\r\n"), "0\r\n");
    EXPECT_EQ(chip.flash()[0], 0x30);  // 0xF0 AND 0x3C: written without an erase
    EXPECT_EQ(chip.flash()[1], 0xFF);
    EXPECT_EQ(chip.flash()[2], 0x00);
    EXPECT_EQ(chip.flash()[3], 0xAA);
    Feed(chip, "P 0 29\r\n");
    ASSERT_EQ(Feed(chip, "E 0 29\r\n"), "0\r\n");
    for (size_t i : {size_t(0), size_t(0x7FFFF)}) EXPECT_EQ(chip.flash()[i], 0xFF);
}

TEST(LpcRomChip, BadChecksumAndChosenChecksumsAreResent) {
    ChipConfig config;
    config.resendAt = {2};
    Chip chip(config);
    Ready(chip);
    std::vector<uint8_t> data = Pattern(1800, 4);  // 40 lines: two blocks
    ASSERT_EQ(Feed(chip, "W 268439552 1800\r\n"), "0\r\n");
    EXPECT_EQ(SendData(chip, data), (std::vector<std::string>{"OK\r\n", "RESEND\r\n", "OK\r\n"}));
    EXPECT_EQ(chip.resendsSent(), 1u);
    EXPECT_EQ(0, std::memcmp(chip.ram().data() + 0x1000, data.data(), data.size()));

    // A wrong sum: the block is discarded and taken again.
    ASSERT_EQ(Feed(chip, "W 268439552 8\r\n"), "0\r\n");
    std::vector<uint8_t> eight = Pattern(8, 5);
    Feed(chip, lpcrom::uuEncodeLine(eight.data(), 8) + "\r\n");
    EXPECT_EQ(Feed(chip, "1\r\n"), "RESEND\r\n");
    EXPECT_EQ(SendData(chip, eight), std::vector<std::string>{"OK\r\n"});
    EXPECT_EQ(Feed(chip, "J\r\n"), "0\r\n638664503\r\n");  // back in command mode
}

TEST(LpcRomChip, ReadSendsBlocksWithChecksums) {
    Chip chip;
    Ready(chip);
    std::vector<uint8_t> data = Pattern(1000, 8);
    std::memcpy(chip.flash().data() + 0x100, data.data(), data.size());
    std::string out = Feed(chip, "R 256 1000\r\n");
    ASSERT_EQ(out.substr(0, 3), "0\r\n");
    // First block: 20 lines of 45 bytes, then their sum.
    std::string expected = "0\r\n";
    for (int l = 0; l < 20; ++l)
        expected += lpcrom::uuEncodeLine(data.data() + 45 * l, 45) + "\r\n";
    expected += std::to_string(lpcrom::byteSum(data.data(), 900)) + "\r\n";
    EXPECT_EQ(out, expected);
    std::string again = Feed(chip, "RESEND\r\n");
    EXPECT_EQ(again, expected.substr(3));
    std::string last = Feed(chip, "OK\r\n");
    EXPECT_EQ(last, lpcrom::uuEncodeLine(data.data() + 900, 45) + "\r\n" +
                        lpcrom::uuEncodeLine(data.data() + 945, 45) + "\r\n" +
                        lpcrom::uuEncodeLine(data.data() + 990, 10) + "\r\n" +
                        std::to_string(lpcrom::byteSum(data.data() + 900, 100)) + "\r\n");
    EXPECT_EQ(Feed(chip, "OK\r\n"), "");
    EXPECT_EQ(Feed(chip, "J\r\n"), "0\r\n638664503\r\n");
}

TEST(LpcRomChip, QueriesAndGo) {
    ChipConfig config;
    config.uid[0] = 1;
    config.uid[1] = 0xFFFFFFFF;
    config.uid[2] = 3;
    config.uid[3] = 0x80000000;
    Chip chip(config);
    Ready(chip);
    EXPECT_EQ(Feed(chip, "N\r\n"), "0\r\n1\r\n4294967295\r\n3\r\n2147483648\r\n");
    EXPECT_EQ(Feed(chip, "K\r\n"), "0\r\n4\r\n1\r\n");
    // Blank flash has no valid vector table: the chip comes back in its
    // boot loader and wants the auto-baud again.
    EXPECT_EQ(Feed(chip, "G 0 T\r\n"), "0\r\n");
    EXPECT_FALSE(chip.executing());
    EXPECT_EQ(chip.running(), lpcrom::Running::BootLoader);
    EXPECT_EQ(Feed(chip, "J\r\n"), "");
    EXPECT_EQ(Feed(chip, "?"), "Synchronized\r\n");
}

// Words 0-7 of a vector table: stack top, reset handler 0x1C1 (Thumb), and
// the checksum word 7 when asked.
void PutVectors(Chip& chip, bool checksum) {
    uint32_t words[8] = {0x10008000, 0x1C1, 0x1C3, 0x1C5, 0, 0, 0, 0};
    uint32_t sum = 0;
    for (int i = 0; i < 7; ++i) sum += words[i];
    if (checksum) words[7] = 0u - sum;
    std::memcpy(chip.flash().data(), words, sizeof words);
    const uint8_t code[4] = {0x00, 0xBF, 0xFE, 0xE7};  // nop; b .
    std::memcpy(chip.flash().data() + 0x1C0, code, sizeof code);
}

TEST(LpcRomChip, BootModelRunsUserCodeOnlyBehindAValidVectorChecksum) {
    struct Case {
        const char* name;
        bool vectors, checksum;
        const char* go;  // empty: a reset instead
        bool ispPin;
        lpcrom::Running running;
    };
    const Case cases[] = {
        {"reset, blank flash", false, false, "", false, lpcrom::Running::BootLoader},
        {"reset, no checksum", true, false, "", false, lpcrom::Running::BootLoader},
        {"reset, valid image", true, true, "", false, lpcrom::Running::User},
        {"reset with the ISP pin", true, true, "", true, lpcrom::Running::BootLoader},
        {"go to the reset handler", true, true, "G 448 T\r\n", false, lpcrom::Running::User},
        {"go to word 0, the stack pointer", true, true, "G 0 T\r\n", false, lpcrom::Running::Fault},
        {"go into RAM", true, true, "G 268439552 T\r\n", false, lpcrom::Running::Code},
        {"go without a checksum", true, false, "G 448 T\r\n", false, lpcrom::Running::BootLoader},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Chip chip;
        if (c.vectors) PutVectors(chip, c.checksum);
        EXPECT_EQ(chip.vectorChecksumValid(), c.vectors && c.checksum);
        Ready(chip);
        if (*c.go)
            EXPECT_EQ(Feed(chip, c.go), "0\r\n");
        else
            chip.reset(c.ispPin);
        EXPECT_EQ(chip.running(), c.running);
        EXPECT_EQ(chip.executing(), c.running != lpcrom::Running::BootLoader);
        // Only a boot loader answers, and only to the auto-baud.
        const bool loader = c.running == lpcrom::Running::BootLoader;
        EXPECT_EQ(Feed(chip, "?"), loader ? "Synchronized\r\n" : "");
    }
}

TEST(LpcRomChip, EraseAndCopyKeepTheChipBusyForTheDatasheetTimes) {
    Chip chip;
    Ready(chip);
    EXPECT_EQ(Feed(chip, "P 0 29\r\nE 0 29\r\n"), "0\r\n0\r\n");
    EXPECT_DOUBLE_EQ(chip.takeBusyMs(), 3000.0);  // 30 sectors, one after the other
    EXPECT_DOUBLE_EQ(chip.takeBusyMs(), 0.0);
    EXPECT_EQ(Feed(chip, "P 3 4\r\nE 3 4\r\n"), "0\r\n0\r\n");
    EXPECT_DOUBLE_EQ(chip.takeBusyMs(), 200.0);
    EXPECT_EQ(Feed(chip, "P 2 2\r\nC 8192 268439552 4096\r\n"), "0\r\n0\r\n");
    EXPECT_DOUBLE_EQ(chip.takeBusyMs(), 16.0);
    EXPECT_EQ(Feed(chip, "C 8192 268439552 4096\r\n"), "9\r\n");  // refused: not busy
    EXPECT_DOUBLE_EQ(chip.takeBusyMs(), 0.0);
}

TEST(LpcRomChip, BytesAtAnotherSpeedThanTheChipsAreGarbage) {
    ChipConfig config;
    uint32_t host = 115200;
    config.hostBaud = [&host] { return host; };
    Chip chip(config);
    Ready(chip);  // measured at 115200
    EXPECT_EQ(chip.lineBaud(), 115200u);
    host = 57600;
    // Garbled bytes, the line end among them: no line, no answer.
    EXPECT_EQ(Feed(chip, "J\r\n"), "");
    host = 115200;
    // The garbage ends as an unknown command; B is answered at the old speed.
    EXPECT_EQ(Feed(chip, "\r\nB 57600 1\r\n"), "1\r\n0\r\n");
    EXPECT_EQ(chip.lineBaud(), 57600u);
    EXPECT_EQ(Feed(chip, "J\r\n"), "");
    host = 57600;
    EXPECT_EQ(Feed(chip, "\r\nJ\r\n"), "1\r\n0\r\n" + std::to_string(0x26113F37) + "\r\n");
}

TEST(LpcRomChip, BlankCheckReportsTheFirstWrittenWord) {
    Chip chip;
    Ready(chip);
    EXPECT_EQ(Feed(chip, "I 0 29\r\n"), "0\r\n");
    chip.flash()[0x2004] = 0x00;
    EXPECT_EQ(Feed(chip, "I 1 3\r\n"), "8\r\n8196\r\n4294967040\r\n");
}

// ---- faults ---------------------------------------------------------------------

TEST(LpcRomChip, Faults) {
    {
        ChipConfig config;
        config.silent = true;
        Chip chip(config);
        EXPECT_EQ(Feed(chip, "?Synchronized\r\n"), "");
    }
    {
        ChipConfig config;
        config.silentAfterBytes = 15;  // "?" and "Synchronized\r\n" are heard
        Chip chip(config);
        EXPECT_EQ(Feed(chip, "?"), "Synchronized\r\n");
        EXPECT_EQ(Feed(chip, "Synchronized\r\n"), "Synchronized\r\nOK\r\n");
        EXPECT_EQ(Feed(chip, "1"), "");
    }
    {
        ChipConfig config;
        config.forcedCode['E'] = 11;
        Chip chip(config);
        Ready(chip);
        Feed(chip, "P 0 0\r\n");
        chip.flash()[0] = 0;
        EXPECT_EQ(Feed(chip, "E 0 0\r\n"), "11\r\n");
        EXPECT_EQ(chip.flash()[0], 0);  // not run
        EXPECT_EQ(chip.commands().back().code, 11);
    }
}

TEST(LpcRomCodec, GoldenLinesAndMalformedInput) {
    const uint8_t abc[] = {'A', 'B', 'C'};
    EXPECT_EQ(lpcrom::uuEncodeLine(abc, 3), "#04)#");
    const uint8_t zeros[] = {0, 0, 0};
    EXPECT_EQ(lpcrom::uuEncodeLine(zeros, 3), "#````");
    std::string out;
    EXPECT_TRUE(lpcrom::uuDecodeLine("!00``", out));
    EXPECT_EQ(out, "A");
    EXPECT_TRUE(lpcrom::uuDecodeLine("#04)#", out));
    EXPECT_EQ(out, "ABC");
    for (const char* bad : {"", "#04)", "N" /* 46 bytes */, "!0\x7f``"})
        EXPECT_FALSE(lpcrom::uuDecodeLine(bad, out)) << bad;
}

}  // namespace
