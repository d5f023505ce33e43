// Bulk transfers of a Link: store slots (command 4: capacity, size, and an
// open/transfer/close exchange by handle) and factory data (command 0x5E:
// chunks closed by an end request that carries the total).
#include "LinkImpl.h"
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

aErr codeOf(uint8_t byte) {
    return byte != 0 ? static_cast<aErr>(byte) : aErrUnknown;
}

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

// Sends one slot request and waits for its reply; nullptr when none came
// (`*queued` then holds the result of queuing).
aPacket* slotExchange(int32_t id, SlotRequest& r, const uint8_t* extra, size_t extraLength,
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
    *queued = putPacket(id, r.module, d, n);
    if (*queued != aErrNone) return nullptr;
    return aLink_AwaitFirst(id, sSlotFilter, &r, waitMs);
}

// Opens a slot; the handle, or kInvalidHandle on any failure. A reply must
// carry the handle: one of 4 data bytes or fewer has none.
uint8_t sOpenSlot(int32_t id, uint8_t module, uint8_t store, uint8_t slot, bool write) {
    SlotRequest r{module, write ? kSlotOpenWrite : kSlotOpenRead, store, slot, 0};
    aErr queued;
    aPacket* reply = slotExchange(id, r, nullptr, 0, kOpenWaitMs, &queued);
    if (!reply) return kInvalidHandle;
    uint8_t handle = kInvalidHandle;
    if (reply->length >= 5 && !(reply->data[1] & kReplyError)) handle = reply->data[4];
    aPacket_Destroy(&reply);
    return handle;
}

aErr sCloseSlot(int32_t id, uint8_t module, uint8_t handle) {
    SlotRequest r{module, kSlotClose, 0, 0, handle};
    aErr queued;
    aPacket* reply = slotExchange(id, r, nullptr, 0, kReplyWaitMs, &queued);
    if (!reply) return queued != aErrNone ? queued : aErrTimeout;
    aErr err = aErrIO;
    if (reply->length == 4) err = reply->data[1] & kReplyError ? codeOf(reply->data[3]) : aErrNone;
    aPacket_Destroy(&reply);
    return err;
}

