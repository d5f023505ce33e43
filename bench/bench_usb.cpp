// USB benchmarks on the emulated bus of the test machine (driven by
// bench/bench_usb.py inside tests/vm/vm.py), against a simulated module that
// is a USB gadget:
//
//   bench_usb roundtrip SERIAL [ITERATIONS]
//     One request (5 bytes) and its reply (6 bytes) through a USB link (put,
//     writer thread, bulk OUT, device, bulk IN, reader thread, await) against
//     a raw libusb loop of the same bytes to the same gadget (one bulk write,
//     bulk reads until the reply is in). The two take turns in ten blocks, so
//     a change of the machine's load falls on both. The module: address 6,
//     model 13, no heartbeats.
//
//   bench_usb replay SERIAL BIRD uei|uei-pooled
//     The floor of a UEI-mode update: the firmware transfer's packets and
//     exchanges (LOAD, then per block PREPARE and per chunk one UEI byte run of
//     24-byte packets, SUM and WRITE; REBOOT) replayed with raw libusb calls.
//     A run goes out one bulk transfer per packet (uei, as a module without
//     pooled packets gets it) or as one bulk transfer (uei-pooled). The
//     module times it (its stats= file).
//
//   bench_usb boundary SERIAL_ALIGNED SERIAL_SHORT [ROUNDS]
//     Requests of 508 bytes (one bulk transfer) whose replies are exactly
//     512 bytes, one high-speed packet, through the USB stream (write, then
//     byte reads until every reply byte is in): against a module that sends
//     them as one 512-byte write with no zero-length packet (ffs-write=4096)
//     and, as the floor, one that ends them with a short packet (the
//     simulator's 511-byte writes). Modules: address 6, model 13, no
//     heartbeats.
#include <libusb-1.0/libusb.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "Lumivance2/common/aLink.h"
#include "Lumivance2/common/aPacket.h"
#include "Lumivance2/common/aStream.h"
#include "bench_link_common.h"
#include "firmware/BirdFile.h"

namespace {

using namespace bench;
using Bytes = std::vector<uint8_t>;

constexpr uint16_t kVendorId = 0x2E4C;
constexpr int kWarmup = 20;  // per block
constexpr int kBlocks = 10;  // raw and link alternate, so load drift hits both alike
constexpr unsigned kTimeoutMs = 3000;

// A raw libusb pipe to the gadget with this serial string: interface 0
// claimed, its bulk endpoints found.
class RawUsb {
  public:
    explicit RawUsb(const std::string& serial) {
        if (libusb_init(&ctx_) != 0) return;
        libusb_device** list = nullptr;
        ssize_t n = libusb_get_device_list(ctx_, &list);
        for (ssize_t i = 0; i < n && !handle_; ++i) {
            libusb_device_descriptor d;
            if (libusb_get_device_descriptor(list[i], &d) != 0 || d.idVendor != kVendorId) continue;
            libusb_device_handle* h = nullptr;
            if (libusb_open(list[i], &h) != 0) continue;
            unsigned char text[64] = {};
            if (d.iSerialNumber &&
                libusb_get_string_descriptor_ascii(h, d.iSerialNumber, text, sizeof text) > 0 &&
                serial == reinterpret_cast<char*>(text) && findEndpoints(list[i]) &&
                libusb_claim_interface(h, 0) == 0) {
                handle_ = h;
            } else {
                libusb_close(h);
            }
        }
        if (list) libusb_free_device_list(list, 1);
    }
    ~RawUsb() {
        if (handle_) {
            libusb_release_interface(handle_, 0);
            libusb_close(handle_);
        }
        if (ctx_) libusb_exit(ctx_);
    }
    bool ok() const { return handle_ != nullptr; }

    bool write(const Bytes& data) {
        // One transfer; a length that is a multiple of the packet size would
        // leave the device's read waiting, so its last byte goes alone.
        size_t first = data.size() % 512 == 0 ? data.size() - 1 : data.size();
        return transfer(data.data(), first) &&
               (first == data.size() || transfer(data.data() + first, 1));
    }
    // The next packet from the module (address, length, data), read in bulk
    // transfers of up to 1024 bytes.
    bool packet(Bytes& out) {
        for (;;) {
            if (in_.size() >= 2 && in_.size() >= size_t(in_[1]) + 2) {
                out.assign(in_.begin(), in_.begin() + 2 + in_[1]);
                in_.erase(in_.begin(), in_.begin() + 2 + in_[1]);
                return true;
            }
            uint8_t buf[1024];
            int got = 0;
            int rc = libusb_bulk_transfer(handle_, in_ep_, buf, sizeof buf, &got, kTimeoutMs);
            if (rc != 0 && !(rc == LIBUSB_ERROR_TIMEOUT && got > 0)) return false;
            in_.insert(in_.end(), buf, buf + got);
        }
    }

