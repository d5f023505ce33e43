// The USB stream against a real USB stack: the simulator's gadget on the
// test machine's emulated bus (tests/vm/test_usb_transport.py starts it and
// names it in the environment). Skipped anywhere else.
//
//   LVUSB_BOUNDARY_SERIAL  a module (address 6, model 13, no heartbeats)
//                          whose replies go out in writes of 512 bytes and
//                          more, so a burst can end on a packet boundary
//                          with no zero-length packet after it
//   LVUSB_STALL_SERIAL     a module whose IN endpoint is halted for good a
//                          while after the host's first packet
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "aLink.h"
#include "aStream.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

uint32_t serialFrom(const char* name) {
    const char* text = std::getenv(name);
    return text ? uint32_t(std::strtoul(text, nullptr, 16)) : 0;
}

double msSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

void append(Bytes& to, const Bytes& packet) {
    to.insert(to.end(), packet.begin(), packet.end());
}

}  // namespace

TEST(UsbGadget, DataEndingOnAPacketBoundaryIsDeliveredAtOnce) {
    uint32_t serial = serialFrom("LVUSB_BOUNDARY_SERIAL");
    if (!serial) GTEST_SKIP() << "runs on the test machine (tests/vm/test_usb_transport.py)";
    aStream* stream = nullptr;
    ASSERT_EQ(aStream_CreateUSB(serial, &stream), aErrNone);
    // Requests (508 bytes, one bulk transfer) whose replies are 512 bytes,
    // one high-speed packet: 16 echoes of 27 bytes (30 each), 4 model
    // queries (6 each) and an echo of 5 bytes (8).
    Bytes requests, replies;
    Bytes echo{0x06, 28, 0x17};
    for (int i = 0; i < 27; ++i) echo.push_back(uint8_t(i + 1));
    for (int i = 0; i < 16; ++i) {
        append(requests, echo);
        append(replies, echo);
    }
    for (int i = 0; i < 4; ++i) {
        append(requests, {0x06, 0x03, 0x03, 0x48, 0x20});
        append(replies, {0x06, 0x04, 0x03, 0x08, 0x00, 0x0D});
    }
    append(requests, {0x06, 6, 0x17, 1, 2, 3, 4, 5});
    append(replies, {0x06, 6, 0x17, 1, 2, 3, 4, 5});
    ASSERT_EQ(requests.size(), 508u);
    ASSERT_EQ(replies.size(), 512u);

    std::vector<double> took;
    for (int round = 0; round < 20; ++round) {
        ASSERT_EQ(aStream_Write(stream, requests.data(), requests.size()), aErrNone);
        auto start = Clock::now();
        Bytes got;
        while (got.size() < replies.size() && msSince(start) < 5000) {
            uint8_t b;
            if (aStream_Read(stream, &b, 1) == aErrNone) got.push_back(b);
        }
        took.push_back(msSince(start));
        ASSERT_EQ(got, replies) << "round " << round;
    }
    std::sort(took.begin(), took.end());
    std::printf("512-byte replies delivered in: median %.2f ms, max %.2f ms\n",
                took[took.size() / 2], took.back());
    // Not waiting for the 1000 ms read time-out is the behaviour under test;
    // the bound is generous for a loaded machine.
    EXPECT_LT(took.back(), 500.0);
    aStream_Destroy(&stream);
}

TEST(UsbGadget, InEndpointHaltedForGoodEndsTheLink) {
    uint32_t serial = serialFrom("LVUSB_STALL_SERIAL");
    if (!serial) GTEST_SKIP() << "runs on the test machine (tests/vm/test_usb_transport.py)";
    // The endpoint halts 3000 ms after the host's first packet, which goes
    // out as the link starts. The link must then leave "running" for its
    // I/O error status (within a second; the bound is generous) and stay.
    auto start = Clock::now();
    int32_t id = aLink_CreateUSB(serial);
    ASSERT_NE(id, 0);
    ASSERT_EQ(aLink_GetStatus(id), LINK_STATUS_RUNNING);
    std::printf("link up %.0f ms after its creation began\n", msSince(start));
    int status = LINK_STATUS_RUNNING;
    while (msSince(start) < 10000 && (status = aLink_GetStatus(id)) == LINK_STATUS_RUNNING)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    double lost = msSince(start);
    std::printf("link left running %.0f ms after its creation began (the halt: at about 3000 ms)\n",
                lost);
    EXPECT_EQ(status, LINK_STATUS_IO_ERROR);
    EXPECT_GT(lost, 2900.0);
    EXPECT_LT(lost, 5500.0);
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_EQ(aLink_GetStatus(id), LINK_STATUS_IO_ERROR);
    aLink_Destroy(&id);
}
