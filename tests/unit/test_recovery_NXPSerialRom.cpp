// NXPSerialClass against the ISP ROM stand-in's chip (tools/lpcrom), served
// on a pseudo terminal by a thread: the whole recovery sequence with the
// chip's own rules (echo, lock, preparation, alignment, RAM limits), a
// resend, reads, a chip that was synchronised before, and a chip that stops
// answering half way.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "Chip.h"
#include "recovery/NXPSerial.h"

namespace {

using Clock = std::chrono::steady_clock;
using lpcrom::Chip;
using lpcrom::ChipConfig;

// The chip on the master side of a pty; the class opens the terminal side.
class RomOnPty {
  public:
    explicit RomOnPty(ChipConfig config = ChipConfig()) : chip_(config) {
        master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        EXPECT_GE(master_, 0);
        EXPECT_EQ(grantpt(master_), 0);
        EXPECT_EQ(unlockpt(master_), 0);
        port_ = ptsname(master_);
        thread_ = std::thread([this] { Run(); });
    }
    ~RomOnPty() {
        Stop();
        if (master_ >= 0) close(master_);
    }
    const char* port() const { return port_.c_str(); }
    // Stops serving; the chip may be inspected afterwards.
    Chip& Stop() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        return chip_;
    }

  private:
    void Run() {
        auto end = Clock::now() + std::chrono::seconds(60);
        while (!stop_ && Clock::now() < end) {
            pollfd p = {master_, POLLIN, 0};
            if (poll(&p, 1, 2) != 1 || !(p.revents & POLLIN)) continue;
            uint8_t buf[512];
            ssize_t n = read(master_, buf, sizeof buf);
            for (ssize_t i = 0; i < n; ++i) chip_.receive(buf[i]);
            std::string out = chip_.takeOutput();
            if (!out.empty()) {
                ASSERT_EQ(write(master_, out.data(), out.size()), static_cast<ssize_t>(out.size()));
            }
        }
    }

    Chip chip_;
    int master_ = -1;
    std::string port_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

std::vector<uint8_t> Pattern(size_t n, uint32_t seed) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) {
        seed = seed * 1103515245u + 12345u;
        v[i] = static_cast<uint8_t>(seed >> 16);
    }
    return v;
}

constexpr uint32_t kStage = NXPSerialClass::WRITE_ADDRESS;

// The flash writes of a recovery: 4 KiB chunks through the staging RAM, each
// prepared, copied with CopyLength and compared.
void Program(NXPSerialClass& isp, const std::vector<uint8_t>& image) {
    for (uint32_t offset = 0; offset < image.size(); offset += 4096) {
        uint32_t n = std::min<uint32_t>(4096, static_cast<uint32_t>(image.size()) - offset);
        ASSERT_EQ(isp.Write(kStage, n, image.data() + offset), aErrNone) << offset;
        ASSERT_EQ(isp.Prepare(NXPSerialClass::SectorFromAddress(offset),
                              NXPSerialClass::SectorFromAddress(offset + n - 1)),
                  aErrNone);
        ASSERT_EQ(isp.CopyToFlash(offset, kStage, NXPSerialClass::CopyLength(n)), aErrNone);
        ASSERT_EQ(isp.Compare(offset, kStage, n), aErrNone);
    }
}

