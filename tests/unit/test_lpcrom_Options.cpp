// lpcrom's command line: values, faults and what it refuses.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Options.h"

namespace {

using lpcrom::Options;

// Repeated --fault options accumulate: two resend faults give the set {2, 5}, and a code fault
// with no number, as code=P, forces 11.
TEST(LpcRomOptions, ParsesEveryOption) {
    Options o;
    std::string error;
    ASSERT_TRUE(lpcrom::parseOptions(
        {"--state", "s.json", "--max-seconds", "2.5", "--baud", "115200", "--initial-flash",
         "f.bin", "--uid", "1,0x10,4294967295,0", "--part-id", "0x26113F37", "--boot-version",
         "2.3", "--fault", "resend=2", "--fault", "resend=5", "--fault", "code=E:9", "--fault",
         "code=P", "--fault", "silent-after=100"},
        o, error))
        << error;
    EXPECT_EQ(o.statePath, "s.json");
    EXPECT_EQ(o.initialFlash, "f.bin");
    EXPECT_DOUBLE_EQ(o.maxSeconds, 2.5);
    EXPECT_EQ(o.baud, 115200u);
    // --uid takes four comma-separated values, decimal or 0x hex, so 0x10 reads as 16 and
    // 4294967295 still fits.
    EXPECT_EQ(o.chip.uid[0], 1u);
    EXPECT_EQ(o.chip.uid[1], 16u);
    EXPECT_EQ(o.chip.uid[2], 4294967295u);
    EXPECT_EQ(o.chip.uid[3], 0u);
    EXPECT_EQ(o.chip.partId, 0x26113F37u);
    // --boot-version splits at the dot into major and minor, so 2.3 gives 2 and 3.
    EXPECT_EQ(o.chip.bootMajor, 2);
    EXPECT_EQ(o.chip.bootMinor, 3);
    EXPECT_EQ(o.chip.resendAt, (std::set<uint32_t>{2, 5}));
    EXPECT_EQ(o.chip.forcedCode.at('E'), 9);
    EXPECT_EQ(o.chip.forcedCode.at('P'), 11);
    EXPECT_EQ(o.chip.silentAfterBytes, 100);
    EXPECT_FALSE(o.chip.silent);

    // silence is a fault without a value and sets silent, which the full parse above left false.
    Options s;
    ASSERT_TRUE(lpcrom::parseOptions({"--fault", "silence"}, s, error));
    EXPECT_TRUE(s.chip.silent);
}

TEST(LpcRomOptions, RefusesBadValues) {
    // Each list is refused on its own: a uid of three or five values, a non-number or one past 32
    // bits, seconds of zero or not a number, a negative baud, a resend at zero, a lower-case or
    // zero code, a value on silence, an unknown fault, the version 4, a missing value and an
    // unknown option.
    const std::vector<std::vector<std::string>> bad = {
        {"--uid", "1,2,3"},         {"--uid", "1,2,3,4,5"},   {"--uid", "1,2,x,4"},
        {"--uid", "1,2,3,4294967296"}, {"--max-seconds", "0"}, {"--max-seconds", "x"},
        {"--baud", "-1"},           {"--fault", "resend=0"},  {"--fault", "code=e:1"},
        {"--fault", "code=E:0"},    {"--fault", "silence=1"}, {"--fault", "drop"},
        {"--boot-version", "4"},    {"--state"},              {"--unknown"},
    };
    for (const auto& args : bad) {
        Options o;
        std::string error;
        EXPECT_FALSE(lpcrom::parseOptions(args, o, error)) << args[0];
        // Every refusal must also leave a message in error.
        EXPECT_FALSE(error.empty());
    }
}

}  // namespace
