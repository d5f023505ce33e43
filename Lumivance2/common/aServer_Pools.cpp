#include "aServer_Pools.h"

#include <cstdio>
#include <cstring>

#include "aDebug.h"
#include "aServer_Frames.h"
#include "aUEI.h"

namespace {

// Chunks of one write share command, option and index (data bytes 0 to 2).
bool sSameEntity(const aPacket& a, const aPacket& b) {
    return a.length >= 3 && b.length >= 3 && std::memcmp(a.data, b.data, 3) == 0;
}

}  // namespace

aPacket aServer_ErrorAnswer(const aPacket& request, aErr error) {
    uint8_t data[4] = {request.data[0], request.data[1],
                       uint8_t((request.data[2] & aUEI_INDEX_MASK) | aUEI_SPEC_ERROR),
                       uint8_t(error)};
    // As the device answers: a set with both option bits, a get with neither.
    data[1] =
        uint8_t((request.data[1] & aUEI_OPTION_MASK) |
                ((request.data[1] & aUEI_OPTION_SET) ? aUEI_OPTION_SET | aUEI_OPTION_GET : 0));
    return aServer_MakePacket(request.address, sizeof data, data);
}

void aServerPools::giveUp(Pool& pool, aErr error, std::vector<aServerOwedAnswer>* owed) {
    if (!pool.broken && !pool.packets.empty() && owed)
        owed->push_back({pool.identity, aServer_ErrorAnswer(pool.packets.front(), error)});
    pool.broken = true;
    pool.packets.resize(pool.packets.empty() ? 0 : 1);  // the entity, for the rest
}

aServerPools::Iterator aServerPools::open(const std::string& identity, const aPacket& packet,
                                          uint64_t nowMs, std::vector<aServerOwedAnswer>* owed) {
    if (pools_.size() >= kMaxPools) {
        auto oldest = pools_.begin();
        for (auto it = pools_.begin(); it != pools_.end(); ++it)
            if (it->lastMs < oldest->lastMs) oldest = it;
        giveUp(*oldest, aErrBusy, owed);
        pools_.erase(oldest);
    }
    pools_.push_back(Pool{identity, kTimeToLive, 0, false, nowMs, {packet}});
    return std::prev(pools_.end());
}

aServerPools::Verdict aServerPools::offer(const std::string& identity, const aPacket& packet,
                                          std::vector<aPacket>* completed,
                                          std::vector<aServerOwedAnswer>* owed, uint64_t nowMs) {
    if (!aVALIDPACKET(&packet) || !aUEI_isUEIPayload(&packet)) return Verdict::NotTaken;

    auto pool = pools_.begin();
    while (pool != pools_.end() && pool->identity != identity) ++pool;
    // Only the client's own packets age its pool.
    if (pool != pools_.end()) {
        if (pool->timeToLive == 0) {
            if (aDebug_IsOn(0x04)) std::printf("setUEIBytes is stale, destroying\n");
            giveUp(*pool, aErrTimeout, owed);
            pools_.erase(pool);
            pool = pools_.end();
        } else {
            --pool->timeToLive;
        }
    }
    const uint8_t sequence = aUEI_getBytesSequence(&packet);
    const bool opensWrite =
        packet.length == aPACKET_MAXDATA && aUEI_getBytesContinue(&packet) && sequence == 0;
    if (pool == pools_.end()) {
        if (!opensWrite) return Verdict::NotTaken;
        open(identity, packet, nowMs, owed);
        return Verdict::Taken;
    }

    const bool sameEntity = sSameEntity(packet, pool->packets.front());
    const bool inSequence = sequence == ((pool->lastSequence + 1) & aUEI_BYTES_SEQUENCE_MASK);
    if (opensWrite && (pool->broken || !sameEntity || !inSequence)) {
        // The client starts over: its own send gave up the unfinished write,
        // so nobody waits for an answer to it.
        *pool = Pool{identity, kTimeToLive, 0, false, nowMs, {packet}};
        return Verdict::Taken;
    }
    // The client's requests to other entities are not chunks of this write,
    // whatever their last byte says.
    if (!sameEntity) return Verdict::NotTaken;
    pool->lastMs = nowMs;
    const bool last = !aServer_ContinuesByteRun(packet);
    if (!pool->broken && !inSequence) {
        if (aDebug_IsOn(0x04)) std::printf("BOOM: Sequence mix up. ttl will clean it up. \n");
        pool->broken = true;
        pool->packets.resize(1);
    }
    if (pool->broken) {
        // Answered when the client is done sending (its last chunk), so that
        // the error meets the client's wait for the answer.
        if (last) {
            if (owed)
                owed->push_back({identity, aServer_ErrorAnswer(pool->packets.front(), aErrPacket)});
            pools_.erase(pool);
        }
        return Verdict::Dropped;
    }
    pool->packets.push_back(packet);
    if (!last) {
        pool->lastSequence = sequence;
        return Verdict::Taken;
    }
    if (completed) *completed = std::move(pool->packets);
    pools_.erase(pool);
    return Verdict::Complete;
}

void aServerPools::expire(uint64_t nowMs, std::vector<aServerOwedAnswer>* owed) {
    for (auto it = pools_.begin(); it != pools_.end();) {
        if (nowMs > it->lastMs && nowMs - it->lastMs > kIdleMs) {
            giveUp(*it, aErrTimeout, owed);
            it = pools_.erase(it);
        } else {
            ++it;
        }
    }
}

void aServerPools::forget(const std::string& identity) {
    for (auto it = pools_.begin(); it != pools_.end();)
        it = it->identity == identity ? pools_.erase(it) : std::next(it);
}

size_t aServerPools::packetCount() const {
    size_t count = 0;
    for (const Pool& pool : pools_) count += pool.packets.size();
    return count;
}

bool aServerPools::hasPool(const std::string& identity) const {
    for (const Pool& pool : pools_)
        if (pool.identity == identity) return true;
    return false;
}
