// Bulk transfers of a Link: store slots (command 4: capacity, size, and an
// open/transfer/close exchange by handle) and factory data (command 0x5E:
// chunks closed by an end request that carries the total).
#include "LinkImpl.h"
#include "Lumivance2/common/aTime.h"
#include "Lumivance2/common/aUEI.h"

namespace Morvanex {
namespace Lumivance {

using namespace linkdetail;

namespace {

constexpr uint8_t kSlotCommand = 4;
constexpr uint8_t kSlotCapacity = 1;
constexpr uint8_t kSlotSize = 2;
constexpr uint8_t kSlotOpenRead = 3;
constexpr uint8_t kSlotOpenWrite = 4;
constexpr uint8_t kSlotRead = 6;
constexpr uint8_t kSlotWrite = 7;
constexpr uint8_t kSlotClose = 8;
constexpr uint8_t kReplyError = 0x80;
constexpr uint8_t kInvalidHandle = 255;
constexpr size_t kWriteChunk = 25;
constexpr unsigned long kOpenWaitMs = 3000;

constexpr uint8_t kFactoryCommand = 0x5E;
constexpr uint8_t kFactoryIndexMask = 0x0F;
constexpr uint8_t kFactoryWrite = 0x10;
constexpr uint8_t kFactoryEnd = 0x20;
constexpr uint8_t kFactoryFirst = 0x40;
constexpr size_t COMMAND_OVERHEAD = 2;  // command and index bytes before the payload
constexpr size_t kFactoryChunk = aPACKET_MAXDATA - COMMAND_OVERHEAD;
constexpr unsigned kFactoryIndexes = 16;

constexpr unsigned long kLateGraceMs = 1000;  // how late a reply is still waited for
constexpr size_t kMaxTransfer = 0xFFFF;       // sizes travel as 16-bit numbers

aErr codeOf(uint8_t byte) {
    return byte != 0 ? static_cast<aErr>(byte) : aErrUnknown;
}

// An error reply's code, wherever its length leaves it (none: aErrUnknown).
aErr errorCode(const aPacket* reply, size_t at) {
    return reply->length > at ? codeOf(reply->data[at]) : aErrUnknown;
}

// ---- One request and its reply, never another transfer's ------------------
//
// The protocols carry no sequence number: a reply is told from another of
// the same kind only by its order. So before a request every queued reply of
// its kind is stale and dropped; a request left unanswered is remembered as
// owed, and the next request of its kind first gives the device until a
// grace time to answer it late, then drops the first reply of its kind
// while one is still owed. A late reply is never taken as data: at worst a
// transfer after a lost reply fails once.

class Exchange {
  public:
    Exchange(Link::impl& p, int32_t id) : p_(p), id_(id) {}

    // Sends `request` (n data bytes) to `module` and waits up to `waitMs`
    // for the reply that `filter` accepts; nullptr when none came (`*err`
    // holds the result of queuing, or aErrTimeout).
    aPacket* run(uint8_t module, const uint8_t* request, size_t n, aPacketFilter filter,
                 void* reference, LateReplies::Key key, unsigned long waitMs, aErr* err) {
        dropQueued(filter, reference, key);
        uint64_t deadline = 0;
        while (p_.late.owed(key, &deadline) > 0) {
            uint64_t now = aTime_GetMSTicks();
            if (now >= deadline) break;
            aPacket* late = aLink_AwaitFirst(id_, filter, reference, deadline - now);
            if (!late) break;
            drop(late, key);
        }
        *err = putPacket(id_, module, request, n);
        if (*err != aErrNone) return nullptr;
        bool tookOwed = false;
        uint64_t start = aTime_GetMSTicks();
        for (;;) {
            uint64_t elapsed = aTime_GetMSTicks() - start;
            if (elapsed >= waitMs) break;
            aPacket* reply = aLink_AwaitFirst(id_, filter, reference, waitMs - elapsed);
            if (!reply) break;
            if (p_.late.owed(key, nullptr) == 0) return reply;
            drop(reply, key);  // an earlier request's answer
            tookOwed = true;
        }
        *err = aErrTimeout;
        // When an owed reply was taken instead, it was most likely this
        // request's own (the earlier one is lost): nothing more is owed.
        if (!tookOwed) p_.late.owe(key, aTime_GetMSTicks() + kLateGraceMs);
        return nullptr;
    }

