// Build numbers as text: the one conversion every command uses, and the name
// under which the store keeps a build.
#pragma once

#include <cstdint>
#include <string>

// Decimal build number: leading blanks, then at least one digit; the
// conversion stops at the first non-digit ("12abc" is 12). False when there
// is no digit or the number does not fit in 32 bits.
bool parseBuildNumber(const std::string& text, uint32_t& value);

// The store's file name of a build: "1234.bird".
std::string birdName(uint32_t build);
