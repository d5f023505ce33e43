/*
 * Picks the hint printed after a failed connection. It tells apart a device this user may not
 * open, one that was not found, one attached over USB but held by another process, and one that
 * did not answer.
 */
#include "ConnectHint.h"

#include <cstring>

#include "DeviceAccess.h"
#include "Lumivance2/common/discover.h"

namespace {

uint32_t loopback() {
    const uint8_t bytes[4] = {127, 0, 0, 1};
    uint32_t value;
    std::memcpy(&value, bytes, sizeof value);
    return value;
}

// The spec found only answers yes or no, so it is destroyed at once.
bool attachedByUsb(uint32_t serial) {
    linkSpec* spec = aDiscovery_FindModule(LINK_USB, serial, loopback());
    if (!spec) return false;
    aLinkSpec_Destroy(&spec);
    return true;
}

}  // namespace

void _connect_failure_hint(UpdaterDisplayInterface& display, uint32_t serial, aErr err) {
    // Attached, but its node refuses this user: no search could have found it.
    if ((err == aErrNotFound || err == aErrPermission) &&
        _show_denied(display, _denied_family_devices(serial), "USB device"))
        return;
    if (err == aErrNotFound) {
        display.message(UpdaterDisplayInterface::Error,
                        "hint: no device %08X was found over USB or TCP/IP: check that it is "
                        "attached and powered; Updater -D (or -D -t TCP) lists the devices found",
                        serial);
        return;
    }
    // For any other error, a USB search that finds the serial means the device is there but busy.
    // For example, aErrPermission with no denied node lands here.
    if (attachedByUsb(serial)) {
        display.message(UpdaterDisplayInterface::Error,
                        "hint: %08X is attached but could not be opened (%s): another process "
                        "holds it (lvctl serve, another Updater; lvctl -t ANET reaches a device "
                        "that lvctl serve holds); wait until it lets go, then run the same "
                        "command again",
                        serial, aError_GetErrorText(err));
        return;
    }
    display.message(UpdaterDisplayInterface::Error, "hint: %08X did not answer (%s)", serial,
                    aError_GetErrorText(err));
}