TEST(NXPSerialRom, FingerprintThenRecoverySequence) {
    ChipConfig config;
    config.uid[0] = 0xDEADBEEF;
    config.uid[3] = 7;
    config.resendAt = {2};
    RomOnPty rom(config);
    {
        NXPSerialClass isp;
        ASSERT_EQ(isp.Connect(rom.port(), 115200), aErrNone);
        ASSERT_EQ(isp.Sync(), aErrNone);
        ASSERT_EQ(isp.GetDeviceID(), aErrNone);
        EXPECT_EQ(isp.deviceID()[0], 0xDEADBEEFu);
        EXPECT_EQ(isp.deviceID()[3], 7u);
    }
    // A second connection, no sync: the chip stays synchronised.
    NXPSerialClass isp;
    ASSERT_EQ(isp.Connect(rom.port(), 115200), aErrNone);
    EXPECT_EQ(isp.Erase(0, 29), aErrParam);  // locked
    ASSERT_EQ(isp.Unlock(), aErrNone);
    EXPECT_EQ(isp.Erase(0, 29), aErrParam);  // not prepared
    ASSERT_EQ(isp.Prepare(0, 29), aErrNone);
    ASSERT_EQ(isp.Erase(0, 29), aErrNone);
    ASSERT_EQ(isp.SetEcho(false), aErrNone);
    std::vector<uint8_t> image = Pattern(10000, 3);  // chunks of 4096, 4096, 1808
    Program(isp, image);
    ASSERT_EQ(isp.SetEcho(true), aErrNone);
    std::vector<uint8_t> back(10000);
    ASSERT_EQ(isp.Read(0, 10000, back.data()), aErrNone);  // with echo on
    EXPECT_EQ(back, image);
    ASSERT_EQ(isp.ExecuteFrom(0), aErrNone);

    Chip& chip = rom.Stop();
    EXPECT_EQ(std::vector<uint8_t>(chip.flash().begin(), chip.flash().begin() + 10000), image);
    EXPECT_EQ(chip.resendsSent(), 1u);
    // The pattern is no vector table: G sends the chip back to its boot loader.
    EXPECT_EQ(chip.running(), lpcrom::Running::BootLoader);
    // 4096 + 4096 + 1808 bytes: 92 + 92 + 41 lines, checksums after every 20
    // and the last of each chunk, plus the one resent block.
    EXPECT_EQ(chip.checksumsReceived(), 5u + 5u + 3u + 1u);
}

TEST(NXPSerialRom, ChipRefusalsBecomeParamErrors) {
    RomOnPty rom;
    NXPSerialClass isp;
    ASSERT_EQ(isp.Connect(rom.port(), 115200), aErrNone);
    ASSERT_EQ(isp.Sync(), aErrNone);
    ASSERT_EQ(isp.Unlock(), aErrNone);
    std::vector<uint8_t> data = Pattern(256, 1);
    EXPECT_EQ(isp.Write(0x10000000, 256, data.data()), aErrParam);  // the ROM's RAM
    EXPECT_EQ(isp.Write(0x10007F00, 512, data.data()), aErrParam);  // past the end of RAM
    ASSERT_EQ(isp.Write(kStage, 256, data.data()), aErrNone);
    EXPECT_EQ(isp.CopyToFlash(0, kStage, 256), aErrParam);  // not prepared
    EXPECT_EQ(isp.Prepare(0, 30), aErrParam);
    EXPECT_EQ(isp.Compare(0, kStage, 256), aErrParam);  // flash still erased
    ASSERT_EQ(isp.Prepare(0, 0), aErrNone);
    ASSERT_EQ(isp.CopyToFlash(0, kStage, 256), aErrNone);
    EXPECT_EQ(isp.Compare(0, kStage, 256), aErrNone);
}

TEST(NXPSerialRom, AlreadySynchronisedChipAnswersAQueryOnceItsLineIsEnded) {
    RomOnPty rom;
    {
        NXPSerialClass isp;
        ASSERT_EQ(isp.Connect(rom.port(), 115200), aErrNone);
        ASSERT_EQ(isp.Sync(), aErrNone);
    }
    NXPSerialClass isp;
    ASSERT_EQ(isp.Connect(rom.port(), 115200), aErrNone);
    EXPECT_EQ(isp.Sync(), aErrNotReady);
    // The "?" waits in the chip's command line: end it, then ask.
    ASSERT_EQ(isp.Send("\r\n", false), aErrNone);
    int64_t part = 0;
    ASSERT_EQ(isp.GetPartNumber(part), aErrNone);
    EXPECT_EQ(part, 0x26113F37);
    ASSERT_EQ(isp.GetDeviceID(), aErrNone);
}

TEST(NXPSerialRom, ChipFallingSilentMidWriteFailsInBoundedTime) {
    ChipConfig config;
    config.silentAfterBytes = 2000;  // inside the first block of data lines
    RomOnPty rom(config);
    NXPSerialClass isp;
    ASSERT_EQ(isp.Connect(rom.port(), 115200), aErrNone);
    ASSERT_EQ(isp.Sync(), aErrNone);
    ASSERT_EQ(isp.SetEcho(false), aErrNone);
    std::vector<uint8_t> data = Pattern(4096, 2);
    auto start = Clock::now();
    EXPECT_EQ(isp.Write(kStage, 4096, data.data()), aErrIO);
    EXPECT_EQ(isp.Prepare(0, 0), aErrParam);
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(10));  // a hang guard
}

}  // namespace
