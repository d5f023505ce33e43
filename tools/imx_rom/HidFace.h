// The ROM's USB HID face: output report 1 carries a 16-byte command, output
// report 2 up to 1024 bytes of a WRITE_FILE data phase; replies go back as
// input report 3 (the 4-byte security mode) and input report 4 (64 bytes: a
// status word or register data, zero-padded). Reports include their ID byte.
#pragma once

#include <cstdint>
#include <vector>

#include "Rom.h"

namespace imxrom {

class HidFace {
  public:
    static constexpr uint8_t kCommandReport = 1;
    static constexpr uint8_t kDataReport = 2;
    static constexpr uint8_t kSecurityReport = 3;
    static constexpr uint8_t kStatusReport = 4;
    static constexpr size_t kCommandBytes = 16;
    static constexpr size_t kDataBytes = 1024;
    static constexpr size_t kSecurityBytes = 4;
    static constexpr size_t kStatusBytes = 64;

    // strict: a report shorter than its descriptor's length (17 bytes for
    // report 1, 1025 for report 2, ID included) is refused, as a ROM that
    // checks the length it received does.
    HidFace(Rom& rom, EventSink sink, bool strict = true);
    // One output report as the host wrote it, report ID first.
    void receive(const uint8_t* report, size_t length, Clock::time_point now);
    void tick(Clock::time_point now);
    Clock::time_point nextWake() const;
    // Input reports to send, each with its ID first, in order.
    std::vector<std::vector<uint8_t>> takeReports();
    bool hasReports() const { return !out_.empty(); }

  private:
    void unexpected(const uint8_t* report, size_t length, const char* reason);
    void collectReplies();

    Rom& rom_;
    EventSink sink_;
    bool strict_;
    std::vector<std::vector<uint8_t>> out_;
};

}  // namespace imxrom
