// Module: connect paths (from a specifier over loopback TCP, through a router
// module's link, reconnect), address learning, and the 0x49 module queries
// and echo test against a scripted device.
#include <gtest/gtest.h>

#include <string>

#include "Lumivance2/common/aLink.h"
#include "Module.h"
#include "SystemClass.h"
#include "private_network_rerun.h"
#include "test_objects_peer.h"

using namespace Morvanex::Lumivance;
using objtest::Bytes;
using objtest::pkt;
using objtest::ScriptedPeer;

namespace {

// Turns networking and its fallback off, so a module set with this before connecting opens its
// link directly. Tests that skip it run with the default config, which getConfig reports as
// enabled.
aNetConfig directConfig() {
    aNetConfig c;
    c.enabled = false;
    c.fallback = false;
    return c;
}

// Builds a TCP specifier for the loopback address and the given port. The braces zero every field
// not set here. The serial number is carried through the connection: getLinkSpecifier later
// returns it unchanged.
linkSpec tcpSpec(uint32_t serial, uint16_t port) {
    linkSpec spec{};
    spec.type = LINK_TCPIP;
    spec.serialNumber = serial;
    spec.t.ip.ipAddress = objtest::loopbackAddress();
    spec.t.ip.ipPort = port;
    return spec;
}

// Stops the peer before reading its failures and its pending count. Each failure the peer recorded
// becomes a test failure, and every scripted expectation must have been used.
void expectClean(ScriptedPeer& peer) {
    peer.stop();
    for (const std::string& f : peer.failures()) ADD_FAILURE() << f;
    EXPECT_EQ(peer.pending(), 0u);
}

}  // namespace

// Serial number zero is refused with aErrParam for both USB and TCP, and the status stays at no
// link. An unconnected module still gives its default config (enabled), has no specifier yet
// (aErrNotFound) and refuses a packet log with aErrConfiguration.
TEST(ModuleConnect, SerialNumberZeroIsRefusedWithoutDiscovery) {
    Module m(2);
    EXPECT_EQ(m.connect(LINK_USB, 0), aErrParam);
    EXPECT_EQ(m.connect(LINK_TCPIP, 0), aErrParam);
    EXPECT_EQ(m.getStatus(), kLinkStatusNoLink);
    aNetConfig c;
    EXPECT_EQ(m.getConfig(nullptr), aErrParam);
    EXPECT_EQ(m.getConfig(&c), aErrNone);
    EXPECT_TRUE(c.enabled);
    linkSpec spec;
    EXPECT_EQ(m.getLinkSpecifier(&spec), aErrNotFound);
    EXPECT_EQ(m.enablePacketLog("/dev/null"), aErrConfiguration);
}

// With the default config and nothing listening on port 1, the connect fails with aErrConnection
// and leaves the module unconnected.
TEST(ModuleConnect, NetworkingEnabledFailsCleanly) {
    Module m(2);
    EXPECT_EQ(m.connectFromSpec(tcpSpec(0x5151, 1)), aErrConnection);
    EXPECT_FALSE(m.isConnected());
    EXPECT_EQ(m.getStatus(), kLinkStatusNoLink);
}

TEST(ModuleConnect, FromSpecLearnsAddressAndRefusesSecondConnect) {
    ScriptedPeer peer(0x06);
    uint16_t port = peer.startTcp();
    ASSERT_NE(port, 0);
    Module m(2, 0);
    ASSERT_EQ(m.setConfig(directConfig()), aErrNone);
    ASSERT_EQ(m.connectFromSpec(tcpSpec(0x5152, port)), aErrNone);
    EXPECT_TRUE(m.isConnected());
    EXPECT_EQ(m.getModuleAddress(), 0x06);
    // Once connected the config can no longer be changed, which gives aErrMode.
    EXPECT_EQ(m.setConfig(directConfig()), aErrMode);
    // A second connect leaves the running link alone.
    EXPECT_EQ(m.connectFromSpec(tcpSpec(0x9999, 1)), aErrBusy);
    EXPECT_TRUE(m.isConnected());
    linkSpec spec;
    ASSERT_EQ(m.getLinkSpecifier(&spec), aErrNone);
    // The stored specifier is still the first one (0x5152), not the refused one (0x9999).
    EXPECT_EQ(spec.serialNumber, 0x5152u);
    // Reconnect reuses the stored specifier.
    m.setModuleAddress(2);
    EXPECT_EQ(m.disconnect(), aErrNone);
    EXPECT_FALSE(m.isConnected());
    ASSERT_EQ(m.reconnect(), aErrNone);
    EXPECT_EQ(m.getModuleAddress(), 0x06);
    m.disconnect();
    // Each connect makes one connection and sends one address query: two in all.
    EXPECT_EQ(peer.connections(), 2u);
    EXPECT_EQ(peer.addressQueries(), 2u);
    expectClean(peer);
}

