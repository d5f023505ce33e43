// UpdaterEntity: the upgrade exchanges against a scripted device on an
// in-memory stream pair: request layouts, chunking into DATA packets, resends
// after a short count (and their bound), checksum checks, PREPARE refusals and
// a block size of 0, UEI byte runs, the reboot wait, and the loader sequence
// stopping at a failed block, and late replies that must not spoil a retry.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "Log.h"
#include "UpdaterEntity.h"
#include "firmware/BirdFile.h"
#include "firmware/BirdWriter.h"
#include "log_capture.h"
#include "objects/Module.h"
#include "test_objects_peer.h"

using Morvanex::Lumivance::Module;
using objtest::Bytes;
using objtest::pkt;
using objtest::ScriptedPeer;

namespace {

// Address of the scripted device. Every request and reply packet in these tests is built for it.
constexpr uint8_t kAddr = 0x06;

// Records each kind of display call separately: show and hide events in order, each progress
// fraction, the number of spinner calls that turn it on (stops are not counted), and info and
// error lines in their own lists.
class RecordingDisplay : public UpdaterDisplayInterface {
  public:
    void display_progress(bool show) override { events.push_back(show ? "show" : "hide"); }
    void update_progress(double fraction, const char*) override { fractions.push_back(fraction); }
    void update_spinner(bool on, const char*) override { spins += on ? 1 : 0; }
    void info_message(const char* text) override { info.push_back(text); }
    void error_message(const char* text) override { errors.push_back(text); }
    std::vector<std::string> events, info, errors;
    std::vector<double> fractions;
    int spins = 0;
};


// Filler bytes computed as i*13 + seed, truncated to 8 bits. Seed 3 gives 3, 16, 29 and so on, so
// images built with different seeds differ byte by byte.
Bytes pattern(size_t n, uint8_t seed) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = uint8_t(i * 13 + seed);
    return b;
}

// The same 32-bit byte sum the device is scripted to report. It wraps on overflow, as uint32_t
// does.
uint32_t sumOf(const Bytes& b) {
    uint32_t s = 0;
    for (uint8_t v : b) s += v;
    return s;
}

// Appends n bytes of tail, starting at offset from, to head. With n left at SIZE_MAX, the rest of
// tail from that offset is taken. from + n must not pass the end of tail.
Bytes with(Bytes head, const Bytes& tail, size_t from = 0, size_t n = SIZE_MAX) {
    if (n == SIZE_MAX) n = tail.size() - from;
    head.insert(head.end(), tail.begin() + long(from), tail.begin() + long(from + n));
    return head;
}

// A status reply: the two leading bytes, the status byte, then any extra bytes, such as a block
// size.
Bytes status(uint8_t st, std::initializer_list<uint8_t> more = {}) {
    Bytes r{0x5F, 0x07, st};
    for (uint8_t b : more) r.push_back(b);
    return r;
}

// A status reply carrying a 32-bit sum, most significant byte first. A sum of 0x01020304 follows
// the status as 1, 2, 3, 4.
Bytes sumReply(uint8_t st, uint32_t sum) {
    return status(st, {uint8_t(sum >> 24), uint8_t(sum >> 16), uint8_t(sum >> 8), uint8_t(sum)});
}

