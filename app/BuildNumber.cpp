/*
 * Parses build numbers from command text and names the file under which the store keeps a build.
 */
#include "BuildNumber.h"

#include <cctype>

bool parseBuildNumber(const std::string& text, uint32_t& value) {
    size_t i = 0;
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    if (i == text.size() || !std::isdigit(static_cast<unsigned char>(text[i]))) return false;
    uint64_t v = 0;
    for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i) {
        v = v * 10 + static_cast<uint64_t>(text[i] - '0');
        // Checked after each digit, so overflow is caught long before v could pass 64 bits:
        // "4294967296" fails.
        if (v > 0xFFFFFFFFull) return false;
    }
    value = static_cast<uint32_t>(v);
    return true;
}

std::string birdName(uint32_t build) {
    return std::to_string(build) + ".bird";
}
