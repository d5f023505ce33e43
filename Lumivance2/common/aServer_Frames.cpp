#include "aServer_Frames.h"

#include <cstring>

#include "aLink.h"
#include "aUEI.h"

namespace {

constexpr size_t kIdSize = 4;
constexpr size_t kReplyHeaderSize = 7;

// Decodes frames[first..] as packet frames into packets.
bool sDecodePackets(const aServerMessage& frames, size_t first, std::vector<aPacket>* packets) {
    packets->clear();
    packets->reserve(frames.size() - first);
    for (size_t i = first; i < frames.size(); ++i) {
        aPacket packet;
        if (!aServer_FrameToPacket(frames[i].data(), frames[i].size(), &packet)) return false;
        packets->push_back(packet);
    }
    return true;
}

}  // namespace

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

bool aServer_IsHeartbeat(const aPacket& packet) {
    return packet.length == 2 && packet.data[0] == 0;
}

aServerMessage aServer_EncodeRequest(const aServerRequest& request) {
    aServerMessage message;
    message.reserve(request.packets.size() + 1);
    aServerBytes header(kIdSize);
    aUEI_StoreInt(header.data(), request.id);
    message.push_back(std::move(header));
    for (const aPacket& packet : request.packets) message.push_back(aServer_PacketToFrame(packet));
    return message;
}

bool aServer_DecodeRequest(const aServerMessage& message, aServerRequest* out) {
    if (!out || message.size() < 2 || message[0].size() != kIdSize) return false;
    out->id = aUEI_RetrieveInt(message[0].data());
    return sDecodePackets(message, 1, &out->packets);
}

aServerMessage aServer_EncodeReply(const aServerReply& reply) {
    aServerMessage message;
    const size_t count =
        reply.answers.size() > aSERVER_MAX_ANSWERS ? aSERVER_MAX_ANSWERS : reply.answers.size();
    message.reserve(count + 1);
    aServerBytes header(kReplyHeaderSize);
    header[0] = count ? aSERVER_REPLY_ANSWERS : aSERVER_REPLY_DROPPED;
    header[1] = uint8_t(count >> 8);
    header[2] = uint8_t(count);
    aUEI_StoreInt(header.data() + 3, reply.id);
    message.push_back(std::move(header));
    for (size_t i = 0; i < count; ++i) message.push_back(aServer_PacketToFrame(reply.answers[i]));
    return message;
}

bool aServer_DecodeReply(const aServerMessage& message, aServerReply* out) {
    if (!out || message.empty() || message[0].size() != kReplyHeaderSize) return false;
    const uint8_t* header = message[0].data();
    const size_t count = size_t(header[1]) << 8 | header[2];
    out->id = aUEI_RetrieveInt(header + 3);
    switch (header[0]) {
        case aSERVER_REPLY_DROPPED:
            out->answers.clear();
            return count == 0 && message.size() == 1;
        case aSERVER_REPLY_ANSWERS:
            if (count == 0 || count > aSERVER_MAX_ANSWERS || message.size() != count + 1)
                return false;
            return sDecodePackets(message, 1, &out->answers);
        default:
            return false;
    }
}
