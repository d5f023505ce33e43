/*
 * Drives a Linux uhid device. create opens the uhid node and writes a CREATE2 event carrying the
 * ROM report descriptor, after which the kernel presents a USB HID device. onReadable reads one
 * kernel event per call into the reused event_ buffer. It returns output reports, tracks open and
 * close, and answers feature report requests with EIO. sendInput wraps a report in an INPUT2
 * event. destroy removes the device, while the descriptor stays open until the destructor.
 */
#include "unix_uhid.h"

#include <fcntl.h>
#include <linux/input.h>
#include <linux/uhid.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

namespace imxrom {

std::vector<uint8_t> romReportDescriptor() {
    // clang-format off
    return {
        0x06, 0x00, 0xFF,  // usage page (vendor 0xFF00)
        0x09, 0x01,        // usage 1
        0xA1, 0x01,        // collection (application)
        0x15, 0x00,        //   logical minimum 0
        0x26, 0xFF, 0x00,  //   logical maximum 255
        0x75, 0x08,        //   report size 8 bits
        0x85, 0x01,        //   report ID 1: command, 16 bytes out
        0x09, 0x01, 0x95, 0x10, 0x91, 0x02,
        0x85, 0x02,        //   report ID 2: data, 1024 bytes out
        0x09, 0x01, 0x96, 0x00, 0x04, 0x91, 0x02,
        0x85, 0x03,        //   report ID 3: security mode, 4 bytes in
        0x09, 0x01, 0x95, 0x04, 0x81, 0x02,
        0x85, 0x04,        //   report ID 4: status or data, 64 bytes in
        0x09, 0x01, 0x95, 0x40, 0x81, 0x02,
        0xC0,              // end collection
    };
    // clang-format on
}

namespace {
// uhid takes one whole event per write, so a short write counts as failure. EINTR is retried; on
// the non-blocking descriptor, EAGAIN returns false.
bool writeEvent(int fd, const uhid_event& ev) {
    for (;;) {
        ssize_t n = ::write(fd, &ev, sizeof ev);
        if (n == ssize_t(sizeof ev)) return true;
        if (n < 0 && errno == EINTR) continue;
        return false;
    }
}
}  // namespace

struct UhidDevice::Event {
    uhid_event ev;
};

// The large kernel event is allocated once and reused by every onReadable call.
UhidDevice::UhidDevice() : event_(new Event) {}

UhidDevice::~UhidDevice() {
    destroy();
    if (fd_ >= 0) ::close(fd_);
}

bool UhidDevice::create(const std::string& path, uint16_t vendor, uint16_t product,
                        const std::string& name, std::string& error) {
    fd_ = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NONBLOCK);
    if (fd_ < 0) return error = path + ": " + std::strerror(errno), false;
    // Heap rather than stack because of the event's size; zeroing it leaves every field not set
    // below at zero.
    auto ev = std::make_unique<uhid_event>();
    std::memset(ev.get(), 0, sizeof *ev);
    ev->type = UHID_CREATE2;
    uhid_create2_req& c = ev->u.create2;
    // snprintf truncates the name to the fixed array and always NUL-terminates it.
    std::snprintf(reinterpret_cast<char*>(c.name), sizeof c.name, "%s", name.c_str());
    std::snprintf(reinterpret_cast<char*>(c.phys), sizeof c.phys, "imx_rom-%d", int(getpid()));
    const std::vector<uint8_t> rd = romReportDescriptor();
    std::memcpy(c.rd_data, rd.data(), rd.size());
    // rd_size tells the kernel how many bytes of rd_data form the descriptor.
    c.rd_size = uint16_t(rd.size());
    c.bus = BUS_USB;
    c.vendor = vendor;
    c.product = product;
    if (!writeEvent(fd_, *ev))
        return error = "UHID_CREATE2: " + std::string(std::strerror(errno)), false;
    // created_ gates sendInput and destroy, so neither writes events before create has succeeded.
    created_ = true;
    return true;
}

std::optional<std::vector<uint8_t>> UhidDevice::onReadable(bool& drained) {
    // drained stays true for every path that got no event: no descriptor, EAGAIN, or a read too
    // short to hold the event type.
    drained = true;
    if (fd_ < 0) return std::nullopt;
    uhid_event* ev = &event_->ev;
    ssize_t n = ::read(fd_, ev, sizeof *ev);
    if (n < ssize_t(sizeof ev->type)) return std::nullopt;
    drained = false;
    switch (ev->type) {
        case UHID_OPEN:
            opened_ = true;
            break;
        case UHID_CLOSE:
            opened_ = false;
            break;
        case UHID_OUTPUT: {
            const uhid_output_req& o = ev->u.output;
            // A size larger than the data array yields only the array's bytes; the first byte is
            // the report ID.
            const size_t size = std::min<size_t>(o.size, sizeof o.data);
            return std::vector<uint8_t>(o.data, o.data + size);
        }
        case UHID_GET_REPORT: {
            const uint32_t id = ev->u.get_report.id;
            // The id is saved before the buffer is cleared for reuse, because the kernel matches
            // each reply to its request by that id.
            std::memset(ev, 0, sizeof *ev);
            ev->type = UHID_GET_REPORT_REPLY;
            ev->u.get_report_reply.id = id;
            ev->u.get_report_reply.err = EIO;
            writeEvent(fd_, *ev);
            break;
        }
        case UHID_SET_REPORT: {
            const uint32_t id = ev->u.set_report.id;
            std::memset(ev, 0, sizeof *ev);
            ev->type = UHID_SET_REPORT_REPLY;
            ev->u.set_report_reply.id = id;
            ev->u.set_report_reply.err = EIO;
            writeEvent(fd_, *ev);
            break;
        }
        default:
            break;  // UHID_START, UHID_STOP
    }
    return std::nullopt;
}

bool UhidDevice::sendInput(const std::vector<uint8_t>& report) {
    // Before create or after destroy, the report is not sent and false is returned.
    if (!created_) return false;
    auto ev = std::make_unique<uhid_event>();
    std::memset(ev.get(), 0, sizeof *ev);
    ev->type = UHID_INPUT2;
    // A report longer than the input event's data area is cut to that length.
    const size_t size = std::min(report.size(), sizeof ev->u.input2.data);
    std::memcpy(ev->u.input2.data, report.data(), size);
    ev->u.input2.size = uint16_t(size);
    return writeEvent(fd_, *ev);
}

void UhidDevice::destroy() {
    // A second call does nothing; opened_ is cleared too, since no host can hold a removed device
    // open.
    if (!created_ || fd_ < 0) return;
    uhid_event ev;
    std::memset(&ev, 0, sizeof ev);
    ev.type = UHID_DESTROY;
    writeEvent(fd_, ev);
    created_ = false;
    opened_ = false;
}

}  // namespace imxrom
