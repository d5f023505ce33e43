// The SDP serial transport against a pseudo terminal that plays the ROM's
// UART: commands without the report ID, replies with the word at bytes 4-7,
// a port that is not a terminal refused, a port that stops reading bounded.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "SDPLoader.h"
#include "Serial_SDPLoader.h"

namespace {

using Bytes = SDPBuffer;
using Clock = std::chrono::steady_clock;

// The transport opens path, the slave side by name, and the test plays the ROM's UART on master.
struct Pty {
    int master = -1, slave = -1;
    std::string path;
    Pty() {
        // Raw from the start: a cooked terminal would echo bytes sent to it
        // before the transport configures it.
        char name[128];
        termios raw{};
        cfmakeraw(&raw);
        EXPECT_EQ(0, openpty(&master, &slave, name, &raw, nullptr));
        path = name;
    }
    ~Pty() {
        if (master >= 0) close(master);
        if (slave >= 0) close(slave);
    }
    void Send(const Bytes& b) { ASSERT_EQ(ssize_t(b.size()), write(master, b.data(), b.size())); }
    // Up to `count` bytes within about two seconds.
    Bytes Receive(size_t count) {
        Bytes out;
        auto end = Clock::now() + std::chrono::seconds(2);
        while (out.size() < count && Clock::now() < end) {
            pollfd p{master, POLLIN, 0};
            if (poll(&p, 1, 20) != 1) continue;
            uint8_t buf[4096];
            // No more than the bytes still wanted are read, so anything past count stays in the
            // terminal for a later Receive.
            ssize_t n = read(master, buf, std::min(sizeof buf, count - out.size()));
            // An error or end of file stops the wait instead of spinning until the deadline.
            if (n <= 0) break;
            out.insert(out.end(), buf, buf + n);
        }
        return out;
    }
};

Bytes Reply(uint32_t word) {
    return {0x56, 0x78, 0x78, 0x56, uint8_t(word), uint8_t(word >> 8), uint8_t(word >> 16),
            uint8_t(word >> 24)};
}

TEST(SerialSDP, CommandsGoOutWithoutReportIdAndRepliesAreReadRaw) {
    Pty pty;
    // These bytes sit in the terminal before init, and the zero-byte read after init shows they
    // were discarded.
    pty.Send({9, 9, 9});  // stale bytes: the settled port is flushed
    Serial_SDPLoader port(pty.path);
    ASSERT_TRUE(port.init());
    Bytes stale;
    EXPECT_EQ(0, port.readData(stale, 0));

    // The 17-byte status packet leaves as 16 bytes: the report ID is dropped, so type 5 sits at
    // offsets 0 and 1.
    EXPECT_EQ(16, port.writeData(SDPLoader::_createStatusPacket()));
    Bytes expected(16, 0);
    expected[0] = expected[1] = 5;
    EXPECT_EQ(expected, pty.Receive(16));

    // Every byte value passes unchanged (raw terminal both ways).
    Bytes all(257);
    all[0] = 2;
    for (int i = 0; i < 256; ++i) all[size_t(i) + 1] = uint8_t(i);
    // A 257-byte data report gives 256 on the wire, with report ID 2 dropped and every value from
    // 0 to 255 unchanged, so no CR, LF or control byte may be translated.
    EXPECT_EQ(256, port.writeData(all));
    EXPECT_EQ(Bytes(all.begin() + 1, all.end()), pty.Receive(256));

    // The trailing LF and CR must arrive untouched and be counted: 8 + 2 = 10.
    Bytes reply = Reply(0x12345678);
    reply.push_back(0x0A);
    reply.push_back(0x0D);
    pty.Send(reply);
    Bytes got;
    EXPECT_EQ(10, port.readData(got, 100));
    EXPECT_EQ(reply, got);
    uint32_t value = 0;
    ASSERT_TRUE(port.getDataFromBuffer(got, 0, value));
    EXPECT_EQ(0x12345678u, value);
}

TEST(SerialSDP, ReplyWordNeedsEightBytesAndAnIndexUpTo15) {
    // getDataFromBuffer works on the buffer alone, so a port that was never opened will do.
    Serial_SDPLoader port("/nonexistent");
    const Bytes eight = Reply(0xA1B2C3D4);
    Bytes big(72);
    for (size_t i = 0; i < big.size(); ++i) big[i] = uint8_t(i);
    struct Case {
        const char* what;
        Bytes buffer;
        size_t index;
        bool ok;
        uint32_t value;
    } cases[] = {
        {"security mode and word", eight, 0, true, 0xA1B2C3D4},
        {"seven bytes", Bytes(eight.begin(), eight.end() - 1), 0, false, 0},
        {"nothing", {}, 0, false, 0},
        {"index 1 needs twelve bytes", eight, 1, false, 0},
        {"index 1: bytes 5-8", big, 1, true, 0x08070605},
        {"index 15: bytes 19-22", big, 15, true, 0x16151413},
        {"index 16", big, 16, false, 0},
    };
    // Seven bytes are too few even for index 0, and index 1 is refused on eight bytes. Index 16
    // fails even on 72 bytes. value stays 0 on every refusal.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        uint32_t value = 0;
        EXPECT_EQ(c.ok, port.getDataFromBuffer(c.buffer, c.index, value));
        EXPECT_EQ(c.value, value);
    }
}

