// Command line of the i.MX ROM stand-in (see README.md).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Rom.h"

namespace imxrom {

struct Options {
    RomConfig rom;
    double maxSeconds = 60;
    uint32_t baud = 0;            // pace the terminal like a line at this speed (0: no pacing)
    bool hid = false;             // a USB HID device through uhid instead of the terminal
    bool lenientReports = false;  // take short HID reports (default: refuse them)
    std::string uhidPath = "/dev/uhid";
    std::string logPath;     // JSON lines of what the ROM received and did
    std::string memoryPath;  // JSON state: the written RAM regions
    std::string linkPath;    // optional symbolic link to the terminal
    // The live loader started by a jump into written RAM.
    std::string simulatorPath;  // empty: next to this binary, ../simulator/simulator
    std::string deviceDir;      // empty: $LUMIVANCE_DEVICE_DIR
    uint32_t uid[4] = {0, 0, 0, 0};
    bool uidGiven = false;
    std::string loaderModule;           // more module keys for the live loader
    std::vector<std::string> upgrades;  // --upgrade items passed to the simulator
    std::string loaderLogPath;          // the simulator's --log
};

// The live loader's serial number (the placeholder of a device not yet known).
constexpr uint32_t kLoaderSerial = 0xCDBFBBEB;

bool parseOptions(const std::vector<std::string>& args, Options& o, std::string& error);
const char* usageText();

// The simulator's --module value for the live loader.
std::string loaderModuleSpec(const Options& o);

}  // namespace imxrom
