// Devices that are attached but whose device node this user may not open.
// Without the udev rules (or outside their group) a module looks exactly like
// no module at all: discovery cannot read a serial number it cannot open. The
// kernel's sysfs tells them apart, so a failure can say "permission denied"
// and name the rule file and the group instead of "not found".
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "UpdaterDisplayInterface.h"

// The file that opens the devices to the seat's user and the group.
extern const char* const kDeviceRulesFile;
extern const char* const kDeviceGroup;

struct DeniedDevice {
    std::string name;  // the USB serial string ("" when it has none)
    std::string node;  // /dev/bus/usb/BBB/DDD or /dev/hidrawN
};

// USB devices of the module family (or of one serial number, when given)
// whose node refuses this user.
std::vector<DeniedDevice> _denied_family_devices(uint32_t serial = 0);

// hidraw nodes of USB HID devices vendor:product that refuse this user.
std::vector<DeniedDevice> _denied_hidraw_devices(uint16_t vendor, uint16_t product);

// One "Permission denied" line per device (`what`: "USB device", "i.MX ROM")
// and one hint naming the rule file and the group; false when `denied` is empty.
bool _show_denied(UpdaterDisplayInterface& display, const std::vector<DeniedDevice>& denied,
                  const char* what);

// The same hint as one line of text, for tools that print their own lines.
std::string _denied_hint();
