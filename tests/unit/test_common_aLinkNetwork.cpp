// Client links and device links wrapped in a network server: ids and users,
// reset of a client link, and a device reached through its own server.
#include <arpa/inet.h>
#include <czmq.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

#include "aLink.h"
#include "aPacket.h"
#include "aTime.h"
#include "aZeroMQ.h"
#include "memory_stream.h"
#include "private_network_rerun.h"
#include "test_common_aLink_simulator.h"

namespace {

using Bytes = std::vector<uint8_t>;

const uint32_t kLoopback = htonl(INADDR_LOOPBACK);

bool waitForStatus(int32_t id, int32_t status, unsigned timeoutMs = 2000) {
    const uint64_t start = aTime_GetMSTicks();
    while (aLink_GetStatus(id) != status && aTime_GetMSTicks() - start < timeoutMs) {
        aTime_MSSleep(10);
    }
    return aLink_GetStatus(id) == status;
}

aErr put(int32_t id, uint8_t address, const Bytes& data) {
    aPacket* packet = aPacket_CreateWithData(address, data.size(), data.data());
    if (!packet) return aErrMemory;
    const aErr err = aLink_PutPacket(id, packet);
    aPacket_Destroy(&packet);
    return err;
}

// A ROUTER standing in for a server, secured as a server frontend is (or
// plain, with openProtocol); frames from clients are read with a 2 s
// time-out.
class FakeServer {
  public:
    explicit FakeServer(bool openProtocol = false) : secured_(!openProtocol) {
        aZeroMQ_Init();
        router_ = zsock_new(ZMQ_ROUTER);
        if (router_ && aZeroMQ_PrepareServer(zsock_resolve(router_), openProtocol, nullptr))
            port_ = zsock_bind(router_, "tcp://127.0.0.1:*");
        else
            secured_ = false;
        if (router_) zsock_set_rcvtimeo(router_, 2000);
    }
    ~FakeServer() {
        zsock_destroy(&router_);
        if (secured_) aZeroMQ_ReleaseServer();
    }
    uint16_t port() const { return port_ > 0 ? static_cast<uint16_t>(port_) : 0; }
    // The next frame whose first byte is the address (other frames, such as
    // route packets, are passed over); empty on time-out.
    Bytes receiveFor(uint8_t address) {
        for (int i = 0; i < 20; ++i) {
            zmsg_t* msg = zmsg_recv(router_);
            if (!msg) return {};
            zframe_t* frame = zmsg_last(msg);
            Bytes out(zframe_data(frame), zframe_data(frame) + zframe_size(frame));
            zmsg_destroy(&msg);
            if (!out.empty() && out[0] == address) return out;
        }
        return {};
    }

