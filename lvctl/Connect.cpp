#include "Connect.h"

#include <cstdio>

#include "DeviceAccess.h"
#include "Exit.h"
#include "Link.h"
#include "Lumivance2/common/aDefs.h"
#include "Lumivance2/common/aHandshake.h"
#include "Lumivance2/common/aKeys.h"
#include "Lumivance2/common/discover.h"
#include "NetText.h"
#include "Output.h"
#include "Router.h"
#include "SystemClass.h"

using Morvanex::Lumivance::aNetConfig;
using Morvanex::Lumivance::aNetLoopbackInterface;
using Morvanex::Lumivance::Module;
using Morvanex::Lumivance::SystemClass;

namespace {

constexpr unsigned char kModuleAddress = 2;  // until the device tells its own

bool discovered(linkType type, uint32_t serial, uint32_t networkInterface) {
    linkSpec* spec = aDiscovery_FindModule(
        type, serial, networkInterface ? networkInterface : aNetLoopbackInterface());
    if (!spec) return false;
    aLinkSpec_Destroy(&spec);
    return true;
}

// A connection that a server refused at its handshake, or that our own keys
// kept from being made: one line with the cause and what mends it, and its
// exit code; 0 when the connection failed otherwise.
int refusedFail(const LvctlOptions& o) {
    std::string where, detail;
    const aHandshakeOutcome refusal = aHandshake_LastRefusal(&where, &detail);
    const std::string head =
        "cannot connect to " + lvctlSerialText(o.serial) + " served at " + where + ": ";
    switch (refusal) {
        case aHANDSHAKE_DONE:
        case aHANDSHAKE_NO_ANSWER:
            return 0;
        case aHANDSHAKE_NO_KEYS:
            return lvctlFailText(head + detail);
        case aHANDSHAKE_KEY_UNKNOWN:
            lvctlFailText(head + aHandshake_Cause(refusal) +
                          " (its owner admits you with lvctl keys --authorize YOUR_CERTIFICATE; "
                          "lvctl keys shows yours)");
            break;
        case aHANDSHAKE_SERVER_KEY:
            lvctlFailText(head + aHandshake_Cause(refusal) +
                          " (save the certificate its owner gives you with lvctl keys --trust "
                          "ADDRESS FILE, or name it with --server-key FILE)");
            break;
        case aHANDSHAKE_OPEN_MISMATCH:
            lvctlFailText(head + aHandshake_Cause(refusal) +
                          (o.insecure ? " (the server is secured: leave out --insecure)"
                                      : " (the server serves the open protocol: only --insecure "
                                        "reaches it)"));
            break;
    }
    return kExitRefused;
}

// The failure line of a connection, a hint that tells a missing device from
// a held one, and the exit code for it. A link that was to be served (no
// fallback) can also fail because its own server could not start: there the
// line stands alone, since neither hint would be true for certain, and the
// searches behind them can take long when discovery itself is what failed.
int connectFail(const LvctlOptions& o, const ConnectMode& mode, aErr err) {
    if (const int code = refusedFail(o)) return code;
    lvctlFail("cannot connect to " + lvctlSerialText(o.serial), err);
    if (mode.networking && !mode.fallback && err != aErrNotFound) return lvctlConnectExit(err);
    const std::string serial = lvctlSerialText(o.serial);
    // Attached over USB, but its node refuses this user: no search could find it.
    if ((err == aErrNotFound || err == aErrPermission) &&
        o.transport == LvctlOptions::Transport::USB) {
        const std::vector<DeniedDevice> denied = _denied_family_devices(o.serial);
        if (!denied.empty()) {
            std::fprintf(stderr, "lvctl: permission denied: cannot open USB device %s (%s)\n",
                         serial.c_str(), denied.front().node.c_str());
            std::fprintf(stderr, "%s\n", _denied_hint().c_str());
            return kExitFailed;
        }
    }
    if (err == aErrNotFound) {
        std::fprintf(stderr, "hint: no device %s was found%s: lvctl list shows the devices found\n",
                     serial.c_str(),
                     o.transport == LvctlOptions::Transport::USB   ? " over USB"
                     : o.transport == LvctlOptions::Transport::TCP ? " over TCP/IP"
                                                                   : " among served devices");
        return kExitDeviceNotFound;
    }
    // A refused connection to a device that is still found (it still
    // announces itself) is a device held by another process, over USB as
    // over TCP/IP; at an address (--direct), one that is not found is
    // missing.
    const bool overTcp = o.direct || o.transport == LvctlOptions::Transport::TCP;
    const bool seen =
        err == aErrConnection && (overTcp || o.transport == LvctlOptions::Transport::USB) &&
        discovered(overTcp ? LINK_TCPIP : LINK_USB, o.serial, overTcp ? o.networkInterface : 0);
    if (err == aErrConnection && o.direct && !seen) {
        std::fprintf(stderr,
                     "hint: nothing answered at %s:%u and no device %s was found over TCP/IP: "
                     "lvctl list -t TCP shows the devices found\n",
                     lvctlDotted(o.ipAddress).c_str(), unsigned(o.ipPort), serial.c_str());
        return kExitDeviceNotFound;
    }
    if (err == aErrBusy || seen) {
        if (discovered(LINK_ANET, o.serial, o.networkInterface))
            std::fprintf(stderr,
                         "hint: %s is held and served by another process: reach it through that "
                         "process with -t ANET (no --direct)\n",
                         serial.c_str());
        else
            std::fprintf(stderr,
                         "hint: %s is attached but held by another process: wait until it lets "
                         "go, or reach it with -t ANET once that process serves it\n",
                         serial.c_str());
        return kExitDeviceBusy;
    }
    return lvctlConnectExit(err);
}

}  // namespace

