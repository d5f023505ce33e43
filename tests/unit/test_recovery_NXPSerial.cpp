// NXPSerialClass: the codec and flash helpers, and the ISP exchanges against
// a scripted chip on the master side of a pseudo terminal (the class opens the
// terminal side as its serial port): synchronisation, echo handling, the
// return-code rule, UU-encoded writes with checksums and resends, reads,
// compare, the query commands, and a silent chip failing in bounded time.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/Log.h"
#include "log_capture.h"
#include "recovery/NXPSerial.h"

namespace {

using Clock = std::chrono::steady_clock;

// The chip's side of the line, on the pty master, on its own thread. Every
// received line (without CR LF) goes to `onLine`, whose result is sent back;
// a lone "?" at the start of a line is handed over as the line "?", as the
// ROM's auto-baud does. With `echo` set every received byte is sent back
// first, as the ROM does until "A 0".
class ScriptedChip {
  public:
    using Handler = std::function<std::string(ScriptedChip&, const std::string&)>;

    // Opens a pseudo terminal master and unlocks it so the class under test can open the matching
    // terminal path; the serving thread starts only after master_ and port_ are set, because Run
    // reads master_ from the first iteration on.
    explicit ScriptedChip(Handler handler) : onLine_(std::move(handler)) {
        master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        EXPECT_GE(master_, 0);
        EXPECT_EQ(grantpt(master_), 0);
        EXPECT_EQ(unlockpt(master_), 0);
        // ptsname hands back shared static storage, so the path is copied into a string at once;
        // later calls cannot change port_.
        port_ = ptsname(master_);
        thread_ = std::thread([this] { Run(); });
    }
    // The thread is stopped and joined before the master is closed, so Run never polls or writes a
    // descriptor that has already been closed.
    ~ScriptedChip() {
        Stop();
        if (master_ >= 0) close(master_);
    }

    const char* port() const { return port_.c_str(); }
    // Stops the chip after it has handled everything the host sent.
    void Stop() {
        // After stop_ is set, Run keeps reading with zero-timeout polls while bytes are waiting
        // and leaves at the first empty poll, so everything the host wrote before Stop is still
        // recorded and answered before the join returns.
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }
    // All bytes the host sent so far (call after Stop for the full record).
    std::string received() {
        // Handle appends to received_ on the chip thread, so the test thread reads it under the
        // same mutex.
        std::lock_guard<std::mutex> lock(mutex_);
        return received_;
    }

    // Atomic because the test thread sets it before connecting and handlers running on the chip
    // thread change it, for example when they see "A 0".
    std::atomic<bool> echo{false};  // set by the test before the host talks, or by the handler

  private:
    void Run() {
        // The 30-second cap ends the serving loop even if Stop is never reached; bytes that arrive
        // after that are neither answered nor recorded.
        auto end = Clock::now() + std::chrono::seconds(30);
        bool last = false;
        while (Clock::now() < end) {
            // stop_ is sampled before the poll, so a poll that started with the 2 ms timeout
            // before Stop was called does not end the loop; the next pass drains with timeout 0
            // and only an empty drain pass breaks out.
            last = stop_;
            pollfd p = {master_, POLLIN, 0};
            // The short 2 ms timeout keeps the loop checking stop_ often while still sleeping
            // between bytes.
            if (poll(&p, 1, last ? 0 : 2) == 1 && (p.revents & POLLIN)) {
                char buf[512];
                // A command line can arrive split over several reads; the unfinished part waits in
                // line_ until its newline comes.
                ssize_t n = read(master_, buf, sizeof buf);
                if (n > 0) Handle(std::string(buf, static_cast<size_t>(n)));
                continue;
            }
            if (last) break;
        }
    }

    // Each byte is echoed first when echo is set, then a "?" at the start of a line is handed over
    // on its own and never enters line_, a newline ends a line with its trailing CR removed, and
    // anything else is stored. For "?Synchronized\r\n" the handler sees "?" and then
    // "Synchronized". All replies produced by one read go out in a single write.
    void Handle(const std::string& bytes) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            received_ += bytes;
        }
        std::string reply;
        for (char c : bytes) {
            // echo is read per byte, so the "\n" of "A 0" is still echoed before the handler turns
            // echo off, and only later bytes go unechoed, as the ROM does.
            if (echo) reply += c;
            if (c == '?' && line_.empty()) {
                reply += onLine_(*this, "?");
            } else if (c == '\n') {
                std::string line;
                line.swap(line_);
                // Only one trailing CR is removed, so a line ended by a bare LF is handled the
                // same way.
                if (!line.empty() && line.back() == '\r') line.pop_back();
                reply += onLine_(*this, line);
            } else {
                line_ += c;
            }
        }
        if (!reply.empty()) {
            // A short write fails the test, because the host would otherwise wait on a reply that
            // never arrived whole.
            ASSERT_EQ(write(master_, reply.data(), reply.size()),
                      static_cast<ssize_t>(reply.size()));
        }
    }

    // Stays -1 if the terminal could not be opened, and the destructor closes only a descriptor
    // that is not negative.
    int master_ = -1;
    std::string port_;
    Handler onLine_;
    std::string line_;
    // Written on the test thread by Stop and read on the chip thread by Run, hence atomic.
    std::atomic<bool> stop_{false};
    std::thread thread_;
    // Guards received_ only; line_ and echo handling stay on the chip thread.
    std::mutex mutex_;
    std::string received_;
};

// A chip that never answers.
std::string Silent(ScriptedChip&, const std::string&) {
    // An empty reply writes nothing, so every host command runs into its reply timeout.
    return "";
}

