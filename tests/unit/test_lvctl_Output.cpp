// lvctl's result lines: the library's escaping in lvctl's one-line layout.
#include <gtest/gtest.h>

#include "Output.h"

namespace {

TEST(LvctlOutput, OneLineInTheOrderSetWithEscapes) {
    JsonLine line;
    line["serial"] = "5EED1234";
    line["model"] = 4;
    line["name"] = std::string("a\"b\\c\n\x01", 7);
    line["big"] = uint64_t(18446744073709551615ull);
    EXPECT_EQ(lvctlJsonText(line),
              "{\"serial\": \"5EED1234\", \"model\": 4, \"name\": \"a\\\"b\\\\c\\n\\u0001\", "
              "\"big\": 18446744073709551615}\n");
    EXPECT_EQ(lvctlJsonText(JsonLine::object()), "{}\n");
}

// Each invalid UTF-8 byte becomes U+FFFD, EF BF BD, so the line still parses as JSON.
TEST(LvctlOutput, BytesThatAreNoTextNeverBreakTheLine) {
    JsonLine line;
    line["name"] = std::string("ok\xff\xfe", 4);  // a device name is raw bytes
    const std::string text = lvctlJsonText(line);
    EXPECT_EQ(text, "{\"name\": \"ok\xEF\xBF\xBD\xEF\xBF\xBD\"}\n");
    EXPECT_EQ(nlohmann::json::parse(text)["name"], "ok\xEF\xBF\xBD\xEF\xBF\xBD");
}

}  // namespace
