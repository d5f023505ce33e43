// The output of `lvctl update`. Piped (or --json): JSON lines on standard
// output, one per step change, a few progress lines a second per device and
// one result per device. On a terminal: one line per device redrawn in place
// (step, percent, bytes per second), then a summary table. Called from every
// device's thread; one lock guards the output.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "UpdateRecords.h"

class UpdateReporter {
  public:
    UpdateReporter(bool terminal, FILE* out, FILE* err);

    // The devices in the order of their terminal lines.
    void setDevices(const std::vector<uint32_t>& serials);
    void step(uint32_t serial, const std::string& step, double t);
    // Dropped when the device's last progress line is recent (except the last).
    void progress(uint32_t serial, uint64_t done, uint64_t total, double bytesPerSecond);
    void result(const DeviceResult& r);
    // A line for the user on the error stream ("warning: ...", "hint: ...").
    void note(const std::string& line);
    // The summary: a table on a terminal; in JSON mode the failures, on the
    // error stream.
    void summary(const std::vector<DeviceResult>& results, const std::string& retry);

    // Progress lines per device and second, at most.
    static constexpr double kProgressPerSecond = 4.0;

  private:
    struct Line {
        std::string step = "queued";
        uint64_t done = 0, total = 0;
        double bytesPerSecond = 0;
        std::string result;
        std::chrono::steady_clock::time_point lastProgress{};
    };
    void emit(const nlohmann::ordered_json& j);
    void redraw(bool force);
    std::string render(uint32_t serial, const Line& line) const;

    std::mutex lock;
    bool terminal;
    FILE* out;
    FILE* err;
    std::vector<uint32_t> order;
    std::map<uint32_t, Line> lines;
    size_t drawn = 0;
    std::chrono::steady_clock::time_point lastDraw{};
};