  private:
    zsock_t* router_ = nullptr;
    bool secured_;
    int port_ = -1;
};

TEST(ClientLinks, NewUsersAndMissingLinks) {
    FakeServer server;
    ASSERT_NE(server.port(), 0);
    int32_t first = aLink_CreateClient(kLoopback, server.port(), 0);
    int32_t second = aLink_CreateClient(kLoopback, server.port(), 0);
    ASSERT_NE(first, 0);
    ASSERT_NE(second, 0);
    EXPECT_NE(first, second);
    EXPECT_TRUE(waitForStatus(first, LINK_STATUS_RUNNING));

    EXPECT_EQ(aLink_CreateClient(kLoopback, server.port(), 99), 0);
    // One more user of an existing link: the first release leaves it running.
    int32_t shared = aLink_CreateClient(kLoopback, server.port(), first);
    EXPECT_EQ(shared, first);
    EXPECT_EQ(aLink_Destroy(&shared), aErrNone);
    EXPECT_EQ(aLink_GetStatus(first), LINK_STATUS_RUNNING);

    const int32_t firstId = first;
    EXPECT_EQ(aLink_Destroy(&first), aErrNone);
    EXPECT_EQ(aLink_GetStatus(firstId), LINK_STATUS_INVALID);
    EXPECT_EQ(aLink_Destroy(&second), aErrNone);
}

// No server listening: no link is made.
TEST(ClientLinks, NoServerGivesNoLink) {
    // The port stays bound (so no other socket is given it) but nobody listens.
    const int holder = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(holder, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = kLoopback;
    socklen_t length = sizeof address;
    ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(getsockname(holder, reinterpret_cast<sockaddr*>(&address), &length), 0);
    EXPECT_EQ(aLink_CreateClient(kLoopback, ntohs(address.sin_port), 0), 0);
    close(holder);
}

// A reset remakes the client stream to the same server, in the protocol the
// link was made with; packets flow again. A secured client link does not
// reach a plain server.
TEST(ClientLinks, ResetReconnectsToTheServer) {
    for (const bool open : {false, true}) {
        FakeServer server(open);
        ASSERT_NE(server.port(), 0);
        if (open) {
            EXPECT_EQ(aLink_CreateClient(kLoopback, server.port(), 0), 0);
        }
        int32_t id = aLink_CreateClientWith(kLoopback, server.port(), 0, open);
        ASSERT_NE(id, 0) << open;
        ASSERT_EQ(put(id, 4, {0x31, 0x01}), aErrNone);
        EXPECT_EQ(server.receiveFor(4), (Bytes{4, 2, 0x31, 0x01})) << open;
        EXPECT_EQ(aLink_Reset(id), aErrNone) << open;
        EXPECT_TRUE(waitForStatus(id, LINK_STATUS_RUNNING));
        ASSERT_EQ(put(id, 4, {0x31, 0x02}), aErrNone);
        EXPECT_EQ(server.receiveFor(4), (Bytes{4, 2, 0x31, 0x02})) << open;
        EXPECT_EQ(aLink_Destroy(&id), aErrNone);
    }
}

TEST(ServerLinks, RefusedArgumentsAndLinksThatCannotBeServed) {
    uint16_t port = 0;
    uint32_t iface = kLoopback;
    EXPECT_EQ(aLink_CreateServer(0, &port, &iface, true), 0);
    EXPECT_EQ(aLink_CreateServer(12345, &port, &iface, true), 0);

    // A link over a caller's stream has no device type a server can announce:
    // the caller keeps its link, untouched.
    aStream* near = nullptr;
    aStream* far = nullptr;
    ASSERT_EQ(aStream_CreateMemoryPair(&near, &far, 20), aErrNone);
    int32_t device = aLink_Create(near);
    ASSERT_NE(device, 0);
    EXPECT_EQ(aLink_CreateServer(device, nullptr, &iface, true), 0);
    EXPECT_EQ(aLink_CreateServer(device, &port, nullptr, true), 0);
    EXPECT_EQ(aLink_CreateServer(device, &port, &iface, true), 0);
    EXPECT_EQ(aLink_GetStatus(device), LINK_STATUS_RUNNING);
    EXPECT_EQ(port, 0);
    EXPECT_EQ(aLink_Destroy(&device), aErrNone);
    aStream_Destroy(&far);
}

// The device link wrapped in a server: the process talks to the device
// through the returned client link, the device link can no longer be made
// or shared directly, and releasing the client link ends the device link.
// The server answers loopback multicast discovery, so this runs in a private
// network namespace (with its own simulator).
TEST(ServedDevice, ClientLinkCarriesTheDeviceLink) {
    if (!SimulatorProcess::available()) {
        GTEST_SKIP() << "simulator not built: " << SimulatorProcess::binaryPath();
    }
    PRIVATE_NETWORK_TEST();
    SimulatorProcess sim;
    ASSERT_TRUE(
        sim.start({"--module", "serial=40F5849A,address=6,model=13,hb=0", "--max-seconds", "30"}));
    int32_t device = aLink_CreateTCPIP(0x40F5849A, kLoopback, sim.port);
    ASSERT_NE(device, 0);
    const int32_t deviceId = device;
    uint16_t port = 0;
    uint32_t iface = 0;
    int32_t client = aLink_CreateServer(device, &port, &iface, true);
    ASSERT_NE(client, 0);
    EXPECT_NE(client, device);
    EXPECT_NE(port, 0);
    EXPECT_EQ(iface, kLoopback);

    EXPECT_EQ(aLink_CreateTCPIP(0x40F5849A, kLoopback, sim.port), 0);

    // A request through the client link reaches the device and is answered.
    uint8_t address = 0;
    uint8_t model = 0;
    EXPECT_EQ(_aLink_GetModuleAddress(client, &address), aErrNone);
    EXPECT_EQ(address, 6);
    EXPECT_EQ(_aLink_GetModel(client, 6, &model), aErrNone);
    EXPECT_EQ(model, 13);

    // Another client of the same server gets its own answers.
    int32_t other = aLink_CreateClient(iface, port, 0);
    ASSERT_NE(other, 0);
    model = 0;
    EXPECT_EQ(_aLink_GetModel(other, 6, &model), aErrNone);
    EXPECT_EQ(model, 13);
    EXPECT_EQ(aLink_Destroy(&other), aErrNone);
    EXPECT_EQ(aLink_GetStatus(deviceId), LINK_STATUS_RUNNING);

    EXPECT_EQ(aLink_Destroy(&client), aErrNone);
    EXPECT_EQ(aLink_GetStatus(deviceId), LINK_STATUS_INVALID);
    // The device sees its connection close and is free again.
    EXPECT_TRUE(sim.waitForEvents({"\"event\":\"disconnect\""}, 1, 3000));
    device = aLink_CreateTCPIP(0x40F5849A, kLoopback, sim.port);
    EXPECT_NE(device, 0);
    if (device) aLink_Destroy(&device);
}

}  // namespace
