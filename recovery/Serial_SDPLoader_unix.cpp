// SDP transport over a serial port: raw bytes at 115200 baud, 8N1, no flow
// control. Commands go out without the HID report ID; replies are the ROM's
// bytes as they come (security mode, then the reply word).
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>

#include "Lumivance2/common/aTime.h"
#include "Serial_SDPLoader.h"
#include "app/Log.h"

namespace {
// Settling time of a freshly configured port before its buffers are flushed.
constexpr unsigned long kSettleMs = 1000;
// A port that accepts no byte for this long is given up.
constexpr uint64_t kWriteStallMs = 2000;
// Pause between writes that the port did not take.
constexpr int kWriteRetryMs = 1;
// At most this many bytes are taken in one read, so a babbling line ends it.
constexpr size_t kMaxReadBytes = 64 * 1024;
}  // namespace

struct PrivateSerial_SDPLoader {
    int fd = 0;  // 0: closed
    std::string path;
    termios settings{};
};

Serial_SDPLoader::Serial_SDPLoader(const std::string& portPath)
    : port(std::make_unique<PrivateSerial_SDPLoader>()) {
    port->path = portPath;
}

Serial_SDPLoader::~Serial_SDPLoader() {
    if (port->fd > 0) {
        tcflush(port->fd, TCIOFLUSH);
        close(port->fd);
    }
    port->fd = 0;
}

bool Serial_SDPLoader::init() {
    if (port->fd > 0) return true;
    int fd = open(port->path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    if (!isatty(fd)) {
        close(fd);
        return false;
    }
    termios& t = port->settings;
    t = termios{};
    t.c_cflag = CS8 | CREAD | CLOCAL;
    t.c_iflag = 0;
    t.c_oflag = 0;
    t.c_lflag = 0;
    t.c_cc[VMIN] = 0;
    t.c_cc[VTIME] = 0;
    cfsetispeed(&t, B115200);
    cfsetospeed(&t, B115200);
    if (tcsetattr(fd, TCSAFLUSH, &t) != 0) {
        close(fd);
        return false;
    }
    port->fd = fd;
    aTime_MSSleep(kSettleMs);
    tcflush(fd, TCIOFLUSH);
    return true;
}

long Serial_SDPLoader::writeData(const SDPBuffer& packet) {
    if (port->fd <= 0 || packet.empty()) return -1;
    // The first byte is the HID report ID, which a UART does not carry.
    const uint8_t* p = packet.data() + 1;
    size_t left = packet.size() - 1;
    long sent = 0;
    uint64_t lastProgress = aTime_GetMSTicks();
    while (left > 0) {
        ssize_t n = write(port->fd, p, left);
        if (n > 0) {
            p += n;
            left -= size_t(n);
            sent += n;
            lastProgress = aTime_GetMSTicks();
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EINTR) return sent > 0 ? sent : -1;
        if (aTime_GetMSTicks() - lastProgress >= kWriteStallMs) {
            Log::log(DEBUG_iMXSerial, "Serial port took no data for %llu ms\n",
                     (unsigned long long)kWriteStallMs);
            return sent > 0 ? sent : -1;
        }
        pollfd w{port->fd, POLLOUT, 0};
        if (poll(&w, 1, kWriteRetryMs) < 0 && errno != EINTR) return sent > 0 ? sent : -1;
        if (w.revents & (POLLERR | POLLHUP | POLLNVAL)) aTime_MSSleep(kWriteRetryMs);
    }
    return sent;
}

long Serial_SDPLoader::readData(SDPBuffer& buffer, int timeoutMs) {
    if (port->fd <= 0) return -1;
    if (timeoutMs > 0) aTime_MSSleep(static_cast<unsigned long>(timeoutMs));
    long count = 0;
    uint8_t chunk[256];
    while (size_t(count) < kMaxReadBytes) {
        ssize_t n = read(port->fd, chunk, sizeof chunk);
        if (n > 0) {
            buffer.insert(buffer.end(), chunk, chunk + n);
            count += n;
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        break;  // nothing waiting (EAGAIN), end of line or an error
    }
    return count;
}

bool Serial_SDPLoader::getDataFromBuffer(const SDPBuffer& buffer, size_t index, uint32_t& value) {
    if (index > 15 || buffer.size() < (index + 2) * 4) return false;
    const size_t at = index + 4;
    value |= uint32_t(buffer[at]) | uint32_t(buffer[at + 1]) << 8 | uint32_t(buffer[at + 2]) << 16 |
             uint32_t(buffer[at + 3]) << 24;
    return true;
}