  private:
    bool transfer(const uint8_t* data, size_t length) {
        int sent = 0;
        return libusb_bulk_transfer(handle_, out_ep_, const_cast<uint8_t*>(data), int(length),
                                    &sent, kTimeoutMs) == 0 &&
               size_t(sent) == length;
    }
    bool findEndpoints(libusb_device* dev) {
        libusb_config_descriptor* c = nullptr;
        if (libusb_get_config_descriptor(dev, 0, &c) != 0) return false;
        const libusb_interface_descriptor& alt = c->interface[0].altsetting[0];
        for (int e = 0; e < alt.bNumEndpoints; ++e) {
            uint8_t a = alt.endpoint[e].bEndpointAddress;
            (a & 0x80 ? in_ep_ : out_ep_) = a;
        }
        libusb_free_config_descriptor(c);
        return in_ep_ && out_ep_;
    }

    libusb_context* ctx_ = nullptr;
    libusb_device_handle* handle_ = nullptr;
    uint8_t in_ep_ = 0, out_ep_ = 0;
    Bytes in_;
};

std::vector<double> rawRoundTrip(const std::string& serial, int iterations) {
    std::vector<double> samples;
    RawUsb usb(serial);
    if (!usb.ok()) return samples;
    Bytes answer;
    for (int i = 0; i < kWarmup + iterations; ++i) {
        const auto start = Clock::now();
        if (!usb.write(request())) break;
        bool matched = false;
        while (!matched && usb.packet(answer)) matched = answer == reply();
        if (!matched) break;
        if (i >= kWarmup) samples.push_back(micros(Clock::now() - start));
    }
    return samples;
}

uint8_t matchReply(const aPacket* packet, void*) {
    return packet->address == 0x06 && packet->length == 4 && packet->data[0] == 0x03;
}

std::vector<double> linkRoundTrip(uint32_t serial, int iterations) {
    std::vector<double> samples;
    int32_t id = aLink_CreateUSB(serial);
    if (!id) return samples;
    aPacket* query = aPacket_CreateWithData(request()[0], request()[1], request().data() + 2);
    for (int i = 0; i < kWarmup + iterations; ++i) {
        const auto start = Clock::now();
        if (aLink_PutPacket(id, query) != aErrNone) break;
        aPacket* answer = aLink_AwaitFirst(id, matchReply, nullptr, 3000);
        if (!answer) break;
        aPacket_Destroy(&answer);
        if (i >= kWarmup) samples.push_back(micros(Clock::now() - start));
    }
    aPacket_Destroy(&query);
    aLink_Destroy(&id);
    return samples;
}

int roundtrip(const std::string& serial, int iterations) {
    std::printf("USB round trip of one request (5 bytes) and reply (6 bytes), %d iterations\n",
                iterations);
    std::printf("%-40s %10s %10s %10s %10s\n", "", "median us", "p99 us", "median/fl", "p99/fl");
    std::vector<double> floor, subject;
    const int perBlock = std::max(1, iterations / kBlocks);
    const uint32_t number = uint32_t(std::strtoul(serial.c_str(), nullptr, 16));
    for (int b = 0; b < kBlocks; ++b) {
        std::vector<double> r = rawRoundTrip(serial, perBlock);
        std::vector<double> l = linkRoundTrip(number, perBlock);
        floor.insert(floor.end(), r.begin(), r.end());
        subject.insert(subject.end(), l.begin(), l.end());
    }
    iterations = perBlock * kBlocks;
    const Stats f = stats(floor), s = stats(subject);
    if (int(floor.size()) < iterations || int(subject.size()) < iterations) {
        std::printf("incomplete: raw %zu, link %zu of %d round trips\n", floor.size(),
                    subject.size(), iterations);
        return 1;
    }
    std::printf("%-40s %10.1f %10.1f %9.2fx %9.2fx  floor\n", "raw libusb bulk loop", f.median,
                f.p99, 1.0, 1.0);
    std::printf(
        "%-40s %10.1f %10.1f %9.2fx %9.2fx  %s\n", "USB link (aLink_CreateUSB)", s.median, s.p99,
        s.median / f.median, s.p99 / f.p99,
        s.median <= 1.5 * f.median ? "goal met (median <= 1.5x)" : "goal MISSED (median > 1.5x)");
    return 0;
}

constexpr uint8_t kUpgrade = 0x5F;
constexpr uint8_t kLoad = 2, kPrepare = 3, kSum = 4, kWrite = 5, kReboot = 6, kStatus = 7,
                  kDataUEI = 10;
constexpr unsigned kRunBytes = 24;

Bytes wire(uint8_t address, const Bytes& data) {
    Bytes w(data.size() + 2);
    w[0] = address;
    w[1] = uint8_t(data.size());
    std::copy(data.begin(), data.end(), w.begin() + 2);
    return w;
}

// The next packet from the module whose data starts with 5F `option`.
bool await(RawUsb& usb, uint8_t option, Bytes& data) {
    Bytes p;
    while (usb.packet(p)) {
        if (p.size() >= 4 && p[2] == kUpgrade && p[3] == option) {
            data.assign(p.begin() + 2, p.end());
            return true;
        }
    }
    return false;
}

int fail(const char* what) {
    std::fprintf(stderr, "bench_usb replay: %s failed\n", what);
    return 1;
}

int replay(const std::string& serial, const char* bird, bool pooled) {
    BirdFile file(bird);
    std::vector<BirdBlock> blocks = file.FindBlocks(BLOCK_FIRMWARE);
    RawUsb usb(serial);
    if (!usb.ok()) return fail("open");
    const uint8_t address = 2;
    Bytes r;
    if (!usb.write(wire(address, {kUpgrade, kLoad})) || !await(usb, kLoad, r)) return fail("LOAD");
    unsigned exchanges = 0;
    for (const BirdBlock& b : blocks) {
        const uint8_t* at = b.data;
        if (!usb.write(wire(address, {kUpgrade, kPrepare, b.flags, at[0], at[1], at[2], at[3]})) ||
            !await(usb, kStatus, r) || r.size() < 5 || r[2] != 0)
            return fail("PREPARE");
        const unsigned blockSize = unsigned(r[3]) << 8 | r[4];
        const uint8_t* image = b.data + 4;
        unsigned remaining = b.length - 4;
        while (remaining > 0) {
            if (blockSize == 0) return fail("block size");
            const unsigned chunk = std::min(remaining, blockSize);
            uint32_t sum = 0;
            Bytes run;
            for (unsigned i = 0; i < chunk; ++i) sum += image[i];
            unsigned sequence = 0;
            for (unsigned o = 0; o < chunk; o += kRunBytes, ++sequence) {
                unsigned n = std::min(chunk - o, kRunBytes);
                Bytes d{kUpgrade, uint8_t(0x80 | kDataUEI), 0x20};
                d.insert(d.end(), image + o, image + o + n);
                d.push_back(uint8_t((sequence % 128) | (o + n < chunk ? 0x80 : 0)));
                Bytes w = wire(address, d);
                if (!pooled && !usb.write(w)) return fail("run");
                run.insert(run.end(), w.begin(), w.end());
            }
            if ((pooled && !usb.write(run)) || !await(usb, uint8_t(0xC0 | kDataUEI), r))
                return fail("run");
            if (!usb.write(wire(address, {kUpgrade, kSum})) || !await(usb, kStatus, r) ||
                r.size() < 7 || r[2] != 0 ||
                (uint32_t(r[3]) << 24 | uint32_t(r[4]) << 16 | uint32_t(r[5]) << 8 | r[6]) != sum)
                return fail("SUM");
            if (!usb.write(
                    wire(address, {kUpgrade, kWrite, uint8_t(chunk >> 8), uint8_t(chunk)})) ||
                !await(usb, kStatus, r) || r.size() < 3 || r[2] != 0)
                return fail("WRITE");
            exchanges += 3;
            image += chunk;
            remaining -= chunk;
        }
        ++exchanges;
    }
    if (!usb.write(wire(address, {kUpgrade, kReboot}))) return fail("REBOOT");
    std::printf("replayed %u exchanges\n", exchanges);
    return 0;
}

// ---- Replies that end on a packet boundary ----------------------------------

void append(Bytes& to, const Bytes& more) {
    to.insert(to.end(), more.begin(), more.end());
}

std::vector<double> boundaryRounds(const std::string& serial, int rounds, bool* ok) {
    std::vector<double> samples;
    *ok = false;
    aStream* stream = nullptr;
    if (aStream_CreateUSB(uint32_t(std::strtoul(serial.c_str(), nullptr, 16)), &stream) != aErrNone)
        return samples;
    // 16 echoes of 27 bytes, 4 model queries and an echo of 5 bytes: 508
    // bytes out, 512 back.
    Bytes requests, replies, echo{0x06, 28, 0x17};
    for (int i = 0; i < 27; ++i) echo.push_back(uint8_t(i + 1));
    for (int i = 0; i < 16; ++i) {
        append(requests, echo);
        append(replies, echo);
    }
    for (int i = 0; i < 4; ++i) {
        append(requests, request());
        append(replies, reply());
    }
    append(requests, {0x06, 6, 0x17, 1, 2, 3, 4, 5});
    append(replies, {0x06, 6, 0x17, 1, 2, 3, 4, 5});
    bool good = true;
    for (int i = 0; i < kWarmup + rounds && good; ++i) {
        const auto start = Clock::now();
        if (aStream_Write(stream, requests.data(), requests.size()) != aErrNone) break;
        Bytes got;
        while (got.size() < replies.size() && micros(Clock::now() - start) < 5e6) {
            uint8_t b;
            if (aStream_Read(stream, &b, 1) == aErrNone) got.push_back(b);
        }
        good = got == replies;
        if (good && i >= kWarmup) samples.push_back(micros(Clock::now() - start));
    }
    aStream_Destroy(&stream);
    *ok = good && int(samples.size()) == rounds;
    return samples;
}

int boundary(const std::string& aligned, const std::string& shortEnded, int rounds) {
    std::printf(
        "USB replies of 512 bytes (one high-speed packet) to 508 bytes of requests, %d "
        "rounds\n",
        rounds);
    std::printf("%-44s %10s %10s %10s\n", "", "median ms", "p99 ms", "median/fl");
    std::vector<double> floor, subject;
    const int perBlock = std::max(1, rounds / kBlocks);
    for (int b = 0; b < kBlocks; ++b) {
        bool okFloor = false, okSubject = false;
        std::vector<double> f = boundaryRounds(shortEnded, perBlock, &okFloor);
        std::vector<double> s = boundaryRounds(aligned, perBlock, &okSubject);
        if (!okFloor || !okSubject) {
            std::printf("incomplete or wrong replies (block %d)\n", b);
            return 1;
        }
        floor.insert(floor.end(), f.begin(), f.end());
        subject.insert(subject.end(), s.begin(), s.end());
    }
    const Stats f = stats(floor), s = stats(subject);
    std::printf("%-44s %10.2f %10.2f %9.2fx  floor\n", "ended by a short packet (511 + 1)",
                f.median / 1000, f.p99 / 1000, 1.0);
    std::printf("%-44s %10.2f %10.2f %9.2fx  %s\n", "ending on the boundary, no zero-length packet",
                s.median / 1000, s.p99 / 1000, s.median / f.median,
                s.median <= 5000 ? "goal met (median <= 5 ms)" : "goal MISSED (median > 5 ms)");
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 3 && std::string(argv[1]) == "roundtrip") {
        int iterations = argc > 3 ? std::atoi(argv[3]) : 2000;
        return roundtrip(argv[2], std::max(10, std::min(iterations, 100000)));
    }
    if (argc == 5 && std::string(argv[1]) == "replay")
        return replay(argv[2], argv[3], std::string(argv[4]) == "uei-pooled");
    if (argc >= 4 && std::string(argv[1]) == "boundary") {
        int rounds = argc > 4 ? std::atoi(argv[4]) : 200;
        return boundary(argv[2], argv[3], std::max(10, std::min(rounds, 10000)));
    }
    std::fprintf(stderr,
                 "usage: %s roundtrip SERIAL [ITERATIONS] | replay SERIAL BIRD uei|uei-pooled | "
                 "boundary SERIAL_ALIGNED SERIAL_SHORT [ROUNDS]\n",
                 argv[0]);
    return 2;
}
