// The network server broker's decisions, apart from its sockets: which client
// frames become requests for the device, in which order they go, who gets
// each reply, who gets the stream batches. The broker thread feeds it what its
// sockets and the device receive and carries out what it puts into an Output;
// nothing here blocks or touches a socket or the device link.
//
// Every request that expects a reply gets a pending entry with a fresh id;
// the reply names the id, so a reply always reaches the client that asked,
// and a reply whose entry was flushed is dropped instead of reaching someone
// else. Every request handed to the device is ended by exactly one reply
// (answers or dropped); a pooled byte write is one request.
//
// Fairness: requests wait in one queue per client and go to the device
// taking the clients in turn (round robin). Several requests may be at the
// device at once, never two of the same client (so each client's requests
// reach the device in its order) and never two that one answer could end
// (the same aServer_RequestKey, or a key still held for a late answer): a
// client whose next request would share a key with one at the device waits
// and the clients after it go first. At most kMaxInProgressPerAddress
// requests per module address are at the device, so clients whose requests
// go to a silent module address fill that address's places only, never the
// places of a module that answers. A client that had nothing queued or in
// progress goes before the clients already taking turns.
// Streams: a client's stream-off request whose streams another client still
// watches is answered here and never reaches the device
// (aServer_StreamShares.h).
// Limits, so that one client cannot grow the broker without bound: pending
// requests per client (queued and in progress) and in all, pooled writes
// (aServer_Pools.h), and the number of streaming clients. A UEI request
// refused for a limit, or while the device is lost, is answered at once with
// a UEI error reply; other refused packets are dropped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "aServer_Frames.h"
#include "aServer_Pools.h"
#include "aServer_StreamShares.h"

class aServerBroker {
  public:
    static constexpr size_t kMaxPendingPerClient = 32;
    static constexpr size_t kMaxInProgress = 256;
    static constexpr size_t kMaxInProgressPerAddress = 32;
    static constexpr size_t kMaxPending = 4096;
    static constexpr size_t kMaxStreamingClients = 256;

    struct Output {
        std::vector<aServerRequest> toDevice;  // at most kMaxInProgress in progress
        std::vector<std::pair<std::string, aServerBytes>> toClients;    // answers
        std::vector<std::pair<std::string, aServerBytes>> toStreaming;  // batches
        void clear() {
            toDevice.clear();
            toClients.clear();
            toStreaming.clear();
        }
        bool empty() const { return toDevice.empty() && toClients.empty() && toStreaming.empty(); }
    };

    // One frame from a client. Bad frames are dropped without an answer.
    // nowMs: a monotonic millisecond clock (pooled writes' idle limit).
    void frontend(const std::string& identity, const uint8_t* frame, size_t size, Output* out,
                  uint64_t nowMs = 0);
    // The reply that ends a request handed to the device (aServer_Exchanges.h).
    void deviceReply(const aServerReply& reply, Output* out);
    // A batch of stream packets: one copy for every streaming client.
    void streamBatch(const aServerBytes& batch, Output* out);
    // Gives up pooled writes idle too long (their clients get error answers).
    void expire(uint64_t nowMs, Output* out);
    // Forgets every pending entry (their replies will be dropped).
    void flush();
    // Hands the next requests to the device while fewer than kMaxInProgress
    // are in progress (see Fairness above).
    void dispatch(Output* out);
    // Tells whether a key is held after its request ended (a late answer may
    // still come): no request with that key goes to the device meanwhile.
    void setKeyHeld(std::function<bool(const aServerKey&)> held) { keyHeld_ = std::move(held); }
    // A client the frontend can no longer reach: it gets no more batches,
    // and its queued requests and pooled write are forgotten.
    void clientUnreachable(const std::string& identity);
    // A streaming client whose backlog is full (it does not read): it is
    // taken off the streaming list and its streams that nobody else watches
    // go off (it may enable streaming again).
    void streamingClientStalled(const std::string& identity);
    // An answer could not be handed to its client (it does not read).
    void answerDropped() { ++droppedAnswers_; }
    // While the device is lost, requests are refused at once (and those
    // queued are refused when it is lost).
    void setDeviceLost(bool lost, Output* out);

    size_t pendingCount() const { return pending_.size(); }
    size_t queuedCount() const;
    size_t inProgress() const { return inFlight_.size(); }
    size_t streamingCount() const { return streaming_.size(); }
    size_t badFrames() const { return badFrames_; }
    size_t refusedRequests() const { return refused_; }
    size_t droppedAnswers() const { return droppedAnswers_; }
    size_t stalledStreamingClients() const { return stalledStreaming_; }
    const aServerPools& pools() const { return pools_; }
    const aServerStreamShares& streamShares() const { return shares_; }

  private:
    // Forgets the client's stream watches and turns off what nobody else watches.
    void releaseWatches(const std::string& identity);
    // Queues a request with a new pending entry; false (and the request is
    // refused) when a limit is reached.
    bool enqueue(const std::string& identity, std::vector<aPacket> packets, Output* out);
    void refuse(const std::string& identity, const aPacket& last, aErr error, Output* out);
    bool takePending(uint32_t id, std::string* identity);
    void owe(std::vector<aServerOwedAnswer>& owed, Output* out);

    std::map<uint32_t, std::string> pending_;
    std::unordered_map<std::string, size_t> pendingPerClient_;
    std::unordered_map<std::string, std::deque<aServerRequest>> queues_;
    std::deque<std::string> fresh_;  // clients that were idle, first come first
    std::deque<std::string> turns_;  // clients taking turns, next first
    // Requests at the device, oldest first.
    struct InFlight {
        uint32_t id;
        std::string identity;
        aServerKey key;  // empty: not answered
        uint8_t address;
    };
    std::vector<InFlight> inFlight_;
    std::function<bool(const aServerKey&)> keyHeld_;
    bool busy(const std::string& identity) const;
    // Whether the client's next request may go to the device now.
    bool mayGo(const std::string& identity) const;
    bool isInFlight(uint32_t id) const;
    void landed(uint32_t id);
    std::vector<std::string> streaming_;
    aServerPools pools_;
    aServerStreamShares shares_;
    uint32_t nextId_ = 1;
    bool deviceLost_ = false;
    size_t badFrames_ = 0;
    size_t refused_ = 0;
    size_t droppedAnswers_ = 0;
    size_t stalledStreaming_ = 0;
};
