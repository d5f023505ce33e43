// The link engine: reader and writer threads, synchronisation with the
// device, heartbeats, the user filter and the callers' packet operations.
#include "aLink.h"

#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "aDebug.h"
#include "aLinkManagerInternal.h"
#include "aMutex.h"
#include "aPacketDebug.h"
#include "aStream.h"
#include "aThread.h"
#include "aTime.h"
#include "packetfifo.h"

namespace {

// Synchronisation machine states: the reader looks for A, 0, A, 0 (the
// device's answers to 0xAD packets, A its even, non-zero module address).
enum : int {
    kSyncStateDone = 0,
    kSyncStateStart = 1,
    kSyncStateByte1 = 2,
    kSyncStateByte2 = 3,
    kSyncStateByte3 = 4,
    kSyncStateByte4 = 5,
};

// Heartbeat states.
enum : int {
    kHeartbeatIdle = 0,
    kHeartbeatAnswering0 = 2,
    kHeartbeatAnswering1 = 3,
};

constexpr int kSyncPackets = 6;
constexpr int kStartPolls = 200;
constexpr unsigned long kPollMs = 10;
constexpr unsigned long kReadFailureMs = 100;
constexpr unsigned long kSyncSettleMs = 100;
constexpr unsigned long kWriterWaitMs = 1000;
constexpr size_t kPoolSize = 4096;
constexpr size_t kPoolFill = kPoolSize - aPACKET_MAXWIRE;  // 4066
// A synchronisation is restarted at most this often, whether silence or
// bytes out of step call for it; a transport that answers "not ready" at once,
// or a device that streams while out of step, would otherwise flood the
// device with 0xAD packets.
constexpr uint64_t kSyncRetryMs = 100;
// After this many consecutive "not ready" answers that took no measurable
// time, the reader naps between reads, 1 ms at first and doubling up to
// 16 ms, so that a transport that never waits cannot make an idle link spin
// a core. Any byte, or a read that did wait, ends the napping.
constexpr int kFastNotReadyLimit = 8;
constexpr unsigned long kFirstNapMs = 1;
constexpr unsigned long kLongestNapMs = 16;
// The final drain of the outgoing FIFO writes at most this many packets, and
// starts no write later than this long after the stop began: a device that
// refuses its OUT transfers must not hold a stop for minutes.
constexpr int kMaxDrain = aPACKETFIFO_CAPACITY + 16;
constexpr uint64_t kStopDrainMs = 1000;
// A put into a full outgoing FIFO waits this long for the writer to make
// room, then fails; the outgoing FIFO never drops a packet.
constexpr unsigned long kOutgoingRoomMs = 1000;
// Trace bit of the link engine (aDebug.h).
constexpr uint32_t kTraceLink = 0x02;

// The link whose reader or writer runs on this thread; nullptr on every
// other thread.
thread_local const aLink* tLinkOfThisThread = nullptr;
// True on a reader thread while it calls the user filters (holding the
// link's filter mutex).
thread_local bool tInUserFilter = false;

uint8_t sMatchAll(const aPacket*, void*) {
    return 1;
}

uint8_t sIsStopRoute(const aPacket* packet, void*) {
    return packet->address == aLINK_ROUTE_ADDRESS && packet->length == 1 && packet->data[0] == 0;
}

// Tells aLink_Start or a pausing reader that the link's state changed. The
// lock is taken so that a waiter between its check and its wait is not missed.
void sWake(aLink* link) {
    { std::lock_guard<std::mutex> guard(link->wakeLock); }
    link->wake.notify_all();
}

// Pauses the reader for `ms`; a stop ends the pause at once.
void sPause(aLink* link, unsigned long ms) {
    std::unique_lock<std::mutex> guard(link->wakeLock);
    link->wake.wait_for(guard, std::chrono::milliseconds(ms),
                        [link] { return !link->running.load(); });
}

aLink* sLinkOf(int32_t id) {
    aLink* link = sGetLink(id);
    return aVALIDLINK(link) ? link : nullptr;
}

// Queues a packet of the given bytes into the outgoing FIFO, waiting up to
// roomMs for room when it is full (aErrOverrun when none came).
aErr sQueue(aLink* link, uint8_t address, size_t length, const uint8_t* data,
            unsigned long roomMs = kOutgoingRoomMs) {
    aPacket* packet = aPacket_CreateWithData(address, length, data);
    if (!packet) return aErrMemory;
    aErr err = aPacketFifo_PutWait(link->outFifo.load(), packet, roomMs);
    aPacket_Destroy(&packet);
    return err;
}

aErr sQueueRoute(aLink* link, uint8_t value, unsigned long roomMs = kOutgoingRoomMs) {
    return sQueue(link, aLINK_ROUTE_ADDRESS, 1, &value, roomMs);
}

// A failed write drops its packets. When the stream says its far end is gone
// (aErrConnection), the link also shows it: the status becomes I/O error, as
// after a failed read, so callers watching the status see the loss instead of
// waits that quietly time out.
void sWriteResult(aLink* link, aErr err) {
    if (err == aErrConnection) link->status = LINK_STATUS_IO_ERROR;
}

// Sends what earlier writes with "more" left held in the stream.
void sPush(aLink* link, size_t* held) {
    if (*held == 0) return;
    *held = 0;
    sWriteResult(link, aStream_Push(link->stream));
}

// Whether the next write may say "more follows": the FIFO already holds
// another packet, and the run held so far is shorter than a pool, so that a
// FIFO that never runs dry cannot hold bytes back for long.
bool sMoreFollows(aPacketFifoId out, size_t held) {
    return held + 1 < kPoolSize / aPACKET_MAXWIRE && aPacketFifo_GetLength(out) > 0;
}

// Writes one packet's wire bytes to the stream; a failure drops the packet.
// With `more` the stream is told that another packet follows at once, and may
// hold the bytes to send them with the next; *held counts such writes. A
// plain write sends what was held, and a failed write pushes it, so that
// nothing stays held behind a failure.
void sWriteSingle(aLink* link, const aPacket* packet, bool more, size_t* held) {
    uint8_t bytes[aPACKET_MAXWIRE];
    size_t written = 0;
    // Recorded before the write, so that the log holds every packet the
    // device may already have seen.
    aPacketDebug_LogPacket(link, aPACKETLOG_SENT, packet);
    if (aPacket_GetBytes(packet, bytes, sizeof bytes, &written) != aErrNone) return;
    const aErr err = more ? aStream_WriteMore(link->stream, bytes, written)
                          : aStream_Write(link->stream, bytes, written);
    sWriteResult(link, err);
    if (err == aErrNone) {
        *held = more ? *held + 1 : 0;
    } else if (more || *held > 0) {
        // The stream may still hold what came before, or part of this write.
        *held = 1;
        sPush(link, held);
    }
}

// Writes one packet alone (the stop's route packet, once the writer is gone).
void sWriteAlone(aLink* link, const aPacket* packet) {
    size_t held = 0;
    sWriteSingle(link, packet, false, &held);
}

// ---- Reader ----------------------------------------------------------------

// Starts a synchronisation: six 0xAD queries, then the machine looks for
// their answers. Within kSyncRetryMs of the previous queries no new ones go
// out: the machine only starts looking again, since answers to those may
// still be on their way. A later restart, by a byte or a silent read, sends
// new queries.
void sStartSync(aLink* link) {
    link->status = LINK_STATUS_SYNCING;
    link->syncState = kSyncStateStart;
    aPacket_Reset(link->rxPacket);
    const uint64_t now = aTime_GetMSTicks();
    if (link->lastSyncStartMs != 0 && now - link->lastSyncStartMs < kSyncRetryMs) {
        link->syncState = kSyncStateByte1;
        return;
    }
    link->lastSyncStartMs = now;
    static const uint8_t kNoData = 0;
    aErr err = aErrNone;
    for (int i = 0; i < kSyncPackets && err == aErrNone; ++i) {
        err = sQueue(link, aLINK_SYNC_ADDRESS, 0, &kNoData);
    }
    if (err == aErrNone) link->syncState = kSyncStateByte1;
}

void sSyncByte(aLink* link, uint8_t byte) {
    switch (link->syncState) {
        case kSyncStateByte1:
            if (byte != 0 && (byte & 1) == 0) {
                link->syncByte = byte;
                link->syncState = kSyncStateByte2;
            } else {
                sStartSync(link);
            }
            break;
        case kSyncStateByte2:
            link->syncState = byte == 0 ? kSyncStateByte3 : kSyncStateStart;
            break;
        case kSyncStateByte3:
            link->syncState = byte == link->syncByte ? kSyncStateByte4 : kSyncStateStart;
            break;
        case kSyncStateByte4:
            if (byte == 0) {
                link->syncState = kSyncStateDone;
                link->status = LINK_STATUS_RUNNING;
            } else {
                link->syncState = kSyncStateStart;
            }
            break;
        default:  // kSyncStateStart, kSyncStateDone or anything else
            sStartSync(link);
            break;
    }
}

// Answers a heartbeat (length 2, data[0] 0) with data[1] + 2. Returns false
// when the packet is not to be treated as a heartbeat; otherwise *result is
// the result of queuing the answer.
bool sHandleHBBackChannel(aLink* link, aErr* result) {
    const aPacket* packet = link->rxPacket;
    if (packet->length != 2 || packet->data[0] != 0) return false;
    const int state = link->heartbeatState;
    if (state == kHeartbeatAnswering0 || state == kHeartbeatAnswering1) return false;
    const uint8_t value = packet->data[1];
    if (value == 0) link->heartbeatState = kHeartbeatAnswering0;
    if (value == 1) link->heartbeatState = kHeartbeatAnswering1;
    const uint8_t answer[2] = {0, static_cast<uint8_t>(value + 2)};
    *result = sQueue(link, packet->address, 2, answer);
    if (*result == aErrNone) link->heartbeatState = kHeartbeatIdle;
    return true;
}

aErr sHandlePacket(aLink* link) {
    aPacket* packet = link->rxPacket;
    if (!aPacket_IsComplete(packet)) return aErrNone;
    aPacketDebug_LogPacket(link, aPACKETLOG_RECEIVED, packet);

    // The mutex is held across the calls: that is what lets an install
    // promise that a removed filter is no longer running when it returns.
    bool consumed = false;
    aMutex_Lock(link->userFilterMutex);
    tInUserFilter = true;
    for (int i = 0; i < link->userFilterCount && !consumed; ++i) {
        const aLink::UserFilter& user = link->userFilters[i];
        consumed = user.filter(packet, user.reference) == 1;
    }
    tInUserFilter = false;
    aMutex_Unlock(link->userFilterMutex);

    aErr result = aErrNone;
    if (!consumed && !sHandleHBBackChannel(link, &result)) {
        // A full incoming FIFO (nobody reads the link) empties itself and
        // counts what it dropped (aLink_GetDroppedCount).
        const aPacketFifoId in = link->inFifo.load();
        const bool trace = aDebug_IsOn(kTraceLink);
        const uint64_t before = trace ? aPacketFifo_GetDropped(in) : 0;
        result = aPacketFifo_Put(in, packet);
        const uint64_t after = trace ? aPacketFifo_GetDropped(in) : 0;
        if (after != before) {
            std::printf("aLink(%d): incoming queue full, %" PRIu64 " packets dropped (%" PRIu64
                        " in all)\n",
                        int(link->id), after - before, after);
        }
    }
    aPacket_Reset(packet);
    return result;
}

int sInPipeProcess(void* argument) {
    aLink* link = static_cast<aLink*>(argument);
    tLinkOfThisThread = link;
    link->heartbeatState = kHeartbeatIdle;
    link->syncByte = 1;
    link->syncState = kSyncStateDone;
    link->lastSyncStartMs = 0;
    link->inStarted = true;
    link->status = LINK_STATUS_RUNNING;
    sWake(link);

    int fastNotReady = 0;
    unsigned long napMs = kFirstNapMs;
    while (link->running.load()) {
        uint8_t byte = 0;
        const uint64_t before = aTime_GetMSTicks();
        const aErr err = aStream_Read(link->stream, &byte, 1);

        if (err == aErrNotReady) {
            const uint64_t now = aTime_GetMSTicks();
            const int32_t status = link->status;
            if ((status == LINK_STATUS_SYNCING || status == LINK_STATUS_IO_ERROR) &&
                (link->lastSyncStartMs == 0 || now - link->lastSyncStartMs >= kSyncRetryMs)) {
                sStartSync(link);  // paced: see sStartSync
            }
            if (now != before) {
                fastNotReady = 0;
                napMs = kFirstNapMs;
            } else if (++fastNotReady >= kFastNotReadyLimit) {
                sPause(link, napMs);
                if (napMs < kLongestNapMs) napMs *= 2;
            }
            continue;
        }
        fastNotReady = 0;
        napMs = kFirstNapMs;
        if (err != aErrNone) {
            link->status = LINK_STATUS_IO_ERROR;
            sPause(link, kReadFailureMs);
            continue;
        }
        if (link->status == LINK_STATUS_SYNCING) {
            sSyncByte(link, byte);
            continue;
        }
        if (aPacket_AddByte(link->rxPacket, byte) != aErrNone || (link->rxPacket->address & 1)) {
            sStartSync(link);
            continue;
        }
        if (sHandlePacket(link) != aErrNone) link->status = LINK_STATUS_PACKET_ERROR;
    }
    return 0;
}

// ---- Writer ----------------------------------------------------------------

// Appends the packet's wire bytes to the pool; returns the new fill.
size_t sAppend(uint8_t* pool, size_t fill, const aPacket* packet) {
    size_t written = 0;
    if (aPacket_GetBytes(packet, pool + fill, kPoolSize - fill, &written) != aErrNone) return fill;
    return fill + written;
}

void sWritePooled(aLink* link, const aPacket* first) {
    uint8_t pool[kPoolSize];
    size_t fill = sAppend(pool, 0, first);
    const aPacketFifoId out = link->outFifo.load();
    // Packets are taken as many at a time as surely fit the pool.
    aPacket* next[kPoolSize / aPACKET_MAXWIRE];
    while (fill <= kPoolFill) {
        const size_t taken = aPacketFifo_GetMany(out, next, (kPoolSize - fill) / aPACKET_MAXWIRE);
        for (size_t i = 0; i < taken; ++i) {
            fill = sAppend(pool, fill, next[i]);
            aPacket_Destroy(&next[i]);
        }
        if (taken == 0) break;
    }
    aPacketDebug_LogPacket(link, aPACKETLOG_SENT, first);
    if (fill > 0) sWriteResult(link, aStream_Write(link->stream, pool, fill));
}

// Writes the packets still queued, one write each, so that what was queued
// before a stop (the route packet with value 0) reaches the device. No write
// starts after the stop's drain deadline; what is left then stays queued.
// Nothing is left held in the stream at the end.
void sDrainOutgoing(aLink* link, size_t* held) {
    const aPacketFifoId out = link->outFifo.load();
    const uint64_t deadline = link->drainDeadlineMs.load();
    for (int i = 0; i < kMaxDrain; ++i) {
        if (deadline != 0 && aTime_GetMSTicks() >= deadline) break;
        aPacket* packet = aPacketFifo_Get(out);
        if (!packet) break;
        sWriteSingle(link, packet, i + 1 < kMaxDrain && sMoreFollows(out, *held), held);
        aPacket_Destroy(&packet);
    }
    sPush(link, held);
}

// Unpooled, each packet is its own write; when the FIFO already holds the
// next packet the write says "more follows", so a run queued at once can
// leave as one unit. While bytes are held the writer takes the next packet
// without waiting, and pushes them before it waits.
int sOutPipeProcess(void* argument) {
    aLink* link = static_cast<aLink*>(argument);
    tLinkOfThisThread = link;
    link->outStarted = true;
    sWake(link);
    const aPacketFifoId out = link->outFifo.load();
    size_t held = 0;  // packets written with "more" since the last plain write
    while (link->running.load()) {
        aPacket* packet = held ? aPacketFifo_Get(out) : aPacketFifo_Await(out, kWriterWaitMs);
        if (!packet) {
            sPush(link, &held);
            continue;
        }
        if (link->pooled.load()) {
            sPush(link, &held);
            sWritePooled(link, packet);
        } else {
            sWriteSingle(link, packet, sMoreFollows(out, held), &held);
        }
        aPacket_Destroy(&packet);
    }
    sDrainOutgoing(link, &held);
    return 0;
}

}  // namespace

