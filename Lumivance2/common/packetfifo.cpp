// Packet FIFOs: a registry of id -> queue, one mutex and condition variable per
// queue. Lookups hand out shared references, so a queue removed from the
// registry lives on until the last operation that found it has finished. The
// registry mutex and a queue's mutex are never held together.
#include "packetfifo.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

namespace {

struct aPacketDeleter {
    void operator()(aPacket* packet) const { aPacket_Destroy(&packet); }
};
using PacketPtr = std::unique_ptr<aPacket, aPacketDeleter>;

// One queued entry: its sequence id within the FIFO and the packet it owns.
struct SerialPacket {
    int64_t id;
    PacketPtr packet;
};

struct packetFifo {
    std::deque<SerialPacket> queue;
    std::condition_variable cv;
    // Signalled when an entry leaves the queue, for puts waiting for room.
    std::condition_variable room;
    std::mutex mutex;
    // Puts waiting on `room`; removals signal only when there are some.
    int roomWaiters = 0;
    // Packets discarded by overflowing puts.
    std::atomic<uint64_t> dropped{0};
    std::atomic<bool> active{true};
    // Id of the oldest queued entry, or of the next entry when empty.
    std::atomic<int64_t> windowStart{0};
    std::atomic<int64_t> nextId{0};

    // The following run with mutex held.
    void syncWindow() { windowStart = queue.empty() ? nextId.load() : queue.front().id; }
    void madeRoom() {
        if (roomWaiters > 0) room.notify_all();
    }
    void clearAndSyncWindow() {
        queue.clear();
        syncWindow();
        madeRoom();
    }
    // Hands the entry's packet to the caller and removes the entry.
    aPacket* stealPacket(std::deque<SerialPacket>::iterator entry) {
        aPacket* packet = entry->packet.release();
        queue.erase(entry);
        syncWindow();
        madeRoom();
        return packet;
    }
    // Appends the entry; aErrResource when memory runs out.
    aErr append(PacketPtr copy) {
        try {
            queue.push_back(SerialPacket{nextId, std::move(copy)});
        } catch (...) {
            return aErrResource;
        }
        ++nextId;
        syncWindow();
        return aErrNone;
    }
};

using FifoRef = std::shared_ptr<packetFifo>;
using Clock = std::chrono::steady_clock;

struct Registry {
    std::map<uint64_t, FifoRef> gpPacketFifoDictionary;
    std::mutex gpPacketFifoDictionaryMutex;
    std::atomic<uint64_t> gpSequentialId{1};
};

// Built on first use, so FIFOs may be created from other static initialisers;
// never destroyed, so threads still running at exit find a valid registry.
Registry& sRegistry() {
    static Registry* registry = new Registry;
    return *registry;
}

FifoRef sGetFifo(aPacketFifoId id) {
    if (id == 0) return nullptr;
    Registry& r = sRegistry();
    std::lock_guard<std::mutex> lock(r.gpPacketFifoDictionaryMutex);
    auto it = r.gpPacketFifoDictionary.find(id);
    return it == r.gpPacketFifoDictionary.end() ? nullptr : it->second;
}

FifoRef sExtractFifo(aPacketFifoId id) {
    if (id == 0) return nullptr;
    Registry& r = sRegistry();
    std::lock_guard<std::mutex> lock(r.gpPacketFifoDictionaryMutex);
    auto it = r.gpPacketFifoDictionary.find(id);
    if (it == r.gpPacketFifoDictionary.end()) return nullptr;
    FifoRef fifo = std::move(it->second);
    r.gpPacketFifoDictionary.erase(it);
    return fifo;
}

bool sMatches(aPacketFilter filter, const aPacket* packet, void* reference) {
    return !filter || filter(packet, reference) != 0;
}

// Longest wait honoured (a year); keeps the deadline arithmetic from overflowing.
constexpr unsigned long kMaxWaitMs = 365ul * 24 * 3600 * 1000;

Clock::time_point sDeadline(unsigned long timeoutMs) {
    const unsigned long ms = timeoutMs < kMaxWaitMs ? timeoutMs : kMaxWaitMs;
    return Clock::now() + std::chrono::milliseconds(static_cast<int64_t>(ms));
}

}  // namespace

aPacketFifoId aPacketFifo_Create(void) {
    try {
        auto fifo = std::make_shared<packetFifo>();
        Registry& r = sRegistry();
        std::lock_guard<std::mutex> lock(r.gpPacketFifoDictionaryMutex);
        uint64_t id = r.gpSequentialId++;
        if (id == 0) id = r.gpSequentialId++;  // after wrap-around: 0 means none
        r.gpPacketFifoDictionary.emplace(id, std::move(fifo));
        return id;
    } catch (...) {
        return 0;
    }
}

