// lpcrom: an LPC17xx ISP ROM boot loader on a pseudo terminal. See README.md.
#include <cstdio>
#include <string>
#include <vector>

#include "Options.h"
#include "Rom.h"

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (!args.empty() && (args[0] == "-h" || args[0] == "--help")) {
        std::fputs(lpcrom::usageText(), stdout);
        return 0;
    }
    lpcrom::Options options;
    std::string error;
    if (!lpcrom::parseOptions(args, options, error)) {
        std::fprintf(stderr, "lpcrom: %s\n%s", error.c_str(), lpcrom::usageText());
        return 2;
    }
    return lpcrom::runRom(options);
}
