// The network server's message formats, free of sockets so that tests and the
// fuzzer drive them directly.
//
// Frontend frames (client <-> server): one packet per frame, byte 0 the module
// address, byte 1 the data length n (at most 28), then exactly n data bytes.
// A stream batch to a client is several such packets back to back.
//
// The sync pair (broker <-> sync worker) carries multipart messages:
// - request: [id: 4 bytes, big-endian] [packet frame] ... (one or more). The
//   packets go to the device back to back. Id 0 asks for no reply.
// - reply:   [kind, count high, count low, id: 4 bytes] [answer frame] ...
//   kind 0 (dropped) has count 0 and no answer frames; kind 1 (answers) has
//   count >= 1 and exactly count answer frames.
// A command is always the first frame of its message and answers only follow
// it, so an answer of any size (a 3-byte one included) is never read as a
// command.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "aPacket.h"

using aServerBytes = std::vector<uint8_t>;
// The frames of one multipart message, in order.
using aServerMessage = std::vector<aServerBytes>;

// Most answers the sync worker collects for one request (a byte run that never
// ends must not grow a reply without bound).
#define aSERVER_MAX_ANSWERS 4096

enum : uint8_t {
    aSERVER_REPLY_DROPPED = 0,
    aSERVER_REPLY_ANSWERS = 1,
};

// One request for the device: its packets and the id its reply carries.
struct aServerRequest {
    uint32_t id = 0;
    std::vector<aPacket> packets;
};

// The sync worker's reply to one request: no answers means dropped.
struct aServerReply {
    uint32_t id = 0;
    std::vector<aPacket> answers;
};

// A complete, valid packet value with zeroed unused data bytes. length is
// clamped to 28.
aPacket aServer_MakePacket(uint8_t address, size_t length, const uint8_t* data);

// Frame -> packet: true only for 2 to 30 bytes whose length byte is at most
// 28 and equals size - 2.
bool aServer_FrameToPacket(const uint8_t* frame, size_t size, aPacket* packet);
// Packet -> frame (address, length, data).
aServerBytes aServer_PacketToFrame(const aPacket& packet);

// Packet kinds the server treats specially.
// A client enabling streaming: 7 data bytes, data[0] 0x5D, data[1] 0x81.
bool aServer_IsStreamEnable(const aPacket& packet);
// The route-forcing command: address 0xAF with 1 data byte. Never forwarded
// from a client.
bool aServer_IsForceRoute(const aPacket& packet);
// A UEI byte-run chunk that more chunks follow: UEI payload, 27 or 28 data
// bytes, continue bit in the last one.
bool aServer_ContinuesByteRun(const aPacket& packet);
// False for what the device does not answer: packets to 0xAF and chunks that
// more chunks follow.
bool aServer_NeedsAnswer(const aPacket& packet);
// The device's heartbeat: 2 data bytes, data[0] 0.
bool aServer_IsHeartbeat(const aPacket& packet);

// Sync pair messages. The decoders reject anything not exactly of the layout
// above (invalid packet frames included) and leave *out unspecified then.
aServerMessage aServer_EncodeRequest(const aServerRequest& request);
bool aServer_DecodeRequest(const aServerMessage& message, aServerRequest* out);
aServerMessage aServer_EncodeReply(const aServerReply& reply);
bool aServer_DecodeReply(const aServerMessage& message, aServerReply* out);