aErr aPacketFifo_Destroy(aPacketFifoId* id) {
    if (!id) return aErrParam;
    try {
        FifoRef fifo = sExtractFifo(*id);
        if (!fifo) return aErrNotFound;
        {
            std::lock_guard<std::mutex> lock(fifo->mutex);
            fifo->active = false;
            fifo->clearAndSyncWindow();
        }
        fifo->cv.notify_all();
        fifo->room.notify_all();
        *id = 0;
        return aErrNone;
    } catch (...) {
        return aErrUnknown;
    }
}

aErr aPacketFifo_Put(aPacketFifoId id, const aPacket* packet) {
    if (!aVALIDPACKET(packet)) return aErrParam;
    FifoRef fifo = sGetFifo(id);
    if (!fifo) return aErrParam;
    PacketPtr copy(aPacket_Copy(packet));
    if (!copy) return aErrParam;
    {
        std::lock_guard<std::mutex> lock(fifo->mutex);
        if (!fifo->active) return aErrParam;  // destroyed since the lookup
        const aErr err = fifo->append(std::move(copy));
        if (err != aErrNone) return err;
        if (fifo->queue.size() > aPACKETFIFO_CAPACITY) {
            // Nobody is reading: drop the backlog rather than grow without bound.
            fifo->dropped += fifo->queue.size();
            fifo->clearAndSyncWindow();
            return aErrNone;
        }
    }
    fifo->cv.notify_all();
    return aErrNone;
}

aErr aPacketFifo_PutWait(aPacketFifoId id, const aPacket* packet, unsigned long timeoutMs) {
    if (!aVALIDPACKET(packet)) return aErrParam;
    FifoRef fifo = sGetFifo(id);
    if (!fifo) return aErrParam;
    PacketPtr copy(aPacket_Copy(packet));
    if (!copy) return aErrParam;
    {
        const auto deadline = sDeadline(timeoutMs);
        std::unique_lock<std::mutex> lock(fifo->mutex);
        ++fifo->roomWaiters;
        fifo->room.wait_until(lock, deadline, [&] {
            return fifo->queue.size() < aPACKETFIFO_CAPACITY || !fifo->active;
        });
        --fifo->roomWaiters;
        if (!fifo->active) return aErrParam;
        if (fifo->queue.size() >= aPACKETFIFO_CAPACITY) return aErrOverrun;
        const aErr err = fifo->append(std::move(copy));
        if (err != aErrNone) return err;
    }
    fifo->cv.notify_all();
    return aErrNone;
}

aErr aPacketFifo_PutWaitMany(aPacketFifoId id, const aPacket* const* packets, size_t count,
                             unsigned long timeoutMs) {
    if ((count > 0 && !packets) || count > aPACKETFIFO_CAPACITY) return aErrParam;
    for (size_t i = 0; i < count; ++i)
        if (!aVALIDPACKET(packets[i])) return aErrParam;
    FifoRef fifo = sGetFifo(id);
    if (!fifo) return aErrParam;
    if (count == 0) return aErrNone;
    // The copies are made before the lock is taken.
    std::vector<PacketPtr> copies;
    try {
        copies.reserve(count);
    } catch (...) {
        return aErrResource;
    }
    for (size_t i = 0; i < count; ++i) {
        copies.emplace_back(aPacket_Copy(packets[i]));
        if (!copies.back()) return aErrResource;
    }
    {
        const auto deadline = sDeadline(timeoutMs);
        std::unique_lock<std::mutex> lock(fifo->mutex);
        ++fifo->roomWaiters;
        fifo->room.wait_until(lock, deadline, [&] {
            return fifo->queue.size() + count <= aPACKETFIFO_CAPACITY || !fifo->active;
        });
        --fifo->roomWaiters;
        if (!fifo->active) return aErrParam;
        if (fifo->queue.size() + count > aPACKETFIFO_CAPACITY) return aErrOverrun;
        const size_t before = fifo->queue.size();
        for (PacketPtr& copy : copies) {
            if (fifo->append(std::move(copy)) != aErrNone) {
                // Out of memory part way: none of them stays queued.
                const size_t added = fifo->queue.size() - before;
                fifo->queue.erase(fifo->queue.begin() + long(before), fifo->queue.end());
                fifo->nextId -= int64_t(added);
                fifo->syncWindow();
                return aErrResource;
            }
        }
    }
    fifo->cv.notify_all();
    return aErrNone;
}

