// Command-line entry point: parses the options, prepares the store directory
// and runs the requested commands in a fixed order; the last command that
// runs decides the exit code.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "CLI_Display.h"
#include "CommandOutput.h"
#include "DeviceAccess.h"
#include "Log.h"
#include "Lumivance2/common/aDirectory.h"
#include "Parameters.h"
#include "UpdateSignals.h"
#include "Updater.h"
#include "Usage.h"
#include "server/UpdateServerRequest.h"
#include "store/BuildPath.h"
#include "store/StoreHome.h"

namespace {

// Serial handed to the fingerprint read when no -d serial was given; a serialNumber of zero is the
// sign that none was given.
const uint32_t kUnknownSerial = 0xCDBFBBEB;

// Called both after a parse failure and after every successful parse, so each run prints the name
// and version text first.
void showVersion(UpdaterDisplayInterface& display) {
    display.message(UpdaterDisplayInterface::Info, "%s (%s)", APP_NAME, _version_text().c_str());
}

void showCopyright(UpdaterDisplayInterface& display) {
    display.message(UpdaterDisplayInterface::Info, "%s", COPYRIGHT_TEXT);
}

// Makes sure the store root exists; false (after its message) when it cannot.
bool prepareStoreDirectory(UpdaterDisplayInterface& display, Parameters& parameters) {
    // With no -i directory, the root is built from the home directory with ".morvanex" joined to
    // it; either way "updater" is joined on below.
    if (parameters.storeDirectory.empty()) {
        const StoreHome home = storeHome();
        // An empty home would put the store at the file system root.
        if (home.home.empty()) {
            Log::log(DEBUG_APP, "Updater: FailedaDirectory_GetHomeDirectory()==> %d\n",
                     aErrNotFound);
            return false;
        }
        // The home hint is shown as an error but does not stop the run; the home path is still
        // used.
        if (!home.hint.empty())
            display.message(UpdaterDisplayInterface::Error, "hint: %s", home.hint.c_str());
        parameters.storeDirectory = BuildPath(home.home.c_str(), ".morvanex", nullptr);
    }
    // Runs for an explicit -i DIR too, so the store always lives in an "updater" folder under the
    // chosen directory, never in DIR itself.
    parameters.storeDirectory = BuildPath(parameters.storeDirectory.c_str(), "updater", nullptr);
    const char* path = parameters.storeDirectory.c_str();
    // Failing either the ensure call or the existence test ends the run here, before any Updater
    // is built on that path.
    if (aDirectory_Ensure(path, 0755) != aErrNone || !aDirectory_Exists(path)) {
        display.message(UpdaterDisplayInterface::Error, "Could not find updater directory at %s",
                        path);
        std::string why = storeRootProblem(path);
        // Gives the hint a reason even when storeRootProblem finds none.
        if (why.empty()) why = "it could not be created";
        display.message(UpdaterDisplayInterface::Error,
                        "hint: %s; give the store a writable directory with -i DIR", why.c_str());
        return false;
    }
    return true;
}

// The discovery link type: the -t transport unless it is recovery.
linkType discoveryType(const Parameters& parameters) {
    // Recovery only applies to the update command, so discovery gets 0 in that case, which the
    // discover branch turns into USB.
    if (parameters.transportGiven && parameters.transport != TRANSPORT_RECOVER)
        return parameters.transport;
    return 0;
}

int runCommands(Updater& updater, UpdaterDisplayInterface& display, Parameters& p) {
    // Holds only the outcome of the fingerprint and get-build commands; the discover, update and
    // list branches return their own codes directly, so no later command runs after one of them.
    int result = 0;

    if (p.commands.IsSet(CMD_FINGERPRINT)) {
        if (p.serialPort.empty()) {
            display.message(UpdaterDisplayInterface::Error,
                            "Must specify the serial port used for connecting");
            // A missing port returns at once and skips every later command, including a requested
            // update.
            return 1;
        }
        Fingerprint fingerprint;
        // The device's own serial number when the user gave one: it names the
        // live-loader file (-f) or the store record that holds it.
        const uint32_t serial = p.serialNumber != 0 ? p.serialNumber : kUnknownSerial;
        if (updater.Get_Fingerprint(fingerprint, p.serialPort, serial, p.birdFile, p.baudRate,
                                    true)) {
            _display_fingerprint(display, fingerprint);
        } else {
            display.message(UpdaterDisplayInterface::Error, "Got no response from chip");
            result = 1;
        }
    }

    if (p.commands.IsSet(CMD_GET_BUILD)) {
        if (p.serialNumber == 0) {
            display.message(UpdaterDisplayInterface::Error,
                            "-G must specify a specific device via -d");
            display.message(UpdaterDisplayInterface::Error, "--help for usage information");
            return 1;
        }
        display.message(UpdaterDisplayInterface::Info,
                        "Retrieving firmware for device with serial number %08X", p.serialNumber);
        if (p.buildNumber.empty()) {
            display.message(UpdaterDisplayInterface::Info, "No build specified");
            display.message(UpdaterDisplayInterface::Info, "Using Latest build");
        } else {
            display.message(UpdaterDisplayInterface::Info, "Retrieving firmware build %s",
                            p.buildNumber.c_str());
        }
        // On success buildNumber is rewritten to the number that was fetched, so a following
        // update uses it: an empty buildNumber (latest) that resolves to 1234 becomes "1234". On
        // failure buildNumber keeps its old text.
        uint32_t build =
            updater.Download_Firmware(p.serialNumber, p.buildNumber, p.overrideModelCheck, false);
        if (build != 0) {
            p.buildNumber = std::to_string(build);
            result = 0;
        } else {
            result = 1;
            if (p.commands.IsSet(CMD_UPDATE) && p.birdFile.empty())
                display.message(UpdaterDisplayInterface::Error,
                                "warning: the download failed; the update of %08X goes on with "
                                "a build the store holds",
                                p.serialNumber);
        }
    }

    const linkType type = discoveryType(p);
    // Discover always ends the run with 0, whatever the lists show, so an update or list command
    // given with it never runs.
    if (p.commands.IsSet(CMD_DISCOVER)) {
        if (p.routerSerial != 0) {
            display.message(UpdaterDisplayInterface::Info,
                            "Searching for Lumivance Network devices connected to %08X",
                            p.routerSerial);
            _display_device_list(display, updater.Discover_LVNetwork_Devices(p.routerSerial, type),
                                 type);
        } else {
            display.message(UpdaterDisplayInterface::Info, "Searching for Lumivance devices");
            const linkType searched = type == 0 ? LINK_USB : type;
            _display_device_list(display, updater.Discover_Devices(searched), searched);
            // Modules the search could not see because their node refuses us.
            if (searched == LINK_USB) _show_denied(display, _denied_family_devices(), "USB device");
        }
        return 0;
    }

    if (p.commands.IsSet(CMD_UPDATE)) {
        // Base-10 parse; "1234" gives 1234, while empty or non-numeric text gives 0 and leaves its
        // meaning to the update call.
        const unsigned build =
            static_cast<unsigned>(std::strtoul(p.buildNumber.c_str(), nullptr, 10));
        updater.Set_UEIBytes_Load(p.useUEIBytes);
        updater.Set_AllowCodeReadProtection(p.allowCodeReadProtection);
        // The recovery path reaches the device through the serial port, so the -d requirement
        // below applies only to a normal update.
        if (p.transport == TRANSPORT_RECOVER)
            return updater.Recover_Firmware(p.serialPort, build, p.baudRate, p.serialNumber,
                                            p.birdFile, p.overrideModelCheck)
                       ? 0
                       : 1;
        if (p.serialNumber == 0) {
            display.message(UpdaterDisplayInterface::Error,
                            "Must specify the specific device to be updated");
            return 1;
        }
        return updater.Update_Firmware(p.serialNumber, build, p.birdFile, p.moduleAddress,
                                       p.routerSerial, p.overrideModelCheck)
                   ? 0
                   : 1;
    }

    if (p.commands.IsSet(CMD_LIST_BUILDS | CMD_LIST_LOCAL_BUILDS)) {
        // Local listing is chosen only when the server-list flag is absent, so with both flags the
        // server list is used.
        const bool local = !p.commands.IsSet(CMD_LIST_BUILDS);
        if (p.serialNumber == 0) {
            display.message(UpdaterDisplayInterface::Error,
                            local
                                ? "Error must supply a serial number for the List Local Builds "
                                  "command"
                                : "Error must supply a serial number for the List Builds command");
            _display_usage(false, false);
            return 1;
        }
        bool failed = false;
        // Only the server query can set failed; the local listing leaves it false.
        BuildList list = local ? updater.Get_BuildListLocal(p.serialNumber)
                               : updater.Get_BuildList(p.serialNumber, &failed);
        // A server that could not say is no empty list.
        if (failed) return 1;
        // Builds are shown sorted by version whichever source produced them.
        _display_builds(display, p.serialNumber, UpdateServerRequest::SortBuildsByVersion(list));
        return 0;
    }

    // Reached only when no discover, update or list command ran, so result reflects fingerprint
    // and get-build alone.
    _release_params(p);
    return result;
}

int run(int argc, char** argv) {
    Parameters parameters;
    CLI_Display display;
    Log::SetOutput(stderr);

    if (_get_params(display, argc, argv, parameters) != 0) {
        showVersion(display);
        showCopyright(display);
        _display_usage(false, false);
        _release_params(parameters);
        return 1;
    }

    showVersion(display);

    // A command line with no command at all is treated as a help request and exits 0.
    if (parameters.commands.IsSet(CMD_HELP) || parameters.commands.Value() == 0) {
        showCopyright(display);
        _display_usage(parameters.debugMaskGiven, parameters.helpRequested);
        _release_params(parameters);
        return 0;
    }

    // A skipped argument may have been meant for the device or the build:
    // nothing that changes a device or the store runs on a guess.
    if (!parameters.skipped.empty() && _changes_something(parameters)) {
        display.message(UpdaterDisplayInterface::Error,
                        "hint: nothing was sent or written: -U, -G and -N do not run with a "
                        "skipped argument; correct the command line and run it again");
        _release_params(parameters);
        return 1;
    }

    // The store directory must be final before the Updater is built, since the Updater receives
    // its path.
    if (!prepareStoreDirectory(display, parameters)) return 1;

    Updater updater(parameters.updateServerUrl, parameters.storeDirectory, display);
    updater.setHatches(parameters.hatches);
    const int code = runCommands(updater, display, parameters);
    const std::string& typed = parameters.shortSerialText;
    // After a failed command, the typed -d text is recalled; discover is left out of this hint.
    if (code != 0 && !typed.empty() && !parameters.commands.IsSet(CMD_DISCOVER)) {
        // A leading "0x" or "0X" is not counted: "0x1A2B" has 6 characters, giving 4 digits, and
        // the hint shows it read as 00001A2B.
        const size_t digits = typed.size() - (typed[0] == '0' && typed.size() > 1 &&
                                                      (typed[1] == 'x' || typed[1] == 'X')
                                                  ? 2
                                                  : 0);
        display.message(UpdaterDisplayInterface::Error,
                        "hint: -d %s has %zu hex digits, a serial number has 8: it was read as "
                        "%08X; check it with -D",
                        typed.c_str(), digits, parameters.serialNumber);
    }
    return code;
}

}  // namespace

// main only brackets run between these two calls and returns run's exit code unchanged.
int main(int argc, char** argv) {
    _ignore_closed_output();
    const int code = run(argc, argv);
    _report_lost_output();
    return code;
}
