// Pooled UEI byte writes: a client's multi-chunk byte write is held back
// until its last chunk arrives and then goes to the device as one request, so
// that no other client's packets land between its chunks and only the last
// chunk is answered.
//
// A pool opens on a 28-byte chunk with the continue bit and sequence 0. Each
// further chunk of the same client must carry the next sequence number
// (modulo 128). While a pool waits, the client's packets for other entities
// pass as single requests, and a new opening chunk replaces the unfinished
// write, so one mixed-up write does not silence its client.
//
// Pools age per client: only the client's own UEI packets count down its
// pool's time-to-live, so other clients' traffic can never cut a write in
// half. A pool idle for kIdleMs is given up too (its writer is gone or stuck),
// and at most kMaxPools pools are held (a new one displaces the one idle the
// longest). So at most kMaxPools * (kTimeToLive + 1) chunks are held.
//
// A write that cannot complete (a chunk out of sequence, replaced by a new
// write, expired, displaced) is never half-sent: nothing of it reaches the
// device, and its client gets an error answer for the write's entity
// (aServer_ErrorAnswer). After a chunk out of sequence the pool stays broken
// and swallows the rest of that write up to its last chunk.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <string>
#include <vector>

#include "aError.h"
#include "aPacket.h"

// A UEI error reply to `request`: same module, command and option, the
// request's index with the error bit, and the error code as the value byte.
aPacket aServer_ErrorAnswer(const aPacket& request, aErr error);

// An answer the server owes a client whose request it could not carry out.
struct aServerOwedAnswer {
    std::string identity;
    aPacket answer;
};

class aServerPools {
  public:
    static constexpr uint32_t kTimeToLive = 2000;
    static constexpr uint64_t kIdleMs = 5000;
    static constexpr size_t kMaxPools = 64;

    enum class Verdict {
        NotTaken,  // not part of a pooled write: handle it as a single request
        Taken,     // kept in the client's pool
        Dropped,   // part of a write already given up (and answered): discarded
        Complete,  // the last chunk: *completed holds the whole write, in order
    };

    // nowMs: a monotonic millisecond clock (for the idle limit). Error answers
    // for writes given up by this offer are appended to *owed.
    Verdict offer(const std::string& identity, const aPacket& packet,
                  std::vector<aPacket>* completed, std::vector<aServerOwedAnswer>* owed = nullptr,
                  uint64_t nowMs = 0);
    // Gives up every pool idle for more than kIdleMs at nowMs.
    void expire(uint64_t nowMs, std::vector<aServerOwedAnswer>* owed);
    // Forgets a client's pool without an answer (the client is gone).
    void forget(const std::string& identity);

    size_t poolCount() const { return pools_.size(); }
    // Chunks held in all pools together.
    size_t packetCount() const;
    bool hasPool(const std::string& identity) const;

  private:
    struct Pool {
        std::string identity;
        uint32_t timeToLive = kTimeToLive;
        uint8_t lastSequence = 0;
        bool broken = false;  // given up and answered; swallows the rest
        uint64_t lastMs = 0;
        std::vector<aPacket> packets;
    };
    using Iterator = std::list<Pool>::iterator;
    Iterator open(const std::string& identity, const aPacket& packet, uint64_t nowMs,
                  std::vector<aServerOwedAnswer>* owed);
    void giveUp(Pool& pool, aErr error, std::vector<aServerOwedAnswer>* owed);

    std::list<Pool> pools_;
};