// The synchronisation of a fresh chip, and "0" for every command.
std::string FreshChip(ScriptedChip&, const std::string& line) {
    // Answers the auto-baud "?" with the synchronisation line, confirms the host's "Synchronized"
    // with OK, and returns the host's next line with OK; every other command gets return code 0.
    if (line == "?") return "Synchronized\r\n";
    if (line == "Synchronized") return "Synchronized\r\nOK\r\n";
    if (line == "14746") return "14746\r\nOK\r\n";
    return "0\r\n";
}

// Keeps what a W command transfers, checks each checksum line and answers it
// OK, or RESEND when `resend` says so for that checksum number (1-based).
struct RamSink {
    // total is the byte count of the W command, got the bytes decoded so far, and confirmed the
    // bytes already covered by an accepted checksum; ram is sized to total when the W command
    // arrives.
    std::vector<uint8_t> ram;
    uint32_t total = 0, got = 0, confirmed = 0;
    int linesInBlock = 0, dataLines = 0, checksums = 0;
    bool inData = false;
    // Records dataLines at each checksum, so tests can check where the host placed its checksum
    // lines.
    std::vector<int> checksumAfterLine;  // data lines sent when each checksum came
    std::function<bool(int)> resend = [](int) { return false; };
    bool stopAnsweringChecksums = false;

    // Outside a transfer, a "W address count" line starts one and every line is answered "0";
    // inside it, data lines are decoded silently and the checksum line gets OK or RESEND.
    std::string Line(const std::string& line) {
        if (!inData) {
            unsigned address = 0, count = 0;
            if (std::sscanf(line.c_str(), "W %u %u", &address, &count) == 2) {
                total = count;
                got = confirmed = 0;
                ram.assign(count, 0);
                inData = true;
                return "0\r\n";
            }
            return "0\r\n";
        }
        if (linesInBlock == NXPSerialClass::LINES_PER_CHECKSUM || got == total) {
            ++checksums;
            checksumAfterLine.push_back(dataLines);
            linesInBlock = 0;
            // The checksum is counted and the block counter is reset, but no reply is sent, so the
            // host sees silence at its first checksum.
            if (stopAnsweringChecksums) return "";
            // The sum covers only the bytes decoded since the last accepted checksum, that is, the
            // current block.
            uint32_t want = NXPSerialClass::sum(ram.data() + confirmed, got - confirmed);
            if (resend(checksums) || std::strtoul(line.c_str(), nullptr, 10) != want) {
                // Rewinding got to confirmed makes the resent lines overwrite the same bytes of
                // ram, not append after them.
                got = confirmed;
                return "RESEND\r\n";
            }
            confirmed = got;
            // Leaving data mode once every byte is confirmed lets later command lines such as "A
            // 0" reach the command branch again.
            if (got == total) inData = false;
            return "OK\r\n";
        }
        // The remaining capacity total - got is passed, so a line longer than what is left decodes
        // nothing, as the capacity test below shows.
        got += static_cast<uint32_t>(
            NXPSerialClass::uudecode(ram.data() + got, total - got, line.c_str()));
        ++linesInBlock;
        ++dataLines;
        return "";
    }
};

// Deterministic pseudo-random bytes: the same seed always yields the same data, so the expected
// ram or memory contents can be rebuilt in the test.
std::vector<uint8_t> Pattern(size_t n, uint32_t seed) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) {
        seed = seed * 1103515245u + 12345u;
        v[i] = static_cast<uint8_t>(seed >> 16);
    }
    return v;
}

size_t Count(const std::string& text, const std::string& what) {
    size_t n = 0;
    // The search restarts one character after each hit, so overlapping matches are counted too:
    // "aa" occurs twice in "aaa".
    for (size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1))
        ++n;
    return n;
}

// Connects the class to the scripted chip's port at 115200.
void ConnectTo(NXPSerialClass& isp, ScriptedChip& chip) {
    // A fatal failure here leaves only this helper; the calling test keeps running and reports its
    // own failures against an unconnected object.
    ASSERT_EQ(isp.Connect(chip.port(), 115200), aErrNone);
}

// ---- codecs and helpers -----------------------------------------------------

TEST(NXPSerialCodec, UuEncodeGoldenLines) {
    // Each line starts with the length character, then four characters for each group of three
    // bytes, padded with zero bits. For {0x41}: '!' for one byte, then the six-bit values 16, 16,
    // 0, 0 give "00``".
    struct Case {
        std::vector<uint8_t> data;
        const char* line;
    } cases[] = {
        {{0x00, 0x00, 0x00}, "#````"},
        {{0x41}, "!00``"},
        {{'A', 'B', 'C'}, "#04)#"},
        {{'A', 'B', 'C', 'D'}, "$04)#1```"},
    };
    for (const Case& c : cases) {
        char out[128];
        // The return value is the number of input bytes encoded, equal to the input size when it
        // fits on one line.
        EXPECT_EQ(NXPSerialClass::uuencode(out, c.data.data(), c.data.size()), c.data.size());
        EXPECT_STREQ(out, c.line);
    }
    EXPECT_EQ(NXPSerialClass::uuchar(0), '`');
    EXPECT_EQ(NXPSerialClass::uuchar(1), '!');
    EXPECT_EQ(NXPSerialClass::uuchar(63), '_');
    // Zero maps to '`' instead of a space, and the value is masked to six bits, so 64 also gives
    // '`'.
    EXPECT_EQ(NXPSerialClass::uuchar(64), '`');  // only the low six bits count
}

