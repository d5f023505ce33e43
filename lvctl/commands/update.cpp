// lvctl update: the firmware of many devices at once through the Updater's
// update flow, with per-device progress and one JSON result per device
// (UpdateRack.cpp and the Update*.cpp sources beside it do the work).
#include <CLI/CLI.hpp>
#include <memory>

#include "LvctlApp.h"
#include "Subcommand.h"
#include "UpdateOptions.h"
#include "UpdateRack.h"

void set_update_command(CLI::App* subcom) {
    auto line = std::make_shared<UpdateCommandLine>();
    addUpdateOptions(subcom, *line);
    subcom->callback([subcom, line] {
        LvctlApp& app = LvctlApp::of(subcom);
        UpdateOptions o = finishUpdateOptions(*line, app.options);
        app.setAction([o](Stop& stop) { return runUpdate(o, stop); });
    });
}

LVCTL_SUBCOMMAND(update, 70,
                 "update the firmware of the -d devices (repeatable), of --all found on -t, or "
                 "of the modules behind -r ROUTER; --dry-run shows the plan (exit 1 when any "
                 "device failed, 5 when only the update server failed)")
