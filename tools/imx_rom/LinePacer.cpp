/*
 * Token-bucket pacing for one side of the line. available() turns the time since its last call
 * into credit at baud/10 bytes per second, capped at kBurstBytes. The caller then moves at most
 * that many bytes and spends them with take(), and nextByte() says when a stalled side should next
 * wake.
 */
#include "LinePacer.h"

#include <algorithm>
#include <limits>

namespace imxrom {

LinePacer::LinePacer(uint32_t baud, Clock::time_point now)
    : bytesPerSecond_(baud / 10.0), last_(now) {}

size_t LinePacer::available(Clock::time_point now) {
    if (!paced()) return std::numeric_limits<size_t>::max();
    // Time that has not moved forward adds no credit and leaves last_ alone.
    if (now > last_) {
        credit_ += std::chrono::duration<double>(now - last_).count() * bytesPerSecond_;
        credit_ = std::min(credit_, kBurstBytes);
        last_ = now;
    }
    return credit_ < 1 ? 0 : size_t(credit_);
}

void LinePacer::take(size_t bytes) {
    if (paced()) credit_ -= double(bytes);
}

Clock::time_point LinePacer::nextByte(Clock::time_point now) const {
    if (!paced() || credit_ >= 1) return now;
    auto wait = std::chrono::duration<double>((1 - credit_) / bytesPerSecond_);
    // The extra tick keeps the rounded-down wait from waking just before the credit reaches one
    // byte.
    return std::max(now, last_ + std::chrono::duration_cast<Clock::duration>(wait) + Clock::duration(1));
}

}  // namespace imxrom