uint64_t aPacketFifo_GetDropped(aPacketFifoId id) {
    FifoRef fifo = sGetFifo(id);
    return fifo ? fifo->dropped.load() : 0;
}

aPacket* aPacketFifo_Get(aPacketFifoId id) {
    FifoRef fifo = sGetFifo(id);
    if (!fifo) return nullptr;
    std::lock_guard<std::mutex> lock(fifo->mutex);
    if (fifo->queue.empty()) return nullptr;
    return fifo->stealPacket(fifo->queue.begin());
}

size_t aPacketFifo_GetMany(aPacketFifoId id, aPacket** out, size_t max) {
    if (!out || max == 0) return 0;
    FifoRef fifo = sGetFifo(id);
    if (!fifo) return 0;
    std::lock_guard<std::mutex> lock(fifo->mutex);
    size_t taken = 0;
    while (taken < max && !fifo->queue.empty()) {
        out[taken++] = fifo->queue.front().packet.release();
        fifo->queue.pop_front();
    }
    if (taken > 0) {
        fifo->syncWindow();
        fifo->madeRoom();
    }
    return taken;
}

aPacket* aPacketFifo_Await(aPacketFifoId id, unsigned long timeoutMs) {
    FifoRef fifo = sGetFifo(id);
    if (!fifo) return nullptr;
    const auto deadline = sDeadline(timeoutMs);
    std::unique_lock<std::mutex> lock(fifo->mutex);
    fifo->cv.wait_until(lock, deadline, [&] { return !fifo->queue.empty() || !fifo->active; });
    if (fifo->queue.empty()) return nullptr;
    return fifo->stealPacket(fifo->queue.begin());
}

aPacket* aPacketFifo_GetFirst(aPacketFifoId id, aPacketFilter filter, void* reference) {
    FifoRef fifo = sGetFifo(id);
    if (!fifo) return nullptr;
    std::lock_guard<std::mutex> lock(fifo->mutex);
    for (auto it = fifo->queue.begin(); it != fifo->queue.end(); ++it)
        if (sMatches(filter, it->packet.get(), reference)) return fifo->stealPacket(it);
    return nullptr;
}

aPacket* aPacketFifo_AwaitFirst(aPacketFifoId id, aPacketFilter filter, void* reference,
                                unsigned long timeoutMs) {
    FifoRef fifo = sGetFifo(id);
    if (!fifo) return nullptr;
    const auto deadline = sDeadline(timeoutMs);
    std::unique_lock<std::mutex> lock(fifo->mutex);
    // Entries up to lastExamined have been shown to the filter already in this
    // call; a wake-up only shows it the entries that arrived since.
    int64_t lastExamined = fifo->windowStart - 1;
    auto found = fifo->queue.end();
    auto satisfied = [&] {
        found = fifo->queue.end();
        for (auto it = fifo->queue.begin(); it != fifo->queue.end(); ++it) {
            if (it->id <= lastExamined) continue;
            lastExamined = it->id;
            if (sMatches(filter, it->packet.get(), reference)) {
                found = it;
                return true;
            }
        }
        return !fifo->active.load();
    };
    fifo->cv.wait_until(lock, deadline, satisfied);
    if (found == fifo->queue.end()) return nullptr;
    return fifo->stealPacket(found);
}

size_t aPacketFifo_DrainPackets(aPacketFifoId id, aPacketFilter filter, void* reference) {
    FifoRef fifo = sGetFifo(id);
    if (!fifo) return 0;
    std::lock_guard<std::mutex> lock(fifo->mutex);
    const size_t before = fifo->queue.size();
    // Keeps the non-matching entries in order; the matching packets are
    // destroyed as their entries are overwritten or erased.
    auto tail = std::remove_if(
        fifo->queue.begin(), fifo->queue.end(),
        [&](const SerialPacket& entry) { return sMatches(filter, entry.packet.get(), reference); });
    fifo->queue.erase(tail, fifo->queue.end());
    fifo->syncWindow();
    if (fifo->queue.size() < before) fifo->madeRoom();
    return before - fifo->queue.size();
}

size_t aPacketFifo_GetLength(aPacketFifoId id) {
    FifoRef fifo = sGetFifo(id);
    if (!fifo) return 0;
    std::lock_guard<std::mutex> lock(fifo->mutex);
    return fifo->queue.size();
}