// Each test gets a fresh scripted device on an in-memory stream, a module connected to it, and an
// entity bound to that module.
class UpgradeTest : public ::testing::Test {
  protected:
    void SetUp() override {
        aStream* s = peer.startMemory();
        ASSERT_NE(s, nullptr);
        ASSERT_EQ(module.getLink()->connectStream(s), aErrNone);
        // The last argument is false here. RebootThroughRouterWaitsOnePass re-inits with true to
        // change how the reboot wait ends.
        entity.init(&module, 0, true, false);
    }
    // The module is disconnected before the peer stops. Then every request that did not match the
    // script, and every scripted request that was never sent, fails the test.
    void TearDown() override {
        module.disconnect();
        peer.stop();
        for (const std::string& f : peer.failures()) ADD_FAILURE() << f;
        EXPECT_EQ(peer.pending(), 0u) << "scripted requests never sent";
    }
    // DATA packets of `bytes` (26 at most each), each accepted in full.
    void expectData(const Bytes& bytes) {
        // Chunks of 26 bytes: 60 bytes go as 26, 26 and 8. Each packet is acknowledged with its
        // own full count, so none of them is resent.
        for (size_t at = 0; at < bytes.size(); at += 26) {
            size_t n = std::min<size_t>(26, bytes.size() - at);
            peer.expect(pkt(kAddr, with({0x5F, 0x01}, bytes, at, n)),
                        {pkt(kAddr, {0x5F, 0x01, uint8_t(n)})});
        }
    }
    // PREPARE carries the flags byte, then the block address big-endian. The reply is passed in
    // whole so tests can script refusals and short replies.
    void expectPrepare(uint8_t flags, uint32_t address, Bytes reply) {
        peer.expect(pkt(kAddr, {0x5F, 0x03, flags, uint8_t(address >> 24), uint8_t(address >> 16),
                                uint8_t(address >> 8), uint8_t(address)}),
                    {pkt(kAddr, reply)});
    }
    ScriptedPeer peer{kAddr};
    Module module{kAddr, false, 0};
    UpdaterEntity entity;
    RecordingDisplay display;
};

// A block as the entity takes it: a 4-byte big-endian address followed by the image bytes.
Bytes block(uint32_t address, const Bytes& image) {
    Bytes b{uint8_t(address >> 24), uint8_t(address >> 16), uint8_t(address >> 8),
            uint8_t(address)};
    return with(b, image);
}

}  // namespace

TEST_F(UpgradeTest, InitNeedsTheLoadBase) {
    // A reply carrying four bytes after the option is accepted. The same reply one byte shorter
    // comes back as aErrPacket.
    peer.expect(pkt(kAddr, {0x5F, 0x00}), {pkt(kAddr, {0x5F, 0x00, 0x20, 0, 0, 0})});
    EXPECT_EQ(entity.LoaderInit(), aErrNone);
    peer.expect(pkt(kAddr, {0x5F, 0x00}), {pkt(kAddr, {0x5F, 0x00, 0x20, 0, 0})});
    EXPECT_EQ(entity.LoaderInit(), aErrPacket);
}

TEST_F(UpgradeTest, PrepareSendsFlagsAndAddressAndReadsTheBlockSize) {
    Bytes b = block(0x12345678, pattern(10, 1));
    uint16_t size = 0;
    // The two bytes after the status are read big-endian as the block size: 0x01, 0x00 gives 256.
    expectPrepare(5, 0x12345678, status(0, {0x01, 0x00}));
    EXPECT_EQ(entity.TransferPrepare(b.data(), unsigned(b.size()), 5, size), aErrNone);
    EXPECT_EQ(size, 256);
    // A refusal, and a reply too short to carry a block size.
    expectPrepare(5, 0x12345678, status(1, {0x01, 0x00}));
    EXPECT_EQ(entity.TransferPrepare(b.data(), unsigned(b.size()), 5, size), aErrInvalidOption);
    // A status of 0 with no size bytes is refused the same way as a nonzero status.
    expectPrepare(5, 0x12345678, status(0));
    EXPECT_EQ(entity.TransferPrepare(b.data(), unsigned(b.size()), 5, size), aErrInvalidOption);
}