    // Waits out the grace time of replies owed for `key`, dropping them.
    void awaitOwed(aPacketFilter filter, void* reference, LateReplies::Key key) {
        uint64_t deadline = 0;
        while (p_.late.owed(key, &deadline) > 0) {
            uint64_t now = aTime_GetMSTicks();
            if (now >= deadline) return;
            aPacket* late = aLink_AwaitFirst(id_, filter, reference, deadline - now);
            if (!late) return;
            drop(late, key);
        }
    }

    int32_t id() const { return id_; }

  private:
    void dropQueued(aPacketFilter filter, void* reference, LateReplies::Key key) {
        while (aPacket* stale = aLink_GetFirst(id_, filter, reference)) drop(stale, key);
    }

    // A reply for no waiting request. A slot that the device opened after
    // its wait is closed again, so that it does not stay open.
    void drop(aPacket* packet, LateReplies::Key key) {
        p_.late.settle(key);
        p_.late.countDropped();
        const uint8_t* d = packet->data;
        bool openedLate = d[0] == kSlotCommand &&
                          (d[1] == kSlotOpenRead || d[1] == kSlotOpenWrite) && packet->length >= 5;
        uint8_t module = packet->address;
        uint8_t handle = openedLate ? d[4] : kInvalidHandle;
        aPacket_Destroy(&packet);
        if (handle != kInvalidHandle) closeSlot(module, handle);
    }

  public:
    aErr closeSlot(uint8_t module, uint8_t handle);

