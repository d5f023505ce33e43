/*
 * Converts between wire frames and packets, and classifies packets for the broker and exchanges. A
 * frame is an address byte, a length byte and that many data bytes. aServer_RequestKey and
 * aServer_AnswerKey both use sKey, so a request and its answer produce equal keys, and that
 * equality is the only thing that pairs them.
 */
#include "aServer_Frames.h"

#include <cstring>

#include "aLink.h"
#include "aUEI.h"

// The packet is zeroed first, so unused data bytes are 0. Data longer than aPACKET_MAXDATA is cut.
// byteCount counts the address and length bytes too, for example length 3 gives 5.
aPacket aServer_MakePacket(uint8_t address, size_t length, const uint8_t* data) {
    aPacket packet;
    std::memset(&packet, 0, sizeof packet);
    if (length > aPACKET_MAXDATA) length = aPACKET_MAXDATA;
    packet.checkWord = aPACKET_CHECK;
    packet.address = address;
    packet.length = uint8_t(length);
    packet.byteCount = uint8_t(length + 2);
    if (length && data) std::memcpy(packet.data, data, length);
    return packet;
}

bool aServer_FrameToPacket(const uint8_t* frame, size_t size, aPacket* packet) {
    if (!frame || !packet || size < 2 || size > aPACKET_MAXWIRE) return false;
    // The length byte must match the frame exactly: for example, size 5 needs frame[1] == 3. A
    // longer or shorter frame is rejected rather than cut.
    if (frame[1] > aPACKET_MAXDATA || size_t(frame[1]) + 2 != size) return false;
    *packet = aServer_MakePacket(frame[0], frame[1], frame + 2);
    return true;
}

aServerBytes aServer_PacketToFrame(const aPacket& packet) {
    // Clamps the length so a malformed packet never reads past data.
    const size_t length = packet.length > aPACKET_MAXDATA ? aPACKET_MAXDATA : packet.length;
    aServerBytes frame;
    frame.reserve(length + 2);
    frame.push_back(packet.address);
    frame.push_back(uint8_t(length));
    frame.insert(frame.end(), packet.data, packet.data + length);
    return frame;
}

bool aServer_IsStreamEnable(const aPacket& packet) {
    // Matches only a 7-byte packet by its first two data bytes.
    return packet.length == 7 && packet.data[0] == 0x5D && packet.data[1] == 0x81;
}

bool aServer_IsForceRoute(const aPacket& packet) {
    return packet.address == aLINK_ROUTE_ADDRESS && packet.length == 1;
}

bool aServer_ContinuesByteRun(const aPacket& packet) {
    // True for a UEI get-bytes chunk that signals more chunks follow.
    return aUEI_isUEIPayload(&packet) && aUEI_getBytesFullPacket(&packet) &&
           aUEI_getBytesContinue(&packet);
}

namespace {

// The key part that requests and answers share: false when a packet of this
// command carries no answer this system waits for.
bool sKey(const aPacket& packet, bool request, aServerKey* key) {
    const uint8_t* d = packet.data;
    const uint8_t n = packet.length;
    // An answer with no data always keys as 'Q'. A request with no data keys only when sent to
    // aLINK_SYNC_ADDRESS.
    if (n == 0) {
        // Only the module-address query waits for a data-less answer.
        if (request && packet.address != aLINK_SYNC_ADDRESS) return false;
        key->assign(1, 'Q');
        return true;
    }
    // The base key is a tag, the address and the command byte. The UEI and specific-command cases
    // add to it or replace it.
    key->assign({'C', char(packet.address), char(d[0])});
    if (aUEI_isUEIPayload(&packet)) {
        if (n < 3) return false;
        const bool getOrSet = (d[1] & (aUEI_OPTION_GET | aUEI_OPTION_SET)) != 0;
        // A UEI request that is neither a get nor a set has no key. On the answer side, stream
        // packets are excluded below.
        if (request && !getOrSet) return false;  // a sample or an answer
        if (!request && aUEI_isStreamPacket(&packet)) return false;
        key->push_back(char(d[1] & aUEI_OPTION_MASK));
        key->push_back(char(d[2] & aUEI_INDEX_MASK));
        return true;
    }
    switch (d[0]) {
        case aUEI_CMD_ECHO:  // the answer repeats the request's data
            // Echo keys on the whole data, since its answer repeats it, and the base key is
            // replaced.
            key->assign(packet.data, packet.data + n);
            key->insert(key->begin(), {'E', char(packet.address)});
            return true;
        case aUEI_CMD_SLOT:  // the sub-command, bit 7 set in an error answer
            if (n < 2) return false;
            key->push_back(char(d[1] & 0x7F));
            return true;
        case aUEI_CMD_MODULE:
        case aUEI_CMD_I2C:
            if (n < 2) return false;
            key->push_back(char(d[1]));
            return true;
        case aUEI_CMD_FACTORY:  // answers carry flags other than the request's
        case aUEI_CMD_UPGRADE:
            // A factory or upgrade request needs a second byte to key, but its answers key on
            // address and command alone.
            return n >= 2 || !request;
        default:  // heartbeats and commands this system never asks
            return false;
    }
}

}  // namespace

bool aServer_RequestKey(const aPacket& request, aServerKey* key) {
    // Route packets and non-final byte-run chunks never have keys, so only a run's last chunk
    // opens a request.
    if (request.address == aLINK_ROUTE_ADDRESS || aServer_ContinuesByteRun(request)) return false;
    aServerKey scratch;
    return sKey(request, true, key ? key : &scratch);
}

bool aServer_AnswerKey(const aPacket& answer, aServerKey* key) {
    aServerKey scratch;
    return sKey(answer, false, key ? key : &scratch);
}

bool aServer_NeedsAnswer(const aPacket& packet) {
    return aServer_RequestKey(packet, nullptr);
}

bool aServer_WaitsForUEIAnswer(const aPacket& packet) {
    // The short-circuit makes data[1] readable: a UEI request keys only with at least 3 data
    // bytes.
    return aServer_NeedsAnswer(packet) && aUEI_isUEIPayload(&packet) &&
           (packet.data[1] & (aUEI_OPTION_GET | aUEI_OPTION_SET));
}

bool aServer_IsHeartbeat(const aPacket& packet) {
    // Matches a 2-byte packet whose command byte is 0.
    return packet.length == 2 && packet.data[0] == 0;
}