TEST_F(UpgradeTest, FirmwareChunksGoAs26ByteDataPacketsWithSumAndWrite) {
    // 100 image bytes with a block size of 60: chunks of 60 (26, 26, 8) and 40 (26, 14).
    Bytes image = pattern(100, 3);
    Bytes b = block(0x1000, image);
    Bytes first(image.begin(), image.begin() + 60), second(image.begin() + 60, image.end());
    expectData(first);
    // After each chunk the host asks for the sum, which must match. It then sends WRITE with the
    // chunk length in two big-endian bytes: 0, 60 here and 0, 40 below.
    peer.expect(pkt(kAddr, {0x5F, 0x04}), {pkt(kAddr, sumReply(0, sumOf(first)))});
    peer.expect(pkt(kAddr, {0x5F, 0x05, 0x00, 60}), {pkt(kAddr, status(0))});
    expectData(second);
    peer.expect(pkt(kAddr, {0x5F, 0x04}), {pkt(kAddr, sumReply(0, sumOf(second)))});
    peer.expect(pkt(kAddr, {0x5F, 0x05, 0x00, 40}), {pkt(kAddr, status(0))});
    EXPECT_EQ(entity.FirmwareTransfer(b.data(), unsigned(b.size()), 60, display), aErrNone);
    EXPECT_EQ(display.events, (std::vector<std::string>{"show", "hide"}));
    ASSERT_EQ(display.fractions.size(), 2u);
    // Progress is measured over the whole block including its 4 address bytes: (4 + 60) / (4 +
    // 100) after the first chunk, then 1.0 after the second.
    EXPECT_DOUBLE_EQ(display.fractions[0], 64.0 / 104.0);
    EXPECT_DOUBLE_EQ(display.fractions[1], 1.0);
}

TEST_F(UpgradeTest, AddressOnlyBlockSendsNothing) {
    // With no image bytes there is nothing to chunk. Even a block size of 0 succeeds and sends no
    // packet.
    Bytes b = block(0x2000, {});
    EXPECT_EQ(entity.FirmwareTransfer(b.data(), unsigned(b.size()), 0, display), aErrNone);
    EXPECT_TRUE(peer.received().empty());
}

TEST_F(UpgradeTest, BlockSizeZeroFailsInsteadOfLooping) {
    Bytes b = block(0x2000, pattern(30, 1));
    // With data to send, a block size of 0 is refused before any packet goes out.
    EXPECT_EQ(entity.FirmwareTransfer(b.data(), unsigned(b.size()), 0, display), aErrInvalidOption);
    EXPECT_TRUE(peer.received().empty());
    // The failure is a warning line of the display, naming the device.
    entity.setDeviceSerial(0x40F5849A);
    EXPECT_EQ(entity.FirmwareTransfer(b.data(), unsigned(b.size()), 0, display), aErrInvalidOption);
    EXPECT_EQ(display.errors,
              (std::vector<std::string>{
                  "warning: a firmware transfer failed (aErrInvalidOption)",
                  "warning: device 40F5849A: a firmware transfer failed (aErrInvalidOption)"}));
}

TEST_F(UpgradeTest, ShortCountResendsTheSameBytes) {
    Bytes image = pattern(30, 7);
    Bytes b = block(0x1000, image);
    Bytes p1 = with({0x5F, 0x01}, image, 0, 26);
    // The first DATA is acknowledged with 25 of its 26 bytes. The same 26 bytes go again, and only
    // the full count of 26 lets the last 4 bytes follow.
    peer.expect(pkt(kAddr, p1), {pkt(kAddr, {0x5F, 0x01, 25})});
    peer.expect(pkt(kAddr, p1), {pkt(kAddr, {0x5F, 0x01, 26})});
    peer.expect(pkt(kAddr, with({0x5F, 0x01}, image, 26, 4)), {pkt(kAddr, {0x5F, 0x01, 4})});
    peer.expect(pkt(kAddr, {0x5F, 0x04}), {pkt(kAddr, sumReply(0, sumOf(image)))});
    // LoaderTransfer ends at the sum check. No WRITE is scripted, so sending one would fail the
    // test.
    EXPECT_EQ(entity.LoaderTransfer(b.data(), unsigned(b.size())), aErrNone);
}

TEST_F(UpgradeTest, ShortCountResendsAreBounded) {
    Bytes image = pattern(10, 7);
    Bytes b = block(0x1000, image);
    // One first send plus kUpgradeMaxDataResends resends, each acknowledged one byte short. After
    // that the transfer stops with aErrPacket instead of sending again.
    for (unsigned i = 0; i <= kUpgradeMaxDataResends; ++i)
        peer.expect(pkt(kAddr, with({0x5F, 0x01}, image)), {pkt(kAddr, {0x5F, 0x01, 9})});
    EXPECT_EQ(entity.LoaderTransfer(b.data(), unsigned(b.size())), aErrPacket);
}