  private:
    Link::impl& p_;
    int32_t id_;
};

// ---- Store slots ----

struct SlotRequest {
    uint8_t module;
    uint8_t sub;  // sub-command 1 to 8
    uint8_t store;
    uint8_t slot;
    uint8_t handle;
};

// Accepts the reply (or error reply) to one slot request: by store and slot
// for sub-commands 1 to 4, by handle for 5 to 8.
uint8_t sSlotFilter(const aPacket* packet, void* reference) {
    const SlotRequest* r = static_cast<const SlotRequest*>(reference);
    if (!aVALIDPACKET(packet) || packet->address != r->module || packet->length <= 3) return 0;
    const uint8_t* d = packet->data;
    if (d[0] != kSlotCommand || (d[1] & ~kReplyError) != r->sub) return 0;
    if (r->sub <= kSlotOpenWrite) return d[2] == r->store && d[3] == r->slot;
    return d[2] == r->handle;
}

LateReplies::Key slotKey(const SlotRequest& r) {
    uint16_t name = r.sub <= kSlotOpenWrite ? uint16_t(r.store << 8 | r.slot) : r.handle;
    return {r.module, uint8_t(r.sub), name};
}

// Sends one slot request and waits for its reply; nullptr when none came
// (`*queued` then holds the result of queuing, or aErrTimeout).
aPacket* slotExchange(Exchange& x, SlotRequest& r, const uint8_t* extra, size_t extraLength,
                      unsigned long waitMs, aErr* queued) {
    uint8_t d[aPACKET_MAXDATA] = {kSlotCommand, r.sub};
    size_t n = 2;
    if (r.sub <= kSlotOpenWrite) {
        d[n++] = r.store;
        d[n++] = r.slot;
    } else {
        d[n++] = r.handle;
    }
    if (extraLength) std::memcpy(&d[n], extra, extraLength);
    n += extraLength;
    return x.run(r.module, d, n, sSlotFilter, &r, slotKey(r), waitMs, queued);
}

// Opens a slot; the handle, or kInvalidHandle on any failure. A reply must
// carry the handle: one of 4 data bytes or fewer has none. An open answered
// after its wait is closed as soon as its answer comes (within a grace time,
// or before the next open of that slot).
uint8_t sOpenSlot(Exchange& x, uint8_t module, uint8_t store, uint8_t slot, bool write) {
    SlotRequest r{module, write ? kSlotOpenWrite : kSlotOpenRead, store, slot, 0};
    aErr queued;
    aPacket* reply = slotExchange(x, r, nullptr, 0, kOpenWaitMs, &queued);
    if (!reply) {
        if (queued == aErrTimeout) x.awaitOwed(sSlotFilter, &r, slotKey(r));
        return kInvalidHandle;
    }
    uint8_t handle = kInvalidHandle;
    if (reply->length >= 5 && !(reply->data[1] & kReplyError)) handle = reply->data[4];
    aPacket_Destroy(&reply);
    return handle;
}

aErr sCloseSlot(Exchange& x, uint8_t module, uint8_t handle) {
    return x.closeSlot(module, handle);
}

aErr Exchange::closeSlot(uint8_t module, uint8_t handle) {
    SlotRequest r{module, kSlotClose, 0, 0, handle};
    aErr queued;
    aPacket* reply = slotExchange(*this, r, nullptr, 0, kReplyWaitMs, &queued);
    if (!reply) return queued;
    aErr err = aErrIO;
    if (reply->length == 4) err = reply->data[1] & kReplyError ? codeOf(reply->data[3]) : aErrNone;
    aPacket_Destroy(&reply);
    return err;
}

// Capacity or size of a slot.
aErr slotNumber(Exchange& x, uint8_t module, uint8_t sub, uint8_t store, uint8_t slot,
                size_t* out) {
    SlotRequest r{module, sub, store, slot, 0};
    aErr queued;
    aPacket* reply = slotExchange(x, r, nullptr, 0, kReplyWaitMs, &queued);
    if (!reply) return queued;
    aErr err;
    if (reply->data[1] & kReplyError) {
        err = errorCode(reply, 4);
    } else if (reply->length == 6) {
        *out = aUEI_RetrieveShort(&reply->data[4]);
        err = aErrNone;
    } else {
        err = aErrUnknown;
    }
    aPacket_Destroy(&reply);
    return err;
}

// ---- Factory data ----

struct FactoryRequest {
    uint8_t module;
    uint8_t index;  // low 4 bits of the request's second byte
};

// Accepts a factory reply: its second byte is the request's index, alone or
// with bit 7 (an error reply, code in data[2]). The end request's reply has 0.
uint8_t sFactoryFilter(const aPacket* packet, void* reference) {
    const FactoryRequest* r = static_cast<const FactoryRequest*>(reference);
    if (!aVALIDPACKET(packet) || packet->address != r->module || packet->length <= 1) return 0;
    const uint8_t* d = packet->data;
    return d[0] == kFactoryCommand && (d[1] & ~kReplyError) == r->index;
}

aPacket* factoryExchange(Exchange& x, uint8_t module, const uint8_t* d, size_t n, aErr* err) {
    FactoryRequest r{module, static_cast<uint8_t>(d[1] & kFactoryIndexMask)};
    return x.run(module, d, n, sFactoryFilter, &r, {module, kFactoryCommand, r.index}, kReplyWaitMs,
                 err);
}

// The end request with the total; the reply decides the result. An error
// reply of any length is an error.
aErr factoryEnd(Exchange& x, uint8_t module, size_t total) {
    uint8_t d[4] = {kFactoryCommand, kFactoryEnd};
    aUEI_StoreShort(&d[2], static_cast<uint16_t>(total));
    aErr err;
    aPacket* reply = factoryExchange(x, module, d, sizeof d, &err);
    if (!reply) return err;
    if (reply->data[1] & kReplyError) err = errorCode(reply, 2);
    aPacket_Destroy(&reply);
    return err;
}

}  // namespace

aErr Link::storeSlotCapacity(unsigned char module, unsigned char store, unsigned char slot,
                             size_t* capacity) {
    if (!isConnected()) return aErrConnection;
    if (!capacity) return aErrParam;
    if (badModule(module)) return aErrPacket;
    Exchange x(*m_pImpl, m_pImpl->linkId.load());
    return slotNumber(x, module, kSlotCapacity, store, slot, capacity);
}

aErr Link::storeSlotSize(unsigned char module, unsigned char store, unsigned char slot,
                         size_t* size) {
    if (!size) return aErrParam;
    if (!isConnected()) return aErrConnection;
    if (badModule(module)) return aErrPacket;
    Exchange x(*m_pImpl, m_pImpl->linkId.load());
    return slotNumber(x, module, kSlotSize, store, slot, size);
}

aErr Link::loadStoreSlot(unsigned char module, unsigned char store, unsigned char slot,
                         const unsigned char* data, size_t length) {
    if (!data || length > kMaxTransfer) return aErrParam;
    if (!isConnected()) return aErrConnection;
    if (badModule(module)) return aErrPacket;
    Exchange x(*m_pImpl, m_pImpl->linkId.load());
    // Nothing is written into a slot that cannot hold it all.
    size_t capacity = 0;
    aErr err = slotNumber(x, module, kSlotCapacity, store, slot, &capacity);
    if (err != aErrNone) return err;
    if (length > capacity) return aErrOverrun;  // what the device says when it fills up
    uint8_t handle = sOpenSlot(x, module, store, slot, true);
    if (handle == kInvalidHandle) return aErrMedia;
    for (size_t offset = 0; offset < length && err == aErrNone; offset += kWriteChunk) {
        size_t n = length - offset < kWriteChunk ? length - offset : kWriteChunk;
        uint8_t sum = 0;
        for (size_t i = 0; i < n; ++i) sum = static_cast<uint8_t>(sum + data[offset + i]);
        SlotRequest r{module, kSlotWrite, store, slot, handle};
        aErr queued;
        aPacket* reply = slotExchange(x, r, data + offset, n, kReplyWaitMs, &queued);
        if (!reply) {
            err = queued;
            break;
        }
        if (reply->data[1] & kReplyError)
            err = errorCode(reply, 3);
        else if (reply->length == 4 && reply->data[3] != sum)
            err = aErrIO;
        aPacket_Destroy(&reply);
    }
    aErr closed = sCloseSlot(x, module, handle);
    return err != aErrNone ? err : closed;
}

aErr Link::unloadStoreSlot(unsigned char module, unsigned char store, unsigned char slot,
                           unsigned char* buffer, size_t bufferLength, size_t* unloaded) {
    if (!buffer || !unloaded) return aErrParam;
    if (!isConnected()) return aErrConnection;
    if (badModule(module)) return aErrPacket;
    size_t size = 0;
    aErr err = storeSlotSize(module, store, slot, &size);
    if (err != aErrNone) return err;
    Exchange x(*m_pImpl, m_pImpl->linkId.load());
    uint8_t handle = sOpenSlot(x, module, store, slot, false);
    if (handle == kInvalidHandle) return aErrMedia;
    size_t amount = size < bufferLength ? size : bufferLength;
    size_t got = 0;
    while (got < amount) {
        SlotRequest r{module, kSlotRead, store, slot, handle};
        aErr queued;
        aPacket* reply = slotExchange(x, r, nullptr, 0, kReplyWaitMs, &queued);
        if (!reply) {
            err = queued;
            break;
        }
        if (reply->data[1] & kReplyError) {
            err = errorCode(reply, 3);
        } else if (reply->length <= 3) {
            err = aErrUnknown;
        } else {
            size_t n = reply->length - 3u;
            if (n > amount - got) n = amount - got;
            std::memcpy(buffer + got, &reply->data[3], n);
            got += n;
        }
        aPacket_Destroy(&reply);
        if (err != aErrNone) break;
    }
    aErr closed = sCloseSlot(x, module, handle);
    if (err != aErrNone) return err;
    if (closed != aErrNone) return closed;
    *unloaded = amount;
    return bufferLength < size ? aErrOverrun : aErrNone;
}

aErr Link::getFactoryData(unsigned char module, unsigned char index, unsigned char* buffer,
                          size_t bufferLength, size_t* unloaded) {
    if (!isConnected()) return aErrConnection;
    if (!buffer || !unloaded || index >= kFactoryIndexes) return aErrParam;
    if (badModule(module)) return aErrPacket;
    Exchange x(*m_pImpl, m_pImpl->linkId.load());
    size_t total = 0;
    bool first = true;
    for (;;) {
        uint8_t d[2] = {kFactoryCommand, static_cast<uint8_t>(index | (first ? kFactoryFirst : 0))};
        first = false;
        aErr err;
        aPacket* reply = factoryExchange(x, module, d, sizeof d, &err);
        if (!reply) return err;
        bool full = reply->length == aPACKET_MAXDATA;
        if (reply->data[1] & kReplyError) {
            err = errorCode(reply, 2);
        } else {
            size_t n = reply->length - COMMAND_OVERHEAD;
            // The buffer must be larger than the data, so that a last full
            // reply can be told from a cut one; the total must fit the end
            // request's 16 bits.
            if (total + n >= bufferLength) {
                err = aErrOverrun;
            } else if (total + n > kMaxTransfer) {
                err = aErrSize;
            } else {
                std::memcpy(buffer + total, &reply->data[COMMAND_OVERHEAD], n);
                total += n;
            }
        }
        aPacket_Destroy(&reply);
        if (err != aErrNone) return err;
        if (!full) break;
    }
    aErr err = factoryEnd(x, module, total);
    if (err == aErrNone) *unloaded = total;
    return err;
}

aErr Link::setFactoryData(unsigned char module, unsigned char index, const unsigned char* data,
                          size_t length) {
    if (!isConnected()) return aErrConnection;
    if ((!data && length) || index >= kFactoryIndexes || length > kMaxTransfer) return aErrParam;
    if (badModule(module)) return aErrPacket;
    Exchange x(*m_pImpl, m_pImpl->linkId.load());
    for (size_t offset = 0; offset < length; offset += kFactoryChunk) {
        size_t n = length - offset < kFactoryChunk ? length - offset : kFactoryChunk;
        uint8_t d[aPACKET_MAXDATA] = {
            kFactoryCommand,
            static_cast<uint8_t>(index | kFactoryWrite | (offset == 0 ? kFactoryFirst : 0))};
        std::memcpy(&d[COMMAND_OVERHEAD], data + offset, n);
        aErr err;
        aPacket* reply = factoryExchange(x, module, d, n + COMMAND_OVERHEAD, &err);
        if (!reply) return err;
        if (reply->data[1] & kReplyError)
            err = errorCode(reply, 2);
        else if (reply->length != 2)
            err = aErrSize;
        aPacket_Destroy(&reply);
        if (err != aErrNone) return err;
    }
    return factoryEnd(x, module, length);
}

uint64_t Link::getLateReplyCount() const {
    return m_pImpl->late.dropped();
}

// ---- Late replies -----------------------------------------------------------

namespace linkdetail {

void LateReplies::owe(const Key& key, uint64_t deadline) {
    std::lock_guard<std::mutex> g(lock_);
    for (Owed& o : owed_) {
        if (o.key == key) {
            ++o.count;
            o.deadline = deadline;
            return;
        }
    }
    owed_.push_back({key, 1, deadline});
}

unsigned LateReplies::owed(const Key& key, uint64_t* deadline) {
    std::lock_guard<std::mutex> g(lock_);
    for (const Owed& o : owed_) {
        if (o.key == key) {
            if (deadline) *deadline = o.deadline;
            return o.count;
        }
    }
    if (deadline) *deadline = 0;
    return 0;
}

bool LateReplies::settle(const Key& key) {
    std::lock_guard<std::mutex> g(lock_);
    for (size_t i = 0; i < owed_.size(); ++i) {
        if (owed_[i].key == key) {
            if (--owed_[i].count == 0) owed_.erase(owed_.begin() + long(i));
            return true;
        }
    }
    return false;
}

}  // namespace linkdetail

}  // namespace Lumivance
}  // namespace Morvanex
