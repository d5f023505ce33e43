// Link objects with networking enabled (the default configuration) against
// the device simulator: the first object shares its device through a local
// network server and talks to it as a client; a second object in the same
// process, refused a direct link to the served device, falls back to the
// server. Servers answer loopback multicast discovery, so every test runs in
// a private network namespace.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "Link.h"
#include "Lumivance2/common/aLink.h"
#include "private_network_rerun.h"
#include "test_common_aLink_simulator.h"

using namespace Morvanex::Lumivance;

namespace {

constexpr uint32_t kSerial = 0x40F5849A;

uint32_t ipv4(const char* text) {
    return inet_addr(text);
}

// The device's model, asked with a raw system-entity request (option 8 get,
// index 0); 0 without an answer.
unsigned modelOf(Link& link) {
    const unsigned char request[2] = {0x48, 0x20};
    if (link.sendPacket(6, 3, sizeof request, request) != aErrNone) return 0;
    const unsigned char match[2] = {3, 0x08};
    unsigned char length = sizeof match;
    unsigned char data[28] = {};
    if (link.receivePacket(6, match, &length, data) != aErrNone || length != 4) return 0;
    return data[3];
}

// Connects, trying again (at most 3 s) while the simulated module still
// holds the connection that was just closed: it takes one at a time.
aErr connectSoon(Link& link) {
    aErr err = aErrConnection;
    for (int attempt = 0; attempt < 30 && err != aErrNone; ++attempt) {
        if (attempt > 0) usleep(100000);
        link.disconnect();
        err = link.connect();
    }
    return err;
}

}  // namespace

TEST(LinkNetwork, DefaultConfigSharesTheDeviceAndASecondLinkFallsBackToItsServer) {
    if (!SimulatorProcess::available()) {
        GTEST_SKIP() << "simulator not built: " << SimulatorProcess::binaryPath();
    }
    PRIVATE_NETWORK_TEST_WITH_VETH();
    SimulatorProcess sim;
    ASSERT_TRUE(sim.start({"--module", "serial=40F5849A,address=6,model=13,hb=0,tcp=10.77.0.2:0",
                           "--discovery", "10.77.0.2", "--max-seconds", "30"}));
    linkSpec spec{};
    spec.type = LINK_TCPIP;
    spec.serialNumber = kSerial;
    spec.t.ip.ipAddress = ipv4("10.77.0.2");
    spec.t.ip.ipPort = sim.port;

    Link first(spec, "first");
    ASSERT_EQ(first.connect(), aErrNone);
    aNetConfig config;
    ASSERT_EQ(first.getConfig(&config), aErrNone);
    EXPECT_NE(config.port, 0);  // the server's port, written back
    EXPECT_EQ(config.networkInterface, ipv4("127.0.0.1"));
    unsigned char address = 0;
    EXPECT_EQ(first.getModuleAddress(&address), aErrNone);
    EXPECT_EQ(address, 6);
    EXPECT_EQ(modelOf(first), 13u);
    // The device is held by the server: no direct link to it is made or shared.
    EXPECT_EQ(aLink_CreateTCPIP(kSerial, spec.t.ip.ipAddress, sim.port), 0);

    // Found by TCP/IP discovery, refused directly, then found as a served
    // device by loopback discovery and reached through the server.
    Link second("second");
    ASSERT_EQ(second.discoverAndConnect(LINK_TCPIP, kSerial, 0), aErrNone);
    linkSpec found{};
    ASSERT_EQ(second.getLinkSpecifier(&found), aErrNone);
    EXPECT_EQ(found.type, static_cast<linkType>(LINK_ANET_TCPIP));
    EXPECT_EQ(found.serialNumber, kSerial);
    EXPECT_EQ(found.t.ip.ipPort, config.port);
    EXPECT_EQ(modelOf(second), 13u);
    EXPECT_GE(sim.countEvents({"\"event\":\"discovery_reply\""}), 1);

    second.disconnect();
    EXPECT_TRUE(first.isConnected());
    EXPECT_EQ(modelOf(first), 13u);
    first.disconnect();
    EXPECT_TRUE(sim.waitForEvents({"\"event\":\"disconnect\""}, 1, 3000));
    EXPECT_EQ(sim.countEvents({"\"event\":\"connect\""}), 1);  // one device link carried all
}

