/*
 * Converts between bytes and UU-encoded lines: a length character, then each group of three bytes
 * as four six-bit characters. byteSum adds the bytes for the checksum line.
 */
#include "UuCodec.h"

namespace lpcrom {

namespace {

char sixBits(uint32_t value) {
    value &= 0x3F;
    // Zero becomes a backtick rather than a space, and fromChar reads both back as 0.
    return value == 0 ? '`' : static_cast<char>(' ' + value);
}

bool fromChar(char c, uint32_t& value) {
    if (c < ' ' || c > '`') return false;
    value = static_cast<uint32_t>(c - ' ') & 0x3F;
    return true;
}

}  // namespace

std::string uuEncodeLine(const uint8_t* data, size_t count) {
    if (count > kBytesPerLine) count = kBytesPerLine;
    std::string line(1, sixBits(static_cast<uint32_t>(count)));
    // A short last group is padded with zero bytes, so 45 bytes give 1 + 60 characters and 4 bytes
    // give 1 + 8.
    for (size_t i = 0; i < count; i += 3) {
        uint32_t group = static_cast<uint32_t>(data[i]) << 16;
        if (i + 1 < count) group |= static_cast<uint32_t>(data[i + 1]) << 8;
        if (i + 2 < count) group |= data[i + 2];
        for (int shift = 18; shift >= 0; shift -= 6) line += sixBits(group >> shift);
    }
    return line;
}

bool uuDecodeLine(const std::string& line, std::string& out) {
    out.clear();
    uint32_t count = 0;
    if (line.empty() || !fromChar(line[0], count) || count > kBytesPerLine) return false;
    // Characters beyond the groups the length needs are ignored, and padding bytes are dropped by
    // the size check below.
    size_t groups = (count + 2) / 3;
    if (line.size() < 1 + 4 * groups) return false;
    for (size_t g = 0; g < groups; ++g) {
        uint32_t group = 0;
        for (size_t k = 0; k < 4; ++k) {
            uint32_t v = 0;
            if (!fromChar(line[1 + 4 * g + k], v)) return false;
            group = (group << 6) | v;
        }
        for (int k = 0; k < 3 && out.size() < count; ++k)
            out += static_cast<char>((group >> (16 - 8 * k)) & 0xFF);
    }
    return true;
}

uint32_t byteSum(const uint8_t* data, size_t count) {
    uint32_t total = 0;
    // The sum wraps modulo 2^32.
    for (size_t i = 0; i < count; ++i) total += data[i];
    return total;
}

}  // namespace lpcrom
