// Platform half of discovery: libusb enumeration, the TCP/IP multicast probe
// and the IPv4 interface list.
#include <arpa/inet.h>
#include <dirent.h>
#include <ifaddrs.h>
#include <libusb.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "aDebug.h"
#include "discover.h"
#include "lvusb_driver.h"

namespace {

// A TCP/IP search ends after this much silence, as devices answer at once.
constexpr int kProbeSilenceSeconds = 2;
// Upper bound on one probe's listening time, so a chatty network cannot keep
// the search going for ever.
constexpr auto kProbeMaxDuration = std::chrono::seconds(20);

// The address is in network byte order, so its bytes in memory read 127, 0, 0, 1 for loopback.
// Only that exact address and 0 (any) match, not the rest of 127/8.
bool sIsLoopbackOrAny(unsigned int address) {
    uint8_t bytes[4];
    std::memcpy(bytes, &address, 4);
    return address == 0 || (bytes[0] == 127 && bytes[1] == 0 && bytes[2] == 0 && bytes[3] == 1);
}

// Owns one IPv4 UDP socket and closes it on destruction; copying is deleted so the descriptor is
// closed once. ok() is false when socket() failed.
class Socket {
  public:
    Socket() : fd_(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP)) {}
    ~Socket() {
        if (fd_ >= 0) close(fd_);
    }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    int fd() const { return fd_; }
    bool ok() const { return fd_ >= 0; }

  private:
    int fd_;
};

bool sOpenListener(Socket& listener, unsigned int networkInterface) {
    if (!listener.ok()) return false;
    int reuse = 1;
    // Set before bind so it applies to this bind; its result is not checked.
    setsockopt(listener.fd(), SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof(reuse));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(aDISCOVERY_REPLY_PORT);
    // Binds to the given interface's address, or to all interfaces when none or loopback is named.
    address.sin_addr.s_addr =
        sIsLoopbackOrAny(networkInterface) ? htonl(INADDR_ANY) : networkInterface;
    if (bind(listener.fd(), reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0)
        return false;
    // The receive time-out makes recvfrom fail after this much silence, which is what ends the
    // search loop.
    timeval timeout{kProbeSilenceSeconds, 0};
    return setsockopt(listener.fd(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout)) == 0;
}

// Sends the 16-byte probe out through one interface; true when it left.
bool sSendProbe(unsigned int interfaceAddress) {
    Socket sender;
    if (!sender.ok()) return false;
    int reuse = 1;
    setsockopt(sender.fd(), SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof(reuse));
    in_addr iface{};
    iface.s_addr = interfaceAddress;
    // An address of 0 leaves the outgoing multicast interface to the system.
    if (interfaceAddress != 0 &&
        setsockopt(sender.fd(), IPPROTO_IP, IP_MULTICAST_IF, &iface, sizeof(iface)) != 0)
        return false;
    // First byte 1, the other 15 zero.
    uint8_t probe[16] = {1};
    sockaddr_in group{};
    group.sin_family = AF_INET;
    group.sin_port = htons(aDISCOVERY_PROBE_PORT);
    inet_pton(AF_INET, aDISCOVERY_PROBE_GROUP, &group.sin_addr);
    // True only when all 16 bytes were handed to the socket.
    return sendto(sender.fd(), probe, sizeof(probe), 0, reinterpret_cast<sockaddr*>(&group),
                  sizeof(group)) == sizeof(probe);
}

// A named interface gets one probe. Otherwise each listed interface other than loopback gets one,
// up to 50 of them. When the list is empty or cannot be read, one probe goes out on the system's
// default. True when at least one probe left.
bool sSendProbes(unsigned int networkInterface) {
    if (!sIsLoopbackOrAny(networkInterface)) return sSendProbe(networkInterface);
    unsigned int interfaces[50];
    int count = aDiscovery_GetIPv4Interfaces(interfaces, 50);
    if (count <= 0) return sSendProbe(0);
    bool sent = false;
    for (int i = 0; i < count; ++i)
        if (!sIsLoopbackOrAny(interfaces[i]) && sSendProbe(interfaces[i])) sent = true;
    return sent;
}

// Little-endian: bytes 01 02 03 04 give 0x04030201.
uint32_t sLE32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

}  // namespace

