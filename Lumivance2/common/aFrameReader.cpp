#include "aFrameReader.h"

#include <new>

aErr aFrameReader::take(const uint8_t* data, size_t size) {
    if (!empty()) return aErrBusy;
    if (size == 0) return aErrIndexRange;
    if (!data) return aErrParam;
    try {
        // assign keeps the capacity of earlier frames: no allocation per frame
        // once the largest frame size has been seen.
        frame_.assign(data, data + size);
    } catch (const std::bad_alloc&) {
        clear();
        return aErrMemory;
    }
    position_ = 0;
    return aErrNone;
}

aErr aFrameReader::next(uint8_t* out) {
    if (!out) return aErrParam;
    if (empty()) return aErrNotReady;
    *out = frame_[position_++];
    return aErrNone;
}

void aFrameReader::clear() {
    frame_.clear();
    position_ = 0;
}
