// The command line of lpcrom.
#pragma once

#include <string>
#include <vector>

#include "Chip.h"

namespace lpcrom {

struct Options {
    ChipConfig chip;
    std::string statePath;     // JSON state file; empty: none
    std::string initialFlash;  // binary image loaded at flash address 0
    double maxSeconds = 60;
    uint32_t baud = 0;      // pace the line at this speed; 0: as fast as the pty goes
    double latencyMs = 16;  // a USB serial adapter's latency timer on every reply
    // Microseconds the ISP needs per received byte: it keeps up with 115200
    // baud (87 us a byte), not with 230400 (43 us), where it sends XOFF.
    double ispByteUs = 60;
    bool followHostSpeed = true;  // bytes at a speed other than the chip's are garbage
};

// Parses argv[1..]; false with a message in `error` for bad input.
bool parseOptions(const std::vector<std::string>& args, Options& out, std::string& error);
// Parses one "--fault" value into the chip's faults.
bool parseFault(const std::string& text, ChipConfig& chip, std::string& error);

const char* usageText();

}  // namespace lpcrom
