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

void aServerPools::age() {
    for (auto it = pools_.begin(); it != pools_.end();) {
        if (it->timeToLive == 0) {
            if (aDebug_IsOn(0x04)) std::printf("setUEIBytes is stale, destroying\n");
            it = pools_.erase(it);
        } else {
            --it->timeToLive;
            ++it;
        }
    }
}

aServerPools::Verdict aServerPools::offer(const std::string& identity, const aPacket& packet,
                                          std::vector<aPacket>* completed) {
    if (!aVALIDPACKET(&packet) || !aUEI_isUEIPayload(&packet)) return Verdict::NotTaken;
    age();

    auto pool = pools_.begin();
    while (pool != pools_.end() && pool->identity != identity) ++pool;
    const uint8_t sequence = aUEI_getBytesSequence(&packet);

    const bool opensWrite =
        packet.length == aPACKET_MAXDATA && aUEI_getBytesContinue(&packet) && sequence == 0;
    if (pool == pools_.end()) {
        if (!opensWrite) return Verdict::NotTaken;
        pools_.push_back(Pool{identity, kTimeToLive, 0, {packet}});
        return Verdict::Taken;
    }

    const bool sameEntity = sSameEntity(packet, pool->packets.front());
    const bool inSequence = sequence == ((pool->lastSequence + 1) & aUEI_BYTES_SEQUENCE_MASK);
    if (opensWrite && (!sameEntity || !inSequence)) {
        // The client starts over: the unfinished write is given up.
        *pool = Pool{identity, kTimeToLive, 0, {packet}};
        return Verdict::Taken;
    }
    // The client's requests to other entities are not chunks of this write,
    // whatever their last byte says.
    if (!sameEntity) return Verdict::NotTaken;
    if (!inSequence) {
        if (aDebug_IsOn(0x04)) std::printf("BOOM: Sequence mix up. ttl will clean it up. \n");
        return Verdict::Dropped;
    }
    pool->packets.push_back(packet);
    if (aServer_ContinuesByteRun(packet)) {
        pool->lastSequence = sequence;
        return Verdict::Taken;
    }
    if (completed) *completed = std::move(pool->packets);
    pools_.erase(pool);
    return Verdict::Complete;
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