// ---- Record preparation and release ------------------------------------------

aErr sLinkInitRecord(aLink* link, int32_t id, aStream* stream, bool keepLog, bool keepFilters) {
    link->id = id;
    link->checkWord = aLINK_CHECK;
    link->running = false;
    link->stream = stream;
    link->status = stream ? LINK_STATUS_STOPPED : LINK_STATUS_INVALID;
    link->inThread = nullptr;
    link->outThread = nullptr;
    link->inFifo = aPacketFifo_Create();
    link->outFifo = aPacketFifo_Create();
    link->inStarted = false;
    link->outStarted = false;
    link->heartbeatState = kHeartbeatIdle;
    link->syncState = kSyncStateDone;
    link->rxPacket = aPacket_Create();
    if (!keepLog) {
        link->packetLog = nullptr;
        link->logSize = 0;
        link->logMutex = nullptr;
    }
    link->pooled = false;
    link->drainDeadlineMs = 0;
    if (!link->userFilterMutex) {
        char name[256];
        std::snprintf(name, sizeof name, "aLink(%p)->userFilterSema", static_cast<void*>(link));
        name[253] = '\0';
        link->userFilterMutex = aMutex_Create(name);
    }
    if (!keepFilters) sLinkClearUserFilters(link);
    if (!link->inFifo.load() || !link->outFifo.load() || !link->rxPacket ||
        !link->userFilterMutex) {
        link->status = LINK_STATUS_INVALID;
        return aErrResource;
    }
    return aErrNone;
}