aErr lvctlConnect(const LvctlOptions& o, const ConnectMode& mode, Module& module) {
    aNetConfig config;
    config.enabled = mode.networking;
    config.fallback = mode.fallback;
    config.localOnly = mode.localOnly;
    if (mode.networkInterface != 0) config.networkInterface = mode.networkInterface;
    config.insecure = o.insecure;
    aHandshake_ClearRefusal();
    if (!o.serverCertificate.empty() &&
        aKeys_SetServerCertificate(o.serverCertificate.c_str()) != aErrNone)
        return aErrNotFound;
    aErr err = module.setConfig(config);
    if (err != aErrNone) return err;
    if (o.direct) {
        linkSpec* spec = aLinkSpec_Create(LINK_TCPIP);
        if (!spec) return aErrMemory;
        spec->serialNumber = o.serial;
        spec->t.ip.ipAddress = o.ipAddress;
        spec->t.ip.ipPort = o.ipPort;
        err = module.connectFromSpec(*spec);
        aLinkSpec_Destroy(&spec);
    } else {
        err = module.connect(lvctlLinkType(o.transport), o.serial);
    }
    if (err != aErrNone) return err;
    unsigned char address = 0;
    err = module.getLink()->getModuleAddress(&address);
    if (err != aErrNone) return err;
    module.setModuleAddress(address);
    return aErrNone;
}

int lvctlOpen(const LvctlOptions& o, const ConnectMode& mode, Module& module) {
    aErr err = lvctlConnect(o, mode, module);
    if (err != aErrNone) return connectFail(o, mode, err);
    if (!o.direct) return 0;  // discovery found it by its serial number
    // An address says nothing about which device answers there.
    const std::string where = lvctlDotted(o.ipAddress) + ":" + std::to_string(o.ipPort);
    SystemClass system;
    unsigned int serial = 0;
    err = system.init(&module, 0);
    if (err == aErrNone) err = system.getSerialNumber(&serial);
    if (err != aErrNone) {
        module.disconnect();
        return lvctlFail("cannot read the serial number of the device at " + where, err);
    }
    if (serial != o.serial) {
        module.disconnect();
        return lvctlFailText("the device at " + where + " is " + lvctlSerialText(serial) +
                             ", not " + lvctlSerialText(o.serial) + ": nothing was sent to it");
    }
    return 0;
}

// The device of -d on the network of the router of -r.
int throughRouter(const LvctlOptions& o, Stop& stop, const std::function<int(Module&)>& work) {
    Module router(kModuleAddress, false, 0);
    if (const int code = lvctlOpenRouter(o, router)) return code;
    int code = -1;
    lvctlWalkRouter(router, stop, [&](const RouterChild& child, Module& module) {
        if (child.serial != o.serial) return true;
        code = work(module);
        return false;
    });
    lvctlCloseRouter(router);
    if (code >= 0) return code;
    if (stop.signalled()) return lvctlFailText("interrupted");
    lvctlFailText("cannot connect to " + lvctlSerialText(o.serial) +
                  ": not on the network of router " + lvctlSerialText(o.routerSerial));
    std::fprintf(stderr, "hint: lvctl list -r %s shows the modules behind that router\n",
                 lvctlSerialText(o.routerSerial).c_str());
    return kExitDeviceNotFound;
}

int lvctlWithDevice(const LvctlOptions& o, Stop& stop, const std::function<int(Module&)>& work) {
    if (o.routerSerial != 0) return throughRouter(o, stop, work);
    Module module(kModuleAddress, false, 0);
    // Straight to the device, unless it is one that another process serves.
    ConnectMode mode;
    mode.networking = o.transport == LvctlOptions::Transport::ANET;
    mode.networkInterface = o.networkInterface;
    if (const int code = lvctlOpen(o, mode, module)) return code;
    const int code = work(module);
    module.disconnect();
    return code;
}
