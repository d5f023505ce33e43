// The one build-number conversion of both tools: leading blanks and digits
// up to the first non-digit, nothing that does not fit in 32 bits.
#include <gtest/gtest.h>

#include <string>

#include "app/BuildNumber.h"

namespace {

TEST(BuildNumber, ConversionAndStoreName) {
    struct Case {
        const char* text;
        bool ok;
        uint32_t value;
    } cases[] = {
        {"1234", true, 1234},
        {"  77", true, 77},
        {"12abc", true, 12},
        {"0", true, 0},
        {"4294967295", true, 4294967295u},
        {"4294967296", false, 0},
        {"99999999999999999999", false, 0},
        {"", false, 0},
        {"abc", false, 0},
        {"-5", false, 0},
        {"+5", false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        uint32_t value = 4242;
        EXPECT_EQ(parseBuildNumber(c.text, value), c.ok);
        EXPECT_EQ(value, c.ok ? c.value : 4242u);  // untouched on failure
    }
    EXPECT_EQ(birdName(1300), "1300.bird");
    EXPECT_EQ(birdName(0), "0.bird");
}

}  // namespace
