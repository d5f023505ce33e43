/*
 * Packs device-sent stream packets into one buffer as address, length and data, and hands the
 * whole buffer over once it nears capacity or a heartbeat passes.
 */
#include "aServer_StreamBatch.h"

#include <cstring>

#include "aUEI.h"

bool aServerStreamBatch::offer(const aPacket& packet, aServerBytes* due) {
    if (due) due->clear();
    if (!aVALIDPACKET(&packet)) return false;
    const bool taken = aUEI_isStreamPacket(&packet);
    if (taken) {
        const size_t length = packet.length > aPACKET_MAXDATA ? aPACKET_MAXDATA : packet.length;
        buffer_[fill_] = packet.address;
        buffer_[fill_ + 1] = uint8_t(length);
        std::memcpy(buffer_ + fill_ + 2, packet.data, length);
        fill_ += length + 2;
    }
    // Before an append, fill_ is at most kFlushAbove, so one more packet of up to aPACKET_MAXWIRE
    // bytes still fits in kCapacity.
    if (fill_ > 0 && (fill_ > kFlushAbove || aServer_IsHeartbeat(packet))) {
        if (due) due->assign(buffer_, buffer_ + fill_);
        fill_ = 0;
    }
    return taken;
}
