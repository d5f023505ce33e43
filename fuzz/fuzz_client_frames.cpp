// Fuzzes how the network client reads the server's frames back as bytes: the
// input is a script of frames arriving (of any size, empty ones included) and
// of reads, run against aFrameReader the way the client's get procedure uses
// it. Every read must give the next byte of the frames in order, an empty
// frame must be reported once, and nothing may be lost or repeated. The bytes
// also go through packet assembly, as the link engine's reader does.
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <vector>

#include "Lumivance2/common/aFrameReader.h"
#include "Lumivance2/common/aPacket.h"

namespace {

void check(bool condition) {
    if (!condition) abort();
}

constexpr size_t kMaxFrame = 4096;

struct Event {
    bool emptyFrame;
    uint8_t byte;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    aFrameReader reader;
    std::deque<std::vector<uint8_t>> arrived;  // frames not yet taken
    std::deque<Event> expected;                // what the reads must give, in order
    aPacket* packet = aPacket_Create();
    check(packet != nullptr);
    std::vector<uint8_t> wire;  // bytes of the packet being assembled

    // One read, as the client's get procedure does it.
    auto get = [&](uint8_t* out) -> aErr {
        if (reader.empty()) {
            if (arrived.empty()) return aErrNotReady;
            std::vector<uint8_t> frame = std::move(arrived.front());
            arrived.pop_front();
            const aErr err = reader.take(frame.data(), frame.size());
            if (err != aErrNone) return err;
        }
        return reader.next(out);
    };

    size_t i = 0;
    while (i < size) {
        const uint8_t op = data[i++];
        if (op & 0x80) {
            // Up to 127 reads.
            for (int n = 0; n < (op & 0x7F); ++n) {
                uint8_t byte = 0;
                const aErr err = get(&byte);
                if (expected.empty()) {
                    check(err == aErrNotReady);
                    continue;
                }
                const Event e = expected.front();
                expected.pop_front();
                if (e.emptyFrame) {
                    check(err == aErrIndexRange);
                    continue;
                }
                check(err == aErrNone && byte == e.byte);
                // The link engine's reader: bytes to packets, starting afresh
                // on a byte that cannot continue the packet.
                wire.push_back(byte);
                if (aPacket_AddByte(packet, byte) != aErrNone) {
                    aPacket_Reset(packet);
                    wire.clear();
                } else if (aPacket_IsComplete(packet)) {
                    uint8_t out[aPACKET_MAXWIRE];
                    size_t written = 0;
                    check(aPacket_GetBytes(packet, out, sizeof out, &written) == aErrNone);
                    check(written == wire.size() && written == packet->length + 2u);
                    for (size_t k = 0; k < written; ++k) check(out[k] == wire[k]);
                    aPacket_Reset(packet);
                    wire.clear();
                }
            }
        } else {
            // A frame arrives: two length bytes (at most kMaxFrame), then its
            // bytes, as many as the input still holds.
            size_t length = static_cast<size_t>(op) << 8;
            if (i < size) length |= data[i++];
            length %= kMaxFrame + 1;
            if (length > size - i) length = size - i;
            std::vector<uint8_t> frame(data + i, data + i + length);
            i += length;
            if (frame.empty()) {
                expected.push_back({true, 0});
            } else {
                for (uint8_t b : frame) expected.push_back({false, b});
            }
            arrived.push_back(std::move(frame));
            // A frame offered while bytes of the current one are left is refused
            // and changes nothing.
            if (!reader.empty()) {
                const uint8_t extra = 0xEE;
                check(reader.take(&extra, 1) == aErrBusy);
            }
        }
    }
    aPacket_Destroy(&packet);
    return 0;
}
