// lvctl list: the devices discovery finds, one JSON line each; for a served
// device one handshake with its server says whether it is secured and admits
// us. It opens no device.
#include <CLI/CLI.hpp>
#include <algorithm>
#include <cstdio>
#include <vector>

#include "Connect.h"
#include "DeviceAccess.h"
#include "Link.h"
#include "Lumivance2/common/aDefs.h"
#include "Lumivance2/common/aHandshakeProbe.h"
#include "Lumivance2/common/aKeys.h"
#include "Lumivance2/common/discover.h"
#include "LvctlApp.h"
#include "Module.h"
#include "NetText.h"
#include "Output.h"
#include "Router.h"
#include "Subcommand.h"

using Morvanex::Lumivance::aNetLoopbackInterface;
using Morvanex::Lumivance::Module;

namespace {

// How long list waits for each served device's server to answer a handshake.
constexpr int kProbeWaitMs = 1000;

// Whether a served device's server is secured, and whether it admits us.
void addAccess(JsonLine& line, const linkSpec& spec, bool openProtocol) {
    // One handshake per served device waits up to kProbeWaitMs. The port is narrowed to 16 bits,
    // and openProtocol comes from the caller (o.insecure in list).
    const aHandshakeProbeResult probe = aHandshake_Probe(
        spec.t.ip.ipAddress, static_cast<uint16_t>(spec.t.ip.ipPort), openProtocol, kProbeWaitMs);
    // A negative secured value means the probe could not tell, so the field is left out.
    if (probe.secured >= 0) line["secured"] = probe.secured == 1;
    if (probe.outcome == aHANDSHAKE_DONE)
        line["access"] = "admitted";
    else if (probe.outcome == aHANDSHAKE_NO_ANSWER)
        line["access"] = "no answer";
    else if (probe.outcome == aHANDSHAKE_NO_KEYS)
        line["access"] = probe.detail;
    else
        line["access"] = std::string("refused: ") + aHandshake_Cause(probe.outcome);
}

JsonLine deviceLine(const linkSpec& spec) {
    JsonLine line;
    line["serial"] = lvctlSerialText(spec.serialNumber);
    line["transport"] = lvctlTransportName(spec.type);
    line["model"] = spec.model;
    line["module"] = spec.moduleAddress;
    line["router"] = spec.routerAddress;
    // ip and port are written only for TCP/IP and served links; USB lines carry neither.
    if (spec.type == LINK_TCPIP || aLinkType_IsANet(spec.type)) {
        line["ip"] = lvctlDotted(spec.t.ip.ipAddress);
        line["port"] = spec.t.ip.ipPort;
    }
    // What the serving process opened.
    if (spec.type == LINK_ANET_USB) line["served"] = "USB";
    if (spec.type == LINK_ANET_TCPIP) line["served"] = "TCP";
    if (spec.type == LINK_ANET_SERIAL) line["served"] = "SERIAL";
    return line;
}

struct Search {
    uint32_t serial;  // 0: every device
    Stop* stop;
    std::vector<linkSpec> found;
};

// The discovery callback keeps every device when serial is 0, otherwise only the matching one, and
// sets *counted for each device it keeps. Returning false ends the enumeration once a stop is
// requested.
bool onFound(const linkSpec* spec, bool* counted, void* reference) {
    auto* search = static_cast<Search*>(reference);
    if (search->serial == 0 || spec->serialNumber == search->serial) {
        search->found.push_back(*spec);
        *counted = true;
    }
    return !search->stop->stopRequested();
}

// The modules on the network of the router of -r.
int listBehindRouter(const LvctlOptions& o, Stop& stop) {
    Module router(2, false, 0);
    if (const int code = lvctlOpenRouter(o, router)) return code;
    linkSpec spec;
    // When the router's link gives no specifier, the children's transport is reported as "USB".
    const bool haveSpec = router.getLink()->getLinkSpecifier(&spec) == aErrNone;
    const unsigned routerAddress = router.getModuleAddress();
    lvctlWalkRouter(router, stop, [&](const RouterChild& child, Module&) {
        // Returning true continues the walk; children that do not match -d are skipped without
        // printing.
        if (o.serial != 0 && child.serial != o.serial) return true;
        JsonLine line;
        line["serial"] = lvctlSerialText(child.serial);
        line["transport"] = haveSpec ? lvctlTransportName(spec.type) : "USB";
        line["model"] = child.model;
        line["module"] = child.address;
        line["router"] = routerAddress;
        line["router_serial"] = lvctlSerialText(o.routerSerial);
        lvctlPrint(line);
        return true;
    });
    // The router is closed before the interrupt check, so it is closed on every path once it has
    // been opened.
    lvctlCloseRouter(router);
    if (stop.signalled()) return lvctlFailText("list: interrupted");
    return 0;
}

// Modules a USB search could not see because their node refuses this user.
void reportDenied(uint32_t serial) {
    const std::vector<DeniedDevice> denied = _denied_family_devices(serial);
    for (const DeniedDevice& d : denied)
        std::fprintf(stderr, "lvctl: permission denied: cannot open USB device %s (%s)\n",
                     d.name.c_str(), d.node.c_str());
    if (!denied.empty()) std::fprintf(stderr, "%s\n", _denied_hint().c_str());
}

int list(const LvctlOptions& o, Stop& stop) {
    if (o.routerSerial != 0) return listBehindRouter(o, stop);
    // By default the search runs USB, then TCP/IP, then served devices; -t narrows it to one
    // transport.
    std::vector<linkType> types = {LINK_USB, LINK_TCPIP, LINK_ANET};
    if (o.transportGiven) types = {lvctlLinkType(o.transport)};
    // Without an interface, discovery uses the loopback interface.
    const uint32_t iface = o.networkInterface ? o.networkInterface : aNetLoopbackInterface();
    // The server certificate is set once, before any search or probe runs.
    if (!o.serverCertificate.empty()) aKeys_SetServerCertificate(o.serverCertificate.c_str());
    for (linkType type : types) {
        // The stop is checked only between transports, and the devices an interrupted search has
        // already found are still printed.
        if (stop.stopRequested()) break;
        // A fresh Search is built for each transport, so found holds only that transport's
        // devices.
        Search search{o.serial, &stop, {}};
        aDiscovery_EnumerateModules(type, onFound, &search, iface);
        for (const linkSpec& spec : search.found) {
            JsonLine line = deviceLine(spec);
            // Only served devices are probed, and each probe can wait up to one second.
            if (aLinkType_IsANet(spec.type)) addAccess(line, spec, o.insecure);
            lvctlPrint(line);
        }
    }
    // Denied USB nodes are reported only when the USB search ran.
    if (std::find(types.begin(), types.end(), LINK_USB) != types.end()) reportDenied(o.serial);
    // After an interrupt the command fails even though the lines found so far were printed.
    if (stop.signalled()) return lvctlFailText("list: interrupted");
    return 0;
}

}  // namespace

void set_list_command(CLI::App* subcom) {
    subcom->callback([subcom] {
        LvctlApp& app = LvctlApp::of(subcom);
        LvctlOptions o = app.options;
        lvctlCheckCommon(o, "list", false);
        // -a is refused unless -r names a router, in which case it applies to opening that router.
        if (o.direct && o.routerSerial == 0)
            lvctlRefuse("list searches: -a does not go with it (but with -r, for the router)");
        app.setAction([o](Stop& stop) { return list(o, stop); });
    });
}

LVCTL_SUBCOMMAND(list, 10,
                 "every device found: USB, TCP/IP, then served devices, whether they are secured "
                 "and admit you (-t: one transport; -d: only that one; -r: the modules behind "
                 "that router)")
