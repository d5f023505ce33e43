// The network server broker's decisions, apart from its sockets: which client
// frames become requests for the device, who gets each reply, who gets the
// stream batches. The broker thread feeds it what its sockets receive and
// sends what it puts into an Output; nothing here blocks or touches a socket.
//
// Every request that expects a reply gets a pending entry with a fresh id;
// the reply names the id, so a reply always reaches the client that asked,
// and a reply whose entry was flushed is dropped instead of reaching someone
// else. Every pending entry is ended by exactly one reply (answers or
// dropped); a pooled byte write is one entry.
//
// Limits, so that one client cannot grow the broker without bound: pending
// entries per client and in all, and the number of streaming clients.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "aServer_Frames.h"
#include "aServer_Pools.h"

class aServerBroker {
  public:
    static constexpr size_t kMaxPendingPerClient = 256;
    static constexpr size_t kMaxPending = 4096;
    static constexpr size_t kMaxStreamingClients = 256;

    struct Output {
        std::vector<aServerRequest> toSync;
        std::vector<std::pair<std::string, aServerBytes>> toClients;
        void clear() {
            toSync.clear();
            toClients.clear();
        }
    };

    // One frame from a client. Bad frames are dropped without an answer.
    void frontend(const std::string& identity, const uint8_t* frame, size_t size, Output* out);
    // One message from the sync worker. Malformed messages are dropped.
    void syncReply(const aServerMessage& message, Output* out);
    // A batch of stream packets: one copy for every streaming client.
    void streamBatch(const aServerBytes& batch, Output* out);
    // Forgets every pending entry (their replies will be dropped).
    void flush();
    // The request with this id could not be handed to the sync worker.
    void requestNotSent(uint32_t id);
    // A client the frontend can no longer reach: it gets no more batches.
    void clientUnreachable(const std::string& identity);

    size_t pendingCount() const { return pending_.size(); }
    size_t streamingCount() const { return streaming_.size(); }
    size_t badFrames() const { return badFrames_; }
    const aServerPools& pools() const { return pools_; }

  private:
    // A new pending entry's id, or 0 when a limit is reached.
    uint32_t addPending(const std::string& identity);
    bool takePending(uint32_t id, std::string* identity);

    std::map<uint32_t, std::string> pending_;
    std::unordered_map<std::string, size_t> pendingPerClient_;
    std::vector<std::string> streaming_;
    aServerPools pools_;
    uint32_t nextId_ = 1;
    size_t badFrames_ = 0;
};
