// Attached devices whose node refuses this user, read from sysfs (readable by
// everyone) and checked with access(2) against /dev.
#include <dirent.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "DeviceAccess.h"
#include "Lumivance2/common/lvusb_driver.h"

const char* const kDeviceRulesFile = "/usr/lib/udev/rules.d/70-lumivance.rules";
const char* const kDeviceGroup = "plugdev";

namespace {

// Returns only the first line, without its newline, and an empty string when the file is missing
// or unreadable; callers treat empty as absent.
std::string readLine(const std::string& path) {
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line;
}

bool refused(const std::string& node) {
    // A node counts as refused only when access fails with EACCES or EPERM, so a node that does
    // not exist or fails for another reason is not reported; errno is read only after a failing
    // call because of the short-circuit.
    return access(node.c_str(), R_OK | W_OK) != 0 && (errno == EACCES || errno == EPERM);
}

// Directory entries of `path` other than "." and "..".
std::vector<std::string> entries(const char* path) {
    std::vector<std::string> names;
    DIR* dir = opendir(path);
    // A directory that cannot be opened yields an empty list, so no devices are reported.
    if (!dir) return names;
    // A sysfs directory is finite; the walk ends with it.
    while (dirent* entry = readdir(dir)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    closedir(dir);
    return names;
}

std::string userName() {
    if (const passwd* entry = getpwuid(getuid())) return entry->pw_name;
    const char* user = std::getenv("USER");
    // Falls back to $USER when there is no password entry, then to the literal text USER, so the
    // hint has a name to print.
    return user && *user ? user : "USER";
}

}  // namespace

std::vector<DeniedDevice> _denied_family_devices(uint32_t serial) {
    std::vector<DeniedDevice> denied;
    const std::string bus = "/sys/bus/usb/devices/";
    for (const std::string& name : entries(bus.c_str())) {
        const std::string dir = bus + name + "/";
        const std::string vendor = readLine(dir + "idVendor");
        const std::string product = readLine(dir + "idProduct");
        if (vendor.empty() || product.empty()) continue;  // an interface, not a device
        // sysfs gives the IDs as hex text, e.g. "1a2b" becomes 0x1A2B.
        const unsigned long vid = std::strtoul(vendor.c_str(), nullptr, 16);
        const unsigned long pid = std::strtoul(product.c_str(), nullptr, 16);
        if (!lvusb_is_family_device(uint16_t(vid), uint16_t(pid))) continue;
        const std::string text = readLine(dir + "serial");
        // A serial of 0 takes every family device; otherwise the sysfs text must equal the serial
        // as eight upper-case hex digits exactly, e.g. 0x0B000001 gives "0B000001".
        if (serial != 0) {
            char wanted[9];
            std::snprintf(wanted, sizeof wanted, "%08X", unsigned(serial));
            if (text != wanted) continue;
        }
        const int busnum = std::atoi(readLine(dir + "busnum").c_str());
        const int devnum = std::atoi(readLine(dir + "devnum").c_str());
        char node[40];
        // Bus and device numbers are zero-padded to three digits: bus 1, device 7 gives
        // /dev/bus/usb/001/007.
        std::snprintf(node, sizeof node, "/dev/bus/usb/%03d/%03d", busnum, devnum);
        if (refused(node)) denied.push_back({text, node});
    }
    return denied;
}

std::vector<DeniedDevice> _denied_hidraw_devices(uint16_t vendor, uint16_t product) {
    std::vector<DeniedDevice> denied;
    char id[40];
    // Vendor 0x1234 and product 0x5678 give HID_ID=0003:00001234:00005678, which must equal a
    // whole uevent line.
    std::snprintf(id, sizeof id, "HID_ID=0003:%08X:%08X", unsigned(vendor), unsigned(product));
    const std::string cls = "/sys/class/hidraw/";
    for (const std::string& name : entries(cls.c_str())) {
        std::ifstream uevent(cls + name + "/device/uevent");
        std::string line;
        bool match = false;
        while (!match && std::getline(uevent, line)) match = line == id;
        const std::string node = "/dev/" + name;
        // A missing uevent file leaves match false; hidraw entries carry an empty name.
        if (match && refused(node)) denied.push_back({"", node});
    }
    return denied;
}

std::string _denied_hint() {
    return std::string("hint: ") + kDeviceRulesFile + " gives these devices to the user at the " +
           "machine's seat and to the group " + kDeviceGroup + ": install it (then udevadm " +
           "control --reload-rules and udevadm trigger), and on a machine without a seat add " +
           "this user to the group (usermod -aG " + kDeviceGroup + " " + userName() +
           ") and log in again";
}

bool _show_denied(UpdaterDisplayInterface& display, const std::vector<DeniedDevice>& denied,
                  const char* what) {
    // Prints nothing and returns false for an empty list; otherwise one error per device, then the
    // hint once.
    if (denied.empty()) return false;
    for (const DeniedDevice& d : denied)
        display.message(UpdaterDisplayInterface::Error, "Permission denied: cannot open %s %s(%s)",
                        what, d.name.empty() ? "" : (d.name + " ").c_str(), d.node.c_str());
    display.message(UpdaterDisplayInterface::Error, "%s", _denied_hint().c_str());
    return true;
}