TEST(ModuleConnect, SilentAddressQueryGivesNotReadyWithLinkUp) {
    ScriptedPeer peer(0x06);
    peer.answerAddressQuery(false);
    uint16_t port = peer.startTcp();
    ASSERT_NE(port, 0);
    Module m(2, 0);
    ASSERT_EQ(m.setConfig(directConfig()), aErrNone);
    // The peer never answers the address query. The connect reports aErrNotReady, yet the link
    // stays up and the address keeps the value 2 given at construction.
    EXPECT_EQ(m.connectFromSpec(tcpSpec(0x5153, port)), aErrNotReady);
    EXPECT_TRUE(m.isConnected());
    EXPECT_EQ(m.getModuleAddress(), 2);
    m.disconnect();
    // Four queries for one connect: the unanswered query is sent again before the connect gives
    // up.
    EXPECT_EQ(peer.addressQueries(), 4u);
    expectClean(peer);
}

TEST(ModuleConnect, NetworkingModeOffKeepsTheGivenAddress) {
    ScriptedPeer peer(0x06);
    uint16_t port = peer.startTcp();
    ASSERT_NE(port, 0);
    // Built with false as its second argument, the module keeps address 4 and sends no address
    // query at all.
    Module m(4, false, 0);
    ASSERT_EQ(m.setConfig(directConfig()), aErrNone);
    ASSERT_EQ(m.connectFromSpec(tcpSpec(0x5154, port)), aErrNone);
    EXPECT_EQ(m.getModuleAddress(), 4);
    m.disconnect();
    EXPECT_EQ(peer.addressQueries(), 0u);
    expectClean(peer);
}

// With networking on (the default) the router's device link is wrapped in a
// local server: the router talks to its device as a client of it, and the
// module behind the router reaches the device as a client of the same
// server, sharing the router's client link. One TCP connection carries all.
// The server answers loopback multicast discovery: a private network it is.
TEST(ModuleConnect, ThroughRouterModuleWithNetworking) {
    PRIVATE_NETWORK_TEST();
    ScriptedPeer peer(0x06);
    uint16_t port = peer.startTcp();
    ASSERT_NE(port, 0);
    // The server asks the device for its model when it is made.
    peer.expect(pkt(0x06, {3, 0x48, 0x20}), {pkt(0x06, {3, 0x08, 0x00, 13})});
    // The router keeps the default config, so networking stays on here, unlike the test below.
    Module router(2, 0);
    Module behind(0x10, false, 0);
    ASSERT_EQ(router.connectFromSpec(tcpSpec(0x5156, port)), aErrNone);
    EXPECT_EQ(router.getModuleAddress(), 0x06);
    aNetConfig config;
    ASSERT_EQ(router.getConfig(&config), aErrNone);
    EXPECT_TRUE(config.enabled);
    EXPECT_NE(config.port, 0);  // where its server listens

    // The routed module keeps its own address 0x10. Its specifier is of type LINK_ANET and points
    // at the router's server port.
    ASSERT_EQ(behind.connectThroughLinkModule(&router), aErrNone);
    EXPECT_EQ(behind.getModuleAddress(), 0x10);
    linkSpec spec;
    ASSERT_EQ(behind.getLinkSpecifier(&spec), aErrNone);
    EXPECT_EQ(spec.type, static_cast<linkType>(LINK_ANET));
    EXPECT_EQ(spec.t.ip.ipPort, config.port);

    // Both replies are scripted before either query. Each reply carries a four-byte serial, read
    // big-endian.
    peer.expect(pkt(0x10, {3, 0x49, 0x20}), {pkt(0x10, {3, 9, 0, 0x40, 0xF5, 0x84, 0x9A})});
    peer.expect(pkt(0x06, {3, 0x49, 0x20}), {pkt(0x06, {3, 9, 0, 0x11, 0x22, 0x33, 0x44})});
    SystemClass sysBehind, sysRouter;
    sysBehind.init(&behind, 0);
    sysRouter.init(&router, 0);
    unsigned int serial = 0;
    ASSERT_EQ(sysBehind.getSerialNumber(&serial), aErrNone);
    EXPECT_EQ(serial, 0x40F5849Au);
    ASSERT_EQ(sysRouter.getSerialNumber(&serial), aErrNone);
    EXPECT_EQ(serial, 0x11223344u);

    behind.disconnect();
    EXPECT_TRUE(router.isConnected());
    router.disconnect();
    // Both modules and the server shared one TCP connection to the device.
    EXPECT_EQ(peer.connections(), 1u);
    expectClean(peer);
}

