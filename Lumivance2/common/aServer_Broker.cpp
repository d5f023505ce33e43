/*
 * Decides, without sockets, how client frames become device requests and who receives each answer
 * and stream batch. frontend decodes a frame and offers it to the stream shares and then the write
 * pools. The result is queued per client by enqueue, and dispatch hands requests to the device
 * round robin. deviceReply frees the request's in-flight place, routes its answers through
 * pending_ by id, and dispatches again. pending_, queues_, fresh_/turns_ and inFlight_ must stay
 * consistent: a queued or in-flight request counts in pending_ until its reply or a flush.
 */
#include "aServer_Broker.h"

#include <algorithm>
#include <cstdio>

#include "aDebug.h"
#include "aLink.h"

bool aServerBroker::enqueue(const std::string& identity, std::vector<aPacket> packets,
                            Output* out) {
    // While the device is lost nothing is queued, and a waiting UEI client gets an aErrConnection
    // answer.
    if (deviceLost_) {
        refuse(identity, packets.back(), aErrConnection, out);
        return false;
    }
    size_t& perClient = pendingPerClient_[identity];
    // The server's own requests (an empty identity: stream-offs for clients
    // that went) are bounded by the total only, so none is dropped unsaid.
    const bool overClientBound = !identity.empty() && perClient >= kMaxPendingPerClient;
    if (pending_.size() >= kMaxPending || overClientBound) {
        if (perClient == 0) pendingPerClient_.erase(identity);
        refuse(identity, packets.back(), aErrBusy, out);
        return false;
    }
    // Ids wrap after 2^32 requests; 0 means "no reply" and is skipped, and an
    // id still pending or in progress is never handed out twice.
    uint32_t id = nextId_;
    while (id == 0 || isInFlight(id) || pending_.count(id)) ++id;
    nextId_ = id + 1;
    pending_.emplace(id, identity);
    ++perClient;
    std::deque<aServerRequest>& queue = queues_[identity];
    // A client is put on a turn list only when its queue was empty. A client with a request at the
    // device joins turns_, and an idle one joins fresh_, which dispatch serves first.
    if (queue.empty()) (busy(identity) ? turns_ : fresh_).push_back(identity);
    queue.push_back({id, std::move(packets)});
    return true;
}

// Every refusal is counted. Only a real client waiting for a UEI answer is told; the server's own
// requests, with an empty identity, get nothing.
void aServerBroker::refuse(const std::string& identity, const aPacket& last, aErr error,
                           Output* out) {
    ++refused_;
    if (!identity.empty() && aServer_WaitsForUEIAnswer(last))
        out->toClients.emplace_back(identity,
                                    aServer_PacketToFrame(aServer_ErrorAnswer(last, error)));
}

// Drops the per-client count with the entry and erases the count at zero. The identity is moved
// out before the entry is erased.
bool aServerBroker::takePending(uint32_t id, std::string* identity) {
    auto it = pending_.find(id);
    if (it == pending_.end()) return false;
    auto count = pendingPerClient_.find(it->second);
    if (count != pendingPerClient_.end() && --count->second == 0) pendingPerClient_.erase(count);
    if (identity) *identity = std::move(it->second);
    pending_.erase(it);
    return true;
}

// Clears owed so the caller's vector can be reused.
void aServerBroker::owe(std::vector<aServerOwedAnswer>& owed, Output* out) {
    for (aServerOwedAnswer& o : owed)
        out->toClients.emplace_back(std::move(o.identity), aServer_PacketToFrame(o.answer));
    owed.clear();
}

