// How lvctl reaches the device named on its command line.
#pragma once

#include <functional>

#include "Lumivance2/common/aError.h"
#include "Module.h"
#include "Options.h"
#include "Stop.h"

// What the connection may do beyond opening the device.
struct ConnectMode {
    // Share the device through a local network server and talk to it as a
    // client; also the only way to reach a device served by another process.
    bool networking = false;
    // When the device cannot be opened, look for it among served devices.
    bool fallback = false;
    // The server binds loopback only (else the chosen interface, with beacons).
    bool localOnly = true;
    // Interface (network byte order) for the server and for discovery; 0: the
    // default (loopback).
    uint32_t networkInterface = 0;
};

// Connects `module` to the device of `o` (by -a address, else by serial
// number over the -t transport) and learns its module address.
aErr lvctlConnect(const LvctlOptions& o, const ConnectMode& mode,
                  Morvanex::Lumivance::Module& module);

// lvctlConnect, then, for a device named by its address (-a), a check that
// the device there has the serial number of -d before anything else is sent
// to it. Returns 0, or the exit code after the failure's one line (the module
// is then disconnected).
int lvctlOpen(const LvctlOptions& o, const ConnectMode& mode, Morvanex::Lumivance::Module& module);

// Connects to the device of `o` straight (or through its server with -t
// ANET, or through the router of -r), runs `work` on it and disconnects.
// Returns the exit code: that of `work`, or of the failed connection after
// its one line.
int lvctlWithDevice(const LvctlOptions& o, Stop& stop,
                    const std::function<int(Morvanex::Lumivance::Module&)>& work);
