/*
 * Runs the list, info and serve commands. list asks discovery about each transport in turn and
 * prints one JSON line per matching device. info connects, through a serving process if the device
 * is held, reads the device's identity through SystemClass and prints it. serve connects with
 * networking on and no fallback, prints a READY line with the server's port and interface, and
 * blocks on the Stop until a stop is requested or the time runs out, then disconnects.
 */
#include "NetCommands.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <vector>

#include "Connect.h"
#include "Json.h"
#include "Link.h"
#include "Lumivance2/common/aDefs.h"
#include "Lumivance2/common/aError.h"
#include "Lumivance2/common/aVersion.h"
#include "Lumivance2/common/discover.h"
#include "Module.h"
#include "Output.h"
#include "SystemClass.h"

using Morvanex::Lumivance::aNetConfig;
using Morvanex::Lumivance::aNetLoopbackInterface;
using Morvanex::Lumivance::Module;
using Morvanex::Lumivance::SystemClass;

namespace {

constexpr unsigned char kModuleAddress = 2;  // until the device tells its own
constexpr size_t kNameLength = 32;

// Eight uppercase hex digits, zero padded: 0x1A2B gives "00001A2B".
std::string hex8(uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "%08X", value);
    return text;
}

std::string dotted(uint32_t networkOrder) {
    char text[32];
    if (aDiscovery_ConvertIPv4Interface(networkOrder, text, sizeof text) == 0) return "0.0.0.0";
    return text;
}

const char* transportName(linkType type) {
    if (type == LINK_USB) return "USB";
    if (type == LINK_TCPIP) return "TCP";
    if (type == LINK_SERIAL) return "SERIAL";
    // Every other link type, including each served variant, is named ANET.
    return "ANET";
}

std::string deviceLine(const linkSpec& spec) {
    JsonLine line;
    line.str("serial", hex8(spec.serialNumber))
        .str("transport", transportName(spec.type))
        .num("model", spec.model)
        .num("module", spec.moduleAddress)
        .num("router", spec.routerAddress);
    // TCP/IP links and every ANet type carry an address and a port in t.ip.
    if (spec.type == LINK_TCPIP || aLinkType_IsANet(spec.type))
        line.str("ip", dotted(spec.t.ip.ipAddress)).num("port", spec.t.ip.ipPort);
    // What the serving process opened.
    if (spec.type == LINK_ANET_USB) line.str("served", "USB");
    if (spec.type == LINK_ANET_TCPIP) line.str("served", "TCP");
    if (spec.type == LINK_ANET_SERIAL) line.str("served", "SERIAL");
    return line.text();
}

struct Search {
    uint32_t serial;  // 0: every device
    Stop* stop;
    std::vector<linkSpec> found;
};

// Called for each module that discovery reports. It keeps a copy of every spec that matches and
// marks it counted, and returns false once a stop is requested.
bool onFound(const linkSpec* spec, bool* counted, void* reference) {
    auto* search = static_cast<Search*>(reference);
    if (search->serial == 0 || spec->serialNumber == search->serial) {
        search->found.push_back(*spec);
        *counted = true;
    }
    return !search->stop->stopRequested();
}

int list(const LvctlArgs& a, Stop& stop) {
    // Without -t, all three of these are searched in this order. Each search starts from an empty
    // Search, and its devices are printed as soon as that enumeration returns.
    std::vector<linkType> types = {LINK_USB, LINK_TCPIP, LINK_ANET};
    if (a.transportGiven) types = {lvctlLinkType(a.transport)};
    const uint32_t iface = a.networkInterface ? a.networkInterface : aNetLoopbackInterface();
    for (linkType type : types) {
        if (stop.stopRequested()) break;
        Search search{a.serial, &stop, {}};
        aDiscovery_EnumerateModules(type, onFound, &search, iface);
        for (const linkSpec& spec : search.found) lvctlPrint(deviceLine(spec));
    }
    // A signal turns the listing into an "interrupted" failure, even after some lines were
    // printed.
    if (stop.signalled()) return lvctlFailText("list: interrupted");
    return 0;
}

// Stops at the first failing query among serial, model and version and returns that error, leaving
// line untouched. Only after those succeed does it read the build and, from firmware 2.10.4 on,
// the name.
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
    // The patch is narrowed to 8 bits for the comparison. Version 2.10.4 reads the name; 2.10.3
    // does not.
    if (aVersion_IsAtLeastCompare(major, minor, uint8_t(patch), 2, 10, 4)) {
        unsigned char text[kNameLength] = {0};
        size_t count = 0;
        err = system.getName(text, sizeof text, &count);
        if (err != aErrNone) return err;
        // The reported count is clamped to the buffer, and strnlen cuts at the first NUL. A buffer
        // holding "lab" followed by zero padding therefore gives the name "lab".
        if (count > sizeof text) count = sizeof text;
        name.assign(reinterpret_cast<const char*>(text),
                    strnlen(reinterpret_cast<const char*>(text), count));
    }
    line.str("serial", hex8(serial))
        .num("model", model)
        .str("model_name", aDefs_GetModelName(model))
        .num("module", module.getModuleAddress())
        .str("version",
             std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch))
        .num("build", build)
        .str("name", name);
    return aErrNone;
}

