// Discovery: probe-reply decoding, dispatch by link type, and the TCP/IP and
// loopback multicast searches against fake devices and servers. Everything
// that sends multicast runs inside a private network namespace.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "Lumivance2/common/aMulticast.h"
#include "Lumivance2/common/discover.h"
#include "discovery_collect.h"
#include "private_network.h"

namespace {


// Stands in for a search callback and only records, through its reference, that it ran; a search
// that never calls back leaves the flag false.
bool neverCalled(const linkSpec*, bool*, void* reference) {
    *static_cast<bool*>(reference) = true;
    return true;
}

}  // namespace

TEST(Discovery, TypesWithoutSearchReturnZeroAtOnce) {
    // The list mixes named types with the raw values 8 and 0xFFFFFFFF; for every one the count
    // must be 0 and the flag untouched.
    for (linkType type : std::vector<linkType>{LINK_INVALID, LINK_SERIAL, 8, 0xFFFFFFFF}) {
        bool called = false;
        EXPECT_EQ(aDiscovery_EnumerateModules(type, neverCalled, &called, 0), 0) << type;
        EXPECT_FALSE(called) << type;
    }
}

// Traced through the checks: byte 1 (0x06) gives both module and router address; bytes 2 and 3
// (0x34, 0x12) give port 0x1234, read low byte first; bytes 4 to 7 give serial 0x40F5849A the same
// way; byte 12 gives model 0x11. Bytes 0 and 8 to 11 touch no checked field.
TEST(Discovery, ProbeReplyDecodingTakesTheFirstSixteenBytes) {
    const uint8_t reply[17] = {0, 0x06, 0x34, 0x12, 0x9A, 0x84, 0xF5, 0x40, 9,
                               9, 9,    9,    0x11, 7,    7,    7,    7};
    linkSpec spec;
    const unsigned int source = ipv4("10.77.0.2");
    ASSERT_TRUE(aDiscovery_DecodeProbeReply(reply, 16, source, &spec));
    EXPECT_EQ(spec.type, LINK_TCPIP);
    EXPECT_EQ(spec.moduleAddress, 6u);
    EXPECT_EQ(spec.routerAddress, 6u);
    EXPECT_EQ(spec.serialNumber, 0x40F5849Au);
    EXPECT_EQ(spec.routerSerialNumber, 0x40F5849Au);
    EXPECT_EQ(spec.model, 0x11u);
    EXPECT_EQ(spec.t.ip.ipPort, 0x1234u);
    // The address is never read from the reply bytes; it is the source passed in.
    EXPECT_EQ(spec.t.ip.ipAddress, source);
    // A longer reply (a device that appends fields) is read by its first 16.
    linkSpec longer;
    ASSERT_TRUE(aDiscovery_DecodeProbeReply(reply, 17, source, &longer));
    EXPECT_EQ(std::memcmp(&longer, &spec, sizeof(spec)), 0);
    // Anything shorter than 16 bytes, empty included, is refused.
    for (int length : {0, 1, 15})
        EXPECT_FALSE(aDiscovery_DecodeProbeReply(reply, length, source, &spec)) << length;
}

// Stand-in for the devices the USB library sees: 0000ABCD (which also has a
// driver node), 00005678, and one whose serial string is not 8 characters.
bool fakeUSBWalk(aDiscoveryUSBVisit visit, void* context) {
    // The && chain stops walking as soon as a visit returns false, which is how a stopping
    // callback ends the USB part of the search. The third device reports length 7, so it should
    // not be listed.
    return visit("0000ABCD", 8, 0x0011, context) && visit("00005678", 8, 0x0022, context) &&
           visit("1234567", 7, 0x0033, context);
}
// Adapts the walk to the void-returning form the setter takes; the bool result is dropped.
void fakeUSBWalkProc(aDiscoveryUSBVisit visit, void* context) {
    fakeUSBWalk(visit, context);
}

