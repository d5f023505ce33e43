// Floor of the update benchmark: replays the packets and exchanges of a
// firmware transfer against the simulated module with nothing but a raw
// socket (or a raw serial terminal with the serial framing): LOAD to enter
// the loader, then per firmware block PREPARE, and per chunk of the granted
// block size the image bytes (26-byte DATA packets each waiting for its
// acknowledgement, or one UEI byte run of 24-byte packets waiting for one
// reply at its end), SUM and WRITE, and finally REBOOT. The module times the
// transfer itself (its stats= file), exactly as it does for the Updater.
//
// Usage:
//   bench_update_replay tcp HOST PORT BIRD MODE [ADDRESS [SERIAL]]
//   bench_update_replay serial PTY BIRD MODE [ADDRESS [SERIAL]]
// MODE: packet or uei (each byte run in one write: the best a client can do).
// ADDRESS: the module's address (default 2; a module behind a router has its
// own). SERIAL (hex) is written into the image when the file carries serial
// offsets.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "Lumivance2/common/cobs.h"
#include "Lumivance2/common/crc8.h"
#include "firmware/BirdFile.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

constexpr uint8_t kUpgrade = 0x5F;
constexpr uint8_t kData = 1, kLoad = 2, kPrepare = 3, kSum = 4, kWrite = 5, kReboot = 6,
                  kStatus = 7, kDataUEI = 10;
constexpr unsigned kPacketBytes = 26;  // image bytes in one DATA packet
constexpr unsigned kRunBytes = 24;     // image bytes in one packet of a UEI byte run
constexpr uint8_t kSetOption = 0x80;   // UEI set
constexpr uint8_t kBytesSpecifier = 0x20;  // index 0, byte-run value
constexpr int kReplyWaitMs = 3000;

// One byte pipe to the module: raw packets (TCP) or COBS frames with CRC-8
// and a zero delimiter (serial).
class Pipe {
  public:
    Pipe(int fd, bool serial, uint8_t address) : fd_(fd), serial_(serial), address_(address) {}
    ~Pipe() {
        if (fd_ >= 0) ::close(fd_);
    }

    void queue(const Bytes& data) {
        Bytes wire{address_, uint8_t(data.size())};
        wire.insert(wire.end(), data.begin(), data.end());
        if (!serial_) {
            out_.insert(out_.end(), wire.begin(), wire.end());
            return;
        }
        wire.push_back(crc8_create(wire.data(), wire.size()));
        uint8_t framed[64];
        size_t n = cobs_encode(wire.data(), wire.size(), framed);
        out_.insert(out_.end(), framed, framed + n);
        out_.push_back(0);
    }
    bool flush() {
        size_t at = 0;
        while (at < out_.size()) {
            ssize_t n = ::write(fd_, out_.data() + at, out_.size() - at);
            if (n > 0) {
                at += size_t(n);
            } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
                pollfd p{fd_, POLLOUT, 0};
                ::poll(&p, 1, 100);
            } else {
                return false;
            }
        }
        out_.clear();
        return true;
    }
    bool send(const Bytes& data) {
        queue(data);
        return flush();
    }
    // The next packet from the module whose data starts with 5F `option`.
    bool await(uint8_t option, Bytes& reply) {
        const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(kReplyWaitMs);
        for (;;) {
            while (next(reply))
                if (reply.size() >= 2 && reply[0] == kUpgrade && reply[1] == option) return true;
            int left = int(std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                                 Clock::now())
                               .count());
            if (left <= 0) return false;
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, left) <= 0) continue;
            uint8_t buf[4096];
            ssize_t n = ::read(fd_, buf, sizeof buf);
            if (n <= 0 && !(n < 0 && (errno == EAGAIN || errno == EINTR))) return false;
            if (n > 0) in_.insert(in_.end(), buf, buf + n);
        }
    }

  private:
    // Takes one whole packet from the input (data bytes only).
    bool next(Bytes& data) {
        if (!serial_) {
            if (in_.size() < 2 || in_.size() < size_t(in_[1]) + 2) return false;
            data.assign(in_.begin() + 2, in_.begin() + 2 + in_[1]);
            in_.erase(in_.begin(), in_.begin() + 2 + in_[1]);
            return true;
        }
        for (;;) {
            size_t end = 0;
            while (end < in_.size() && in_[end] != 0) ++end;
            if (end == in_.size()) return false;
            Bytes frame(in_.begin(), in_.begin() + long(end));
            in_.erase(in_.begin(), in_.begin() + long(end) + 1);
            size_t n = frame.empty() ? 0 : cobs_decode(frame.data(), frame.size(), frame.data());
            if (n < 3 || n != size_t(frame[1]) + 3 || !crc8_check(frame.data(), n - 1, frame[n - 1]))
                continue;
            data.assign(frame.begin() + 2, frame.begin() + long(n) - 1);
            return true;
        }
    }

    int fd_;
    bool serial_;
    uint8_t address_;
    Bytes out_, in_;
};

