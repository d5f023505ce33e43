// The ROM's UART face: 16-byte commands straight on the line (no report ID),
// data phases as plain bytes, replies as raw bytes (security mode, then the
// status word or data). Also answers the association bytes 23 45 45 23 that
// UART download tools send first, by echoing them.
#pragma once

#include <cstdint>
#include <vector>

#include "Rom.h"

namespace imxrom {

class UartFace {
  public:
    static constexpr size_t kCommandBytes = 16;
    // A command left incomplete this long is thrown away.
    static constexpr unsigned kPartialMs = 500;

    UartFace(Rom& rom, EventSink sink);
    void receive(const uint8_t* bytes, size_t count, Clock::time_point now);
    void tick(Clock::time_point now);
    Clock::time_point nextWake() const;
    std::vector<uint8_t> takeOutput();

  private:
    void process(Clock::time_point now);
    void collectReplies();

    Rom& rom_;
    EventSink sink_;
    std::vector<uint8_t> in_;
    std::vector<uint8_t> out_;
    Clock::time_point partialSince_ = Clock::time_point::max();
    bool inGarbage_ = false;
};

}  // namespace imxrom
