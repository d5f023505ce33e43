#include "aServer_Broker.h"

#include <algorithm>
#include <cstdio>

#include "aDebug.h"
#include "aLink.h"

uint32_t aServerBroker::addPending(const std::string& identity) {
    if (pending_.size() >= kMaxPending) return 0;
    size_t& perClient = pendingPerClient_[identity];
    if (perClient >= kMaxPendingPerClient) return 0;
    // Ids wrap after 2^32 requests; 0 means "no reply" and is skipped, and an
    // id still pending is never handed out twice.
    uint32_t id = nextId_;
    while (id == 0 || pending_.count(id)) ++id;
    nextId_ = id + 1;
    pending_.emplace(id, identity);
    ++perClient;
    return id;
}

bool aServerBroker::takePending(uint32_t id, std::string* identity) {
    auto it = pending_.find(id);
    if (it == pending_.end()) return false;
    auto count = pendingPerClient_.find(it->second);
    if (count != pendingPerClient_.end() && --count->second == 0) pendingPerClient_.erase(count);
    if (identity) *identity = std::move(it->second);
    pending_.erase(it);
    return true;
}

void aServerBroker::frontend(const std::string& identity, const uint8_t* frame, size_t size,
                             Output* out) {
    aPacket packet;
    if (!aServer_FrameToPacket(frame, size, &packet)) {
        ++badFrames_;
        return;
    }

    if (aServer_IsStreamEnable(packet) &&
        std::find(streaming_.begin(), streaming_.end(), identity) == streaming_.end() &&
        streaming_.size() < kMaxStreamingClients) {
        streaming_.push_back(identity);
    }

    std::vector<aPacket> write;
    switch (pools_.offer(identity, packet, &write)) {
        case aServerPools::Verdict::Taken:
        case aServerPools::Verdict::Dropped:
            return;
        case aServerPools::Verdict::Complete:
            if (const uint32_t id = addPending(identity))
                out->toSync.push_back({id, std::move(write)});
            return;
        case aServerPools::Verdict::NotTaken:
            break;
    }

    if (aServer_IsForceRoute(packet)) {
        if (aDebug_IsOn(0x04)) std::printf("Blocking cmdFORCEROUTE from remote client\n");
        return;
    }
    if (packet.address == aLINK_ROUTE_ADDRESS) {
        out->toSync.push_back({0, {packet}});  // the device does not answer these
        return;
    }
    if (const uint32_t id = addPending(identity)) out->toSync.push_back({id, {packet}});
}

void aServerBroker::syncReply(const aServerMessage& message, Output* out) {
    aServerReply reply;
    if (!aServer_DecodeReply(message, &reply)) {
        if (aDebug_IsOn(0x04)) std::printf("Unknown Server cmd\n");
        return;
    }
    std::string identity;
    if (!takePending(reply.id, &identity)) return;
    for (const aPacket& answer : reply.answers)
        out->toClients.emplace_back(identity, aServer_PacketToFrame(answer));
}

void aServerBroker::streamBatch(const aServerBytes& batch, Output* out) {
    if (batch.empty()) return;
    for (const std::string& identity : streaming_) out->toClients.emplace_back(identity, batch);
}

void aServerBroker::flush() {
    pending_.clear();
    pendingPerClient_.clear();
}

void aServerBroker::requestNotSent(uint32_t id) {
    takePending(id, nullptr);
}

void aServerBroker::clientUnreachable(const std::string& identity) {
    streaming_.erase(std::remove(streaming_.begin(), streaming_.end(), identity), streaming_.end());
}
