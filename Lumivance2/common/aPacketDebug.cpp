/*
 * Keeps a per-link packet log in a ring buffer, where each entry is a type byte, a length byte and
 * that many payload bytes. aPacketLog_Put drops the oldest entries to make room, and
 * aPacketLog_Get removes the entry at the head. aLink_PacketDebug_Enable creates the link's mutex
 * and then its log, under sLogCreation. aPacketDebug_LogPacket, Read and Write then use both under
 * that mutex. Any size from aLink_PacketDebug_SetLogSize must be set before the log exists, and
 * aPacketDebug_Release clears both pointers before destroying them.
 */
#include "aPacketDebug.h"

#include <cstdio>
#include <mutex>
#include <new>

#include "aLink.h"
#include "aLinkManagerInternal.h"
#include "aMutex.h"
#include "aPacket.h"

namespace {

// Counts the bytes held between head and tail, with head == tail meaning empty. For example, size
// 16, head 12 and tail 3 give (3 - 12 + 16) % 16 = 7. The unsigned wrap of 3 - 12 is undone by
// adding 16.
uint32_t sUsed(const aPacketLog* log) {
    return (log->tail - log->head + log->size) % log->size;
}

// The log must not be empty here. The entry's length byte follows its type byte, so head moves
// past the 2 header bytes plus that many payload bytes.
void sDropOldest(aPacketLog* log) {
    uint32_t length = log->buffer[(log->head + 1) % log->size];
    log->head = (log->head + 2 + length) % log->size;
}

// Holds a link's log mutex for one scope.
class LogLock {
  public:
    // A null mutex makes the lock do nothing, so callers need not check whether the link has a log
    // mutex.
    explicit LogLock(aMutex* mutex) : mutex_(mutex) {
        if (mutex_) aMutex_Lock(mutex_);
    }
    ~LogLock() {
        if (mutex_) aMutex_Unlock(mutex_);
    }
    LogLock(const LogLock&) = delete;
    LogLock& operator=(const LogLock&) = delete;

  private:
    aMutex* mutex_;
};

// Serialises making a link's log and its mutex (and the size check that
// depends on whether the log exists), so that two threads enabling the same
// link cannot both make one. Held only for that, never around a log's use.
std::mutex sLogCreation;

// Returns null for ids that do not resolve to a valid link, so the API functions can answer
// aErrParam.
aLink* sLinkOf(int32_t id) {
    aLink* link = sGetLink(id);
    return aVALIDLINK(link) ? link : nullptr;
}

}  // namespace

// A size of 0 is refused because every position is taken modulo size. The buffer's bytes are left
// uninitialised, since only bytes between head and tail are ever read.
aPacketLog* aPacketLog_Create(uint32_t size) {
    if (size == 0) return nullptr;
    aPacketLog* log = new (std::nothrow) aPacketLog();
    if (!log) return nullptr;
    log->buffer = new (std::nothrow) uint8_t[size];
    if (!log->buffer) {
        delete log;
        return nullptr;
    }
    log->size = size;
    return log;
}

// Rejects a payload over aPACKETLOG_MAXENTRY, and a missing payload pointer unless length is 0.
aErr aPacketLog_Put(aPacketLog* log, int type, unsigned length, const uint8_t* bytes) {
    if (!log || !log->buffer || length > aPACKETLOG_MAXENTRY || (length > 0 && !bytes)) {
        return aErrParam;
    }
    // The 2 extra bytes are the type and length header.
    const uint32_t need = length + 2;
    uint32_t free = log->size - sUsed(log);
    // Free space must stay strictly greater than need, so tail never catches up with head, which
    // would read as empty. For example, size 16 and length 5 give need 7: with 10 bytes used, free
    // 6 ≤ 7, so the oldest entry is dropped. When size ≤ need no amount of dropping helps, the
    // loop is skipped and the entry is refused.
    while (log->size > need && free <= need) {
        sDropOldest(log);
        free = log->size - sUsed(log);
    }
    if (free <= need) return aErrOverrun;

    // Writes byte by byte, advancing tail modulo size, so an entry may wrap past the buffer's end.
    log->buffer[log->tail] = static_cast<uint8_t>(type);
    log->tail = (log->tail + 1) % log->size;
    log->buffer[log->tail] = static_cast<uint8_t>(length);
    log->tail = (log->tail + 1) % log->size;
    for (unsigned i = 0; i < length; ++i) {
        log->buffer[log->tail] = bytes[i];
        log->tail = (log->tail + 1) % log->size;
    }
    return aErrNone;
}

// On entry *length is the caller's buffer capacity, and on return it is the entry's length.
aErr aPacketLog_Get(aPacketLog* log, int* type, unsigned* length, uint8_t* buffer) {
    if (!log || !log->buffer || !type || !length) return aErrParam;
    // An empty log gives aErrNotFound and leaves type and length untouched.
    if (log->head == log->tail) return aErrNotFound;
    const unsigned capacity = *length;
    const unsigned entryLength = log->buffer[(log->head + 1) % log->size];
    *type = log->buffer[log->head];
    *length = entryLength;
    // Type and length are reported but head does not move, so an entry too large for the buffer
    // stays and can be read again with a bigger one.
    if (entryLength > capacity) return aErrOverrun;
    if (entryLength > 0 && !buffer) return aErrParam;
    uint32_t at = (log->head + 2) % log->size;
    for (unsigned i = 0; i < entryLength; ++i) {
        buffer[i] = log->buffer[at];
        at = (at + 1) % log->size;
    }
    // The entry is consumed only after all its bytes are copied.
    log->head = at;
    return aErrNone;
}