bool sIsLinkThread(const aLink* link) {
    return link != nullptr && tLinkOfThisThread == link;
}

void sLinkClearUserFilters(aLink* link) {
    if (!link->userFilterMutex) return;
    aMutex_Lock(link->userFilterMutex);
    for (aLink::UserFilter& user : link->userFilters) user = aLink::UserFilter();
    link->userFilterCount = 0;
    aMutex_Unlock(link->userFilterMutex);
}

aErr sLinkRelease(aLink* link, bool all) {
    aPacketFifoId in = link->inFifo.exchange(0);
    aPacketFifoId out = link->outFifo.exchange(0);
    if (in) aPacketFifo_Destroy(&in);
    aErr result = aErrNone;
    if (out) result = aPacketFifo_Destroy(&out);
    if (link->rxPacket) aPacket_Destroy(&link->rxPacket);
    if (all) {
        aPacketDebug_Release(link);
        if (link->userFilterMutex) aMutex_Destroy(&link->userFilterMutex);
    }
    if (link->stream) aStream_Destroy(&link->stream);
    return result;
}

// ---- Public operations ---------------------------------------------------------

int32_t aLink_Init(int32_t id, aStream* stream) {
    aLinkEntry* entry = sLookupEntryByID(id);
    if (!entry || !entry->link) return 0;
    aLink* link = entry->link;
    bool keep = false;
    if (aVALIDLINK(link)) {
        if (link->running.load()) return 0;
        // Re-preparing a stopped link: release what the old preparation made.
        if (link->stream == stream) link->stream = nullptr;
        sLinkRelease(link, false);
        keep = true;
    }
    if (sLinkInitRecord(link, id, stream, keep) != aErrNone) return 0;
    return id;
}