// Capacity or size of a slot.
aErr slotNumber(int32_t id, uint8_t module, uint8_t sub, uint8_t store, uint8_t slot,
                size_t* out) {
    SlotRequest r{module, sub, store, slot, 0};
    aErr queued;
    aPacket* reply = slotExchange(id, r, nullptr, 0, kReplyWaitMs, &queued);
    if (!reply) return queued != aErrNone ? queued : aErrTimeout;
    aErr err;
    if (reply->data[1] & kReplyError) {
        err = codeOf(reply->length > 4 ? reply->data[4] : 0);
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

aPacket* factoryExchange(int32_t id, uint8_t module, const uint8_t* d, size_t n, aErr* err) {
    FactoryRequest r{module, static_cast<uint8_t>(d[1] & kFactoryIndexMask)};
    *err = putPacket(id, module, d, n);
    if (*err != aErrNone) return nullptr;
    aPacket* reply = aLink_AwaitFirst(id, sFactoryFilter, &r, kReplyWaitMs);
    if (!reply) *err = aErrTimeout;
    return reply;
}

// The end request with the total; the reply decides the result.
aErr factoryEnd(int32_t id, uint8_t module, size_t total) {
    uint8_t d[4] = {kFactoryCommand, kFactoryEnd};
    aUEI_StoreShort(&d[2], static_cast<uint16_t>(total));
    aErr err;
    aPacket* reply = factoryExchange(id, module, d, sizeof d, &err);
    if (!reply) return err;
    if ((reply->data[1] & kReplyError) && reply->length == 3) err = codeOf(reply->data[2]);
    aPacket_Destroy(&reply);
    return err;
}

}  // namespace

aErr Link::storeSlotCapacity(unsigned char module, unsigned char store, unsigned char slot,
                             size_t* capacity) {
    if (!isConnected()) return aErrConnection;
    if (!capacity) return aErrParam;
    if (badModule(module)) return aErrPacket;
    return slotNumber(m_pImpl->linkId.load(), module, kSlotCapacity, store, slot, capacity);
}

aErr Link::storeSlotSize(unsigned char module, unsigned char store, unsigned char slot,
                         size_t* size) {
    if (!size) return aErrParam;
    if (!isConnected()) return aErrConnection;
    if (badModule(module)) return aErrPacket;
    return slotNumber(m_pImpl->linkId.load(), module, kSlotSize, store, slot, size);
}

aErr Link::loadStoreSlot(unsigned char module, unsigned char store, unsigned char slot,
                         const unsigned char* data, size_t length) {
    if (!data) return aErrParam;
    if (!isConnected()) return aErrConnection;
    if (badModule(module)) return aErrPacket;
    int32_t id = m_pImpl->linkId.load();
    uint8_t handle = sOpenSlot(id, module, store, slot, true);
    if (handle == kInvalidHandle) return aErrMedia;
    aErr err = aErrNone;
    for (size_t offset = 0; offset < length && err == aErrNone; offset += kWriteChunk) {
        size_t n = length - offset < kWriteChunk ? length - offset : kWriteChunk;
        uint8_t sum = 0;
        for (size_t i = 0; i < n; ++i) sum = static_cast<uint8_t>(sum + data[offset + i]);
        SlotRequest r{module, kSlotWrite, store, slot, handle};
        aErr queued;
        aPacket* reply = slotExchange(id, r, data + offset, n, kReplyWaitMs, &queued);
        if (!reply) {
            err = queued != aErrNone ? queued : aErrTimeout;
            break;
        }
        if (reply->length == 4) {
            if (reply->data[1] & kReplyError)
                err = codeOf(reply->data[3]);
            else if (reply->data[3] != sum)
                err = aErrIO;
        }
        aPacket_Destroy(&reply);
    }
    aErr closed = sCloseSlot(id, module, handle);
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
    int32_t id = m_pImpl->linkId.load();
    uint8_t handle = sOpenSlot(id, module, store, slot, false);
    if (handle == kInvalidHandle) return aErrMedia;
    size_t amount = size < bufferLength ? size : bufferLength;
    size_t got = 0;
    while (got < amount) {
        SlotRequest r{module, kSlotRead, store, slot, handle};
        aErr queued;
        aPacket* reply = slotExchange(id, r, nullptr, 0, kReplyWaitMs, &queued);
        if (!reply) {
            err = queued != aErrNone ? queued : aErrTimeout;
            break;
        }
        if (reply->data[1] & kReplyError) {
            err = codeOf(reply->data[3]);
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
    aErr closed = sCloseSlot(id, module, handle);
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
    int32_t id = m_pImpl->linkId.load();
    size_t total = 0;
    bool first = true;
    for (;;) {
        uint8_t d[2] = {kFactoryCommand,
                        static_cast<uint8_t>(index | (first ? kFactoryFirst : 0))};
        first = false;
        aErr err;
        aPacket* reply = factoryExchange(id, module, d, sizeof d, &err);
        if (!reply) return err;
        bool full = reply->length == aPACKET_MAXDATA;
        if (reply->data[1] & kReplyError) {
            err = codeOf(reply->length > 2 ? reply->data[2] : 0);
        } else {
            size_t n = reply->length - COMMAND_OVERHEAD;
            // The buffer must be larger than the data, so that a last full
            // reply can be told from a cut one.
            if (total + n >= bufferLength) {
                err = aErrOverrun;
            } else {
                std::memcpy(buffer + total, &reply->data[COMMAND_OVERHEAD], n);
                total += n;
            }
        }
        aPacket_Destroy(&reply);
        if (err != aErrNone) return err;
        if (!full) break;
    }
    aErr err = factoryEnd(id, module, total);
    if (err == aErrNone) *unloaded = total;
    return err;
}

aErr Link::setFactoryData(unsigned char module, unsigned char index, const unsigned char* data,
                          size_t length) {
    if (!isConnected()) return aErrConnection;
    if ((!data && length) || index >= kFactoryIndexes || length > 0xFFFF) return aErrParam;
    if (badModule(module)) return aErrPacket;
    int32_t id = m_pImpl->linkId.load();
    for (size_t offset = 0; offset < length; offset += kFactoryChunk) {
        size_t n = length - offset < kFactoryChunk ? length - offset : kFactoryChunk;
        uint8_t d[aPACKET_MAXDATA] = {
            kFactoryCommand,
            static_cast<uint8_t>(index | kFactoryWrite | (offset == 0 ? kFactoryFirst : 0))};
        std::memcpy(&d[COMMAND_OVERHEAD], data + offset, n);
        aErr err;
        aPacket* reply = factoryExchange(id, module, d, n + COMMAND_OVERHEAD, &err);
        if (!reply) return err;
        if (reply->data[1] & kReplyError)
            err = codeOf(reply->length > 2 ? reply->data[2] : 0);
        else if (reply->length != 2)
            err = aErrSize;
        aPacket_Destroy(&reply);
        if (err != aErrNone) return err;
    }
    return factoryEnd(id, module, length);
}

}  // namespace Lumivance
}  // namespace Morvanex
