// lvctl: list devices, show or serve one, watch a device's streamed values,
// move store slots and factory data to and from files.
#include <cstdio>
#include <string>
#include <vector>

#include "Args.h"
#include "Commands.h"
#include "unix_signals.h"

int main(int argc, char** argv) {
    // Before any thread starts: every thread inherits the blocked stop signals.
    StopSignals::blockEarly();
    std::vector<std::string> args(argv + 1, argv + argc);
    LvctlArgs parsed;
    std::string error;
    if (!parseLvctlArgs(args, parsed, error)) {
        if (error == "help") {
            std::fputs(lvctlUsage(), stdout);
            return 0;
        }
        std::fprintf(stderr, "lvctl: %s; %s (lvctl --help shows the whole usage)\n", error.c_str(),
                     lvctlUsageLine());
        return 1;
    }
    return runLvctl(parsed);
}