aErr aLink_Start(int32_t id) {
    aLink* link = sLinkOf(id);
    if (!link) return aErrParam;
    if (link->running.load()) return aErrNone;
    if (!link->stream || !link->inFifo.load() || !link->outFifo.load() || !link->rxPacket) {
        return aErrParam;
    }

    link->running = true;
    link->status = LINK_STATUS_INITIALIZING;
    link->heartbeatState = kHeartbeatIdle;
    link->inStarted = false;
    link->outStarted = false;

    link->inThread = aThread_Create(sInPipeProcess, link);
    if (link->inThread) link->outThread = aThread_Create(sOutPipeProcess, link);
    if (!link->inThread || !link->outThread) {
        // Never leave one thread running on a link that reports failure.
        link->running = false;
        if (link->inThread) aThread_Destroy(&link->inThread);
        link->inStarted = false;
        link->status = LINK_STATUS_STOPPED;
        return aErrResource;
    }

    // Both threads say when they have started: no polling.
    bool up = false;
    {
        std::unique_lock<std::mutex> guard(link->wakeLock);
        up = link->wake.wait_for(guard, std::chrono::milliseconds(kStartPolls * kPollMs), [link] {
            return link->inStarted.load() && link->outStarted.load() &&
                   link->status.load() == LINK_STATUS_RUNNING;
        });
    }
    if (!up) return aErrIndexRange;
    return sQueueRoute(link, 1);
}

