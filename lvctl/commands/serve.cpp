// lvctl serve: opens the device and keeps it served to other processes until
// SIGINT/SIGTERM (or --seconds), then stops the server and closes the device.
#include <CLI/CLI.hpp>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "Connect.h"
#include "Link.h"
#include "Lumivance2/common/aServer_ZeroMQ.h"
#include "Lumivance2/common/aKeys.h"
#include "Lumivance2/common/aZapHandler.h"
#include "Lumivance2/common/discover.h"
#include "LvctlApp.h"
#include "Module.h"
#include "NetText.h"
#include "Output.h"
#include "Stop.h"
#include "Subcommand.h"

using Morvanex::Lumivance::aNetConfig;
using Morvanex::Lumivance::Module;

namespace {

constexpr unsigned char kModuleAddress = 2;  // until the device tells its own

// The first IPv4 interface that is not loopback (network byte order), or 0.
uint32_t firstPublicInterface() {
    unsigned int addresses[50];
    const int n = aDiscovery_GetIPv4Interfaces(addresses, 50);
    for (int i = 0; i < n; ++i) {
        uint8_t first;
        std::memcpy(&first, &addresses[i], 1);  // the address's first byte
        if (addresses[i] != 0 && first != 127) return addresses[i];
    }
    return 0;
}

// Each client the server refuses, once.
void reportRefusal(const std::string& line) {
    std::fprintf(stderr, "lvctl: serve: %s\n", line.c_str());
}

int serve(const LvctlOptions& o, double seconds, Stop& stop) {
    ConnectMode mode;
    mode.networking = true;
    mode.fallback = false;  // never serve a device that someone else serves
    mode.localOnly = !o.publicServe;
    mode.networkInterface = o.networkInterface;
    if (o.publicServe && mode.networkInterface == 0) {
        mode.networkInterface = firstPublicInterface();
        if (mode.networkInterface == 0)
            return lvctlFailText("serve --public: no network interface other than loopback");
    }
    // Without keys nobody could be admitted, and keys that another user
    // controls admit whom that user wants: say so before opening the device.
    if (!o.insecure) {
        std::string reason;
        if (!aKeys_Local(nullptr, &reason))
            return lvctlFailText("serve: " + reason + " (lvctl keys; or --insecure)");
        std::vector<std::string> refused;
        aKeys_Authorized(&refused);
        if (!refused.empty()) return lvctlFailText("serve: " + refused.front());
        aZap_SetRefusalReporter(reportRefusal);
    }
    Module module(kModuleAddress, false, 0);
    if (const int code = lvctlOpen(o, mode, module)) return code;
    aNetConfig config;
    module.getConfig(&config);
    const std::string serial = lvctlSerialText(o.serial);
    if (config.port == 0) {
        module.disconnect();
        return lvctlFailText("serve: no server port for " + serial);
    }
    const std::string address = lvctlDotted(config.networkInterface);
    JsonLine ready;
    ready["serial"] = serial;
    ready["port"] = config.port;
    ready["interface"] = address;
    lvctlPrint("READY " + lvctlJsonText(ready));
    std::fprintf(stderr, "lvctl: serving %s on %s:%u (%s)\n", serial.c_str(), address.c_str(),
                 unsigned(config.port),
                 o.publicServe ? "public: answers discovery beacons on this interface"
                               : "loopback only: found by loopback multicast");
    // The server looks for a lost device again by itself; serving ends
    // when it gives the device up.
    int lastState = aSERVER_DEVICE_SERVING;
    auto served = [&] {
        const int state = module.getLink()->getServedDeviceState();
        if (state == lastState) return true;
        lastState = state;
        if (state == aSERVER_DEVICE_LOST)
            std::fprintf(stderr, "lvctl: lost %s, looking for it again\n", serial.c_str());
        else if (state == aSERVER_DEVICE_SERVING)
            std::fprintf(stderr, "lvctl: found %s again, serving it\n", serial.c_str());
        return state != aSERVER_DEVICE_GONE;
    };
    const StopWait end = lvctlWaitForStop(stop, seconds, served);
    // Ends the client link, the device link and the server with its threads.
    module.disconnect();
    if (end == StopWait::Failed)
        return lvctlFailText("serve: " + serial + " was lost and did not come back");
    std::fprintf(stderr, "lvctl: stopped serving %s\n", serial.c_str());
    return 0;
}

}  // namespace

void set_serve_command(CLI::App* subcom) {
    auto seconds = std::make_shared<double>(0);
    subcom->add_option("--seconds", *seconds, "stop serving after N seconds")
        ->type_name("N")
        ->check(lvctlCheckSeconds);
    subcom->callback([subcom, seconds] {
        LvctlApp& app = LvctlApp::of(subcom);
        LvctlOptions o = app.options;
        lvctlCheckCommon(o, "serve");
        if (o.routerSerial != 0)
            lvctlRefuse("serve shares a device it opens itself: serve the router (-d ROUTER)");
        if (o.transport == LvctlOptions::Transport::ANET || o.noNetworking)
            lvctlRefuse("serve opens the device itself: -t USB or TCP, no --direct");
        // The server binds exactly the interface asked for.
        const bool loopback = o.networkInterface != 0 &&
                              o.networkInterface == Morvanex::Lumivance::aNetLoopbackInterface();
        if (o.publicServe && loopback)
            lvctlRefuse("serve --public: --interface must name a non-loopback interface");
        if (!o.publicServe && o.networkInterface != 0 && !loopback)
            lvctlRefuse("serve --interface " + lvctlDotted(o.networkInterface) +
                        " goes with --public (without it the server binds 127.0.0.1 only)");
        app.setAction([o, s = *seconds](Stop& stop) { return serve(o, s, stop); });
    });
}

LVCTL_SUBCOMMAND(serve, 30,
                 "keep device -d served until SIGINT/SIGTERM or N seconds; loopback only unless "
                 "--public (first non-loopback interface, or --interface; answers beacons)")