TEST(SerialSDP, PortThatIsNotATerminalIsRefused) {
    char file[] = "/tmp/sdp-not-a-tty-XXXXXX";
    int fd = mkstemp(file);
    ASSERT_GE(fd, 0);
    close(fd);
    // /dev/null and the temporary file open but are not terminals, and the other two paths do not
    // open. Each gives false from init and -1 from every later read and write.
    for (std::string path : {std::string("/dev/null"), std::string(file), std::string("/nonexistent/ttyUSB9"), std::string()}) {
        SCOPED_TRACE(path);
        Serial_SDPLoader port(path);
        EXPECT_FALSE(port.init());
        Bytes b;
        EXPECT_EQ(-1, port.writeData({1, 5, 5}));
        EXPECT_EQ(-1, port.readData(b, 0));
    }
    unlink(file);
}

TEST(SerialSDP, PortThatStopsReadingEndsTheWriteWithinSeconds) {
    // The master never reads, so after some reports the terminal's buffers fill. The short write
    // must have waited between 1.5 and 4 seconds, which means it gave up on a timeout rather than
    // blocking or failing at once.
    Pty pty;  // the master side never reads
    Serial_SDPLoader port(pty.path);
    ASSERT_TRUE(port.init());
    Bytes report(MAX_WRITE_BYTES + 1, 0x5A);
    report[0] = 2;
    long last = 0;
    double seconds = 0;
    int reports = 0;
    // The terminal's buffers hold some kilobytes; then a write gives up.
    for (; reports < 1000; ++reports) {
        auto start = Clock::now();
        last = port.writeData(report);
        seconds = std::chrono::duration<double>(Clock::now() - start).count();
        // A full report returns MAX_WRITE_BYTES, with the report ID not counted.
        if (last != long(MAX_WRITE_BYTES)) break;
    }
    ASSERT_LT(reports, 1000) << "the terminal never filled up";
    EXPECT_LT(last, long(MAX_WRITE_BYTES));  // what was sent, or -1
    EXPECT_GE(seconds, 1.5);
    EXPECT_LT(seconds, 4.0);
}

TEST(SerialSDP, LoaderCrossesThePortAsPlainBytesWithTheRomsReplies) {
    Pty pty;
    const Bytes data = [] {
        Bytes d(2500);
        for (size_t i = 0; i < d.size(); ++i) d[i] = uint8_t(i * 31 + 7);
        return d;
    }();
    Bytes received;
    // The thread answers in order: status with a word, then takes the 16-byte write file command,
    // reads the 2500 raw bytes and sends completion. An unexpected packet makes it return early,
    // so the join cannot hang and the data comparison fails instead.
    std::thread rom([&] {
        Bytes status = pty.Receive(16);
        if (status.size() != 16 || status[0] != 5) return;
        pty.Send(Reply(0xF0F0F0F0));
        Bytes command = pty.Receive(16);
        if (command.size() != 16 || command[0] != 4) return;
        received = pty.Receive(data.size());
        pty.Send(Reply(0x88888888));
    });
    SDPLoader loader;
    ASSERT_TRUE(loader.setLoader(std::make_unique<Serial_SDPLoader>(pty.path)));
    ASSERT_EQ(0, loader.init());
    EXPECT_EQ(0, loader.writeLoader(data, 0x20000000));
    // Joined before comparing, since received is written by the thread.
    rom.join();
    EXPECT_EQ(data, received);
}

}  // namespace