int openTcp(const char* host, const char* port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(std::atoi(port)));
    if (fd < 0 || inet_pton(AF_INET, host, &a.sin_addr) != 1 ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        if (fd >= 0) ::close(fd);
        return -1;
    }
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

int openSerial(const char* path) {
    int fd = ::open(path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return -1;
    termios t{};
    tcgetattr(fd, &t);
    cfmakeraw(&t);
    t.c_cc[VMIN] = 0;
    t.c_cc[VTIME] = 0;
    tcsetattr(fd, TCSANOW, &t);
    return fd;
}

uint32_t be32(const uint8_t* p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

int fail(const char* what) {
    std::fprintf(stderr, "replay: %s\n", what);
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 5) {
        std::fprintf(stderr,
                     "usage: %s tcp HOST PORT BIRD MODE [ADDRESS [SERIAL]] | "
                     "serial PTY BIRD MODE [ADDRESS [SERIAL]]\n",
                     argv[0]);
        return 2;
    }
    const bool serial = std::string(argv[1]) == "serial";
    const int first = serial ? 3 : 4;
    if (argc <= first + 1) return fail("missing arguments");
    const std::string mode = argv[first + 1];
    const bool uei = mode == "uei";
    if (mode != "packet" && !uei) return fail("unknown mode");

    const uint8_t address = argc > first + 2 ? uint8_t(std::strtoul(argv[first + 2], nullptr, 0)) : 2;
    BirdFile file(argv[first]);
    if (argc > first + 3 && file.HasSerialOffsets())
        file.ReplaceSerialNumber(uint32_t(std::strtoul(argv[first + 3], nullptr, 16)));
    std::vector<BirdBlock> blocks = file.FindBlocks(BLOCK_FIRMWARE);

    int fd = serial ? openSerial(argv[2]) : openTcp(argv[2], argv[3]);
    if (fd < 0) return fail("cannot open the module's transport");
    Pipe pipe(fd, serial, address);
    Bytes reply;

    // Into the loader (the transfer is timed from the first PREPARE after it).
    if (!pipe.send({kUpgrade, kLoad}) || !pipe.await(kLoad, reply)) return fail("LOAD");

    unsigned packets = 0, exchanges = 0;
    for (const BirdBlock& b : blocks) {
        const uint8_t* addr = b.data;
        if (!pipe.send({kUpgrade, kPrepare, b.flags, addr[0], addr[1], addr[2], addr[3]}) ||
            !pipe.await(kStatus, reply) || reply.size() < 5 || reply[2] != 0)
            return fail("PREPARE");
        ++packets, ++exchanges;
        const unsigned blockSize = unsigned(reply[3]) << 8 | reply[4];
        const uint8_t* image = b.data + 4;
        unsigned remaining = b.length - 4;
        while (remaining > 0) {
            if (blockSize == 0) return fail("block size 0");
            const unsigned chunk = remaining < blockSize ? remaining : blockSize;
            uint32_t sum = 0;
            for (unsigned i = 0; i < chunk; ++i) sum += image[i];
            if (!uei) {
                for (unsigned at = 0; at < chunk; at += kPacketBytes) {
                    unsigned n = chunk - at < kPacketBytes ? chunk - at : kPacketBytes;
                    Bytes d{kUpgrade, kData};
                    d.insert(d.end(), image + at, image + at + n);
                    if (!pipe.send(d) || !pipe.await(kData, reply) || reply.size() < 3 ||
                        reply[2] != n)
                        return fail("DATA");
                    ++packets, ++exchanges;
                }
            } else {
                unsigned sequence = 0;
                for (unsigned at = 0; at < chunk; at += kRunBytes, ++sequence) {
                    unsigned n = chunk - at < kRunBytes ? chunk - at : kRunBytes;
                    bool more = at + n < chunk;
                    Bytes d{kUpgrade, uint8_t(kSetOption | kDataUEI), kBytesSpecifier};
                    d.insert(d.end(), image + at, image + at + n);
                    d.push_back(uint8_t((sequence % 128) | (more ? 0x80 : 0)));
                    pipe.queue(d);
                    ++packets;
                }
                if (!pipe.flush() || !pipe.await(uint8_t(0xC0 | kDataUEI), reply))
                    return fail("UEI run");
                ++exchanges;
            }
            if (!pipe.send({kUpgrade, kSum}) || !pipe.await(kStatus, reply) || reply.size() < 7 ||
                reply[2] != 0 || be32(&reply[3]) != sum)
                return fail("SUM");
            if (!pipe.send({kUpgrade, kWrite, uint8_t(chunk >> 8), uint8_t(chunk)}) ||
                !pipe.await(kStatus, reply) || reply.size() < 3 || reply[2] != 0)
                return fail("WRITE");
            packets += 2, exchanges += 2;
            image += chunk;
            remaining -= chunk;
        }
    }
    if (!pipe.send({kUpgrade, kReboot})) return fail("REBOOT");
    ++packets;
    std::printf("replayed %u packets, %u exchanges\n", packets, exchanges);
    return 0;
}