TEST(NXPSerialCodec, FullLineIs61CharactersAndLongerInputIsCut) {
    std::vector<uint8_t> data = Pattern(60, 7);
    char out[128];
    // A line carries at most 45 bytes: 60 bytes give 45, and the line is 1 + 15 × 4 = 61
    // characters, with 'M' as the length character for 45.
    EXPECT_EQ(NXPSerialClass::uuencode(out, data.data(), data.size()), 45u);
    EXPECT_EQ(std::strlen(out), 61u);
    EXPECT_EQ(out[0], 'M');
}

TEST(NXPSerialCodec, DecodeRoundTripsEveryLineLength) {
    for (size_t n = 1; n <= 45; ++n) {
        std::vector<uint8_t> data = Pattern(n, static_cast<uint32_t>(n));
        char line[128];
        NXPSerialClass::uuencode(line, data.data(), n);
        // The CR LF is appended because the decoder receives lines from GetLine with it still
        // attached.
        std::strcat(line, "\r\n");  // as GetLine delivers it
        std::vector<uint8_t> out(n + 8, 0xEE);
        ASSERT_EQ(NXPSerialClass::uudecode(out.data(), n, line), n) << n;
        EXPECT_TRUE(std::equal(data.begin(), data.end(), out.begin())) << n;
        // Exactly n bytes are written, not the rest of the last group.
        for (size_t i = n; i < out.size(); ++i) EXPECT_EQ(out[i], 0xEE) << n;
    }
}