aErr aLink_Stop(aLink* link) {
    if (!aVALIDLINK(link)) return aErrParam;
    if (sIsLinkThread(link)) return aErrBusy;
    const int32_t previous = link->status.load();
    if (previous == LINK_STATUS_STOPPED || previous == LINK_STATUS_STOPPING) return aErrNone;
    link->status = LINK_STATUS_STOPPING;
    if (!link->inThread || !link->outThread) {
        link->status = previous;
        return aErrNone;
    }

    // The flag is cleared before the route packet is queued, so the put wakes
    // a writer that waits on its FIFO and it ends at once instead of after its
    // 1000 ms wait. The writer then drains the FIFO until the drain deadline.
    // The route packet is queued without waiting for room: when the FIFO is
    // full, or the deadline left it queued, it is written below, once both
    // threads are gone and this thread is the only writer.
    link->drainDeadlineMs = aTime_GetMSTicks() + kStopDrainMs;
    link->running = false;
    sWake(link);
    aErr result = sQueueRoute(link, 0, 0);
    const bool routeQueued = result == aErrNone;
    if (aThread_Destroy(&link->inThread) != 0) result = aErrUnknown;
    if (aThread_Destroy(&link->outThread) != 0) result = aErrUnknown;
    link->inThread = nullptr;
    link->outThread = nullptr;
    const aPacketFifoId out = link->outFifo.load();
    const size_t routeLeft = aPacketFifo_DrainPackets(out, sIsStopRoute, nullptr);
    const size_t left = aPacketFifo_DrainPackets(out, sMatchAll, nullptr);
    if (left > 0 && aDebug_IsOn(kTraceLink)) {
        std::printf("aLink(%d): stop discarded %zu unsent packets\n", int(link->id), left);
    }
    if (!routeQueued || routeLeft > 0) {
        const uint8_t value = 0;
        aPacket* route = aPacket_CreateWithData(aLINK_ROUTE_ADDRESS, 1, &value);
        if (route) {
            sWriteAlone(link, route);
            aPacket_Destroy(&route);
            if (result == aErrOverrun) result = aErrNone;  // it went out after all
        }
    }
    link->drainDeadlineMs = 0;
    link->inStarted = false;
    link->outStarted = false;
    aPacket_Reset(link->rxPacket);
    link->status = LINK_STATUS_STOPPED;
    link->heartbeatState = kHeartbeatIdle;
    return result;
}

