// The exit codes of lvctl, shown in its --help and in README.
#pragma once

#include "Lumivance2/common/aError.h"

enum LvctlExit : int {
    kExitDone = 0,
    kExitFailed = 1,
    kExitBadCommandLine = 2,
    kExitDeviceNotFound = 3,
    kExitDeviceBusy = 4,
    kExitServerFailed = 5,
    // The server of a served device refused the handshake (keys, --insecure).
    kExitRefused = 6,
};

// The exit code for a device that could not be reached with `err`.
inline int lvctlConnectExit(aErr err) {
    if (err == aErrNotFound) return kExitDeviceNotFound;
    if (err == aErrBusy) return kExitDeviceBusy;
    return kExitFailed;
}
