// The command line of `lvctl update`: serial numbers gathered (also a -d
// given before the command) without repeats, the transport, and the
// combinations refused as a bad command line (exit 2).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Exit.h"
#include "LvctlApp.h"
#include "UpdateOptions.h"

namespace {

int parseCode(const std::vector<std::string>& argv, std::string& err) {
    LvctlApp app;
    std::string out;
    return app.parseArgs(argv, out, err);
}

TEST(UpdateOptions, SerialsTransportAndRetryBase) {
    UpdateCommandLine line;
    line.serials = {"1234abcd", "0BEEF001", "1234ABCD"};
    line.transport = "tcp";
    line.options.birdFile = "/tmp/a file.bird";
    LvctlOptions common;
    common.serial = 0x40F5849A;
    UpdateOptions o = finishUpdateOptions(line, common);
    EXPECT_EQ(o.serials, (std::vector<uint32_t>{0x40F5849A, 0x1234ABCD, 0x0BEEF001}));
    EXPECT_EQ(o.transport, UpdateOptions::Transport::TCP);
    EXPECT_EQ(o.retryBase, " -t TCP -f '/tmp/a file.bird'");

    // A dry run's retry is a dry run again; odd characters are quoted.
    line.options.birdFile.clear();
    line.options.dryRun = true;
    line.options.storeDir = "/tmp/{a}[b]!~#";
    o = finishUpdateOptions(line, common);
    EXPECT_EQ(o.retryBase, " -t TCP -i '/tmp/{a}[b]!~#' --dry-run");
}

TEST(UpdateOptions, BadCombinationsAreABadCommandLine) {
    const std::vector<std::vector<std::string>> cases = {
        {"update"},                                               // no device named
        {"update", "--all", "-d", "40F5849A"},                    // both
        {"update", "-d", "0"},                                    // not a serial number
        {"update", "-d", "40F5849A", "--build", "5", "-f", "/"},  // two firmware choices
        {"update", "-d", "40F5849A", "--model", "LV-Hub8"},       // --model narrows --all
        {"-a", "127.0.0.1:9", "update", "-d", "40F5849A"},        // update finds devices itself
        {"update", "--all", "--jobs", "0"},
    };
    for (const auto& argv : cases) {
        std::string err;
        std::string text;
        for (const auto& a : argv) text += a + " ";
        EXPECT_EQ(parseCode(argv, err), kExitBadCommandLine) << text;
        EXPECT_EQ(err.rfind("lvctl: ", 0), 0u) << text << err;
    }
    std::string err;
    EXPECT_EQ(parseCode({"update", "--all", "-t", "TCP", "--dry-run"}, err), -1) << err;
}

}  // namespace