aErr aLink_Sync(int32_t id) {
    aLink* link = sLinkOf(id);
    if (!link) return aErrParam;
    if (!link->running.load()) return aErrNotReady;
    link->status = LINK_STATUS_SYNCING;
    bool synced = false;
    for (int poll = 0; poll < kStartPolls && !synced; ++poll) {
        aTime_MSSleep(kPollMs);
        synced = link->status.load() == LINK_STATUS_RUNNING;
    }
    aPacketFifo_DrainPackets(link->outFifo.load(), sMatchAll, nullptr);
    aTime_MSSleep(kSyncSettleMs);
    aPacketFifo_DrainPackets(link->inFifo.load(), sMatchAll, nullptr);
    return synced ? aErrNone : aErrNotReady;
}

int32_t aLink_GetStatus(int32_t id) {
    aLink* link = sLinkOf(id);
    return link ? link->status.load() : LINK_STATUS_INVALID;
}

aErr aLink_PutPacket(int32_t id, const aPacket* packet) {
    aLink* link = sLinkOf(id);
    if (!link) return aErrParam;
    return aPacketFifo_PutWait(link->outFifo.load(), packet, kOutgoingRoomMs);
}

aErr aLink_PutPackets(int32_t id, const aPacket* const* packets, size_t count) {
    aLink* link = sLinkOf(id);
    if (!link) return aErrParam;
    return aPacketFifo_PutWaitMany(link->outFifo.load(), packets, count, kOutgoingRoomMs);
}

