/*
 * Queries an opened module for its build, version, addresses and name, connects through a router
 * module, and finds over which link a serial is seen. Discovery and the router's network settings
 * both use the loopback interface. Each query returns the link's or class's error, and a failed
 * step leaves the later fields of DeviceInfo untouched.
 */
#include "DeviceQueries.h"

#include <cstring>
#include <string>

#include "Log.h"
#include "Lumivance2/common/aVersion.h"
#include "Lumivance2/common/discover.h"
#include "objects/SystemClass.h"

using Morvanex::Lumivance::Module;
using Morvanex::Lumivance::SystemClass;

namespace {

// The first byte is sent as the command and the second as its single data byte; receivePacket gets
// the same array.
constexpr uint8_t kBuildQuery[] = {0x49, 0xFF};
const unsigned int kLoopbackInterface = [] {
    const uint8_t bytes[4] = {127, 0, 0, 1};
    unsigned int value;
    std::memcpy(&value, bytes, 4);
    return value;
}();

struct LinkTypeSearch {
    uint32_t serial;
    linkType found;
};

// Returns true for any other serial. For the matching one it records the link type in the search,
// sets *counted and returns false.
bool _discovered_link(const linkSpec* spec, bool* counted, void* reference) {
    auto* search = static_cast<LinkTypeSearch*>(reference);
    if (spec->serialNumber != search->serial) return true;
    search->found = spec->type;
    *counted = true;
    Log::log(DEBUG_Network, "NETWORK: Found device [%08X] via link type [%d]\n", spec->serialNumber,
             int(spec->type));
    return false;
}

}  // namespace

// Disables the network with no fallback, local only, port 0 on loopback. The failure message is
// shown here, so callers only pass the error on.
aErr _disableNet(Module& module, UpdaterDisplayInterface& display) {
    Morvanex::Lumivance::aNetConfig config;
    config.enabled = false;
    config.fallback = false;
    config.localOnly = true;
    config.port = 0;
    config.networkInterface = kLoopbackInterface;
    aErr err = module.setConfig(config);
    if (err != aErrNone)
        display.message(UpdaterDisplayInterface::Error, "Failed to SET network configuration");
    return err;
}

aErr _connect_through_router(Module& target, uint32_t routerSerial, UpdaterDisplayInterface& display,
                             RouterStep* failedAt) {
    // failedAt names the step that failed: Router until the router is connected, then Target.
    if (failedAt) *failedAt = RouterStep::Router;
    Module router(0, uint8_t(0));
    aErr err = _disableNet(router, display);
    if (err != aErrNone) return err;
    err = router.connect(LINK_USB, routerSerial);
    // TCP/IP is tried only when USB reports the router not found; any other USB error is returned.
    if (err == aErrNotFound) err = router.connect(LINK_TCPIP, routerSerial);
    if (err != aErrNone) return err;
    if (failedAt) *failedAt = RouterStep::Target;
    // The router object goes when this returns; the target's link has taken
    // over the router's and keeps it open.
    return target.connectThroughLinkModule(&router);
}

// 0 stands both for a failure and for a build numbered 0; _query_build tells them apart.
uint32_t _get_build_number(Module& module) {
    uint32_t build = 0;
    return _query_build(module, build) == aErrNone ? build : 0;
}

aErr _query_build(Module& module, uint32_t& build, unsigned long waitMs) {
    // Zeroed first, so every error path leaves build at 0.
    build = 0;
    Morvanex::Lumivance::Link* link = module.getLink();
    if (!link) return aErrConnection;
    const unsigned char address = module.getModuleAddress();
    aErr err = link->sendPacket(address, kBuildQuery[0], 1, &kBuildQuery[1]);
    if (err != aErrNone) return err;
    unsigned char reply[32] = {0};
    // Goes in as 2, the query's size, and must come back as 6: two leading bytes, then the build.
    unsigned char length = sizeof(kBuildQuery);
    err = link->receivePacket(address, kBuildQuery, &length, reply, waitMs);
    if (err != aErrNone) return err;
    if (length != 6) return aErrSize;
    // Bytes 2 to 5 are read big-endian: 00 00 04 D2 gives 1234.
    build = uint32_t(reply[2]) << 24 | uint32_t(reply[3]) << 16 | uint32_t(reply[4]) << 8 | reply[5];
    return aErrNone;
}

aErr _get_version(Module& module, DeviceInfo& info) {
    SystemClass system;
    aErr err = system.init(&module, 0);
    if (err != aErrNone) return err;
    unsigned int version = 0;
    // Reads the version first, then the module and router addresses; an error stops there, with
    // the earlier fields already set.
    if ((err = system.getVersion(&version)) != aErrNone) return err;
    info.versionMajor = aVersion_ParseMajor(version);
    info.versionMinor = aVersion_ParseMinor(version);
    info.versionPatch = aVersion_ParsePatch(version);
    unsigned char address = 0;
    if ((err = system.getModule(&address)) != aErrNone) return err;
    info.spec.moduleAddress = address;
    if ((err = system.getRouter(&address)) != aErrNone) return err;
    info.spec.routerAddress = address;
    return aErrNone;
}

aErr _get_device_name(Module& module, DeviceInfo& info) {
    // Firmware below 2.10.4 is not asked for a name; that counts as success, and deviceName keeps
    // what it held.
    if (!aVersion_IsAtLeastCompare(info.versionMajor, info.versionMinor, uint8_t(info.versionPatch),
                                   2, 10, 4))
        return aErrNone;
    SystemClass system;
    aErr err = system.init(&module, 0);
    if (err != aErrNone) return err;
    unsigned char name[32] = {0};
    size_t count = 0;
    err = system.getName(name, sizeof(name), &count);
    if (err == aErrNone) {
        // count is clamped to the buffer, so a larger reported size cannot read past it.
        if (count > sizeof(name)) count = sizeof(name);
        // The stored name may be padded with NULs: show the text before them.
        info.deviceName.assign(reinterpret_cast<const char*>(name),
                               strnlen(reinterpret_cast<const char*>(name), count));
    }
    return err;
}

linkType _discover_link_type(uint32_t serial) {
    // USB is searched first and TCP/IP only when USB did not find the serial; LINK_INVALID means
    // neither search found it.
    LinkTypeSearch search{serial, LINK_INVALID};
    aDiscovery_EnumerateModules(LINK_USB, _discovered_link, &search, kLoopbackInterface);
    if (search.found == LINK_INVALID)
        aDiscovery_EnumerateModules(LINK_TCPIP, _discovered_link, &search, kLoopbackInterface);
    return search.found;
}
