// Fuzzes what a network server does with untrusted frames: the input is a
// script of client frames (from a few identities), sync worker replies,
// device packets for the stream batch, flushes and lost clients, run through
// the broker's decisions; and raw sync-pair messages through the decoders.
// Checks the promises: frames are accepted only when exact and round-trip,
// decoded messages re-encode to themselves, requests and answers are valid
// packets, and the pools, pending entries and streaming list stay bounded.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "Lumivance2/common/aServer_Broker.h"
#include "Lumivance2/common/aServer_Frames.h"
#include "Lumivance2/common/aServer_Pools.h"
#include "Lumivance2/common/aServer_StreamBatch.h"

namespace {

void check(bool condition) {
    if (!condition) abort();
}

struct Script {
    const uint8_t* data;
    size_t size;
    size_t pos = 0;
    bool more() const { return pos < size; }
    uint8_t byte() { return pos < size ? data[pos++] : 0; }
    aServerBytes bytes(size_t n) {
        if (n > size - pos) n = size - pos;
        aServerBytes out(data + pos, data + pos + n);
        pos += n;
        return out;
    }
    // A message of up to 5 frames, each length-prefixed.
    aServerMessage message() {
        aServerMessage out(byte() % 6);
        for (aServerBytes& frame : out) frame = bytes(byte() % 40);
        return out;
    }
};

void checkFrame(const uint8_t* frame, size_t size) {
    aPacket packet;
    const bool ok = aServer_FrameToPacket(frame, size, &packet);
    check(ok == (size >= 2 && size <= 30 && frame[1] <= 28 && size_t(frame[1]) + 2 == size));
    if (ok) check(aServer_PacketToFrame(packet) == aServerBytes(frame, frame + size));
}

void checkRequest(const aServerRequest& request) {
    check(!request.packets.empty());
    check(request.packets.size() <= aServerPools::kTimeToLive + 1);
    aServerRequest back;
    check(aServer_DecodeRequest(aServer_EncodeRequest(request), &back));
    check(back.id == request.id && back.packets.size() == request.packets.size());
}

void checkMessages(const aServerMessage& message) {
    aServerReply reply;
    if (aServer_DecodeReply(message, &reply)) check(aServer_EncodeReply(reply) == message);
    aServerRequest request;
    if (aServer_DecodeRequest(message, &request)) check(aServer_EncodeRequest(request) == message);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Script script{data, size};
    aServerBroker broker;
    aServerStreamBatch batch;
    aServerBroker::Output out;
    std::vector<uint32_t> ids;
    const std::string identities[] = {"a", "b", std::string("\0c", 2), "dd"};

    while (script.more()) {
        const uint8_t op = script.byte();
        const std::string& who = identities[op >> 6];
        switch (op % 6) {
            case 0:
            case 1: {  // a client frame
                const aServerBytes frame = script.bytes(script.byte() % 34);
                checkFrame(frame.data(), frame.size());
                broker.frontend(who, frame.data(), frame.size(), &out);
                break;
            }
            case 2: {  // the sync worker's reply to a pending (or made-up) id
                aServerMessage message = script.message();
                if (!message.empty() && message[0].size() == 7 && !ids.empty()) {
                    const uint32_t id = ids[script.byte() % ids.size()];
                    message[0][3] = uint8_t(id >> 24);
                    message[0][4] = uint8_t(id >> 16);
                    message[0][5] = uint8_t(id >> 8);
                    message[0][6] = uint8_t(id);
                }
                checkMessages(message);
                broker.syncReply(message, &out);
                break;
            }
            case 3: {  // a packet from the device through the stream filter
                const aServerBytes frame = script.bytes(script.byte() % 31);
                aPacket packet;
                if (!aServer_FrameToPacket(frame.data(), frame.size(), &packet)) break;
                aServerBytes due;
                batch.offer(packet, &due);
                check(batch.size() <= aServerStreamBatch::kFlushAbove);
                check(due.size() <= aServerStreamBatch::kCapacity);
                broker.streamBatch(due, &out);
                break;
            }
            case 4:
                broker.clientUnreachable(who);
                break;
            default:
                if (op & 0x20)
                    broker.flush();
                else
                    checkMessages(script.message());
                break;
        }
        for (const aServerRequest& request : out.toSync) {
            checkRequest(request);
            if (request.id) ids.push_back(request.id);
            if (request.id && (op & 0x10)) broker.requestNotSent(request.id);
        }
        for (const auto& sent : out.toClients) check(!sent.second.empty());
        out.clear();
        check(broker.pools().packetCount() <= aServerPools::kTimeToLive + 1);
        check(broker.pendingCount() <= aServerBroker::kMaxPending);
        check(broker.streamingCount() <= 4);
        if (ids.size() > 4096) ids.erase(ids.begin(), ids.begin() + 2048);
    }
    return 0;
}
