// What `lvctl update` reports, as JSON records: step events, progress events
// and one result per device. Every record carries "serial" (eight upper-case
// hex digits).
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

// Where a device's image comes from.
enum class ImageSource { None, Store, Server, File };
const char* imageSourceName(ImageSource source);  // "", "store", "server", "file"

struct StepEvent {
    uint32_t serial = 0;
    std::string step;  // an update step's name
    double t = 0;      // seconds since the device's run began
};

struct ProgressEvent {
    uint32_t serial = 0;
    uint64_t done = 0, total = 0;
    double bytesPerSecond = 0;
};

struct DeviceResult {
    uint32_t serial = 0;
    std::string result;  // "updated", "current", "planned", "failed"
    std::string model;
    std::string transport;  // "USB", "TCP", or "router XXXXXXXX"
    uint32_t fromBuild = 0;
    std::string fromVersion;
    uint32_t build = 0;   // the target build
    std::string version;  // as the device reported it after the reboot
    ImageSource source = ImageSource::None;
    std::string plan;  // a note on how the device is reached (dry run)
    double seconds = 0;
    std::string error;  // one line, for "failed"
    std::string step;   // the step that failed
    std::string signedBy;  // key ID of the build's signature; empty: unsigned or unknown
    // The failure was the update server's: it gave no build or no image
    // (and nothing was sent to the device).
    bool serverFailed = false;
    bool ok() const { return result == "updated" || result == "current" || result == "planned"; }
};

std::string serialText(uint32_t serial);

void to_json(nlohmann::ordered_json& j, const StepEvent& e);
void to_json(nlohmann::ordered_json& j, const ProgressEvent& e);
void to_json(nlohmann::ordered_json& j, const DeviceResult& r);