// The spec is zeroed first, so every field not set here is 0. Byte 1 gives both addresses, bytes
// 4..7 the serial number and bytes 2..3 the port, both little-endian, byte 12 the model. For
// example, bytes 0x10 0x27 give port 0x2710 (10000). The source address stays in network byte
// order.
bool aDiscovery_DecodeProbeReply(const uint8_t* datagram, int length, unsigned int sourceAddress,
                                 linkSpec* spec) {
    if (!datagram || !spec || length < 16) return false;
    std::memset(spec, 0, sizeof(*spec));
    spec->type = LINK_TCPIP;
    spec->moduleAddress = datagram[1];
    spec->routerAddress = datagram[1];
    spec->serialNumber = sLE32(datagram + 4);
    spec->routerSerialNumber = spec->serialNumber;
    spec->model = datagram[12];
    spec->t.ip.ipAddress = sourceAddress;
    spec->t.ip.ipPort = uint32_t(datagram[2]) | uint32_t(datagram[3]) << 8;
    return true;
}

// The listener is bound before the probes go out, so an immediate reply is not lost. Returns 0
// when either step fails; otherwise the number of replies the callback counted.
uint8_t aDiscovery_EnumerateTCPIP(aDiscoveryModuleFoundProc callback, void* reference,
                                  unsigned int networkInterface) {
    Socket listener;
    if (!sOpenListener(listener, networkInterface)) return 0;
    if (!sSendProbes(networkInterface)) return 0;
    uint8_t count = 0;
    const auto deadline = std::chrono::steady_clock::now() + kProbeMaxDuration;
    // The overall deadline is checked only between receives, so a search can run up to one silence
    // period past it.
    while (std::chrono::steady_clock::now() < deadline) {
        uint8_t datagram[64];
        sockaddr_in source{};
        socklen_t sourceLength = sizeof(source);
        // With MSG_TRUNC, got is the datagram's full length even when it exceeds the 64-byte
        // buffer. Decoding reads only the first 13 bytes.
        ssize_t got = recvfrom(listener.fd(), datagram, sizeof(datagram), MSG_TRUNC,
                               reinterpret_cast<sockaddr*>(&source), &sourceLength);
        if (got < 0) {
            if (errno == EINTR) continue;
            // Any error other than EINTR ends the search too.
            break;  // time-out: the network has gone quiet
        }
        linkSpec spec;
        if (!aDiscovery_DecodeProbeReply(datagram, static_cast<int>(got), source.sin_addr.s_addr,
                                         &spec)) {
            if (aDebug_IsOn(0x10)) std::printf("aDiscovery: ignoring datagram of %zd bytes\n", got);
            continue;
        }
        // The callback decides both whether this device counts and whether the search goes on.
        bool counted = false;
        bool more = callback(&spec, &counted, reference);
        if (counted) ++count;
        if (!more) break;
    }
    return count;
}

// Only IPv4 entries that are up are kept; loopback is included, and callers filter it. The
// addresses are in network byte order. Returns 0 when getifaddrs fails.
int aDiscovery_GetIPv4Interfaces(unsigned int* addresses, int capacity) {
    if (!addresses || capacity <= 0) return 0;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return 0;
    int count = 0;
    for (ifaddrs* entry = list; entry && count < capacity; entry = entry->ifa_next) {
        if (!entry->ifa_addr || entry->ifa_addr->sa_family != AF_INET) continue;
        if (!(entry->ifa_flags & IFF_UP)) continue;
        addresses[count++] = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr.s_addr;
    }
    freeifaddrs(list);
    if (aDebug_IsOn(0x10)) std::printf("aDiscovery_GetIPv4Interfaces count: %d\n", count);
    return count;
}