TEST_F(UpgradeTest, ChecksumMismatchIsAlwaysLogged) {
    LogCapture log;
    // With the mask cleared, only lines printed whatever the mask reach the capture. The mismatch
    // line must therefore be one of them.
    Log::package_bitmask = 0;  // only the lines printed whatever the mask
    Bytes image = pattern(5, 9);
    Bytes b = block(0x1000, image);
    expectData(image);
    peer.expect(pkt(kAddr, {0x5F, 0x04}), {pkt(kAddr, sumReply(0, sumOf(image) + 1))});
    EXPECT_EQ(entity.LoaderTransfer(b.data(), unsigned(b.size())), aErrInvalidOption);
    char line[128];
    // The host's own sum is printed first and the device's reply second, each as 8 hex digits.
    std::snprintf(line, sizeof line,
                  "\nNETWORK: Unable to validate transfer [00] [%08X != %08X].\n", sumOf(image),
                  sumOf(image) + 1);
    EXPECT_EQ(log.text(), line);
}

TEST_F(UpgradeTest, MissingRepliesAreBounded) {
    Bytes image = pattern(5, 9);
    Bytes b = block(0x1000, image);
    // With DATA unanswered, the wait ends and the transfer returns aErrPacket. For WRITE, both a
    // missing reply and a nonzero status come back as aErrInvalidOption.
    peer.expect(pkt(kAddr, with({0x5F, 0x01}, image)), {});
    EXPECT_EQ(entity.LoaderTransfer(b.data(), unsigned(b.size())), aErrPacket);
    peer.expect(pkt(kAddr, {0x5F, 0x05, 0x00, 0x05}), {});
    EXPECT_EQ(entity.FirmwareWrite(5), aErrInvalidOption);
    peer.expect(pkt(kAddr, {0x5F, 0x05, 0x00, 0x05}), {pkt(kAddr, status(3))});
    EXPECT_EQ(entity.FirmwareWrite(5), aErrInvalidOption);
}

TEST_F(UpgradeTest, UEIDataGoesAsOneByteRun) {
    // The device echoes the query with a last byte of 0, which turns UEI data on. A nonzero last
    // byte is returned as the error, as the next test shows.
    peer.expect(pkt(kAddr, {0x49, 0x01, 0x5F, 10, 0, 0x80}),
                {pkt(kAddr, {0x49, 0x01, 0x5F, 10, 0, 0})});
    EXPECT_EQ(entity.CheckUEIDataSupport(), aErrNone);
    ASSERT_TRUE(entity.ueiData());
    Bytes image = pattern(50, 2);
    Bytes b = block(0x1000, image);
    // With UEI data the image goes as one run of packets carrying up to 24 bytes each. Their
    // trailing byte is 0x80, then 0x81, then 0x02 on the last packet, and only that last packet is
    // answered.
    peer.expect(pkt(kAddr, with(with({0x5F, 0x8A, 0x20}, image, 0, 24), {0x80})), {});
    peer.expect(pkt(kAddr, with(with({0x5F, 0x8A, 0x20}, image, 24, 24), {0x81})), {});
    peer.expect(pkt(kAddr, with(with({0x5F, 0x8A, 0x20}, image, 48, 2), {0x02})),
                {pkt(kAddr, {0x5F, 0xCA, 0x00})});
    peer.expect(pkt(kAddr, {0x5F, 0x04}), {pkt(kAddr, sumReply(0, sumOf(image)))});
    peer.expect(pkt(kAddr, {0x5F, 0x05, 0x00, 50}), {pkt(kAddr, status(0))});
    // A block size of 1024 is larger than the 50 image bytes, so the whole image is one chunk with
    // a single sum check and a WRITE of 50.
    EXPECT_EQ(entity.FirmwareTransfer(b.data(), unsigned(b.size()), 1024, display), aErrNone);
}

