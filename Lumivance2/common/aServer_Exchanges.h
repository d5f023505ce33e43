// The network server's requests at the device, apart from its sockets and
// threads: which answer from the device ends which request. The broker puts a
// request's packets on the device link and records it here; the packets that
// the device sends back (other than stream packets and heartbeats) are fed in
// as they come. Nothing here blocks or touches the device link.
//
// The device protocol carries no request id, so nothing is guessed: an answer
// belongs to the request with the same key (aServer_RequestKey: module
// address and command byte, and more where the answer repeats more), and at
// most one request per key is open at a time (the broker asks `holds` before
// it sends one). Only requests the device answers are opened; a request whose
// last packet needs no answer ends at once. A byte-run chunk that more chunks
// follow keeps its request open for the next chunk.
//
// A request ends on its answer or when its wait runs out: kAnswerWaitMs for
// its first answer and for each chunk after it (kLongWriteWaitMs for a byte
// write of more than 1000 bytes), the same waits as its client's. Its key
// then stays held for kLateAnswerMs, so that an answer coming late is dropped
// and counted instead of reaching the next request with that key. A packet
// that matches no open request (a late answer, a packet sent unasked) is
// dropped and counted.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <vector>

#include "aServer_Frames.h"

class aServerExchanges {
  public:
    static constexpr uint64_t kAnswerWaitMs = 1000;
    static constexpr uint64_t kLongWriteWaitMs = 4000;
    static constexpr size_t kLongWriteBytes = 1000;
    static constexpr uint64_t kLateAnswerMs = 500;

    // The request's packets went out at nowMs. A request whose last packet
    // needs no answer ends at once (its empty reply is appended to done), and
    // so does one whose key is already open or held (it ends with
    // aServer_FailedReply: never two requests one answer could end).
    void sent(const aServerRequest& request, uint64_t nowMs, std::vector<aServerReply>* done);
    // A packet from the device. A request it ends is appended to done.
    void answer(const aPacket& packet, uint64_t nowMs, std::vector<aServerReply>* done);
    // Ends the requests whose wait ran out by nowMs and frees the keys held
    // long enough. The module addresses of the requests that got no answer
    // at all are appended to silent (when given).
    void expire(uint64_t nowMs, std::vector<aServerReply>* done,
                std::vector<uint8_t>* silent = nullptr);
    // Ends every open request (the device link is lost): each gets an error
    // answer where its client waits for one (aServer_FailedReply). No late
    // answer can come over a new connection, so no key stays held.
    void failAll(std::vector<aServerReply>* done);

    // True while a request with this key is open or its late answer may
    // still come.
    bool holds(const aServerKey& key) const { return open_.count(key) || held_.count(key); }
    // When the next wait or hold runs out (0: none).
    uint64_t nextDeadline() const;
    size_t openCount() const { return open_.size(); }
    // Device packets dropped: answers that came after their request ended,
    // and packets that no request asked for.
    size_t late() const { return late_; }
    size_t unmatched() const { return unmatched_; }

  private:
    struct Open {
        aServerReply reply;
        aPacket last;  // the request's packet that the answers belong to
        uint64_t deadline = 0;
    };
    std::map<aServerKey, Open> open_;
    std::map<aServerKey, uint64_t> held_;  // key -> until
    size_t late_ = 0;
    size_t unmatched_ = 0;
};

// The reply to a request that cannot reach the device: an error answer
// (aErrConnection) when its client waits for one (a UEI get or set), else no
// answer.
aServerReply aServer_FailedReply(const aServerRequest& request);
// How long the device may take to answer the request (and each chunk of a
// byte-run answer).
uint64_t aServer_AnswerWaitMs(const aServerRequest& request);
