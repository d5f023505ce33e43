/*
 * Formats the Updater's console output: discovered devices as a table, a device's build list, and
 * a chip fingerprint. The device table has two column layouts, and the TCP/IP one adds a bracketed
 * address column. Rows for devices that could not be opened carry the error code instead of
 * versions, and one hint follows the table when any such row was printed.
 */
#include "CommandOutput.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

void _display_device_list(UpdaterDisplayInterface& display, const std::vector<DeviceInfo>& list,
                          linkType type) {
    // Any link type other than USB or TCP/IP is titled Unknown, and the header below then takes
    // the TCP/IP layout.
    const char* typeName = type == LINK_USB ? "USB" : type == LINK_TCPIP ? "TCPIP" : "Unknown";
    display.message(UpdaterDisplayInterface::Info, "Discovered Devices: (%s)", typeName);
    if (list.empty()) {
        display.message(UpdaterDisplayInterface::Info, "    No devices found.");
        return;
    }
    if (type == LINK_USB)
        display.message(UpdaterDisplayInterface::Info,
                        "    Device    Module   Router  Model          Firmware Version (Build)    "
                        "Device Name");
    else
        display.message(UpdaterDisplayInterface::Info,
                        "    Device    Module   Router  Model          Firmware Version (Build)   "
                        "[IP address]       Device Name");

    // Set when any device row reports an error, so the hint after the loop appears once, however
    // many devices failed.
    bool unreachable = false;
    for (const DeviceInfo& device : list) {
        const linkSpec& spec = device.spec;
        const char* model = aDefs_GetModelName(spec.model);
        // A model number without a name prints as Unknown rather than passing null to the format.
        if (!model) model = "Unknown";
        unreachable = unreachable || device.error != aErrNone;
        if (spec.type == LINK_TCPIP) {
            uint8_t ip[4];
            std::memcpy(ip, &spec.t.ip.ipAddress, sizeof(ip));
            char address[20];
            std::snprintf(address, sizeof(address), "[%d.%d.%d.%d]", ip[0], ip[1], ip[2], ip[3]);
            // A device that could not be opened has no version to show: zeros
            // would read as a device without firmware.
            if (device.error != aErrNone) {
                display.message(UpdaterDisplayInterface::Info,
                                "    %08X  [Error (%d): Is someone else connected to this "
                                "device?]  %s",
                                spec.serialNumber, static_cast<int>(device.error), address);
                continue;
            }
            // %10u fits any 32-bit build (4294967295 has ten digits), keeping the columns aligned;
            // %-17s pads the address to the header's width.
            display.message(
                UpdaterDisplayInterface::Info,
                "    %08X  %02X       %02X      %-12s %3d.%d.%d (%10u)        %-17s  %s",
                spec.serialNumber, spec.moduleAddress, spec.routerAddress, model,
                device.versionMajor, device.versionMinor, static_cast<int>(device.versionPatch),
                device.build, address, device.deviceName.c_str());
        } else if (device.error != aErrNone) {
            // USB rows have no address, so an error row needs only the serial and the code.
            display.message(UpdaterDisplayInterface::Info,
                            "    %08X  [Error (%d): Is someone else connected to this device?]",
                            spec.serialNumber, static_cast<int>(device.error));
        } else {
            display.message(UpdaterDisplayInterface::Info,
                            "    %08X  %02X       %02X      %-12s %3d.%d.%d (%10u)         %s",
                            spec.serialNumber, spec.moduleAddress, spec.routerAddress, model,
                            device.versionMajor, device.versionMinor,
                            static_cast<int>(device.versionPatch), device.build,
                            device.deviceName.c_str());
        }
    }
    // Shown at Error level after the table, so the table itself stays on Info.
    if (unreachable)
        display.message(UpdaterDisplayInterface::Error,
                        "hint: a device with an error line was found but could not be opened: "
                        "another process most likely holds it (lvctl -t ANET reaches a device "
                        "that lvctl serve holds); stop that process or wait, then search again");
}

// Each column is padded and cut to 15 characters, so a longer build or version string is truncated
// rather than wrapped.
void _display_builds(UpdaterDisplayInterface& display, unsigned serial,
                     const std::vector<std::pair<std::string, std::string>>& builds) {
    if (builds.empty()) {
        display.message(UpdaterDisplayInterface::Info, "No builds found for device [%08X]", serial);
        return;
    }
    display.message(UpdaterDisplayInterface::Info, "Build List for device [%08X]:\n", serial);
    display.message(UpdaterDisplayInterface::Info, "%-15.15s\t%-15.15s", "Build", "Version");
    for (const auto& entry : builds)
        display.message(UpdaterDisplayInterface::Info, "%-15.15s\t%-15.15s", entry.first.c_str(),
                        entry.second.c_str());
}

// Prints the four words as zero-padded eight-digit hex, in word order.
void _display_fingerprint(UpdaterDisplayInterface& display, const Fingerprint& fingerprint) {
    display.message(UpdaterDisplayInterface::Info, "[ %08X %08X %08X %08X ]", fingerprint.words[0],
                    fingerprint.words[1], fingerprint.words[2], fingerprint.words[3]);
}