// A device seen both through the USB library and as a driver node is listed
// once, with the USB library's model; a node alone is listed too.
TEST(Discovery, UsbDeviceWithADriverNodeIsListedOnce) {
    char tmpl[] = "/tmp/lvdiscXXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl;
    // 0000ABCD is also in the fake walk, so it tests merging; 00001234 exists only as a node.
    const std::vector<std::string> nodes = {dir + "/lumivance.0000ABCD",
                                            dir + "/lumivance.00001234"};
    for (const std::string& node : nodes) {
        FILE* f = std::fopen(node.c_str(), "w");
        ASSERT_NE(f, nullptr);
        std::fclose(f);
    }
    // Saved so the variable can be put back, or removed if it was never set.
    const char* old = getenv("LUMIVANCE_DEVICE_DIR");
    const std::string oldValue = old ? old : "";
    setenv("LUMIVANCE_DEVICE_DIR", dir.c_str(), 1);
    aDiscovery_SetUSBWalk(fakeUSBWalkProc);

    // Two searches over the same fake devices: one collects everything, the other has a callback
    // that stops after its first device.
    Collected found;
    const uint8_t count = aDiscovery_EnumerateModules(LINK_USB, collect, &found, 0);
    Collected first;
    first.stopAfter = 1;
    const uint8_t firstCount = aDiscovery_EnumerateModules(LINK_USB, collect, &first, 0);

    // The hook, environment and files are all undone before any check, so nothing is left behind
    // whatever the results.
    aDiscovery_SetUSBWalk(nullptr);
    if (old) {
        setenv("LUMIVANCE_DEVICE_DIR", oldValue.c_str(), 1);
    } else {
        unsetenv("LUMIVANCE_DEVICE_DIR");
    }
    for (const std::string& node : nodes) unlink(node.c_str());
    rmdir(dir.c_str());

    // 3 comes from 0000ABCD once, 00005678, and node 00001234; the 7-character serial adds
    // nothing.
    EXPECT_EQ(count, 3);
    std::vector<std::pair<unsigned, unsigned>> listed;  // serial, model
    for (const linkSpec& spec : found.specs) {
        EXPECT_EQ(spec.type, LINK_USB);
        EXPECT_EQ(spec.t.usb.usbId, spec.serialNumber);
        listed.emplace_back(spec.serialNumber, spec.model);
    }
    const std::vector<std::pair<unsigned, unsigned>> expected = {
        {0x0000ABCDu, 0x11u}, {0x00005678u, 0x22u}, {0x00001234u, 0u}};
    EXPECT_EQ(listed, expected);
    EXPECT_EQ(firstCount, 1) << "a callback that stops ends the search";
    EXPECT_EQ(first.specs.size(), 1u);
}

TEST(Discovery, ConvertIPv4InterfaceNeedsSixteenBytes) {
    char buffer[32];
    std::memset(buffer, 'x', sizeof(buffer));
    EXPECT_EQ(aDiscovery_ConvertIPv4Interface(ipv4("10.77.0.2"), buffer, 15), 0);
    // The count returned leaves out the terminator; the buffer was filled with 'x' first, so a
    // missing terminator would fail the string check.
    EXPECT_EQ(aDiscovery_ConvertIPv4Interface(ipv4("255.255.255.255"), buffer, 16), 15);
    EXPECT_STREQ(buffer, "255.255.255.255");
    EXPECT_EQ(aDiscovery_ConvertIPv4Interface(ipv4("127.0.0.1"), buffer, 32), 9);
    EXPECT_STREQ(buffer, "127.0.0.1");
    // A null buffer yields 0 whatever the size given.
    EXPECT_EQ(aDiscovery_ConvertIPv4Interface(0, nullptr, 32), 0);
}

TEST(Discovery, FinderCallbacksCopyAndStop) {
    linkSpec found;
    std::memset(&found, 0, sizeof(found));
    found.type = LINK_TCPIP;
    found.serialNumber = 0x1234;
    found.model = 9;
    linkSpec wanted;
    std::memset(&wanted, 0, sizeof(wanted));
    wanted.serialNumber = 0x9999;
    bool counted = false;
    // The reference holds the wanted serial; a different one returns true to keep searching and
    // leaves the flag alone.
    EXPECT_TRUE(cbSNCallback(&found, &counted, &wanted));  // other serial: go on
    EXPECT_FALSE(counted);
    wanted.serialNumber = 0x1234;
    EXPECT_FALSE(cbSNCallback(&found, &counted, &wanted));
    EXPECT_TRUE(counted);
    // On a match the whole found specifier is copied over the wanted one, the flag is set and
    // false stops the search.
    EXPECT_EQ(std::memcmp(&wanted, &found, sizeof(found)), 0);

    linkSpec zero;
    std::memset(&zero, 0, sizeof(zero));
    linkSpec first;
    counted = false;
    // A specifier with serial 0 is skipped; the first nonzero one is taken and ends the search.
    EXPECT_TRUE(cbFirstCallback(&zero, &counted, &first));  // serial 0 is passed over
    EXPECT_FALSE(counted);
    EXPECT_FALSE(cbFirstCallback(&found, &counted, &first));
    EXPECT_TRUE(counted);
    EXPECT_EQ(first.serialNumber, 0x1234u);
}