// A module behind a router: it shares the router's link, keeps its own
// address, and releasing it leaves the router connected.
TEST(ModuleConnect, ThroughRouterModule) {
    ScriptedPeer peer(0x06);
    uint16_t port = peer.startTcp();
    ASSERT_NE(port, 0);
    Module router(2, 0);
    ASSERT_EQ(router.setConfig(directConfig()), aErrNone);
    Module behind(0x10, false, 0);
    ASSERT_EQ(behind.setConfig(directConfig()), aErrNone);
    // Before the router is connected it has no specifier to share, so joining it gives
    // aErrNotFound. A null router gives aErrInitialization.
    EXPECT_EQ(behind.connectThroughLinkModule(&router), aErrNotFound);  // router has no specifier
    EXPECT_EQ(behind.connectThroughLinkModule(nullptr), aErrInitialization);
    ASSERT_EQ(router.connectFromSpec(tcpSpec(0x5155, port)), aErrNone);
    ASSERT_EQ(behind.connectThroughLinkModule(&router), aErrNone);
    EXPECT_TRUE(behind.isConnected());
    EXPECT_EQ(behind.connectThroughLinkModule(&router), aErrNone);  // already connected
    EXPECT_EQ(behind.getModuleAddress(), 0x10);

    peer.expect(pkt(0x10, {3, 0x49, 0x20}), {pkt(0x10, {3, 9, 0, 0x40, 0xF5, 0x84, 0x9A})});
    peer.expect(pkt(0x06, {3, 0x49, 0x20}), {pkt(0x06, {3, 9, 0, 0x11, 0x22, 0x33, 0x44})});
    SystemClass sysBehind, sysRouter;
    sysBehind.init(&behind, 0);
    sysRouter.init(&router, 0);
    unsigned int serial = 0;
    ASSERT_EQ(sysBehind.getSerialNumber(&serial), aErrNone);
    EXPECT_EQ(serial, 0x40F5849Au);
    ASSERT_EQ(sysRouter.getSerialNumber(&serial), aErrNone);
    EXPECT_EQ(serial, 0x11223344u);

    // Reconnecting the routed module goes through the same link.
    behind.disconnect();
    EXPECT_FALSE(behind.isConnected());
    EXPECT_TRUE(router.isConnected());
    ASSERT_EQ(behind.connectThroughLinkModule(&router), aErrNone);
    behind.disconnect();
    router.disconnect();
    EXPECT_EQ(peer.connections(), 1u);
    // Only the router asked for its address. The routed module, joined twice, never sent an
    // address query.
    EXPECT_EQ(peer.addressQueries(), 1u);
    expectClean(peer);
}

// The module's link is connected straight to an in-memory stream, with no address query. TearDown
// requires every scripted reply to have been used.
class ModuleQueryTest : public ::testing::Test {
  protected:
    void SetUp() override {
        aStream* s = peer.startMemory();
        ASSERT_NE(s, nullptr);
        ASSERT_EQ(module.getLink()->connectStream(s), aErrNone);
    }
    void TearDown() override {
        module.disconnect();
        expectClean(peer);
    }
    ScriptedPeer peer{0x08};
    Module module{0x08, false, 0};
};

TEST_F(ModuleQueryTest, BuildNumber) {
    // The three scripted replies are used in order. A full three-byte build reads big-endian: 01
    // 02 03 gives 0x010203. A two-byte reply gives aErrSize, and silence gives aErrTimeout.
    peer.expect(pkt(8, {0x49, 0xFF}), {pkt(8, {0x49, 0xFF, 0x00, 0x01, 0x02, 0x03})});
    peer.expect(pkt(8, {0x49, 0xFF}), {pkt(8, {0x49, 0xFF, 0x00, 0x01, 0x02})});
    peer.expect(pkt(8, {0x49, 0xFF}), {});
    unsigned int build = 7;
    EXPECT_EQ(module.getBuild(&build), aErrNone);
    EXPECT_EQ(build, 0x010203u);
    build = 7;
    EXPECT_EQ(module.getBuild(&build), aErrSize);
    EXPECT_EQ(module.getBuild(&build), aErrTimeout);
    // Neither the short reply nor the timeout changes the output.
    EXPECT_EQ(build, 7u);
    EXPECT_EQ(module.getBuild(nullptr), aErrParam);
}

