// One device's update in `lvctl update`: the shared update flow with the
// rack's own steps around it (the build each device gets, the guards, the
// dry run, and the confirmation that the device came back on its new build).
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "Lumivance2/common/aDefs.h"
#include "RackBuilds.h"
#include "UpdateLock.h"
#include "UpdateOptions.h"
#include "UpdateRecords.h"
#include "firmware/BirdFile.h"

class UpdateReporter;

struct DeviceTarget {
    uint32_t serial = 0;
    bool found = false;
    linkSpec spec{};      // direct devices: as discovery found them
    uint32_t router = 0;  // behind a router: its serial number
    uint8_t address = 0;  // and the module's address on its network
    std::string modelName;
    std::string transport;  // "USB", "TCP" or "router XXXXXXXX"
};

struct RackContext {
    const UpdateOptions& options;
    std::string storeRoot;
    std::string serverUrl;
    UpdateReporter& reporter;
    std::atomic<bool> stopNew{false};  // first stop signal: start no new device
    std::atomic<bool> abort{false};    // second: stop running transfers and waits
    RackBuilds builds;
    // -f: the file, loaded once before any device.
    std::unique_ptr<BirdFile> file;
    // The locks of the devices named with -d, taken before the search.
    std::map<uint32_t, std::unique_ptr<UpdateLock>> heldLocks;
    std::map<uint32_t, std::string> refusedLocks;  // and those held elsewhere: by whom
    bool refreshUsb = true;  // false while several devices run at once
    // The server's newer keyrings were fetched into the store once for the
    // run: no device asks for them again.
    bool keyringsFetched = false;
    RackContext(const UpdateOptions& o, UpdateReporter& r, std::string url, std::string root)
        : options(o),
          storeRoot(std::move(root)),
          serverUrl(std::move(url)),
          reporter(r),
          builds(serverUrl, storeRoot, &abort) {}
};

DeviceResult updateDevice(RackContext& rack, const DeviceTarget& target);
