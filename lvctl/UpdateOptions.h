// The command line of `lvctl update`: which devices, which firmware, how
// many at once, and the guards.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "signing/Checks.h"

struct UpdateOptions {
    std::vector<uint32_t> serials;  // -d, in the order given, without repeats
    bool all = false;               // --all
    enum class Transport { Any, USB, TCP } transport = Transport::Any;  // -t
    std::string model;      // --model: a model name (or code) to narrow --all to
    uint32_t router = 0;    // -r: modules behind this router
    uint32_t build = 0;     // --build (0: latest)
    std::string birdFile;   // -f: one file for every device
    std::string serverUrl;  // -u
    std::string storeDir;   // -i (the store is its "updater" subdirectory)
    unsigned jobs = 0;      // --jobs (0: every selected device, at most 8)
    bool dryRun = false;
    bool force = false;
    bool allowDowngrade = false;
    bool json = false;           // --json: JSON lines even on a terminal
    bool packetMode = false;     // --packet-mode: 26-byte DATA packets instead of UEI byte runs
    double confirmSeconds = 30;  // how long a rebooted device has to come back
    std::string retryBase;       // the options that pick the firmware, for retry commands
    signing::Hatches hatches;    // --allow-unsigned, --allow-expired, --allow-rollback
};

namespace CLI {
class App;
}
struct LvctlOptions;

// The command line as CLI11 fills it; turned into UpdateOptions once read.
struct UpdateCommandLine {
    UpdateOptions options;
    std::vector<std::string> serials;
    std::string router, transport;
};

// Adds the options of `lvctl update` to its subcommand.
void addUpdateOptions(CLI::App* subcom, UpdateCommandLine& line);
// Checks what the options allow together and settles them, with the shared
// options given before the command (-d, -t). Throws CLI::ValidationError.
UpdateOptions finishUpdateOptions(const UpdateCommandLine& line, const LvctlOptions& common);
