// The network server's discovery responders, found by the discovery client:
// the loopback multicast responder of a local server and the beacon of a
// public one. Everything runs inside a private network namespace (a forked
// child); this process itself never opens a messaging socket, so every child
// starts the messaging library afresh.
#include <arpa/inet.h>
#include <czmq.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "Lumivance2/common/aLink.h"
#include "Lumivance2/common/aLinkManagerInternal.h"
#include "Lumivance2/common/aMulticast.h"
#include "Lumivance2/common/aServer_ZeroMQ.h"
#include "Lumivance2/common/aServer_ZeroMQInternal.h"
#include "Lumivance2/common/aTime.h"
#include "Lumivance2/common/discover.h"
#include "Lumivance2/common/memory_stream.h"
#include "Lumivance2/common/zBeaconInterface.h"
#include "discovery_collect.h"
#include "private_network.h"

namespace {

constexpr uint32_t kSerial = 0x0000ABCD;

// A USB device link over an in-memory pair (nobody plays the device: the
// responders never talk to it) and a started server over it.
struct ServedDevice {
    aStream* device = nullptr;
    int32_t linkId = 0;
    aServer* server = nullptr;
    uint16_t port = 0;

    std::string open(uint32_t interface, bool localOnly) {
        aStream* linkEnd = nullptr;
        if (aStream_CreateMemoryPair(&linkEnd, &device, 20) != aErrNone) return "memory pair";
        linkId = sCreate(kSerial, 0, LINK_USB);
        if (aLink_Init(linkId, linkEnd) != linkId) return "link init";
        sChangeUseCount(sLookupEntryByID(linkId), 1);
        if (aLink_Start(linkId) != aErrNone) return "link start";
        server = aServer_Create(uint32_t(linkId), interface, localOnly);
        if (!server) return "server create";
        if (aServer_Start(server) != aErrNone) return "server start";
        aServer_GetPort(server, &port);
        return "";
    }
    ~ServedDevice() {
        if (server) aServer_Destroy(&server);
        if (linkId) aLink_Destroy(&linkId);
        if (device) aStream_Destroy(&device);
    }
};

std::string checkSpec(const linkSpec& spec, uint32_t address, uint16_t port) {
    if (spec.type != LINK_ANET_USB) return "type " + std::to_string(spec.type);
    if (spec.serialNumber != kSerial) return "serial number";
    if (spec.model != 0x11 || spec.moduleAddress != 6) return "model or module address";
    if (spec.t.ip.ipAddress != address) return "address";
    if (spec.t.ip.ipPort != port) return "port";
    return "";
}

}  // namespace

// Without a model the loopback responder stays silent; once the model is set
// it answers with the server's specifier.
TEST(ServerDiscovery, MulticastAnswersOnlyWithAModel) {
    if (!private_network::available()) GTEST_SKIP() << "no network namespaces here";
    const std::string failure = private_network::run([]() -> std::string {
        ServedDevice served;
        std::string error = served.open(0, true);
        if (!error.empty()) return error;
        if (aServer_IsBeaconMode(served.server)) return "local server in beacon mode";

        Collected before;
        if (aDiscovery_Enumerate_aNetModules(collect, &before, 0) != 0 || !before.specs.empty())
            return "answered without a model";

        aServer_SetModuleAddress(served.server, 6);
        aServer_SetModel(served.server, 0x11);
        Collected after;
        if (aDiscovery_Enumerate_aNetModules(collect, &after, 0) != 1 || after.specs.size() != 1)
            return "not found once after the model was set: " + std::to_string(after.specs.size());
        return checkSpec(after.specs[0], ipv4("127.0.0.1"), served.port);
    });
    EXPECT_EQ("", failure);
}

// With every discovery port held by someone else, the loopback responder
// cannot start, and neither does the server: nobody could find it. Once a
// port is free again, a server starts and answers there.
TEST(ServerDiscovery, ServerWithoutAResponderDoesNotStart) {
    if (!private_network::available()) GTEST_SKIP() << "no network namespaces here";
    const std::string failure = private_network::run([]() -> std::string {
        std::vector<aMulticast*> held;
        for (int k = 0; k < aDISCOVERY_SERVER_SLOTS; ++k)
            held.push_back(aMulticast_Create(0, ipv4(aDISCOVERY_LOOPBACK_GROUP),
                                             uint16_t(aDISCOVERY_SERVER_BASE_PORT + k),
                                             aMulticast_Receiver));
        std::string result;
        {
            ServedDevice served;
            if (served.open(0, true) != "server start") result = "started without a responder";
        }
        aMulticast_Destroy(&held.back());
        if (result.empty()) {
            ServedDevice served;
            const std::string error = served.open(0, true);
            if (!error.empty()) result = "no start with a free port: " + error;
        }
        for (aMulticast*& m : held) aMulticast_Destroy(&m);
        return result;
    });
    EXPECT_EQ("", failure);
}

// A public server beacons its specifier when a discovery beacon arrives, and
// stops a little over 2 seconds after the discovery beacon that started it.
TEST(ServerDiscovery, BeaconAnswersAndFallsSilentAfterTwoSeconds) {
    if (!private_network::available()) GTEST_SKIP() << "no network namespaces here";
    const std::string failure = private_network::run(
        []() -> std::string {
            ServedDevice served;
            std::string error = served.open(ipv4("10.77.0.1"), false);
            if (!error.empty()) return error;
            if (!aServer_IsBeaconMode(served.server)) return "public server not beaconing";
            uint32_t interface = 0;
            aServer_GetInterface(served.server, &interface);
            if (interface != ipv4("10.77.0.1")) return "interface";
            aServer_SetModuleAddress(served.server, 6);
            aServer_SetModel(served.server, 0x11);

            // A listener on the other end of the pair, publishing nothing.
            if (!zBeaconInterface_backupSetAndLock("10.77.0.2")) return "beacon interface";
            zactor_t* listener = zactor_new(zbeacon, nullptr);
            zsock_send(listener, "si", "CONFIGURE", int(aDISCOVERY_BEACON_PORT));
            char* hostname = zstr_recv(listener);
            zBeaconInterface_restoreAndUnlock();
            const bool listening = hostname && *hostname;
            zstr_free(&hostname);
            if (!listening) {
                zactor_destroy(&listener);
                return "listener";
            }
            zsock_send(listener, "sb", "SUBSCRIBE", "", size_t(0));
            zsock_set_rcvtimeo(listener, 100);

            const uint64_t start = aTime_GetMSTicks();
            Collected found;
            found.stopAfter = 1;
            const uint8_t count =
                aDiscovery_Enumerate_aNetModules(collect, &found, ipv4("10.77.0.1"));
            std::string result;
            if (count != 1 || found.specs.size() != 1)
                result = "beacon search found " + std::to_string(found.specs.size());
            else
                result = checkSpec(found.specs[0], ipv4("10.77.0.1"), served.port);

            // Watch the server's beacons until well after they should stop.
            uint64_t last = 0;
            while (aTime_GetMSTicks() - start < 3200) {
                char* sender = zstr_recv(listener);
                if (!sender) continue;
                zframe_t* payload = zframe_recv(listener);
                if (payload && zframe_size(payload) == 128) last = aTime_GetMSTicks() - start;
                zframe_destroy(&payload);
                zstr_free(&sender);
            }
            zstr_sendx(listener, "UNSUBSCRIBE", nullptr);
            zactor_destroy(&listener);
            if (result.empty() && (last < 1500 || last > 2600))
                result = "last beacon at " + std::to_string(last) + " ms";
            return result;
        },
        true);
    EXPECT_EQ("", failure);
}
