/*
 * Turns update step events, progress events and per-device results into ordered JSON objects, in
 * which the initializer lists fix the field order. It also supplies the helpers those records
 * share. serialText gives every record its serial as eight zero-padded upper-case hex digits,
 * rounded trims each time to milliseconds, and imageSourceName maps the image source to its word.
 */
#include "UpdateRecords.h"

#include <cmath>
#include <cstdio>

const char* imageSourceName(ImageSource source) {
    switch (source) {
        case ImageSource::Store:
            return "store";
        case ImageSource::Server:
            return "server";
        case ImageSource::File:
            return "file";
        case ImageSource::None:
            break;
    }
    // ImageSource::None falls out of the switch to this empty string, and so would any value
    // outside the enum.
    return "";
}

std::string serialText(uint32_t serial) {
    char text[16];
    // The serial is zero-padded to eight digits, so 0x1A2B gives "00001A2B"; a 32-bit value never
    // needs more, so the 16-byte buffer always holds it.
    std::snprintf(text, sizeof(text), "%08X", unsigned(serial));
    return text;
}

namespace {

// Milliseconds are enough, and keep the lines short.
double rounded(double seconds) {
    // Rounds half away from zero at the third decimal: 1.23456 s becomes 1234.56 ms, which rounds
    // to 1235 and gives 1.235.
    return std::round(seconds * 1000.0) / 1000.0;
}

}  // namespace

void to_json(nlohmann::ordered_json& j, const StepEvent& e) {
    j = nlohmann::ordered_json{
        {"serial", serialText(e.serial)}, {"event", e.step}, {"t", rounded(e.t)}};
}

void to_json(nlohmann::ordered_json& j, const ProgressEvent& e) {
    j = nlohmann::ordered_json{{"serial", serialText(e.serial)},
                               {"event", "progress"},
                               {"done", e.done},
                               {"total", e.total},
                               {"bytes_per_second", std::llround(e.bytesPerSecond)}};
}

void to_json(nlohmann::ordered_json& j, const DeviceResult& r) {
    j = nlohmann::ordered_json{{"serial", serialText(r.serial)},
                               {"result", r.result},
                               {"model", r.model},
                               {"transport", r.transport},
                               {"from_build", r.fromBuild},
                               {"from_version", r.fromVersion},
                               {"build", r.build},
                               {"version", r.version},
                               {"source", imageSourceName(r.source)},
                               {"seconds", rounded(r.seconds)}};
    // An empty key ID is written as JSON null rather than "", so a reader tells a missing
    // signature apart from a key ID.
    j["signed_by"] = r.signedBy.empty() ? nlohmann::ordered_json(nullptr)
                                        : nlohmann::ordered_json(r.signedBy);
    // "plan" appears only when it is set, and "error" and "step" appear only for a failed device.
    if (!r.plan.empty()) j["plan"] = r.plan;
    if (r.result == "failed") {
        j["error"] = r.error;
        j["step"] = r.step;
    }
}
