// The network server's message formats, free of sockets so that tests and the
// fuzzer drive them directly.
//
// Frontend frames (client <-> server): one packet per frame, byte 0 the module
// address, byte 1 the data length n (at most 28), then exactly n data bytes.
// A stream batch to a client is several such packets back to back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "aPacket.h"

using aServerBytes = std::vector<uint8_t>;
// The frames of one multipart message, in order.
using aServerMessage = std::vector<aServerBytes>;

// Most answers collected for one request (a byte run that never ends must not
// grow a reply without bound).
#define aSERVER_MAX_ANSWERS 4096

// One request for the device: its packets and the id its reply carries.
struct aServerRequest {
    uint32_t id = 0;
    std::vector<aPacket> packets;
};

// The reply that ends one request: no answers means dropped.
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
// A request whose client waits for a UEI answer, so that a UEI error answer
// can stand in for the device's: a UEI get or set that the device answers
// (not a stream or error packet, whose option byte has no request bit).
bool aServer_WaitsForUEIAnswer(const aPacket& packet);
// The device's heartbeat: 2 data bytes, data[0] 0.
bool aServer_IsHeartbeat(const aPacket& packet);
