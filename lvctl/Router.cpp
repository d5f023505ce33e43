/*
 * Opens a router module by its serial number and routes to it, then walks its I2C network and
 * connects to each attached module through the router's link. lvctlOpenRouter must succeed before
 * lvctlWalkRouter is called, and lvctlCloseRouter undoes the routing.
 */
#include "Router.h"

#include "Connect.h"
#include "I2CClass.h"
#include "Link.h"
#include "Output.h"
#include "SystemClass.h"

using Morvanex::Lumivance::aNetConfig;
using Morvanex::Lumivance::I2CClass;
using Morvanex::Lumivance::Module;
using Morvanex::Lumivance::SystemClass;

namespace {

constexpr unsigned kFirstAddress = 2;
constexpr unsigned kLastAddress = 252;
constexpr unsigned char kI2CSpeed = 3;

}  // namespace

int lvctlOpenRouter(const LvctlOptions& o, Module& router) {
    // A copy of the options, with the router's serial in place of the device's, opens the router
    // through the common path.
    LvctlOptions r = o;
    r.serial = o.routerSerial;
    ConnectMode mode;
    mode.networking = o.transport == LvctlOptions::Transport::ANET;
    mode.networkInterface = o.networkInterface;
    if (const int code = lvctlOpen(r, mode, router)) return code;
    SystemClass system;
    aErr err = system.init(&router, 0);
    if (err == aErrNone) err = system.routeToMe(1);
    // Either failure disconnects the router before the error is reported.
    if (err != aErrNone) {
        router.disconnect();
        return lvctlFail("router " + lvctlSerialText(o.routerSerial) + ": routing to it", err);
    }
    I2CClass i2c;
    // The bus speed is set only when I2C opens; a failure here does not fail the open.
    if (i2c.init(&router, 0) == aErrNone) i2c.setSpeed(kI2CSpeed);
    return 0;
}

void lvctlCloseRouter(Module& router) {
    SystemClass system;
    if (system.init(&router, 0) == aErrNone) system.routeToMe(0);
    router.disconnect();
}

void lvctlWalkRouter(Module& router, Stop& stop,
                     const std::function<bool(const RouterChild&, Module&)>& each) {
    I2CClass i2c;
    if (i2c.init(&router, 0) != aErrNone) return;
    const unsigned routerAddress = router.getModuleAddress();
    // The walk covers even addresses 2, 4, ... 252 and skips the router's own address; a stop ends
    // the walk between addresses.
    for (unsigned address = kFirstAddress; address <= kLastAddress && !stop.stopRequested();
         address += 2) {
        if (address == routerAddress) continue;
        const unsigned char probe[2] = {0, 0};
        // An address whose two-byte probe write fails is taken as empty.
        if (i2c.write(static_cast<unsigned char>(address), sizeof probe, probe) != aErrNone)
            continue;
        Module child(static_cast<unsigned char>(address), false, 0);
        aNetConfig config;
        config.enabled = false;  // the router's link carries it
        if (child.setConfig(config) != aErrNone) continue;
        if (child.connectThroughLinkModule(&router) != aErrNone) continue;
        RouterChild found;
        found.address = address;
        SystemClass system;
        aErr err = system.init(&child, 0);
        if (err == aErrNone) err = system.getSerialNumber(&found.serial);
        if (err == aErrNone) err = system.getModel(&found.model);
        // A child whose serial or model cannot be read is skipped without calling each. Every
        // child is disconnected before the walk goes on or ends.
        const bool more = err != aErrNone || each(found, child);
        child.disconnect();
        if (!more) return;
    }
}
