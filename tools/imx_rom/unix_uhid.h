// A userspace HID device through Linux uhid (/dev/uhid): created with the
// ROM's report descriptor, output reports from the host in, input reports out.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace imxrom {

class UhidDevice {
  public:
    UhidDevice();
    ~UhidDevice();
    UhidDevice(const UhidDevice&) = delete;
    UhidDevice& operator=(const UhidDevice&) = delete;

    // Opens `path` (normally /dev/uhid) and creates the device as a USB HID
    // device with this vendor, product and name.
    bool create(const std::string& path, uint16_t vendor, uint16_t product, const std::string& name,
                std::string& error);
    int fd() const { return fd_; }
    // Reads one event; gives the output report it carried (ID first), if any.
    // Requests for feature reports are refused; other events are noted only.
    // `drained` is set when no event was waiting.
    std::optional<std::vector<uint8_t>> onReadable(bool& drained);
    bool sendInput(const std::vector<uint8_t>& report);
    // Removes the device from the bus (the fd stays open until destruction).
    void destroy();
    bool opened() const { return opened_; }  // a host has the device open

  private:
    struct Event;  // the kernel's uhid_event (about 4 KiB), read into again and again
    std::unique_ptr<Event> event_;
    int fd_ = -1;
    bool created_ = false;
    bool opened_ = false;
};

// The ROM's report descriptor: vendor page, output reports 1 (16 bytes) and
// 2 (1024 bytes), input reports 3 (4 bytes) and 4 (64 bytes).
std::vector<uint8_t> romReportDescriptor();

}  // namespace imxrom