// Accepts a null pointer or a null log, and always reports aErrNone.
aErr aPacketLog_Destroy(aPacketLog** log) {
    if (log && *log) {
        delete[](*log)->buffer;
        delete *log;
        *log = nullptr;
    }
    return aErrNone;
}

// The acquire load pairs with the release store in aLink_PacketDebug_Enable. A log seen here is
// therefore fully built, and its mutex is published too.
void aPacketDebug_LogPacket(aLink* link, int type, const aPacket* packet) {
    aPacketLog* log = link->packetLog.load(std::memory_order_acquire);
    if (!log || !log->enabled.load(std::memory_order_relaxed)) return;
    uint8_t bytes[aPACKET_MAXWIRE];
    size_t written = 0;
    // A packet that cannot be serialised is not logged, and neither is a failed Put; logging never
    // reports an error to the packet path.
    if (aPacket_GetBytes(packet, bytes, sizeof bytes, &written) != aErrNone) return;
    // The lock covers only the Put, not the serialising above.
    LogLock lock(link->logMutex.load(std::memory_order_acquire));
    aPacketLog_Put(log, type, static_cast<unsigned>(written), bytes);
}

void aPacketDebug_Release(aLink* link) {
    // Each pointer is swapped to null before it is destroyed, so later loads see no log or mutex.
    aPacketLog* log = link->packetLog.exchange(nullptr);
    aPacketLog_Destroy(&log);
    aMutex* mutex = link->logMutex.exchange(nullptr);
    if (mutex) aMutex_Destroy(&mutex);
}

// Sizes above aPACKETLOG_MAXSIZE are refused, and a negative size is stored as 0, which Enable
// treats as aPACKETLOG_DEFAULTSIZE.
aErr aLink_PacketDebug_SetLogSize(int32_t id, long size) {
    aLink* link = sLinkOf(id);
    if (!link) return aErrParam;
    if (size > aPACKETLOG_MAXSIZE) return aErrParam;
    std::lock_guard<std::mutex> creation(sLogCreation);
    // The size is fixed when the log is created, so once a log exists it cannot change and
    // aErrBusy is returned.
    if (link->packetLog.load()) return aErrBusy;
    link->logSize = size < 0 ? 0u : static_cast<uint32_t>(size);
    return aErrNone;
}

// A second Enable reuses the existing mutex and log and only sets enabled again, so logged entries
// are kept.
aErr aLink_PacketDebug_Enable(int32_t id) {
    aLink* link = sLinkOf(id);
    if (!link) return aErrParam;
    std::lock_guard<std::mutex> creation(sLogCreation);
    // The mutex is published before the log, so a thread that sees the log
    // also sees its mutex.
    if (!link->logMutex.load()) {
        char name[64];
        // The mutex name includes the link's address, so each link gets a distinct name.
        std::snprintf(name, sizeof name, "LOG_SEMA_%p", static_cast<void*>(link));
        aMutex* mutex = aMutex_Create(name);
        if (!mutex) return aErrResource;
        link->logMutex.store(mutex, std::memory_order_release);
    }
    aPacketLog* log = link->packetLog.load();
    if (!log) {
        // A logSize of 0 means none was set, so the default size is used.
        const uint32_t size = link->logSize ? link->logSize.load() : aPACKETLOG_DEFAULTSIZE;
        log = aPacketLog_Create(size);
        if (!log) return aErrResource;
        link->packetLog.store(log, std::memory_order_release);
    }
    log->enabled = true;
    return aErrNone;
}

// Only stops new packets being logged. The log and its entries stay readable through
// aLink_PacketDebug_Read.
aErr aLink_PacketDebug_Disable(int32_t id) {
    aLink* link = sLinkOf(id);
    if (!link) return aErrParam;
    aPacketLog* log = link->packetLog.load();
    if (!log) return aErrNotReady;
    log->enabled = false;
    return aErrNone;
}

// aErrNotReady means Enable was never called. Otherwise the result is aPacketLog_Get's, taken
// under the link's log mutex.
aErr aLink_PacketDebug_Read(int32_t id, int* type, unsigned* length, uint8_t* buffer) {
    aLink* link = sLinkOf(id);
    if (!link) return aErrParam;
    aPacketLog* log = link->packetLog.load(std::memory_order_acquire);
    if (!log) return aErrNotReady;
    LogLock lock(link->logMutex.load(std::memory_order_acquire));
    return aPacketLog_Get(log, type, length, buffer);
}

// Adds a caller-supplied entry under the same mutex and rules as logged packets, so it may push
// out the oldest ones.
aErr aLink_PacketDebug_Write(int32_t id, int type, unsigned length, const uint8_t* bytes) {
    aLink* link = sLinkOf(id);
    if (!link) return aErrParam;
    aPacketLog* log = link->packetLog.load(std::memory_order_acquire);
    if (!log) return aErrNotReady;
    LogLock lock(link->logMutex.load(std::memory_order_acquire));
    return aPacketLog_Put(log, type, length, bytes);
}