void aServerBroker::frontend(const std::string& identity, const uint8_t* frame, size_t size,
                             Output* out, uint64_t nowMs) {
    aPacket packet;
    if (!aServer_FrameToPacket(frame, size, &packet)) {
        ++badFrames_;
        return;
    }
    aPacket shared;
    // A stream-off that other clients still need is answered here and never queued.
    if (shares_.offer(identity, packet, &shared)) {
        out->toClients.emplace_back(identity, aServer_PacketToFrame(shared));
        return;
    }

    // A stream-enable adds the client to the streaming list at most once. When
    // kMaxStreamingClients are already listed the client gets no batches, but its request still
    // goes on.
    if (aServer_IsStreamEnable(packet) &&
        std::find(streaming_.begin(), streaming_.end(), identity) == streaming_.end() &&
        streaming_.size() < kMaxStreamingClients) {
        streaming_.push_back(identity);
    }

    std::vector<aPacket> write;
    std::vector<aServerOwedAnswer> owed;
    const aServerPools::Verdict verdict = pools_.offer(identity, packet, &write, &owed, nowMs);
    owe(owed, out);
    // Taken means the pools kept the packet as part of a pending write. Complete means the whole
    // write goes as one request. Dropped packets are simply ignored.
    switch (verdict) {
        case aServerPools::Verdict::Taken:
        case aServerPools::Verdict::Dropped:
            break;
        case aServerPools::Verdict::Complete:
            enqueue(identity, std::move(write), out);
            break;
        case aServerPools::Verdict::NotTaken:
            if (aServer_IsForceRoute(packet)) {
                if (aDebug_IsOn(0x04)) std::printf("Blocking cmdFORCEROUTE from remote client\n");
                break;
            }
            // Route packets are not answered, but they queue like any request
            // so that a client's packets reach the device in its order.
            enqueue(identity, {packet}, out);
            break;
    }
    // Dispatching after every frame lets the new request go at once if a place is free.
    dispatch(out);
}

bool aServerBroker::busy(const std::string& identity) const {
    for (const auto& entry : inFlight_)
        if (entry.identity == identity) return true;
    return false;
}

// A request without a key needs no answer, so it is not limited by keys or addresses. Only keyed
// in-flight entries count against kMaxInProgressPerAddress. For example, with 32 keyed requests
// already at address 5, the next one for address 5 waits.
bool aServerBroker::mayGo(const std::string& identity) const {
    if (busy(identity)) return false;
    auto queue = queues_.find(identity);
    if (queue == queues_.end() || queue->second.empty()) return true;  // dropped when picked
    const aServerRequest& next = queue->second.front();
    aServerKey key;
    if (next.packets.empty() || !aServer_RequestKey(next.packets.back(), &key)) return true;
    if (keyHeld_ && keyHeld_(key)) return false;
    const uint8_t address = next.packets.back().address;
    size_t atAddress = 0;
    for (const auto& entry : inFlight_) {
        if (entry.key == key) return false;
        if (!entry.key.empty() && entry.address == address) ++atAddress;
    }
    return atAddress < kMaxInProgressPerAddress;
}

bool aServerBroker::isInFlight(uint32_t id) const {
    for (const auto& entry : inFlight_)
        if (entry.id == id) return true;
    return false;
}

// Removes the first entry with this id. An id that is not in flight is ignored.
void aServerBroker::landed(uint32_t id) {
    for (auto it = inFlight_.begin(); it != inFlight_.end(); ++it) {
        if (it->id == id) {
            inFlight_.erase(it);
            return;
        }
    }
}

void aServerBroker::dispatch(Output* out) {
    // The first client in turn whose next request may go.
    auto pick = [this](std::deque<std::string>& from, std::string* identity) {
        for (auto it = from.begin(); it != from.end(); ++it) {
            if (!mayGo(*it)) continue;
            *identity = std::move(*it);
            from.erase(it);
            return true;
        }
        return false;
    };
    std::string identity;
    // Stops at kMaxInProgress requests at the device, or when no client in either list may go.
    while (inFlight_.size() < kMaxInProgress &&
           (pick(fresh_, &identity) || pick(turns_, &identity))) {
        auto queue = queues_.find(identity);
        // A client whose queue was erased (unreachable or flushed) can still be in a list, and it
        // is dropped here.
        if (queue == queues_.end() || queue->second.empty()) {
            if (queue != queues_.end()) queues_.erase(queue);
            continue;
        }
        aServerRequest request = std::move(queue->second.front());
        queue->second.pop_front();
        // A client with more requests goes to the back of turns_, which gives the round robin.
        if (queue->second.empty())
            queues_.erase(queue);
        else
            turns_.push_back(identity);
        // The request is still taken off its queue, so a flushed request is discarded rather than
        // sent.
        if (!pending_.count(request.id)) continue;  // flushed meanwhile
        // A request without packets or without a key keeps an empty key and address 0, so it
        // counts only against kMaxInProgress.
        InFlight entry{request.id, identity, {}, 0};
        if (!request.packets.empty()) {
            aServer_RequestKey(request.packets.back(), &entry.key);
            entry.address = request.packets.back().address;
        }
        inFlight_.push_back(std::move(entry));
        out->toDevice.push_back(std::move(request));
    }
}

