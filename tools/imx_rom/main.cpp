// imx_rom: stands in for the i.MX RT1050 ROM in serial download mode on a
// pseudo terminal, and starts the live loader on a jump. See README.md.
#include <cstdio>
#include <string>
#include <vector>

#include "Options.h"
#include "StandIn.h"

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (!args.empty() && (args[0] == "-h" || args[0] == "--help")) {
        std::fputs(imxrom::usageText(), stdout);
        return 0;
    }
    imxrom::Options options;
    std::string error;
    if (!imxrom::parseOptions(args, options, error)) {
        std::fprintf(stderr, "imx_rom: %s\n%s", error.c_str(), imxrom::usageText());
        return 2;
    }
    imxrom::StandIn s(std::move(options));
    if (!s.start(error)) {
        std::fprintf(stderr, "imx_rom: %s\n", error.c_str());
        return 1;
    }
    std::printf("READY %s\n", s.readyJson().c_str());
    std::fflush(stdout);
    return s.run();
}
