// Line pacing of the ROM stand-in's terminal: bytes per second at 10 bit
// times per byte, a burst of at most 64 bytes, and when the next byte may go.
#include <gtest/gtest.h>

#include "LinePacer.h"

using namespace imxrom;
using std::chrono::milliseconds;

TEST(ImxLinePacer, CarriesTheLineRateWithASmallBurst) {
    const Clock::time_point t0 = Clock::now();
    LinePacer p(115200, t0);
    ASSERT_TRUE(p.paced());
    EXPECT_EQ(0u, p.available(t0));
    // One byte takes 10 / 115200 s, about 86.8 microseconds.
    const auto wait = std::chrono::duration<double, std::micro>(p.nextByte(t0) - t0).count();
    EXPECT_NEAR(86.8, wait, 0.5);
    // One second of line moves 11520 bytes when they are taken as they come.
    size_t moved = 0;
    for (int ms = 1; ms <= 1000; ++ms) {
        size_t n = p.available(t0 + milliseconds(ms));
        p.take(n);
        moved += n;
    }
    EXPECT_NEAR(11520.0, double(moved), 12.0);
    // An idle line saves up no more than the burst.
    EXPECT_EQ(64u, p.available(t0 + milliseconds(5000)));
    p.take(64);
    EXPECT_EQ(0u, p.available(t0 + milliseconds(5000)));
    EXPECT_GT(p.nextByte(t0 + milliseconds(5000)), t0 + milliseconds(5000));
}

TEST(ImxLinePacer, UnpacedLineNeverHoldsBack) {
    const Clock::time_point t0 = Clock::now();
    LinePacer p(0, t0);
    EXPECT_FALSE(p.paced());
    EXPECT_GT(p.available(t0), size_t(1) << 30);
    p.take(1000000);
    EXPECT_EQ(t0, p.nextByte(t0));
}