namespace {

// Serial numbers of the kernel driver's device nodes in the directory named
// by LUMIVANCE_DEVICE_DIR (tests and the device simulator put their nodes
// there); none when it is not set.
std::vector<unsigned int> sDeviceNodeSerials() {
    std::vector<unsigned int> serials;
    const char* dirName = getenv(LVUSB_DEVICE_DIR_ENV);
    if (!dirName || !*dirName) return serials;
    DIR* dir = opendir(dirName);
    if (!dir) return serials;
    while (dirent* entry = readdir(dir)) {
        unsigned int serial = 0;
        char tail = 0;
        // 18 characters are "lumivance." plus 8. Because sscanf must return 1, %c may match
        // nothing. "lumivance.1234ZZZZ" reads 0x1234, then 'Z' fills tail, giving 2, so the name
        // is rejected.
        if (std::strlen(entry->d_name) != 18 ||
            std::sscanf(entry->d_name, "lumivance.%8X%c", &serial, &tail) != 1)
            continue;
        serials.push_back(serial);
    }
    closedir(dir);
    return serials;
}

// The default USB walk. A context of its own per walk: the list it gives is
// read from the bus now, also where no hotplug events keep a long-lived
// context's list up to date.
void sLibusbWalk(aDiscoveryUSBVisit visit, void* context) {
    libusb_context* usb = nullptr;
    // When libusb cannot be initialised, nothing is visited.
    if (libusb_init(&usb) != 0 || !usb) return;
    libusb_device** devices = nullptr;
    const ssize_t deviceCount = libusb_get_device_list(usb, &devices);
    for (ssize_t i = 0; i < deviceCount; ++i) {
        libusb_device_descriptor descriptor{};
        if (libusb_get_device_descriptor(devices[i], &descriptor) != 0) continue;
        if (!lvusb_is_family_device(descriptor.idVendor, descriptor.idProduct)) continue;
        libusb_device_handle* handle = nullptr;
        // A device that cannot be opened, for example for lack of permission, is skipped.
        if (libusb_open(devices[i], &handle) != 0) continue;
        unsigned char serialText[32] = {0};
        // A device with no serial string index gets length -1 and is never visited.
        const int length = descriptor.iSerialNumber
                               ? libusb_get_string_descriptor_ascii(
                                     handle, descriptor.iSerialNumber, serialText, sizeof(serialText))
                               : -1;
        libusb_close(handle);
        // A visit answering false stops the walk.
        if (length >= 0 && !visit(reinterpret_cast<const char*>(serialText), length,
                                  descriptor.idProduct, context))
            break;
    }
    // Only a list actually returned (count not negative) is freed, with its devices unreferenced.
    if (deviceCount >= 0) libusb_free_device_list(devices, 1);
    libusb_exit(usb);
}

// nullptr selects sLibusbWalk.
std::atomic<aDiscoveryUSBWalk> sUSBWalk{nullptr};

// State of one USB enumeration, shared by the walk and the device-node scan. reported keeps each
// serial from being announced twice. more turns false when the callback asks to stop or a spec
// cannot be made.
struct UsbSearch {
    aDiscoveryModuleFoundProc callback = nullptr;
    void* reference = nullptr;
    uint8_t count = 0;
    bool more = true;
    std::vector<unsigned int> reported;

    bool seen(unsigned int serial) const {
        return std::find(reported.begin(), reported.end(), serial) != reported.end();
    }
    void report(unsigned int serial, uint8_t model) {
        // Recorded before allocating, so a serial whose spec could not be made still counts as
        // seen.
        reported.push_back(serial);
        linkSpec* spec = aLinkSpec_Create(LINK_USB);
        if (!spec) {
            more = false;
            return;
        }
        spec->serialNumber = serial;
        spec->model = model;
        spec->t.usb.usbId = serial;
        bool counted = false;
        more = callback(spec, &counted, reference);
        if (counted) ++count;
        // The spec is freed after the callback returns, so the callback must copy anything it
        // keeps.
        aLinkSpec_Destroy(&spec);
    }
};

// Only a serial string of exactly 8 characters names a device.
bool sVisitUSB(const char* serialText, int length, uint16_t productId, void* context) {
    UsbSearch* search = static_cast<UsbSearch*>(context);
    char text[9] = {0};
    unsigned int serial = 0;
    // Other lengths are skipped, and the walk goes on.
    if (length != 8) return true;
    std::memcpy(text, serialText, 8);
    // "0012ABCD" gives 0x0012ABCD. Text that does not start with a hex digit is skipped.
    if (std::sscanf(text, "%X", &serial) != 1) return true;
    // The model is the low byte of the product ID: 0x0123 gives 0x23.
    if (!search->seen(serial)) search->report(serial, static_cast<uint8_t>(productId & 0xFF));
    return search->more;
}

}  // namespace

void aDiscovery_SetUSBWalk(aDiscoveryUSBWalk walk) {
    // nullptr restores the libusb walk.
    sUSBWalk = walk;
}

uint8_t aDiscovery_EnumerateUSB(aDiscoveryModuleFoundProc callback, void* reference) {
    UsbSearch search;
    search.callback = callback;
    search.reference = reference;
    aDiscoveryUSBWalk walk = sUSBWalk.load();
    (walk ? walk : sLibusbWalk)(sVisitUSB, &search);
    // Device nodes whose device the USB library did not list (a driver that
    // hides it, or a node standing in for a device).
    for (unsigned int serial : sDeviceNodeSerials()) {
        // Serials found only as device nodes are reported after the USB walk, with model 0. A stop
        // requested during the walk also skips them.
        if (!search.more) break;
        if (!search.seen(serial)) search.report(serial, 0);
    }
    return search.count;
}
