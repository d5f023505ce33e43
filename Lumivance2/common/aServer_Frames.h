// The network server's message formats, free of sockets so that tests and the
// fuzzer drive them directly.
//
// Frontend frames (client <-> server): one packet per frame, byte 0 the module
// address, byte 1 the data length n (at most 28), then exactly n data bytes.
// A stream batch to a client is several such packets back to back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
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
// What an answer repeats of its request, as a key: an answer belongs to the
// request with the same key, and two requests with the same key could take
// each other's answer. The key holds the module address and the command byte,
// and more where the answer repeats more: a UEI request's option and index,
// an echo's whole data, the sub-command of a slot, module or I2C request. The
// module-address query (no data, to the sync address) is answered with no
// data from the module's own address.
using aServerKey = std::string;
// False for a packet the device does not answer: packets to the route
// address, chunks that more chunks follow, heartbeats, UEI packets that are
// not a get or a set, packets too short for their command, and commands whose
// answers this system never asks for.
bool aServer_RequestKey(const aPacket& request, aServerKey* key);
// False for a packet that answers no request (a stream sample, a heartbeat).
bool aServer_AnswerKey(const aPacket& answer, aServerKey* key);
// True when the device answers the packet (aServer_RequestKey).
bool aServer_NeedsAnswer(const aPacket& packet);
// A request whose client waits for a UEI answer, so that a UEI error answer
// can stand in for the device's: a UEI get or set that the device answers
// (not a stream or error packet, whose option byte has no request bit).
bool aServer_WaitsForUEIAnswer(const aPacket& packet);
// The device's heartbeat: 2 data bytes, data[0] 0.
bool aServer_IsHeartbeat(const aPacket& packet);