void aServerBroker::deviceReply(const aServerReply& reply, Output* out) {
    // The in-flight place is freed even when the pending entry was flushed, so the place is never
    // lost.
    landed(reply.id);
    std::string identity;
    // Answers to the server's own requests (an empty identity) and to flushed entries are not sent
    // to anyone.
    if (takePending(reply.id, &identity) && !identity.empty()) {
        for (const aPacket& answer : reply.answers)
            out->toClients.emplace_back(identity, aServer_PacketToFrame(answer));
    }
    dispatch(out);
}

void aServerBroker::streamBatch(const aServerBytes& batch, Output* out) {
    if (batch.empty()) return;
    for (const std::string& identity : streaming_) out->toStreaming.emplace_back(identity, batch);
}

void aServerBroker::expire(uint64_t nowMs, Output* out) {
    std::vector<aServerOwedAnswer> owed;
    pools_.expire(nowMs, &owed);
    owe(owed, out);
}

// In-flight entries stay, so those requests keep their places until their replies land, and their
// answers are dropped. The streaming list and pools are untouched.
void aServerBroker::flush() {
    pending_.clear();
    pendingPerClient_.clear();
    queues_.clear();
    turns_.clear();
    fresh_.clear();
}

// Only queued requests are forgotten. A request already at the device still holds its pending
// entry until its reply comes.
void aServerBroker::clientUnreachable(const std::string& identity) {
    streaming_.erase(std::remove(streaming_.begin(), streaming_.end(), identity), streaming_.end());
    auto queue = queues_.find(identity);
    if (queue != queues_.end()) {
        for (const aServerRequest& request : queue->second) takePending(request.id, nullptr);
        queues_.erase(queue);
    }
    pools_.forget(identity);
    releaseWatches(identity);
}

void aServerBroker::releaseWatches(const std::string& identity) {
    // Its streams that nobody else watches go off, in the server's own name
    // (an empty identity, whose answers go nowhere).
    Output ignored;
    // The stream-offs are queued under the empty identity, so any refusal produces no answer, and
    // they reach the device on the next dispatch.
    for (aPacket& off : shares_.forget(identity)) enqueue(std::string(), {off}, &ignored);
}

void aServerBroker::streamingClientStalled(const std::string& identity) {
    auto it = std::find(streaming_.begin(), streaming_.end(), identity);
    if (it == streaming_.end()) return;
    streaming_.erase(it);
    ++stalledStreaming_;
    // A client that does not read holds nothing: its streams that nobody
    // else watches go off (it may turn them on again when it reads again).
    releaseWatches(identity);
}

// Clearing the flag only lets new requests in. On loss, queued requests are refused with
// aErrConnection, while in-flight ones are left to end by their replies.
void aServerBroker::setDeviceLost(bool lost, Output* out) {
    deviceLost_ = lost;
    if (!lost) return;
    for (auto& [identity, queue] : queues_) {
        for (const aServerRequest& request : queue) {
            takePending(request.id, nullptr);
            if (!request.packets.empty())
                refuse(identity, request.packets.back(), aErrConnection, out);
        }
    }
    queues_.clear();
    turns_.clear();
    fresh_.clear();
}

// Counts waiting requests only, not those at the device.
size_t aServerBroker::queuedCount() const {
    size_t count = 0;
    for (const auto& entry : queues_) count += entry.second.size();
    return count;
}