int info(const LvctlArgs& a, Stop& stop) {
    Module module(kModuleAddress, false, 0);
    ConnectMode mode;
    mode.networking = !a.noNetworking;
    mode.fallback = mode.networking;  // a device held by a server is reached through it
    mode.networkInterface = a.networkInterface;
    aErr err = lvctlConnect(a, mode, module);
    if (err != aErrNone) return lvctlFail("cannot connect to " + hex8(a.serial), err);
    JsonLine line;
    err = readInfo(module, line);
    module.disconnect();
    if (err != aErrNone) return lvctlFail("info", err);
    // A signal during the queries suppresses the result line and reports an interruption instead.
    if (stop.signalled()) return lvctlFailText("info: interrupted");
    lvctlPrint(line.text());
    return 0;
}

// The first IPv4 interface that is not loopback (network byte order), or 0.
uint32_t firstPublicInterface() {
    // At most 50 addresses are examined.
    unsigned int addresses[50];
    const int n = aDiscovery_GetIPv4Interfaces(addresses, 50);
    for (int i = 0; i < n; ++i) {
        uint8_t first;
        // In network byte order, the first byte in memory is the first octet whatever the host's
        // byte order, so 127.x.x.x is skipped as loopback.
        std::memcpy(&first, &addresses[i], 1);  // the address's first byte
        if (addresses[i] != 0 && first != 127) return addresses[i];
    }
    return 0;
}

int serve(const LvctlArgs& a, Stop& stop) {
    ConnectMode mode;
    mode.networking = true;
    mode.fallback = false;  // never serve a device that someone else serves
    mode.localOnly = !a.publicServe;
    mode.networkInterface = a.networkInterface;
    // --public without an interface takes the first non-loopback one; if there is none, serve
    // fails before any device is opened.
    if (a.publicServe && mode.networkInterface == 0) {
        mode.networkInterface = firstPublicInterface();
        if (mode.networkInterface == 0)
            return lvctlFailText("serve --public: no network interface other than loopback");
    }
    Module module(kModuleAddress, false, 0);
    aErr err = lvctlConnect(a, mode, module);
    if (err != aErrNone) return lvctlFail("cannot connect to " + hex8(a.serial), err);
    aNetConfig config;
    module.getConfig(&config);
    // A port of 0 after connecting means the connection produced no server port, so the device is
    // disconnected and the command fails.
    if (config.port == 0) {
        module.disconnect();
        return lvctlFailText("serve: no server port for " + hex8(a.serial));
    }
    const std::string address = dotted(config.networkInterface);
    // The READY line goes to standard output only once the server has a port, and before the wait
    // begins; the human-readable note goes to standard error.
    lvctlPrint("READY " + JsonLine()
                              .str("serial", hex8(a.serial))
                              .num("port", config.port)
                              .str("interface", address)
                              .text());
    std::fprintf(stderr, "lvctl: serving %s on %s:%u (%s)\n", hex8(a.serial).c_str(),
                 address.c_str(), unsigned(config.port),
                 a.publicServe ? "public: answers discovery beacons on this interface"
                               : "loopback only: found by loopback multicast");
    {
        // Waits under stop.lock for stop.requested. With --seconds 2.5 the wait also ends after
        // 2.5 seconds; a value of 0 or less waits for the stop alone.
        std::unique_lock<std::mutex> g(stop.lock);
        auto done = [&] { return stop.requested; };
        if (a.seconds > 0)
            stop.changed.wait_for(g, std::chrono::duration<double>(a.seconds), done);
        else
            stop.changed.wait(g, done);
    }
    // Ends the client link, the device link and the server with its threads.
    module.disconnect();
    std::fprintf(stderr, "lvctl: stopped serving %s\n", hex8(a.serial).c_str());
    return 0;
}

}  // namespace

bool isNetCommand(const std::string& command) {
    return command == "list" || command == "info" || command == "serve";
}

// Precondition: isNetCommand(a.command) is true, because any other command falls through to serve.
int runNetCommand(const LvctlArgs& a, Stop& stop) {
    if (a.command == "list") return list(a, stop);
    if (a.command == "info") return info(a, stop);
    return serve(a, stop);
}