class PrivateNetwork : public ::testing::Test {
  protected:
    void SetUp() override {
        // Tests on this fixture need a private namespace for multicast and are skipped where one
        // cannot be made.
        if (!private_network::available()) GTEST_SKIP() << "network namespaces are not available";
    }
};

// A fake Ethernet module: answers the first probe it hears with a reply of
// 24 bytes (16 and some it appends), preceded by a short datagram that must
// be ignored.
static std::string fakeProbeResponder(std::atomic<bool>& ready, uint32_t serial) {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    int reuse = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof(reuse));
    sockaddr_in bindAddress{};
    bindAddress.sin_family = AF_INET;
    // Bound to the probe port on every address, so it hears the group traffic.
    bindAddress.sin_port = htons(aDISCOVERY_PROBE_PORT);
    if (bind(fd, reinterpret_cast<sockaddr*>(&bindAddress), sizeof(bindAddress)) != 0)
        return "bind";
    ip_mreq membership{};
    membership.imr_multiaddr.s_addr = ipv4(aDISCOVERY_PROBE_GROUP);
    membership.imr_interface.s_addr = ipv4("10.77.0.2");
    if (setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &membership, sizeof(membership)) != 0)
        return "join";
    // Five seconds of no probe makes recvfrom fail, so the thread cannot hang the test.
    timeval timeout{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
    // Set only after joining, so the search is not sent before the responder can hear it.
    ready = true;
    uint8_t probe[64];
    sockaddr_in from{};
    socklen_t fromLength = sizeof(from);
    ssize_t got =
        recvfrom(fd, probe, sizeof(probe), 0, reinterpret_cast<sockaddr*>(&from), &fromLength);
    if (got != 16 || probe[0] != 1) {
        close(fd);
        return "no probe of 16 bytes starting with 1 (got " + std::to_string(got) + ")";
    }
    // The answer goes back to the prober's address but on the reply port, not the port the probe
    // came from.
    from.sin_port = htons(aDISCOVERY_REPLY_PORT);
    const uint8_t shortOne[10] = {0};
    // The reply, followed by fields of a newer device that are not read.
    uint8_t reply[24] = {0, 0x04, 0x10, 0x27};  // module 4, port 10000
    std::memcpy(reply + 4, &serial, 4);         // little-endian host
    reply[12] = 0x21;
    std::memset(reply + 16, 0x5A, 8);
    const std::pair<const uint8_t*, size_t> datagrams[] = {{shortOne, sizeof(shortOne)},
                                                           {reply, sizeof(reply)}};
    for (const auto& datagram : datagrams)
        sendto(fd, datagram.first, datagram.second, 0, reinterpret_cast<sockaddr*>(&from),
               sizeof(from));
    close(fd);
    return "";
}

TEST_F(PrivateNetwork, TcpipProbeFindsAModuleWithALongReplyAndIgnoresAShortOne) {
    std::string failure = private_network::run(
        [] {
            std::atomic<bool> ready{false};
            std::string responderResult;
            std::thread responder([&] { responderResult = fakeProbeResponder(ready, 0x40F5849A); });
            // Waits up to 200 × 10 ms, 2 s, for the responder to join.
            for (int i = 0; i < 200 && !ready; ++i) usleep(10000);
            Collected found;
            uint8_t count =
                aDiscovery_EnumerateModules(LINK_TCPIP, collect, &found, ipv4("127.0.0.1"));
            responder.join();
            if (!responderResult.empty()) return "responder: " + responderResult;
            if (count != 1 || found.specs.size() != 1)
                return "expected one device, counted " + std::to_string(count);
            const linkSpec& s = found.specs[0];
            if (s.serialNumber != 0x40F5849A || s.t.ip.ipPort != 10000 || s.moduleAddress != 4 ||
                s.model != 0x21)
                return std::string("wrong specifier fields");
            // Either address is accepted, as long as it is one the datagram could have come from.
            if (s.t.ip.ipAddress != ipv4("10.77.0.1") && s.t.ip.ipAddress != ipv4("10.77.0.2"))
                return std::string("source address not taken from the datagram");
            return std::string();
        },
        /*withVeth=*/true);
    EXPECT_EQ(failure, "");
}

TEST_F(PrivateNetwork, TcpipProbeWithNoDeviceFindsNothing) {
    std::string failure = private_network::run(
        [] {
            linkSpec* spec = aDiscovery_FindModule(LINK_TCPIP, 0x12345678, 0);
            if (spec) {
                // A spec found by mistake is still destroyed before the failure is returned.
                aLinkSpec_Destroy(&spec);
                return std::string("found a device on an empty network");
            }
            return std::string();
        },
        /*withVeth=*/true);
    EXPECT_EQ(failure, "");
}

