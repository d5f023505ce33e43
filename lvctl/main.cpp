// lvctl: list devices, show or serve one, watch a device's streamed values,
// move store slots and factory data to and from files.
#include <cstdio>
#include <string>
#include <vector>

#include "LvctlApp.h"
#include "UpdateSignals.h"
#include "unix_signals.h"

int main(int argc, char** argv) {
    // Before any thread starts: every thread inherits the blocked stop signals.
    StopSignals::blockEarly();
    _ignore_closed_output();
    LvctlApp app;
    std::string out, err;
    const int code = app.parseArgs(std::vector<std::string>(argv + 1, argv + argc), out, err);
    std::fputs(out.c_str(), stdout);
    std::fputs(err.c_str(), stderr);
    if (code >= 0) return code;
    Stop stop;
    int result;
    {
        StopSignals signals([&stop](int) { stop.request(true); });
        result = app.action()(stop);
    }
    _report_lost_output();
    return result;
}
