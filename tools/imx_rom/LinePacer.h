// Paces one direction of the terminal at a serial line's speed (10 bit times
// per byte), so transfers take as long as on a real UART. Credit builds up
// with time, at most a small burst, and is spent on the bytes moved.
#pragma once

#include <cstddef>
#include <cstdint>

#include "Rom.h"

namespace imxrom {

class LinePacer {
  public:
    static constexpr double kBurstBytes = 64;  // about a UART's FIFO

    LinePacer(uint32_t baud, Clock::time_point now);  // baud 0: no pacing
    bool paced() const { return bytesPerSecond_ > 0; }
    // Whole bytes the line may carry now.
    size_t available(Clock::time_point now);
    void take(size_t bytes);
    // When the next whole byte may go (`now` when one may go already).
    Clock::time_point nextByte(Clock::time_point now) const;

  private:
    double bytesPerSecond_;
    double credit_ = 0;
    Clock::time_point last_;
};

}  // namespace imxrom