uint64_t aLink_GetDroppedCount(int32_t id) {
    aLink* link = sLinkOf(id);
    return link ? aPacketFifo_GetDropped(link->inFifo.load()) : 0;
}

aPacket* aLink_GetPacket(int32_t id) {
    aLink* link = sLinkOf(id);
    return link ? aPacketFifo_Get(link->inFifo.load()) : nullptr;
}

aPacket* aLink_AwaitPacket(int32_t id, unsigned long timeoutMs) {
    aLink* link = sLinkOf(id);
    return link ? aPacketFifo_Await(link->inFifo.load(), timeoutMs) : nullptr;
}

aPacket* aLink_GetFirst(int32_t id, aPacketFilter filter, void* reference) {
    aLink* link = sLinkOf(id);
    return link ? aPacketFifo_GetFirst(link->inFifo.load(), filter, reference) : nullptr;
}

aPacket* aLink_AwaitFirst(int32_t id, aPacketFilter filter, void* reference,
                          unsigned long timeoutMs) {
    const uint64_t start = aTime_GetMSTicks();
    aPacket* found = nullptr;
    // The FIFO wait returns early only when the FIFO goes away (a reset or
    // the link's destruction), so one pass normally settles it; the bound
    // keeps a vanished FIFO from spinning. The link record is never touched
    // here: it may be freed while this waits, so each pass finds the link by
    // id again.
    for (int pass = 0; pass < 2 && !found; ++pass) {
        const aPacketFifoId in = sRunningInFifo(id);
        if (!in) break;
        const uint64_t elapsed = aTime_GetMSTicks() - start;
        if (elapsed >= timeoutMs) break;
        found = aPacketFifo_AwaitFirst(in, filter, reference,
                                       timeoutMs - static_cast<unsigned long>(elapsed));
    }
    return found;
}

size_t aLink_DrainPackets(int32_t id, aPacketFilter filter, void* reference) {
    aLink* link = sLinkOf(id);
    return link ? aPacketFifo_DrainPackets(link->inFifo.load(), filter, reference) : 0;
}

aErr aLink_InstallUserPacketFilter(int32_t id, aPacketFilter filter, void* reference) {
    aLink* link = sLinkOf(id);
    if (!link || !link->userFilterMutex) return aErrParam;
    // A filter would wait here for the mutex its own reader holds.
    if (tInUserFilter) return aErrBusy;
    aErr result = aErrNone;
    aMutex_Lock(link->userFilterMutex);
    aLink::UserFilter* users = link->userFilters;
    int& count = link->userFilterCount;
    int at = 0;
    while (at < count && users[at].reference != reference) ++at;
    if (filter) {
        if (at < count) {
            users[at].filter = filter;  // the owner's place in the chain is kept
        } else if (count < aLINK_MAX_USER_FILTERS) {
            users[count++] = aLink::UserFilter{filter, reference};
        } else {
            result = aErrResource;
        }
    } else if (at < count) {
        for (int i = at + 1; i < count; ++i) users[i - 1] = users[i];
        users[--count] = aLink::UserFilter();
    }
    aMutex_Unlock(link->userFilterMutex);
    return result;
}

aErr aLink_EnablePooledPackets(int32_t id, bool enable) {
    aLink* link = sLinkOf(id);
    if (!link) return aErrParam;
    link->pooled = enable;
    return aErrNone;
}

aErr aLink_ForceRoute(int32_t id, uint8_t value) {
    aLinkEntry* entry = sLookupEntryByID(id);
    if (!entry) return aErrNotFound;
    if (!aVALIDLINK(entry->link)) return aErrParam;
    return sQueueRoute(entry->link, value);
}
