// Reads received frames back as one continuous run of bytes: the network
// client stream takes each frame from the server into a reader and hands its
// bytes out one at a time, frame after frame. No sockets here, so the logic
// can be exercised (and fuzzed) on its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "aError.h"

class aFrameReader {
  public:
    // True when every byte of the current frame has been handed out (or no
    // frame was taken yet): the next byte needs a new frame.
    bool empty() const { return position_ >= frame_.size(); }
    // Makes a copy of the frame the current one. Only valid when empty().
    // aErrIndexRange for a frame of size 0 (nothing becomes current),
    // aErrParam for no data, aErrBusy while bytes of the current frame are
    // left, aErrMemory when the copy cannot be made.
    aErr take(const uint8_t* data, size_t size);
    // The next byte of the current frame; aErrNotReady when none is left.
    aErr next(uint8_t* out);
    // Drops what is left of the current frame.
    void clear();

  private:
    std::vector<uint8_t> frame_;
    size_t position_ = 0;
};