TEST_F(UpgradeTest, UEIDataRefusedByTheDevice) {
    peer.expect(pkt(kAddr, {0x49, 0x01, 0x5F, 10, 0, 0x80}),
                {pkt(kAddr, {0x49, 0x01, 0x5F, 10, 0, uint8_t(aErrInvalidOption)})});
    EXPECT_EQ(entity.CheckUEIDataSupport(), aErrInvalidOption);
    EXPECT_FALSE(entity.ueiData());
}

TEST_F(UpgradeTest, RebootThroughRouterWaitsOnePass) {
    // Re-init with the last flag true. The reboot wait then takes one spinner pass and reports no
    // error, even though the link never drops.
    entity.init(&module, 0, true, true);
    peer.expect(pkt(kAddr, {0x5F, 0x06}), {});
    EXPECT_EQ(entity.LoaderReboot(display), aErrNone);
    EXPECT_EQ(display.spins, 1);
    EXPECT_TRUE(display.errors.empty());
}

TEST_F(UpgradeTest, RebootWaitForADirectLinkIsBounded) {
    // The device never drops the link: the wait ends by itself.
    peer.expect(pkt(kAddr, {0x5F, 0x06}), {});
    EXPECT_EQ(entity.LoaderReboot(display), aErrNone);
    EXPECT_EQ(display.spins, int(kUpgradeMaxRebootPasses));
    EXPECT_TRUE(module.isConnected());
    // The firmware went in checked, so this stays a success, but the user
    // is told that the device did not restart.
    ASSERT_EQ(display.errors.size(), 1u);
    EXPECT_EQ(display.errors[0],
              "Warning: the device did not restart: its link was still up 15 seconds after "
              "REBOOT. The firmware was written and checked; restart the device to run it.");
}

TEST_F(UpgradeTest, LoaderSequenceStopsAtAFailedBlock) {
    // Two loader blocks; the first one's checksum is wrong. The second still
    // goes out, but LOAD never does.
    Bytes a = pattern(10, 1), b = pattern(12, 2);
    BirdWriter w;
    w.AddImage(BLOCK_LOADER, 0x20000000, a);
    w.AddImage(BLOCK_LOADER, 0x20001000, b);
    Bytes bytes = w.Build();
    BirdFile file(bytes.data(), bytes.size());
    peer.expect(pkt(kAddr, {0x5F, 0x00}), {pkt(kAddr, {0x5F, 0x00, 0x20, 0, 0, 0})});
    expectPrepare(0, 0x20000000, status(0, {0x04, 0x00}));
    expectData(a);
    // The first block's sum is off by one. The second block is still prepared and sent, and its
    // sum matches. No LOAD request is scripted, so sending one would fail the test.
    peer.expect(pkt(kAddr, {0x5F, 0x04}), {pkt(kAddr, sumReply(0, sumOf(a) + 1))});
    expectPrepare(0, 0x20001000, status(0, {0x04, 0x00}));
    expectData(b);
    peer.expect(pkt(kAddr, {0x5F, 0x04}), {pkt(kAddr, sumReply(0, sumOf(b)))});
    EXPECT_EQ(_transfer_loader(display, module, file), aErrInvalidOption);
    // Block sizes count the 4 address bytes: 10 + 4 = 14 and 12 + 4 = 16. The counter stays at 1
    // for both blocks, and the summary's 16 bytes match the second block, the one whose sum was
    // right.
    EXPECT_EQ(display.info, (std::vector<std::string>{"Transferring loader to device",
                                                      "Transferring loader block 1 of 2, 14 bytes",
                                                      "Transferring loader block 1 of 2, 16 bytes",
                                                      "Transferred 1 blocks, 16 total bytes"}));
}

namespace {

// A device that keeps the bytes of the current chunk and answers PREPARE
// (block size 1024), DATA, SUM and WRITE as a module does, except that its
// first reply to `lateOption` comes `lateMs` after the request: later than
// the host waits for it.
struct LateReplyDevice {
    LateReplyDevice(uint8_t option, int ms) : lateOption(option), lateMs(ms) {}
    uint8_t lateOption;
    int lateMs;
    bool late = false;
    Bytes pending;

