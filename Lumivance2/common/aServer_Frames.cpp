#include "aServer_Frames.h"

#include <cstring>

#include "aLink.h"
#include "aUEI.h"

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
    if (frame[1] > aPACKET_MAXDATA || size_t(frame[1]) + 2 != size) return false;
    *packet = aServer_MakePacket(frame[0], frame[1], frame + 2);
    return true;
}

aServerBytes aServer_PacketToFrame(const aPacket& packet) {
    const size_t length = packet.length > aPACKET_MAXDATA ? aPACKET_MAXDATA : packet.length;
    aServerBytes frame;
    frame.reserve(length + 2);
    frame.push_back(packet.address);
    frame.push_back(uint8_t(length));
    frame.insert(frame.end(), packet.data, packet.data + length);
    return frame;
}

bool aServer_IsStreamEnable(const aPacket& packet) {
    return packet.length == 7 && packet.data[0] == 0x5D && packet.data[1] == 0x81;
}

bool aServer_IsForceRoute(const aPacket& packet) {
    return packet.address == aLINK_ROUTE_ADDRESS && packet.length == 1;
}

bool aServer_ContinuesByteRun(const aPacket& packet) {
    return aUEI_isUEIPayload(&packet) && aUEI_getBytesFullPacket(&packet) &&
           aUEI_getBytesContinue(&packet);
}

bool aServer_NeedsAnswer(const aPacket& packet) {
    return packet.address != aLINK_ROUTE_ADDRESS && !aServer_ContinuesByteRun(packet);
}

bool aServer_WaitsForUEIAnswer(const aPacket& packet) {
    return aServer_NeedsAnswer(packet) && aUEI_isUEIPayload(&packet) &&
           (packet.data[1] & (aUEI_OPTION_GET | aUEI_OPTION_SET));
}

bool aServer_IsHeartbeat(const aPacket& packet) {
    return packet.length == 2 && packet.data[0] == 0;
}