TEST_F(ModuleQueryTest, HasUEI) {
    // Each of these flag values is refused with aErrParam. The flags accepted below are 0x80, 0x40
    // and 0x00.
    for (uint8_t flags : {0xC0, 0x01, 0x3F, 0x41})
        EXPECT_EQ(module.hasUEI(0x5F, 10, 0, flags), aErrParam);
    // The reply echoes class, option, index and then a status byte. Status 0 gives aErrNone; 29
    // gives aErrInvalidOption, the same mapping isLinkStreaming uses.
    peer.expect(pkt(8, {0x49, 1, 0x5F, 10, 0, 0x80}), {pkt(8, {0x49, 1, 0x5F, 10, 0, 0})});
    peer.expect(pkt(8, {0x49, 1, 0x5F, 11, 0, 0x40}), {pkt(8, {0x49, 1, 0x5F, 11, 0, 29})});
    // A reply whose option differs from the one asked, or that lacks the status byte, gives
    // aErrUnknown.
    peer.expect(pkt(8, {0x49, 1, 0x5F, 12, 0, 0x00}), {pkt(8, {0x49, 1, 0x5F, 99, 0, 0})});
    peer.expect(pkt(8, {0x49, 1, 0x5F, 12, 0, 0x00}), {pkt(8, {0x49, 1, 0x5F, 12, 0})});
    EXPECT_EQ(module.hasUEI(0x5F, 10, 0, 0x80), aErrNone);
    EXPECT_EQ(module.hasUEI(0x5F, 11, 0, 0x40), aErrInvalidOption);
    EXPECT_EQ(module.hasUEI(0x5F, 12, 0, 0x00), aErrUnknown);  // wrong echo
    EXPECT_EQ(module.hasUEI(0x5F, 12, 0, 0x00), aErrUnknown);  // too short
}

TEST_F(ModuleQueryTest, QuantitiesAndGroup) {
    // Query 4 asks for the class quantity. Queries 5 and 6 also carry a subclass, and the answer
    // is the byte after the echo.
    peer.expect(pkt(8, {0x49, 4, 3}), {pkt(8, {0x49, 4, 3, 2})});
    peer.expect(pkt(8, {0x49, 5, 3, 1}), {pkt(8, {0x49, 5, 3, 1, 6})});
    peer.expect(pkt(8, {0x49, 6, 3, 1}), {pkt(8, {0x49, 6, 3, 1, 9})});
    // The second round fails each way in turn: a wrong class echo, one trailing byte too many, and
    // no reply. Each failure sets the output to 0; the test first resets q to 0xFF so that this
    // shows.
    peer.expect(pkt(8, {0x49, 4, 3}), {pkt(8, {0x49, 4, 4, 2})});
    peer.expect(pkt(8, {0x49, 5, 3, 1}), {pkt(8, {0x49, 5, 3, 1, 6, 0})});
    peer.expect(pkt(8, {0x49, 6, 3, 1}), {});
    uint8_t q = 0xFF;
    EXPECT_EQ(module.classQuantity(3, &q), aErrNone);
    EXPECT_EQ(q, 2);
    EXPECT_EQ(module.subClassQuantity(3, 1, &q), aErrNone);
    EXPECT_EQ(q, 6);
    EXPECT_EQ(module.entityGroup(3, 1, &q), aErrNone);
    EXPECT_EQ(q, 9);
    EXPECT_EQ(module.classQuantity(3, &q), aErrUnknown);
    EXPECT_EQ(q, 0);
    q = 0xFF;
    EXPECT_EQ(module.subClassQuantity(3, 1, &q), aErrUnknown);
    EXPECT_EQ(q, 0);
    q = 0xFF;
    EXPECT_EQ(module.entityGroup(3, 1, &q), aErrTimeout);
    EXPECT_EQ(q, 0);
}

TEST_F(ModuleQueryTest, EchoTest) {
    const uint8_t data[] = {1, 2, 3};
    // Command 23 must come back byte for byte. One changed byte, or one byte missing, gives
    // aErrIO.
    peer.expect(pkt(8, {23, 1, 2, 3}), {pkt(8, {23, 1, 2, 3})});
    peer.expect(pkt(8, {23, 1, 2, 3}), {pkt(8, {23, 1, 2, 4})});
    peer.expect(pkt(8, {23, 1, 2, 3}), {pkt(8, {23, 1, 2})});
    EXPECT_EQ(module.debug(data, 3), aErrNone);
    EXPECT_EQ(module.debug(data, 3), aErrIO);
    EXPECT_EQ(module.debug(data, 3), aErrIO);
    uint8_t big[28] = {};
    // Three bytes are accepted, but 28 are refused with aErrParam.
    EXPECT_EQ(module.debug(big, 28), aErrParam);
}

TEST(ModuleQueryUnconnected, GiveConnectionError) {
    Module m(2);
    unsigned int build;
    uint8_t q;
    EXPECT_EQ(m.getBuild(&build), aErrConnection);
    EXPECT_EQ(m.hasUEI(3, 1, 0, 0), aErrConnection);
    EXPECT_EQ(m.classQuantity(3, &q), aErrConnection);
    EXPECT_EQ(m.subClassQuantity(3, 1, &q), aErrConnection);
    EXPECT_EQ(m.entityGroup(3, 1, &q), aErrConnection);
    // Even debug with null data and zero length reports aErrConnection, not aErrParam, on an
    // unconnected module.
    EXPECT_EQ(m.debug(nullptr, 0), aErrConnection);
}
