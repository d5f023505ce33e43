/*
 * Checks the Base64 decoder against known vectors, malformed text, random round trips and a
 * streaming decoder that is fed in two pieces. Decode fills a byte vector and can return an error
 * text. DecodeInPlace rewrites a string with its decoded bytes. StreamDecoder takes Feed calls and
 * then Finish, and its result and Error text must equal what Decode gives for the same whole text.
 * A decode that fails must leave its output vector and the in-place string exactly as they were.
 */
#include <gtest/gtest.h>

#include <random>

#include "server/Base64.h"

namespace {

// "+/+/" covers the two symbols above the alphanumerics, 62 and 63 in standard Base64: the bits
// 111110 111111 111110 111111 regroup into the bytes 0xFB 0xFF 0xBF.
TEST(Base64, DecodesStandardVectors) {
    const struct {
        const char* text;
        const char* plain;
    } cases[] = {
        {"", ""},
        {"Zg==", "f"},
        {"Zm8=", "fo"},
        {"Zm9v", "foo"},
        {"Zm9vYg==", "foob"},
        {"Zm9vYmE=", "fooba"},
        {"Zm9vYmFy", "foobar"},
        {"+/+/", "\xfb\xff\xbf"},
    };
    for (const auto& c : cases) {
        std::vector<uint8_t> out;
        std::string error;
        ASSERT_TRUE(Base64::Decode(c.text, out, &error)) << c.text << ": " << error;
        EXPECT_EQ(std::string(out.begin(), out.end()), c.plain) << c.text;
        // The in-place result must equal the plain text with nothing left over, so the string has
        // to be shortened to the decoded length, e.g. 8 characters down to 6 for "Zm9vYmFy".
        std::string inPlace = c.text;
        ASSERT_TRUE(Base64::DecodeInPlace(inPlace)) << c.text;
        EXPECT_EQ(inPlace, c.plain) << c.text;
    }
}

// Whitespace and the URL-safe '-' and '_' are refused, not skipped, and '=' is accepted only at
// the end of the last group.
TEST(Base64, RejectsMalformedTextAndLeavesItUntouched) {
    const struct {
        const char* text;
        const char* reason;  // part of the error text
    } cases[] = {
        {"Zm9", "multiple of 4"},
        {"Zm9vY", "multiple of 4"},
        {"Zm9v\n", "0x0A at offset 4"},
        {"Zm9*", "'*' at offset 3"},
        {"Zm9v\r\n\r\n", "0x0D at offset 4"},
        {"Zg==Zg==", "padding '=' inside"},
        {"Z=9v", "padding '=' inside"},
        {"====", "padding '=' inside"},
        {"Zm-_", "'-' at offset 2"},
        {"Zm9 ", "' ' at offset 3"},
    };
    for (const auto& c : cases) {
        // Starting from {7} shows that a failed decode neither clears nor appends to the caller's
        // vector.
        std::vector<uint8_t> out = {7};
        std::string error;
        EXPECT_FALSE(Base64::Decode(c.text, out, &error)) << c.text;
        EXPECT_NE(error.find(c.reason), std::string::npos) << c.text << " gave: " << error;
        EXPECT_EQ(out, std::vector<uint8_t>{7}) << c.text;
        std::string inPlace = c.text;
        EXPECT_FALSE(Base64::DecodeInPlace(inPlace)) << c.text;
        EXPECT_EQ(inPlace, c.text);
    }
}

TEST(Base64, RoundTripsEveryLengthAndByteValue) {
    // A fixed seed keeps the random data the same on every run, so a failure can be repeated.
    std::mt19937 rng(42);
    // Lengths 0 to 69 cover every remainder mod 3, so text with no '=', one '=' and two '=' each
    // occurs many times.
    for (size_t length = 0; length < 70; ++length) {
        std::vector<uint8_t> data(length);
        for (auto& b : data) b = static_cast<uint8_t>(rng());
        const std::string text = Base64::Encode(data.data(), data.size());
        EXPECT_EQ(text.size() % 4, 0u);
        // DecodedLength must subtract padding: 4 bytes encode to 8 characters ending in "==", and
        // the answer must be 4, not 8 / 4 * 3 = 6.
        EXPECT_EQ(Base64::DecodedLength(text.data(), text.size()), length);
        std::vector<uint8_t> out;
        ASSERT_TRUE(Base64::Decode(text, out));
        EXPECT_EQ(out, data) << "length " << length;
    }
    // Each of the 256 byte values goes through one encode and one in-place decode.
    std::vector<uint8_t> all(256);
    for (int i = 0; i < 256; ++i) all[i] = static_cast<uint8_t>(i);
    std::string text = Base64::Encode(all.data(), all.size());
    ASSERT_TRUE(Base64::DecodeInPlace(text));
    EXPECT_EQ(std::vector<uint8_t>(text.begin(), text.end()), all);
}

// Text fed in pieces decodes exactly as the whole text, wherever it is cut.
TEST(Base64, StreamDecoderMatchesWholeDecoding) {
    // The list holds a bad symbol, padding in the middle and a length that is not a multiple of 4,
    // so the failure paths are compared as well as the good ones.
    const std::string texts[] = {
        "Zm9vYmFy", "Zm9vYg==", "Zm9vYmE=", "Zm9*YmFy", "Zg==Zg==", "Zm9vY"};
    for (const std::string& text : texts) {
        std::vector<uint8_t> whole;
        std::string wholeError;
        const bool wholeOk = Base64::Decode(text, whole, &wholeError);
        // cut runs from 0 to size inclusive, so at each end one Feed gets an empty piece.
        for (size_t cut = 0; cut <= text.size(); ++cut) {
            Base64::StreamDecoder decoder;
            std::vector<uint8_t> out(Base64::StreamDecoder::MaxOutput(text.size()) + 3);
            // n counts what the first Feed wrote, so the second Feed continues right after it in
            // out.
            size_t n = decoder.Feed(text.data(), cut, out.data());
            n += decoder.Feed(text.data() + cut, text.size() - cut, out.data() + n);
            // For "Zm9vY" no single piece is wrong, so only Finish can see that the length is not
            // a multiple of 4.
            EXPECT_EQ(decoder.Finish(), wholeOk) << text << " cut at " << cut;
            if (wholeOk)
                EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + n), whole) << text;
            else
                EXPECT_EQ(decoder.Error(), wholeError) << text << " cut at " << cut;
        }
    }
}

