#include "Connect.h"

#include "Link.h"
#include "Lumivance2/common/aDefs.h"
#include "NetText.h"
#include "Output.h"
#include "SystemClass.h"

using Morvanex::Lumivance::aNetConfig;
using Morvanex::Lumivance::Module;
using Morvanex::Lumivance::SystemClass;

namespace {

constexpr unsigned char kModuleAddress = 2;  // until the device tells its own

}  // namespace

aErr lvctlConnect(const LvctlOptions& o, const ConnectMode& mode, Module& module) {
    aNetConfig config;
    config.enabled = mode.networking;
    config.fallback = mode.fallback;
    config.localOnly = mode.localOnly;
    if (mode.networkInterface != 0) config.networkInterface = mode.networkInterface;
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
    if (err != aErrNone) return lvctlConnectFail(o.serial, err);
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

int lvctlWithDevice(const LvctlOptions& o, const std::function<int(Module&)>& work) {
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
