// The chip side of the ISP data lines: UU encoding of up to 45 bytes per
// line and the plain byte sum sent as the checksum line.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace lpcrom {

constexpr size_t kBytesPerLine = 45;
constexpr int kLinesPerChecksum = 20;

// One line (without line end) for data[0..count), count at most 45.
std::string uuEncodeLine(const uint8_t* data, size_t count);

// Decodes one line (line ends already removed). False when the line is
// malformed: empty, a length above 45, too few characters for its length, or
// characters outside the UU alphabet. On success `out` holds the bytes.
bool uuDecodeLine(const std::string& line, std::string& out);

uint32_t byteSum(const uint8_t* data, size_t count);

}  // namespace lpcrom