// Whole groups are decoded a faster way; a fault anywhere in a long text is
// still found at its exact place, wherever the text is cut.
TEST(Base64, LongTextFaultsFoundAtTheirPlace) {
    // 48 bytes encode to 64 characters with no padding, so every position can be broken on
    // purpose.
    std::vector<uint8_t> data(48);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 37 + 11);
    const std::string good = Base64::Encode(data.data(), data.size());
    for (size_t at = 0; at < good.size(); ++at) {
        for (const char bad : {'*', '='}) {
            std::string text = good;
            text[at] = bad;
            const std::string expected = bad == '*'
                ? "'*' at offset " + std::to_string(at) : "padding '=' inside";
            // The cuts fall at the start, halfway to the fault, on it, just after it and at the
            // end.
            for (size_t cut : {size_t(0), at / 2, at, at + 1, good.size()}) {
                Base64::StreamDecoder decoder;
                std::vector<uint8_t> out(Base64::StreamDecoder::MaxOutput(text.size()) + 3);
                const size_t n = decoder.Feed(text.data(), cut, out.data());
                const size_t m = decoder.Feed(text.data() + cut, text.size() - cut, out.data() + n);
                // A '=' in the last group's last two places is padding, not a fault.
                if (bad == '=' && at >= good.size() - 2) continue;
                EXPECT_FALSE(decoder.Finish()) << text << " cut at " << cut;
                EXPECT_NE(decoder.Error().find(expected), std::string::npos)
                    << text << " cut at " << cut << " gave: " << decoder.Error();
                // Everything before the fault's group was decoded, nothing after
                // it ('=' in a group's last places still ends that group).
                if (bad == '*') {
                    // Decoding stops at the start of the fault's group: a '*' at 10 lies in group
                    // 10 / 4 = 2, so 2 * 3 = 6 bytes came out.
                    EXPECT_EQ(n + m, at / 4 * 3) << text << " cut at " << cut;
                }
                // The bytes before the fault's group must be correct for '=' faults too, whose
                // count is not checked.
                EXPECT_TRUE(std::equal(data.begin(), data.begin() + at / 4 * 3, out.begin()));
            }
        }
    }
}

}  // namespace