    // Replies come from the bytes kept so far. PREPARE clears them and offers a block size of
    // 0x04, 0x00. DATA appends and acknowledges its full count, SUM sums what was kept, and WRITE
    // clears. Any other request gets no reply.
    std::vector<Bytes> operator()(const Bytes& wire) {
        // The first two wire bytes are skipped before reading the request. A request that does not
        // start with 0x5F is ignored.
        Bytes d(wire.begin() + 2, wire.end());
        if (d.size() < 2 || d[0] != 0x5F) return {};
        std::vector<Bytes> replies;
        switch (d[1]) {
            case 0x03:
                pending.clear();
                replies.push_back(pkt(kAddr, status(0, {0x04, 0x00})));
                break;
            case 0x01:
                pending.insert(pending.end(), d.begin() + 2, d.end());
                replies.push_back(pkt(kAddr, {0x5F, 0x01, uint8_t(d.size() - 2)}));
                break;
            case 0x04:
                replies.push_back(pkt(kAddr, sumReply(0, sumOf(pending))));
                break;
            case 0x05:
                pending.clear();
                replies.push_back(pkt(kAddr, status(0)));
                break;
            default:
                return {};
        }
        // Only the first request with the late option is held back. The reply is already built and
        // is returned after the sleep, so every later request is answered at once.
        if (d[1] == lateOption && !late) {
            late = true;
            std::this_thread::sleep_for(std::chrono::milliseconds(lateMs));
        }
        return replies;
    }
};

}  // namespace

TEST(UpgradeLateReplies, DoNotSpoilTheRetry) {
    // A SUM reply or a WRITE acknowledgement that arrives after its wait
    // ended: the attempt fails, and the retry must start clean instead of
    // taking the leftover as the answer to its PREPARE.
    struct Case {
        const char* what;
        uint8_t lateOption;
        std::vector<uint8_t> options;  // requests the device sees, in order
    } cases[] = {
        {"late SUM reply", 0x04, {0x03, 0x01, 0x01, 0x04, 0x03, 0x01, 0x01, 0x04, 0x05, 0x06}},
        {"late WRITE acknowledgement", 0x05,
         {0x03, 0x01, 0x01, 0x04, 0x05, 0x03, 0x01, 0x01, 0x04, 0x05, 0x06}},
    };
    // With a late SUM, the first attempt stops before WRITE. With a late WRITE, it sends WRITE
    // first. In both cases the second attempt runs PREPARE through WRITE, and 0x06 closes the
    // sequence.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ScriptedPeer device{kAddr};
        // 1150 ms is later than the host waits for that reply.
        device.respondWith(LateReplyDevice{c.lateOption, 1150});
        Module target{kAddr, false, 0};
        aStream* s = device.startMemory();
        ASSERT_NE(s, nullptr);
        ASSERT_EQ(target.getLink()->connectStream(s), aErrNone);
        BirdWriter w;
        w.AddImage(BLOCK_FIRMWARE, 0x1000, pattern(40, 5));
        Bytes bytes = w.Build();
        BirdFile file(bytes.data(), bytes.size());
        RecordingDisplay shown;
        EXPECT_EQ(_transfer_firmware(shown, target, file, true, false), aErrNone);
        // Exactly one retry: the attempt that met the late reply fails, and the next one succeeds
        // without mistaking the leftover reply for its own.
        EXPECT_EQ(std::count(shown.info.begin(), shown.info.end(), std::string("  Retry 1")), 1);
        EXPECT_EQ(std::count(shown.info.begin(), shown.info.end(), std::string("  Retry 2")), 0);
        std::vector<uint8_t> seen;
        // Only packets whose third byte is 0x5F are kept. Their fourth byte is the request's
        // option.
        for (const Bytes& p : device.received())
            if (p.size() >= 4 && p[2] == 0x5F) seen.push_back(p[3]);
        EXPECT_EQ(seen, c.options);
        target.disconnect();
        device.stop();
        for (const std::string& f : device.failures()) ADD_FAILURE() << f;
    }
}
