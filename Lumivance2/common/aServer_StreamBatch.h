// Collects the stream packets a device sends on its own into batches for the
// streaming clients. Runs on the device link's reader thread (as part of the
// server's packet filter); not shared with any other thread.
//
// A stream packet is appended as address, length and data. The batch is due
// when the device's heartbeat passes (the heartbeat itself is not part of it
// and is left to the link) or when more than kFlushAbove bytes are held. An
// empty batch is never due.
#pragma once

#include <cstddef>
#include <cstdint>

#include "aPacket.h"
#include "aServer_Frames.h"

class aServerStreamBatch {
  public:
    static constexpr size_t kCapacity = 4096;
    static constexpr size_t kFlushAbove = kCapacity - aPACKET_MAXWIRE - 1;  // 4065

    // True when the packet is a stream packet and was taken into the batch.
    // When a batch is due it is moved into *due (otherwise *due is left
    // empty).
    bool offer(const aPacket& packet, aServerBytes* due);

    size_t size() const { return fill_; }

  private:
    uint8_t buffer_[kCapacity];
    size_t fill_ = 0;
};
