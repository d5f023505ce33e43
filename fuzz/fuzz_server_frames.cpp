// Fuzzes what a network server does with untrusted frames: the input is a
// script of client frames (from a few identities), device packets (answers
// matched to the requests at the device, and stream packets for the batch),
// expired answer waits, a lost device, flushes and lost clients, run through
// the broker's and the exchanges' decisions. Checks the promises: frames are
// accepted only when exact and round-trip, requests and answers are valid
// packets, no request goes to the device while one with its key is open or
// held, every request at the device ends once, and the pools, pending
// entries, requests in progress and streaming list stay bounded.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "Lumivance2/common/aServer_Broker.h"
#include "Lumivance2/common/aServer_Exchanges.h"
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
};

void checkFrame(const uint8_t* frame, size_t size) {
    aPacket packet;
    const bool ok = aServer_FrameToPacket(frame, size, &packet);
    check(ok == (size >= 2 && size <= 30 && frame[1] <= 28 && size_t(frame[1]) + 2 == size));
    if (ok) check(aServer_PacketToFrame(packet) == aServerBytes(frame, frame + size));
}

void checkRequest(const aServerRequest& request) {
    check(request.id != 0);
    check(!request.packets.empty());
    check(request.packets.size() <= aServerPools::kTimeToLive + 1);
    for (const aPacket& packet : request.packets) check(aVALIDPACKET(&packet));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Script script{data, size};
    aServerBroker broker;
    aServerExchanges exchanges;
    aServerStreamBatch batch;
    aServerBroker::Output out;
    std::vector<aServerReply> done;
    std::vector<uint32_t> atDevice;  // ids sent and not ended yet
    uint64_t now = 0;
    const std::string identities[] = {"a", "b", std::string("\0c", 2), "dd"};
    broker.setKeyHeld([&exchanges](const aServerKey& key) { return exchanges.holds(key); });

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
            case 2: {  // time passes: answer waits run out
                now += uint64_t(script.byte()) * 20;
                exchanges.expire(now, &done);
                if (op & 0x20) exchanges.failAll(&done);  // the device is lost
                broker.dispatch(&out);                    // keys no longer held
                break;
            }
            case 3: {  // a packet from the device
                const aServerBytes frame = script.bytes(script.byte() % 31);
                aPacket packet;
                if (!aServer_FrameToPacket(frame.data(), frame.size(), &packet)) break;
                aServerBytes due;
                if (!batch.offer(packet, &due)) exchanges.answer(packet, now, &done);
                check(batch.size() <= aServerStreamBatch::kFlushAbove);
                check(due.size() <= aServerStreamBatch::kCapacity);
                broker.streamBatch(due, &out);
                break;
            }
            case 4:
                broker.clientUnreachable(who);
                break;
            default:
                if (op & 0x20) broker.flush();
                break;
        }
        // Requests go to the device (one that cannot go ends at once), ended
        // ones go back to the broker, until nothing moves.
        for (int round = 0; round < 1024; ++round) {
            for (const aServerReply& reply : done) {
                auto it = std::find(atDevice.begin(), atDevice.end(), reply.id);
                check(it != atDevice.end());  // ended once, and only what was sent
                atDevice.erase(it);
                for (const aPacket& answer : reply.answers) check(aVALIDPACKET(&answer));
                broker.deviceReply(reply, &out);
            }
            done.clear();
            if (out.toDevice.empty()) break;
            std::vector<aServerRequest> requests = std::move(out.toDevice);
            out.toDevice.clear();
            for (const aServerRequest& request : requests) {
                checkRequest(request);
                // Never a request that an open (or lately ended) one's
                // answer could end.
                aServerKey key;
                if (aServer_RequestKey(request.packets.back(), &key)) check(!exchanges.holds(key));
                atDevice.push_back(request.id);
                if (op & 0x10)
                    done.push_back(aServer_FailedReply(request));
                else
                    exchanges.sent(request, now, &done);
            }
        }
        for (const auto& sent : out.toClients) check(!sent.second.empty());
        out.toClients.clear();
        out.toStreaming.clear();
        check(atDevice.size() == exchanges.openCount() + done.size());
        check(broker.inProgress() == atDevice.size() + out.toDevice.size());
        check(broker.inProgress() <= aServerBroker::kMaxInProgress);
        check(broker.pools().packetCount() <= aServerPools::kTimeToLive + 1);
        check(broker.pendingCount() <= aServerBroker::kMaxPending);
        check(broker.streamingCount() <= 4);
    }
    return 0;
}
