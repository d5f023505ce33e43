// lvctl info: connects, prints the device's identity and disconnects. By
// default through a local network server (or the server of a process that
// already holds the device); --direct opens the device itself or fails.
#include <CLI/CLI.hpp>
#include <cstring>

#include "Connect.h"
#include "Lumivance2/common/aDefs.h"
#include "Lumivance2/common/aVersion.h"
#include "LvctlApp.h"
#include "Module.h"
#include "Output.h"
#include "Subcommand.h"
#include "SystemClass.h"

using Morvanex::Lumivance::Module;
using Morvanex::Lumivance::SystemClass;

namespace {

constexpr unsigned char kModuleAddress = 2;  // until the device tells its own
constexpr size_t kNameLength = 32;

aErr readInfo(Module& module, JsonLine& line) {
    SystemClass system;
    aErr err = system.init(&module, 0);
    unsigned int serial = 0, version = 0;
    unsigned char model = 0;
    if (err == aErrNone) err = system.getSerialNumber(&serial);
    if (err == aErrNone) err = system.getModel(&model);
    if (err == aErrNone) err = system.getVersion(&version);
    if (err != aErrNone) return err;
    const uint8_t major = aVersion_ParseMajor(version), minor = aVersion_ParseMinor(version);
    const uint32_t patch = aVersion_ParsePatch(version);
    // Devices that do not answer the build query are shown with build 0.
    unsigned int build = 0;
    if (module.getBuild(&build) != aErrNone) build = 0;
    // Firmware before 2.10.4 keeps no name.
    std::string name;
    if (aVersion_IsAtLeastCompare(major, minor, uint8_t(patch), 2, 10, 4)) {
        unsigned char text[kNameLength] = {0};
        size_t count = 0;
        err = system.getName(text, sizeof text, &count);
        if (err != aErrNone) return err;
        if (count > sizeof text) count = sizeof text;
        name.assign(reinterpret_cast<const char*>(text),
                    strnlen(reinterpret_cast<const char*>(text), count));
    }
    line["serial"] = lvctlSerialText(serial);
    line["model"] = model;
    line["model_name"] = aDefs_GetModelName(model);
    line["module"] = module.getModuleAddress();
    line["version"] =
        std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
    line["build"] = build;
    line["name"] = name;
    return aErrNone;
}

int info(const LvctlOptions& o, Stop& stop) {
    if (o.routerSerial != 0) {  // through the router's own link
        JsonLine line;
        const int code = lvctlWithDevice(o, stop, [&](Module& module) {
            aErr err = readInfo(module, line);
            return err == aErrNone ? 0 : lvctlFail("info", err);
        });
        if (code == 0) lvctlPrint(line);
        return code;
    }
    Module module(kModuleAddress, false, 0);
    ConnectMode mode;
    mode.networking = !o.noNetworking;
    mode.fallback = mode.networking;  // a device held by a server is reached through it
    mode.networkInterface = o.networkInterface;
    if (const int code = lvctlOpen(o, mode, module)) return code;
    JsonLine line;
    aErr err = readInfo(module, line);
    module.disconnect();
    if (err != aErrNone) return lvctlFail("info", err);
    if (stop.signalled()) return lvctlFailText("info: interrupted");
    lvctlPrint(line);
    return 0;
}

}  // namespace

void set_info_command(CLI::App* subcom) {
    subcom->callback([subcom] {
        LvctlApp& app = LvctlApp::of(subcom);
        LvctlOptions o = app.options;
        lvctlCheckCommon(o, "info");
        app.setAction([o](Stop& stop) { return info(o, stop); });
    });
}

LVCTL_SUBCOMMAND(info, 20,
                 "identity of device -d, through a local network server (or one that already "
                 "serves it) unless --direct")