// Where no key pair can be had (here HOME is a file), the device is still
// used, directly and unshared, with one warning line for the process; with
// the open protocol it is served without keys, with a warning each time.
TEST(LinkNetwork, WithoutKeysTheDeviceIsUsedUnsharedWithOneWarning) {
    if (!SimulatorProcess::available()) {
        GTEST_SKIP() << "simulator not built: " << SimulatorProcess::binaryPath();
    }
    PRIVATE_NETWORK_TEST();
    SimulatorProcess sim;
    ASSERT_TRUE(sim.start({"--module", "serial=40F5849A,address=6,model=13,hb=0,tcp=127.0.0.1:0",
                           "--max-seconds", "30"}));
    char pattern[] = "/tmp/lvnokeys-XXXXXX";
    const int fd = mkstemp(pattern);
    ASSERT_GE(fd, 0);
    close(fd);
    const char* saved = std::getenv("HOME");
    const std::string savedHome = saved ? saved : "";
    setenv("HOME", pattern, 1);

    linkSpec spec{};
    spec.type = LINK_TCPIP;
    spec.serialNumber = kSerial;
    spec.t.ip.ipAddress = ipv4("127.0.0.1");
    spec.t.ip.ipPort = sim.port;
    Link link(spec, "unshared");
    testing::internal::CaptureStderr();
    for (int round = 0; round < 2; ++round) {
        ASSERT_EQ(connectSoon(link), aErrNone) << round;
        aNetConfig config;
        ASSERT_EQ(link.getConfig(&config), aErrNone);
        EXPECT_EQ(config.port, 0) << "served without keys";
        EXPECT_EQ(modelOf(link), 13u) << round;
        link.disconnect();
    }
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(1, std::count(err.begin(), err.end(), '\n')) << err;
    EXPECT_NE(std::string::npos, err.find("warning: ")) << err;
    EXPECT_NE(std::string::npos, err.find("used unshared")) << err;

    aNetConfig open;
    open.insecure = true;
    ASSERT_EQ(link.setConfig(open), aErrNone);
    testing::internal::CaptureStderr();
    for (int round = 0; round < 2; ++round) {
        ASSERT_EQ(connectSoon(link), aErrNone) << round;
        aNetConfig config;
        ASSERT_EQ(link.getConfig(&config), aErrNone);
        EXPECT_NE(config.port, 0) << round;
        EXPECT_EQ(modelOf(link), 13u) << round;
        link.disconnect();
    }
    err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(2, std::count(err.begin(), err.end(), '\n')) << err;
    EXPECT_NE(std::string::npos, err.find("warning: serving 40F5849A at 127.0.0.1:")) << err;

    if (saved)
        setenv("HOME", savedHome.c_str(), 1);
    else
        unsetenv("HOME");
    unlink(pattern);
}

TEST(LinkNetwork, ClientLinkCallbackRegistersWhileAnotherThreadDisables) {
    if (!SimulatorProcess::available()) {
        GTEST_SKIP() << "simulator not built: " << SimulatorProcess::binaryPath();
    }
    PRIVATE_NETWORK_TEST();
    SimulatorProcess sim;
    ASSERT_TRUE(sim.start({"--module",
                           "serial=40F5849A,address=6,model=13,hb=0,stream-hz=200,tcp=127.0.0.1:0",
                           "--max-seconds", "30"}));
    linkSpec spec{};
    spec.type = LINK_TCPIP;
    spec.serialNumber = kSerial;
    spec.t.ip.ipAddress = ipv4("127.0.0.1");
    spec.t.ip.ipPort = sim.port;
    Link link(spec, "client");  // networking on: a client of its own server
    ASSERT_EQ(link.connect(), aErrNone);

    // The first sample's callback waits until the main thread is inside the
    // disable of that stream, then registers another stream of the link.
    std::atomic<bool> disabling{false};
    std::atomic<int> calls{0};
    std::atomic<int> inner{-1};
    std::atomic<int> others{0};
    StreamCallback counting = [&](const aPacket*, void*) -> uint8_t {
        ++others;
        return 0;
    };
    StreamCallback reRegister = [&](const aPacket*, void*) -> uint8_t {
        if (calls++ > 0) return 0;
        for (int i = 0; i < 3000 && !disabling.load(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        inner = link.registerStreamCallback(6, 10, 2, 0, true, counting, nullptr);
        return 0;
    };
    ASSERT_EQ(link.registerStreamCallback(6, 10, 1, 0, true, reRegister, nullptr), aErrNone);
    for (int i = 0; i < 3000 && calls.load() == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_GT(calls.load(), 0);
    std::atomic<bool> returned{false};
    std::atomic<int> outer{-1};
    std::thread disabler([&] {
        disabling = true;
        outer = link.registerStreamCallback(6, 10, 1, 0, false, StreamCallback(), nullptr);
        returned = true;
    });
    for (int i = 0; i < 10000 && !returned.load(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (!returned.load()) {
        std::fprintf(stderr, "deadlock: the disable did not return in 10 s\n");
        std::_Exit(1);
    }
    disabler.join();
    EXPECT_EQ(outer.load(), aErrNone);
    EXPECT_EQ(inner.load(), aErrNone);
    for (int i = 0; i < 3000 && others.load() < 3; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_GE(others.load(), 3);
    EXPECT_EQ(link.registerStreamCallback(6, 10, 2, 0, false, StreamCallback(), nullptr), aErrNone);
    link.disconnect();
}
