// One device's update in `lvctl update`: the shared update flow with the
// rack's own steps around it (the build each device gets, the guards, the
// dry run, and the confirmation that the device came back on its new build).
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "Lumivance2/common/aDefs.h"
#include "UpdateOptions.h"
#include "UpdateRecords.h"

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
    std::atomic<bool> abort{false};    // second: stop running transfers
    bool refreshUsb = true;            // false while several devices run at once
    RackContext(const UpdateOptions& o, UpdateReporter& r) : options(o), reporter(r) {}
};

DeviceResult updateDevice(RackContext& rack, const DeviceTarget& target);
