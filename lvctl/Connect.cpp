#include "Connect.h"

#include "Link.h"
#include "Lumivance2/common/aDefs.h"

using Morvanex::Lumivance::aNetConfig;
using Morvanex::Lumivance::Module;

linkType lvctlLinkType(LvctlArgs::Transport transport) {
    switch (transport) {
        case LvctlArgs::Transport::USB:
            return LINK_USB;
        case LvctlArgs::Transport::TCP:
            return LINK_TCPIP;
        case LvctlArgs::Transport::ANET:
            break;
    }
    return LINK_ANET;
}

aErr lvctlConnect(const LvctlArgs& a, const ConnectMode& mode, Module& module) {
    aNetConfig config;
    config.enabled = mode.networking;
    config.fallback = mode.fallback;
    config.localOnly = mode.localOnly;
    if (mode.networkInterface != 0) config.networkInterface = mode.networkInterface;
    aErr err = module.setConfig(config);
    if (err != aErrNone) return err;
    if (a.direct) {
        linkSpec* spec = aLinkSpec_Create(LINK_TCPIP);
        if (!spec) return aErrMemory;
        spec->serialNumber = a.serial;
        spec->t.ip.ipAddress = a.ipAddress;
        spec->t.ip.ipPort = a.ipPort;
        err = module.connectFromSpec(*spec);
        aLinkSpec_Destroy(&spec);
    } else {
        err = module.connect(lvctlLinkType(a.transport), a.serial);
    }
    if (err != aErrNone) return err;
    unsigned char address = 0;
    err = module.getLink()->getModuleAddress(&address);
    if (err != aErrNone) return err;
    module.setModuleAddress(address);
    return aErrNone;
}
