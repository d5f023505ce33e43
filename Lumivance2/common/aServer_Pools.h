// Pooled UEI byte writes: a client's multi-chunk byte write is held back
// until its last chunk arrives and then goes to the device as one request, so
// that no other client's packets land between its chunks and only the last
// chunk is answered.
//
// A pool opens on a 28-byte chunk with the continue bit and sequence 0. Each
// further chunk of the same client must carry the next sequence number
// (modulo 128); a chunk of the same entity (command, option, index) out of
// order is dropped and the pool is left to expire. While a pool waits, the
// client's packets for other entities pass as single requests, and a new
// opening chunk replaces the unfinished write, so one mixed-up write does not
// silence its client until the pool expires. Every UEI packet offered (from
// any client) ages every pool by one; a pool is destroyed on the first offer
// after its time-to-live has run out. So at most kTimeToLive + 1 chunks are
// held in all pools together.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <string>
#include <vector>

#include "aPacket.h"

class aServerPools {
  public:
    static constexpr uint32_t kTimeToLive = 2000;

    enum class Verdict {
        NotTaken,  // not part of a pooled write: handle it as a single request
        Taken,     // kept in the client's pool
        Dropped,   // out of sequence: discarded, nothing is answered
        Complete,  // the last chunk: *completed holds the whole write, in order
    };

    Verdict offer(const std::string& identity, const aPacket& packet,
                  std::vector<aPacket>* completed);

    size_t poolCount() const { return pools_.size(); }
    // Chunks held in all pools together.
    size_t packetCount() const;
    bool hasPool(const std::string& identity) const;

  private:
    struct Pool {
        std::string identity;
        uint32_t timeToLive = kTimeToLive;
        uint8_t lastSequence = 0;
        std::vector<aPacket> packets;
    };
    void age();

    std::list<Pool> pools_;
};