// With capacity 7 for an 8-byte line nothing is decoded and 0 is returned; out stays untouched.
TEST(NXPSerialCodec, DecodeRefusesTooSmallCapacityAndStopsAtShortLine) {
    uint8_t data[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    char line[32];
    NXPSerialClass::uuencode(line, data, 8);
    uint8_t out[8] = {};
    EXPECT_EQ(NXPSerialClass::uudecode(out, 7, line), 0u);
    EXPECT_EQ(out[0], 0);

    LogCapture log;
    // Keeping 5 characters leaves the length character and one four-character group, so only 3
    // bytes are written, while the call still returns the 8 from the length character and logs the
    // overrun.
    line[5] = '\0';  // the line ends after the first group of the three needed
    uint8_t partial[8] = {};
    EXPECT_EQ(NXPSerialClass::uudecode(partial, 8, line), 8u);
    EXPECT_EQ(partial[0], 1);
    EXPECT_EQ(partial[2], 3);
    EXPECT_EQ(partial[3], 0);  // nothing written past the end of the line
    EXPECT_NE(log.text().find("Error buffer overrun\n"), std::string::npos);
}

TEST(NXPSerialCodec, SumIsUnsignedByteSum) {
    uint8_t bytes[] = {0xFF, 0xFF, 0x01};
    // The bytes are added as unsigned values without wrapping to a byte, 0xFF + 0xFF + 0x01 =
    // 0x1FF, and an empty range sums to 0.
    EXPECT_EQ(NXPSerialClass::sum(bytes, 3), 0x1FFu);
    EXPECT_EQ(NXPSerialClass::sum(bytes, 0), 0u);
}

TEST(NXPSerialHelpers, CopyLengthRoundsUpToAllowedCounts) {
    struct Case {
        uint32_t count, length;
    } cases[] = {{1, 256}, {256, 256}, {257, 512}, {1000, 1024}, {1808, 4096}, {4096, 4096}};
    // Counts round up to the next allowed copy length; 1808 goes to 4096, not to a step between
    // 1024 and 4096.
    for (const Case& c : cases) EXPECT_EQ(NXPSerialClass::CopyLength(c.count), c.length);
    LogCapture log;
    // A count above 4096 comes back unchanged and only a log line marks it.
    EXPECT_EQ(NXPSerialClass::CopyLength(4097), 4097u);
    EXPECT_NE(log.text().find("Copy length is too large. 4097 > 4096.\n"), std::string::npos);
}

TEST(NXPSerialHelpers, SectorFromAddressFollowsTheMap) {
    struct Case {
        uint32_t address;
        int sector;
    } cases[] = {{0x0, 0},      {0x0FFF, 0},   {0x1000, 1},     {0xFFFF, 15},
                 {0x10000, 16}, {0x17FFF, 16}, {0x18000, 17},   {0x78000, 29},
                 {0x7FFFF, 29}, {0x80000, 30}, {0xFFFFFFFF, 30}};
    // 4 KiB sectors 0 to 15 cover up to 0xFFFF, 32 KiB sectors from 16 at 0x10000 up to 29 at
    // 0x78000..0x7FFFF, and every address from 0x80000 up gives 30.
    for (const Case& c : cases)
        EXPECT_EQ(NXPSerialClass::SectorFromAddress(c.address), c.sector) << c.address;
}

TEST(NXPSerialHelpers, WaitTimeAndErrorTexts) {
    EXPECT_EQ(NXPSerialClass::WaitTimeMs(14, 115200), 2u);
    EXPECT_EQ(NXPSerialClass::WaitTimeMs(4, 9600), 6u);
    // This large count is computed without wrapping in 32-bit arithmetic, as the comment states.
    EXPECT_EQ(NXPSerialClass::WaitTimeMs(1000000, 2400), 3750008u);  // no 32-bit overflow
    struct Case {
        const char* line;
        const char* text;
    } cases[] = {{"0\r\n", "CMD_SUCCESS"},
                 {"9\r\n", "SECTOR_NOT_PREPARED_FOR_WRITE_OPERATION"},
                 {"19\r\n", "CODE_READ_PROTECTION_ENABLED"},
                 {"0x13", "CODE_READ_PROTECTION_ENABLED"},  // hexadecimal by prefix
                 {"010", "SECTOR_NOT_BLANK"},               // octal by leading zero
                 {"20", "Unknown error"},
                 {"21", "Unknown error"},
                 {"-1", "Unknown error"}};
    // The code in the text is parsed with its base taken from the prefix, so "0x13" reads as 19
    // and "010" as 8; codes from 20 up and negative ones give "Unknown error".
    for (const Case& c : cases) EXPECT_STREQ(NXPSerialClass::GetErrorText(c.line), c.text);
}

// ---- port ---------------------------------------------------------------------

TEST(NXPSerialPort, ConnectChoosesTheLineSpeed) {
    // The silent chip supplies a port only; Connect exchanges no bytes with it.
    ScriptedChip chip(Silent);
    struct Case {
        uint32_t asked, used;
    } cases[] = {{115200, 115200}, {100000, 115200}, {1000000, 9600}, {0, 2400}, {230400, 230400}};
    NXPSerialClass isp;
    // The same object is reconnected for every case, and baud() reports the speed actually used,
    // which can differ from the one asked for.
    for (const Case& c : cases) {
        ASSERT_EQ(isp.Connect(chip.port(), c.asked), aErrNone);
        EXPECT_TRUE(isp.isConnected());
        EXPECT_EQ(isp.baud(), c.used) << c.asked;
    }
    isp.Disconnect();
    EXPECT_FALSE(isp.isConnected());
}

TEST(NXPSerialPort, MissingPortFailsAndCommandsThenFailWithoutAPort) {
    LogCapture log;
    NXPSerialClass isp;
    // Connect fails on a path that does not exist and logs the path; the later commands then fail
    // without any port.
    EXPECT_NE(isp.Connect("/nonexistent/ttyLPC", 115200), aErrNone);
    EXPECT_FALSE(isp.isConnected());
    EXPECT_NE(log.text().find("Error Creating Serial [/nonexistent/ttyLPC]"), std::string::npos);
    EXPECT_NE(isp.Unlock(), aErrNone);
    EXPECT_NE(isp.Sync(), aErrNone);
}

// ---- synchronisation ----------------------------------------------------------

TEST(NXPSerialSync, FreshChipSynchronises) {
    ScriptedChip chip(FreshChip);
    NXPSerialClass isp;
    ConnectTo(isp, chip);
    EXPECT_EQ(isp.Sync(), aErrNone);
    chip.Stop();
    // Exactly three lines go out: the lone "?", the echoed "Synchronized", and one more line, each
    // ended by CR LF.
    EXPECT_EQ(chip.received(), "?Synchronized\r\n14746\r\n");
}

TEST(NXPSerialSync, SilentOrAlreadySynchronisedChipFails) {
    // An already synchronised chip echoes the "?" and waits for the rest of
    // a command line: no "Synchronized".
    auto echoOnly = [](ScriptedChip& c, const std::string&) { return std::string(); };
    // Without echo the chip is silent; with echo it sends back only "?". Either way Sync must give
    // up with aErrNotReady within 2 s, after sending nothing but the first "?".
    for (bool echoing : {false, true}) {
        ScriptedChip chip(echoOnly);
        chip.echo = echoing;
        NXPSerialClass isp;
        ConnectTo(isp, chip);
        auto start = Clock::now();
        EXPECT_EQ(isp.Sync(), aErrNotReady) << echoing;
        EXPECT_LT(Clock::now() - start, std::chrono::seconds(2));
        chip.Stop();
        EXPECT_EQ(chip.received(), "?");  // gave up after the first reply
    }
}

// ---- single commands and the return-code rule -----------------------------

TEST(NXPSerialCommands, ReturnCodeIsJudgedByTheRule) {
    struct Case {
        const char* reply;
        bool echoOn;
        aErr result;
    } cases[] = {
        {"0\r\n", true, aErrNone},    {"0\r\n", false, aErrNone}, {"9\r\n", true, aErrParam},
        {"19\r\n", true, aErrParam},   // judged at index 1, the digit 9
        {"19\r\n", false, aErrParam},  // judged at index 0, the digit 1
        {"10\r\n", true, aErrNone},    // COMPARE_ERROR ends in 0: the rule passes it
        {"", true, aErrParam},         // no reply: an empty line
    };
    // The rule judges one character of the return-code line: with echo on it is index 1 and with
    // echo off index 0, and a 0 there passes, so "19" fails both ways while "10" passes with echo
    // on.
    for (const Case& c : cases) {
        std::string reply = c.reply;
        bool echoOn = c.echoOn;
        // reply and echoOn are captured by reference; the chip turns its echo off on "A 0" the way
        // the ROM does.
        ScriptedChip chip([&](ScriptedChip& self, const std::string& line) -> std::string {
            if (line == "A 0") {
                self.echo = false;
                return "0\r\n";
            }
            return reply;
        });
        chip.echo = true;
        NXPSerialClass isp;
        ConnectTo(isp, chip);
        if (!echoOn) {
            ASSERT_EQ(isp.SetEcho(false), aErrNone);
        }
        EXPECT_EQ(isp.Prepare(0, 29), c.result) << c.reply << " echo " << echoOn;
        chip.Stop();
        // find is used instead of an exact comparison because with echo off the record also starts
        // with "A 0".
        EXPECT_NE(chip.received().find("P 0 29\r\n"), std::string::npos);
    }
}

TEST(NXPSerialCommands, CommandTextsAndEchoFlag) {
    ScriptedChip chip([](ScriptedChip& self, const std::string& line) -> std::string {
        if (line == "A 0") self.echo = false;
        if (line == "A 1") self.echo = true;
        return "0\r\n";
    });
    chip.echo = true;
    NXPSerialClass isp;
    ConnectTo(isp, chip);
    EXPECT_TRUE(isp.echoOn());
    EXPECT_EQ(isp.Unlock(), aErrNone);
    EXPECT_EQ(isp.SetBaudRate(57600), aErrNone);
    // The B command changes only the chip's speed; the local port keeps running at 115200.
    EXPECT_EQ(isp.baud(), 115200u);  // the local port keeps its speed
    EXPECT_EQ(isp.SetEcho(false), aErrNone);
    EXPECT_FALSE(isp.echoOn());
    EXPECT_EQ(isp.Erase(3, 7), aErrNone);
    EXPECT_EQ(isp.CopyToFlash(0x1000, NXPSerialClass::WRITE_ADDRESS, 1024), aErrNone);
    EXPECT_EQ(isp.SetEcho(true), aErrNone);
    EXPECT_TRUE(isp.echoOn());
    EXPECT_EQ(isp.ExecuteFrom(0), aErrNone);
    chip.Stop();
    // Addresses go out in decimal: the flash address 0x1000 appears as 4096 and WRITE_ADDRESS as
    // 268439552.
    EXPECT_EQ(chip.received(),
              "U 23130\r\nB 57600 1\r\nA 0\r\nE 3 7\r\nC 4096 268439552 1024\r\nA 1\r\n"
              "G 0 T\r\n");
}

TEST(NXPSerialCommands, PrepareAndCopyTellsWhichWasRefusedAndStaysInStep) {
    struct Case {
        const char* prepareReply;
        const char* copyReply;
        aErr result;
        bool prepareFailed;
        const char* sent;
    } cases[] = {
        {"0\r\n", "0\r\n", aErrNone, false, "A 0\r\nP 2 2\r\nC 8192 268439552 4096\r\nU 23130\r\n"},
        // A refused prepare ends it: no copy goes out.
        {"7\r\n", "9\r\n", aErrParam, true, "A 0\r\nP 2 2\r\nU 23130\r\n"},
        {"0\r\n", "9\r\n", aErrParam, false,
         "A 0\r\nP 2 2\r\nC 8192 268439552 4096\r\nU 23130\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.prepareReply + std::string(" ") + c.copyReply);
        ScriptedChip chip([&](ScriptedChip& self, const std::string& line) -> std::string {
            if (line == "A 0") self.echo = false;
            if (line[0] == 'P') return c.prepareReply;
            if (line[0] == 'C') return c.copyReply;
            return "0\r\n";
        });
        chip.echo = true;
        NXPSerialClass isp;
        ConnectTo(isp, chip);
        ASSERT_EQ(isp.SetEcho(false), aErrNone);
        // The flag starts as the opposite of the expected value, so the check below proves that
        // PrepareAndCopy wrote it.
        bool prepareFailed = !c.prepareFailed;
        EXPECT_EQ(
            isp.PrepareAndCopy(2, 2, 0x2000, NXPSerialClass::WRITE_ADDRESS, 4096, prepareFailed),
            c.result);
        EXPECT_EQ(prepareFailed, c.prepareFailed);
        // Unlock must read its own "0", which shows that no reply of the copy or prepare step is
        // left unread.
        EXPECT_EQ(isp.Unlock(), aErrNone);  // the next reply is the next command's
        chip.Stop();
        EXPECT_EQ(chip.received(), c.sent);
    }
}

TEST(NXPSerialCommands, FlowControlBytesAreNoPartOfReplies) {
    // XOFF and XON may come anywhere in what the chip sends.
    ScriptedChip chip([](ScriptedChip& self, const std::string& line) -> std::string {
        if (line == "A 0") self.echo = false;
        // The strings are split because a \x escape takes every following hex digit, and "\x130"
        // would become a single character.
        if (line == "N")
            return "\x13"
                   "0\r\n1\x11\r\n2\r\n\x13\x11"
                   "3\r\n4\r\n";
        return "\x13"
               "0\r\n\x11";
    });
    chip.echo = true;
    NXPSerialClass isp;
    ConnectTo(isp, chip);
    ASSERT_EQ(isp.SetEcho(false), aErrNone);
    EXPECT_EQ(isp.Unlock(), aErrNone);
    ASSERT_EQ(isp.GetDeviceID(), aErrNone);
    // Even with XOFF and XON placed inside and between lines, the four ID lines parse as 1 to 4.
    EXPECT_EQ(std::vector<uint32_t>(isp.deviceID(), isp.deviceID() + 4),
              (std::vector<uint32_t>{1, 2, 3, 4}));
    chip.Stop();
}

TEST(NXPSerialHelpers, ReplyWaitsCoverTheFlashTimesAndTheAdapter) {
    // Each sector counts 105 ms, so 30 sectors give 3150 ms. A copy counts 1.05 ms per 256-byte
    // page: 4096 bytes are 16 pages, 16.8 ms, rounded up to 17; one page gives 2.
    EXPECT_EQ(NXPSerialClass::EraseBusyMs(0, 29), 30u * 105u);
    EXPECT_EQ(NXPSerialClass::EraseBusyMs(3, 3), 105u);
    EXPECT_EQ(NXPSerialClass::CopyBusyMs(4096), 17u);  // 16 pages of 1.05 ms, rounded up
    EXPECT_EQ(NXPSerialClass::CopyBusyMs(256), 2u);
    NXPSerialClass isp;
    // Bounded to a few seconds even for the whole flash.
    EXPECT_GE(isp.ReplyWaitMs(NXPSerialClass::EraseBusyMs(0, 29)), 3150u + 16u);
    EXPECT_LE(isp.ReplyWaitMs(NXPSerialClass::EraseBusyMs(0, 29)), 5000u);
}

TEST(NXPSerialSilence, ATimeOutNamesTheCommandAndTheWait) {
    ScriptedChip chip([](ScriptedChip&, const std::string& line) -> std::string {
        return line[0] == 'E' ? "" : "0\r\n";
    });
    NXPSerialClass isp;
    ConnectTo(isp, chip);
    EXPECT_TRUE(isp.lastTimeout().empty());
    const auto started = Clock::now();
    // Only the erase goes unanswered, so the wait must last at least the busy time of two sectors,
    // 210 ms.
    EXPECT_EQ(isp.Erase(0, 1), aErrParam);
    const auto waited =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started);
    EXPECT_GE(waited.count(), 210);  // two sectors' erase at least
    // lastTimeout names the command line "E 0 1" and how long was waited.
    EXPECT_NE(isp.lastTimeout().find("E 0 1: no reply within "), std::string::npos)
        << isp.lastTimeout();
    chip.Stop();
}

TEST(NXPSerialCommands, RejectedArgumentsSendNothing) {
    ScriptedChip chip(FreshChip);
    NXPSerialClass isp;
    ConnectTo(isp, chip);
    uint8_t data[8] = {};
    // Each of these argument sets is refused before anything is written: reversed sector ranges,
    // the flash address 0x1080, a copy count of 300, and write or read counts of 6 and 0.
    EXPECT_EQ(isp.Prepare(5, 4), aErrParam);
    EXPECT_EQ(isp.Erase(2, 1), aErrParam);
    EXPECT_EQ(isp.CopyToFlash(0x1080, NXPSerialClass::WRITE_ADDRESS, 256), aErrParam);
    EXPECT_EQ(isp.CopyToFlash(0x1000, NXPSerialClass::WRITE_ADDRESS, 300), aErrParam);
    EXPECT_EQ(isp.Write(NXPSerialClass::WRITE_ADDRESS, 6, data), aErrParam);
    EXPECT_EQ(isp.Write(NXPSerialClass::WRITE_ADDRESS, 0, data), aErrParam);
    EXPECT_EQ(isp.Read(0, 6, data), aErrParam);
    EXPECT_EQ(isp.Read(0, 0, data), aErrParam);
    chip.Stop();
    EXPECT_EQ(chip.received(), "");
}

TEST(NXPSerialCommands, QueriesParseTheirLines) {
    ScriptedChip chip([](ScriptedChip&, const std::string& line) -> std::string {
        // "0x10" parses as 16 and 4294967295 fits the 32-bit ID words; every other command gets
        // "1".
        if (line == "N") return "0\r\n305419896\r\n0x10\r\n4294967295\r\n0\r\n";
        if (line == "J") return "0\r\n638664503\r\n";
        if (line == "K") return "0\r\n4\r\n1\r\n";
        return "1\r\n";
    });
    chip.echo = true;
    NXPSerialClass isp;
    ConnectTo(isp, chip);
    ASSERT_EQ(isp.GetDeviceID(), aErrNone);
    EXPECT_EQ(isp.deviceID()[0], 305419896u);
    EXPECT_EQ(isp.deviceID()[1], 16u);
    EXPECT_EQ(isp.deviceID()[2], 4294967295u);
    EXPECT_EQ(isp.deviceID()[3], 0u);
    int64_t part = 0;
    ASSERT_EQ(isp.GetPartNumber(part), aErrNone);
    // The decimal part-number line compares equal to the hexadecimal constant.
    EXPECT_EQ(part, 0x26113F37);
    uint8_t major = 0, minor = 0;
    // The first version line after the return code becomes major and the second minor.
    ASSERT_EQ(isp.GetBootLoaderVersion(major, minor), aErrNone);
    EXPECT_EQ(major, 4);
    EXPECT_EQ(minor, 1);
}

TEST(NXPSerialCommands, CompareJudgesByNumberAndReadsTheOffsetLine) {
    LogCapture log;
    ScriptedChip chip([](ScriptedChip&, const std::string& line) -> std::string {
        // A return code of 10 is followed by an offset line; the other two addresses get plain
        // return codes without one.
        if (line == "M 0 268439552 4096") return "10\r\n1234\r\n";
        if (line == "M 4096 268439552 4096") return "0\r\n";
        if (line == "M 8192 268439552 4096") return "14\r\n";
        return "0\r\n";
    });
    chip.echo = true;
    NXPSerialClass isp;
    ConnectTo(isp, chip);
    EXPECT_EQ(isp.Compare(0, NXPSerialClass::WRITE_ADDRESS, 4096), aErrParam);
    // Compare logs the offset and still reports aErrParam, although the single-character rule
    // alone would pass "10".
    EXPECT_NE(log.text().find("mismatch at offset 1234"), std::string::npos);
    // The offset line was taken: the next command reads its own reply.
    EXPECT_EQ(isp.Compare(4096, NXPSerialClass::WRITE_ADDRESS, 4096), aErrNone);
    // "14" has no offset line, so Unlock below must read its own reply.
    EXPECT_EQ(isp.Compare(8192, NXPSerialClass::WRITE_ADDRESS, 4096), aErrParam);
    EXPECT_EQ(isp.Unlock(), aErrNone);
}

// ---- Write --------------------------------------------------------------------

// Answers "A 0" (echo off), then feeds the sink.
ScriptedChip::Handler SinkHandler(RamSink& sink) {
    // The sink is captured by reference, so it must outlive the chip; each test declares the sink
    // before the chip, so the chip is destroyed first.
    return [&sink](ScriptedChip& self, const std::string& line) -> std::string {
        // "A 0" is taken as a command only outside a transfer; during one every line goes to the
        // sink.
        if (!sink.inData && line == "A 0") {
            self.echo = false;
            return "0\r\n";
        }
        return sink.Line(line);
    };
}

TEST(NXPSerialWrite, FourKiBAre92LinesAnd5Checksums) {
    for (bool echoOn : {true, false}) {
        RamSink sink;
        ScriptedChip chip(SinkHandler(sink));
        chip.echo = true;
        NXPSerialClass isp;
        ConnectTo(isp, chip);
        if (!echoOn) {
            ASSERT_EQ(isp.SetEcho(false), aErrNone);
        }
        std::vector<uint8_t> data = Pattern(4096, 42);
        EXPECT_EQ(isp.Write(NXPSerialClass::WRITE_ADDRESS, 4096, data.data()), aErrNone);
        chip.Stop();
        EXPECT_EQ(sink.dataLines, 92) << echoOn;
        // Whether or not echo is on, a checksum follows every 20 data lines and the last line, and
        // the decoded ram equals the data sent.
        EXPECT_EQ(sink.checksumAfterLine, (std::vector<int>{20, 40, 60, 80, 92})) << echoOn;
        EXPECT_EQ(sink.ram, data) << echoOn;
        // The W command goes out exactly once even when the chip echoes it.
        EXPECT_EQ(Count(chip.received(), "W 268439552 4096\r\n"), 1u);
    }
}

TEST(NXPSerialWrite, ResendsAreSurvivedTwiceAndTheThirdTimesOut) {
    struct Case {
        std::vector<int> resendAt;
        aErr result;
        int checksums;
    } cases[] = {
        {{2}, aErrNone, 6},     // block 2 sent again
        {{1, 4}, aErrNone, 7},  // two resends in one call
        {{1, 2, 3}, aErrTimeout, 3},
        {{2, 3, 5}, aErrTimeout, 5},
    };
    for (const Case& c : cases) {
        LogCapture log;
        RamSink sink;
        std::vector<int> at = c.resendAt;
        // The predicate holds its own copy of the resend list and gets the 1-based number of each
        // checksum line.
        sink.resend = [at](int n) { return std::find(at.begin(), at.end(), n) != at.end(); };
        ScriptedChip chip(SinkHandler(sink));
        chip.echo = true;
        NXPSerialClass isp;
        ConnectTo(isp, chip);
        ASSERT_EQ(isp.SetEcho(false), aErrNone);
        std::vector<uint8_t> data = Pattern(4096, 9);
        // Resends are counted over the whole call: two are survived. For {2, 3, 5}, block 2 fails
        // twice and passes on its third try, and the third resend, at checksum 5, ends the call
        // after five checksums.
        EXPECT_EQ(isp.Write(NXPSerialClass::WRITE_ADDRESS, 4096, data.data()), c.result);
        chip.Stop();
        EXPECT_EQ(sink.checksums, c.checksums);
        if (c.result == aErrNone) {
            EXPECT_EQ(sink.ram, data);
        } else {
            EXPECT_NE(log.text().find("Write() exceeded retries\n"), std::string::npos);
        }
    }
}

TEST(NXPSerialWrite, UnexpectedChecksumReplyIsAnIoError) {
    ScriptedChip chip([](ScriptedChip& self, const std::string& line) -> std::string {
        if (line == "A 0") {
            self.echo = false;
            return "0\r\n";
        }
        if (line.rfind("W ", 0) == 0) return "0\r\n";
        // A checksum line is recognised as all digits and answered "BUSY"; data lines get no
        // reply.
        bool number = !line.empty() && line.find_first_not_of("0123456789") == std::string::npos;
        return number ? "BUSY\r\n" : "";
    });
    chip.echo = true;
    NXPSerialClass isp;
    ConnectTo(isp, chip);
    ASSERT_EQ(isp.SetEcho(false), aErrNone);
    std::vector<uint8_t> data = Pattern(8, 1);
    // A checksum reply that is neither OK nor RESEND ends the write with aErrIO.
    EXPECT_EQ(isp.Write(NXPSerialClass::WRITE_ADDRESS, 8, data.data()), aErrIO);
}

TEST(NXPSerialWrite, RefusedWriteCommandSendsNoData) {
    // No echo and "14" for every line, so the W command itself is refused.
    ScriptedChip chip([](ScriptedChip&, const std::string&) { return std::string("14\r\n"); });
    NXPSerialClass isp;
    ConnectTo(isp, chip);
    std::vector<uint8_t> data = Pattern(64, 1);
    EXPECT_EQ(isp.Write(0x10000000, 64, data.data()), aErrParam);
    chip.Stop();
    // Only the W line is in the record: no data lines follow a refused command.
    EXPECT_EQ(chip.received(), "W 268435456 64\r\n");
}

// ---- Read ---------------------------------------------------------------------

// Serves R from `memory`; `badChecksums` checksum lines are wrong first.
struct ReadSource {
    // count and done mark the requested size and the end of the block just sent; confirmed is
    // where the next block starts, so a RESEND replays the same block from there.
    std::vector<uint8_t> memory;
    int badChecksums = 0;
    int blocksSent = 0;
    uint32_t count = 0, done = 0, confirmed = 0;

    // A block is up to LINES_PER_CHECKSUM lines of at most 45 bytes starting at confirmed,
    // followed by the sum of those bytes; while badChecksums is above zero, the sum is sent one
    // too high and the counter drops.
    std::string Block() {
        std::string out;
        uint32_t pos = confirmed;
        for (int l = 0; l < NXPSerialClass::LINES_PER_CHECKSUM && pos < count; ++l) {
            char line[128];
            uint32_t n = std::min<uint32_t>(45, count - pos);
            NXPSerialClass::uuencode(line, memory.data() + pos, n);
            out += std::string(line) + "\r\n";
            pos += n;
        }
        done = pos;
        uint32_t s = NXPSerialClass::sum(memory.data() + confirmed, done - confirmed);
        if (badChecksums > 0) {
            --badChecksums;
            s += 1;
        }
        ++blocksSent;
        return out + std::to_string(s) + "\r\n";
    }
    std::string Line(const std::string& line) {
        unsigned address = 0, n = 0;
        if (std::sscanf(line.c_str(), "R %u %u", &address, &n) == 2) {
            count = n;
            done = confirmed = 0;
            // The return code and the first block go out in a single reply to the R command.
            return "0\r\n" + Block();
        }
        if (line == "OK") {
            confirmed = done;
            // An OK moves confirmed up to done; once all bytes are confirmed no further block
            // follows.
            return done < count ? Block() : "";
        }
        if (line == "RESEND") return Block();
        return "0\r\n";
    }
};

TEST(NXPSerialRead, ReadsBlocksAndAsksForResends) {
    struct Case {
        bool echoOn;
        int badChecksums;
        aErr result;
    } cases[] = {
        {true, 0, aErrNone}, {false, 0, aErrNone}, {true, 2, aErrNone}, {false, 3, aErrTimeout}};
    // The host answers each block with OK or RESEND; three bad checksums exceed the two resends
    // allowed, just as with writes.
    for (const Case& c : cases) {
        ReadSource source;
        source.memory = Pattern(2000, 5);
        source.badChecksums = c.badChecksums;
        ScriptedChip chip([&source](ScriptedChip& self, const std::string& line) -> std::string {
            if (line == "A 0") {
                self.echo = false;
                return "0\r\n";
            }
            return source.Line(line);
        });
        chip.echo = true;
        NXPSerialClass isp;
        ConnectTo(isp, chip);
        if (!c.echoOn) {
            ASSERT_EQ(isp.SetEcho(false), aErrNone);
        }
        std::vector<uint8_t> out(2000, 0);
        EXPECT_EQ(isp.Read(0x2000, 2000, out.data()), c.result) << c.echoOn << c.badChecksums;
        chip.Stop();
        if (c.result == aErrNone) {
            EXPECT_EQ(out, source.memory);
            // 2000 bytes: blocks of 900, 900 and 200, plus one per resend.
            EXPECT_EQ(source.blocksSent, 3 + c.badChecksums);
            EXPECT_EQ(Count(chip.received(), "RESEND\r\n"), static_cast<size_t>(c.badChecksums));
        }
    }
}

// ---- a chip that stops answering ------------------------------------------------

TEST(NXPSerialSilence, EveryOperationEndsInBoundedTime) {
    ScriptedChip chip(Silent);
    NXPSerialClass isp;
    ConnectTo(isp, chip);
    std::vector<uint8_t> data = Pattern(4096, 3);
    int64_t part = 0;
    uint8_t major = 0, minor = 0;
    auto start = Clock::now();
    // Sync reports aErrNotReady, the commands judge the empty reply as aErrParam, and the queries
    // report aErrNotReady.
    EXPECT_EQ(isp.Sync(), aErrNotReady);
    EXPECT_EQ(isp.Unlock(), aErrParam);
    EXPECT_EQ(isp.Prepare(0, 29), aErrParam);
    EXPECT_EQ(isp.Write(NXPSerialClass::WRITE_ADDRESS, 4096, data.data()), aErrParam);
    EXPECT_EQ(isp.Read(0, 4096, data.data()), aErrParam);
    EXPECT_EQ(isp.Compare(0, NXPSerialClass::WRITE_ADDRESS, 4096), aErrParam);
    EXPECT_EQ(isp.GetDeviceID(), aErrNotReady);
    EXPECT_EQ(isp.GetPartNumber(part), aErrNotReady);
    EXPECT_EQ(isp.GetBootLoaderVersion(major, minor), aErrNotReady);
    // A hang guard, not a speed goal: each wait above is bounded.
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(10));
}

TEST(NXPSerialSilence, ChipSilentAfterTheWriteCommandFailsAtTheChecksum) {
    RamSink sink;
    // The chip accepts the W command and takes the data lines of the first block, but never
    // answers the checksum.
    sink.stopAnsweringChecksums = true;
    ScriptedChip chip(SinkHandler(sink));
    chip.echo = true;
    NXPSerialClass isp;
    ConnectTo(isp, chip);
    ASSERT_EQ(isp.SetEcho(false), aErrNone);
    std::vector<uint8_t> data = Pattern(4096, 3);
    auto start = Clock::now();
    // The unanswered checksum ends the write with aErrIO instead of hanging.
    EXPECT_EQ(isp.Write(NXPSerialClass::WRITE_ADDRESS, 4096, data.data()), aErrIO);
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(10));
    chip.Stop();
    // A single checksum shows that no further data lines were sent after the one that went
    // unanswered.
    EXPECT_EQ(sink.checksums, 1);  // no data sent after the unanswered checksum
}

}  // namespace
