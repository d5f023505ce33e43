// lpcrom's line pacing: ten bit times per byte, back to back, from when the
// line is free.
#include <gtest/gtest.h>

#include "Pacer.h"

namespace {

constexpr uint64_t kMs = 1000000;

TEST(LpcRomPacer, BytesFollowEachOtherAtTheLineSpeed) {
    lpcrom::Pacer p(10000);  // one byte per millisecond
    p.push("abc", 0);
    EXPECT_EQ(p.nextDueNs(), 1 * kMs);
    EXPECT_EQ(p.takeDue(1 * kMs - 1), "");
    EXPECT_EQ(p.takeDue(2 * kMs + kMs / 2), "ab");
    p.push("d", 2 * kMs + kMs / 2);  // queued behind "c"
    EXPECT_EQ(p.takeDue(4 * kMs), "cd");
    EXPECT_TRUE(p.empty());
    EXPECT_EQ(p.nextDueNs(), UINT64_MAX);
    p.push("e", 10 * kMs);  // an idle line starts afresh
    EXPECT_EQ(p.nextDueNs(), 11 * kMs);
}

TEST(LpcRomPacer, SpeedChangesApplyToLaterBytesAndZeroMeansUnpaced) {
    lpcrom::Pacer p(0);
    p.push("xy", 5);
    EXPECT_EQ(p.takeDue(5), "xy");
    p.setBaud(115200);
    p.push("z", 0);
    EXPECT_EQ(p.nextDueNs(), 5 + 86805u);  // 10 bits at 115200 after the free line
}

TEST(LpcRomPacer, PauseHoldsWhatIsNotOnTheLineYet) {
    lpcrom::Pacer p(10000);
    p.push("abcd", 0);  // due at 1, 2, 3 and 4 ms
    p.pause(2 * kMs);
    EXPECT_EQ(p.takeDue(10 * kMs), "ab");
    EXPECT_EQ(p.nextDueNs(), UINT64_MAX);
    p.push("e", 10 * kMs);  // the host goes on writing: held too
    EXPECT_EQ(p.takeDue(20 * kMs), "");
    p.resume(20 * kMs);  // from then on one after the other
    EXPECT_EQ(p.nextDueNs(), 21 * kMs);
    EXPECT_EQ(p.takeDue(22 * kMs), "cd");
    EXPECT_EQ(p.takeDue(23 * kMs), "e");
    EXPECT_TRUE(p.empty());
}

}  // namespace
