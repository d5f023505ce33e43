// The network server's requests at the device, apart from its sockets and
// threads: which answer from the device ends which request. The broker puts a
// request's packets on the device link and records it here; the packets that
// the device sends back (other than stream packets and heartbeats) are fed in
// as they come. Nothing here blocks or touches the device link.
//
// Several requests may be at the device at once (the broker sends at most a
// few, never two of the same client), so answers are matched, not taken in
// turn: every reply the device makes comes from the request's module address
// and starts with the request's command byte (UEI, slot, factory, firmware,
// query and echo replies alike; the module-address query, which has no
// command byte, is answered with no data bytes). An answer ends the oldest open request with
// the same module address and command byte; a byte-run chunk that more
// chunks follow keeps that request open for the next chunk. The device
// answers one address's requests in the order it got them, so equal requests
// from two clients get their answers in their order. A packet that matches
// no open request (a late answer to a request that ran out of time, a packet
// sent unasked) is dropped and counted.
//
// Each request waits at most kAnswerWaitMs for its first answer and for each
// chunk after it; then it ends with the answers it has, none meaning
// "dropped".
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "aServer_Frames.h"

class aServerExchanges {
  public:
    static constexpr uint64_t kAnswerWaitMs = 2000;

    // The request's packets went out at nowMs. A request whose last packet
    // needs no answer ends at once (its empty reply is appended to done).
    void sent(const aServerRequest& request, uint64_t nowMs, std::vector<aServerReply>* done);
    // A packet from the device. A request it ends is appended to done.
    void answer(const aPacket& packet, uint64_t nowMs, std::vector<aServerReply>* done);
    // Ends the requests whose wait ran out by nowMs.
    void expire(uint64_t nowMs, std::vector<aServerReply>* done);
    // Ends every open request (the device link is lost): each gets an error
    // answer where its client waits for one (aServer_FailedReply).
    void failAll(std::vector<aServerReply>* done);

    // When the next wait runs out (0: no request is open).
    uint64_t nextDeadline() const;
    size_t openCount() const { return open_.size(); }
    size_t unmatched() const { return unmatched_; }

  private:
    struct Open {
        aServerReply reply;
        aPacket last;  // the request's packet that the answers belong to
        uint64_t deadline = 0;
    };
    std::vector<Open> open_;  // oldest first
    size_t unmatched_ = 0;
};

// The reply to a request that cannot reach the device: an error answer
// (aErrConnection) when its client waits for one (a UEI get or set), else no
// answer.
aServerReply aServer_FailedReply(const aServerRequest& request);
