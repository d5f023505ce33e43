// SDP transport over USB HID through hidapi (hidraw backend): command and
// data reports out, security and status reports in.
#include "HID_SDPLoader.h"

#include <hidapi/hidapi.h>

#include "HID_SDPReport.h"
#include "app/Log.h"

namespace {
// A ROM answers a command with two reports; more than this many in one read
// is a device that never stops talking.
constexpr int kMaxReportsPerRead = 64;
}  // namespace

HID_SDPLoader::HID_SDPLoader(uint16_t vendor, uint16_t product)
    : vendorId(vendor), productId(product) {}

HID_SDPLoader::~HID_SDPLoader() {
    if (device) hid_close(device);
    device = nullptr;
    hid_exit();
}

bool HID_SDPLoader::init() {
    if (device) return true;
    if (hid_init() != 0) return false;
    device = hid_open(vendorId, productId, nullptr);
    Log::log(DEBUG_iMXSerial, "handle: %p\n", static_cast<void*>(device));
    return device != nullptr;
}

long HID_SDPLoader::writeData(const SDPBuffer& packet) {
    if (!device || packet.empty()) return -1;
    const SDPBuffer report = SDPHid::fullReport(packet);
    return hid_write(device, report.data(), report.size());
}

long HID_SDPLoader::readData(SDPBuffer& buffer, int timeoutMs) {
    if (!device) return -1;
    long total = 0;
    uint8_t report[MAX_READ_BYTES];
    for (int i = 0; i < kMaxReportsPerRead; ++i) {
        int n = hid_read_timeout(device, report, sizeof report, timeoutMs);
        if (n <= 0) break;
        total += long(SDPHid::appendReport(buffer, report, size_t(n)));
    }
    return total;
}

bool HID_SDPLoader::getDataFromBuffer(const SDPBuffer& buffer, size_t index, uint32_t& value) {
    return SDPHid::replyWord(buffer, index, value);
}
