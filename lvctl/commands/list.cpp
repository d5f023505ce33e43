// lvctl list: the devices discovery finds, one JSON line each. It only
// searches; it opens nothing.
#include <CLI/CLI.hpp>
#include <vector>

#include "Connect.h"
#include "Lumivance2/common/aDefs.h"
#include "Lumivance2/common/discover.h"
#include "LvctlApp.h"
#include "Module.h"
#include "NetText.h"
#include "Output.h"
#include "Subcommand.h"

using Morvanex::Lumivance::aNetLoopbackInterface;

namespace {

JsonLine deviceLine(const linkSpec& spec) {
    JsonLine line;
    line["serial"] = lvctlSerialText(spec.serialNumber);
    line["transport"] = lvctlTransportName(spec.type);
    line["model"] = spec.model;
    line["module"] = spec.moduleAddress;
    line["router"] = spec.routerAddress;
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

bool onFound(const linkSpec* spec, bool* counted, void* reference) {
    auto* search = static_cast<Search*>(reference);
    if (search->serial == 0 || spec->serialNumber == search->serial) {
        search->found.push_back(*spec);
        *counted = true;
    }
    return !search->stop->stopRequested();
}

int list(const LvctlOptions& o, Stop& stop) {
    std::vector<linkType> types = {LINK_USB, LINK_TCPIP, LINK_ANET};
    if (o.transportGiven) types = {lvctlLinkType(o.transport)};
    const uint32_t iface = o.networkInterface ? o.networkInterface : aNetLoopbackInterface();
    for (linkType type : types) {
        if (stop.stopRequested()) break;
        Search search{o.serial, &stop, {}};
        aDiscovery_EnumerateModules(type, onFound, &search, iface);
        for (const linkSpec& spec : search.found) lvctlPrint(deviceLine(spec));
    }
    if (stop.signalled()) return lvctlFailText("list: interrupted");
    return 0;
}

}  // namespace

void set_list_command(CLI::App* subcom) {
    subcom->callback([subcom] {
        LvctlApp& app = LvctlApp::of(subcom);
        LvctlOptions o = app.options;
        lvctlCheckCommon(o, "list", false);
        if (o.direct) lvctlRefuse("list searches: -a does not go with it");
        app.setAction([o](Stop& stop) { return list(o, stop); });
    });
}

LVCTL_SUBCOMMAND(list, 10,
                 "every device found: USB, TCP/IP, then served devices (-t: one transport; "
                 "-d: only that one)")