// A fake network server on the loopback search: holds request port 9850+slot
// and answers each request with the given specifier bytes, `answers` times.
static void fakeServer(int slot, const linkSpec& spec, int answers, std::atomic<int>& ready) {
    // One receiver for requests and one sender for answers, on ports offset by the same slot.
    const unsigned int group = ipv4(aDISCOVERY_LOOPBACK_GROUP);
    aMulticast* requests =
        aMulticast_Create(0, group, static_cast<unsigned short>(aDISCOVERY_SERVER_BASE_PORT + slot),
                          aMulticast_Receiver);
    aMulticast* replies =
        aMulticast_Create(0, group, static_cast<unsigned short>(aDISCOVERY_CLIENT_BASE_PORT + slot),
                          aMulticast_Sender);
    // Counted as ready even if either socket failed; the loop then does not run.
    ++ready;
    uint8_t bytes[128];
    aLinkSpec_ToBytes(spec, bytes);
    for (int i = 0; i < answers && requests && replies;) {
        uint32_t request = 0;
        int got = aMulticast_Receive(requests, &request, sizeof(request));
        if (got < 0) break;  // 1 s of silence: the search is over
        // Only a 4-byte request equal to the expected value is answered; anything else does not
        // use up an answer.
        if (got == 4 && request == aDISCOVERY_MULTICAST_REQUEST) {
            // The full 128-byte buffer is sent, not just the bytes the specifier fills.
            aMulticast_Send(replies, bytes, sizeof(bytes));
            ++i;
        }
    }
    aMulticast_Destroy(&requests);
    aMulticast_Destroy(&replies);
}

static linkSpec servedSpec(uint32_t serial, const char* address) {
    // Zeroed first so the bytes sent carry nothing beyond the four fields set.
    linkSpec spec;
    std::memset(&spec, 0, sizeof(spec));
    spec.type = LINK_ANET_TCPIP;
    spec.serialNumber = serial;
    spec.t.ip.ipAddress = ipv4(address);
    spec.t.ip.ipPort = 7000;
    return spec;
}

TEST_F(PrivateNetwork, LoopbackSearchReportsLocalServersOnceEach) {
    std::string failure = private_network::run([] {
        std::atomic<int> ready{0};
        // Slots 2 and 7 serve the same device (reported once); slot 4 serves a
        // device on another host, which local mode passes over.
        std::thread a(fakeServer, 2, servedSpec(0xAAAA0001, "127.0.0.1"), 1, std::ref(ready));
        std::thread b(fakeServer, 7, servedSpec(0xAAAA0001, "127.0.0.1"), 1, std::ref(ready));
        std::thread c(fakeServer, 4, servedSpec(0xBBBB0002, "10.1.2.3"), 1, std::ref(ready));
        std::thread d(fakeServer, 9, servedSpec(0xCCCC0003, "127.0.0.1"), 1, std::ref(ready));
        // All four servers must have their sockets before the search starts, or up to 2 s pass.
        for (int i = 0; i < 200 && ready < 4; ++i) usleep(10000);
        Collected found;
        uint8_t count = aDiscovery_EnumerateModules(LINK_ANET, collect, &found, 0);
        a.join();
        b.join();
        c.join();
        d.join();
        if (count != 2 || found.specs.size() != 2)
            return "expected 2 devices, counted " + std::to_string(count);
        if (found.specs[0].serialNumber != 0xAAAA0001 || found.specs[1].serialNumber != 0xCCCC0003)
            return std::string("wrong devices or order");
        return std::string();
    });
    EXPECT_EQ(failure, "");
}

TEST_F(PrivateNetwork, CallbackReturningFalseStopsTheSearch) {
    std::string failure = private_network::run([] {
        std::atomic<int> ready{0};
        std::thread a(fakeServer, 1, servedSpec(0x1, "127.0.0.1"), 1, std::ref(ready));
        std::thread b(fakeServer, 3, servedSpec(0x3, "127.0.0.1"), 1, std::ref(ready));
        for (int i = 0; i < 200 && ready < 2; ++i) usleep(10000);
        Collected found;
        // Both servers still answer, but the callback refuses after one, so the count must be 1.
        found.stopAfter = 1;
        uint8_t count = aDiscovery_Enumerate_aNetModules(collect, &found, 0);
        a.join();
        b.join();
        // The device on slot 1 must be the one kept.
        if (count != 1 || found.specs.size() != 1 || found.specs[0].serialNumber != 0x1)
            return "expected the search to stop after the first device, counted " +
                   std::to_string(count);
        return std::string();
    });
    EXPECT_EQ(failure, "");
}
