/*
 * Turns the bytes of a serial line into ROM commands and renders the replies. receive() appends
 * bytes to in_, and process() consumes the data phase, the association sequence and 16-byte
 * commands in turn. Reply bytes are gathered in out_ for takeOutput(). tick() forwards to the ROM
 * and drops a partial command left idle for kPartialMs, and nextWake() returns the earlier of the
 * two deadlines.
 */
#include "UartFace.h"

#include <algorithm>

namespace imxrom {

namespace {
// Echoed back unchanged when the host sends it.
const uint8_t kAssociation[4] = {0x23, 0x45, 0x45, 0x23};

// Command fields travel big-endian, unlike the little-endian reply words.
uint32_t be32(const uint8_t* p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}
}  // namespace

UartFace::UartFace(Rom& rom, EventSink sink) : rom_(rom), sink_(std::move(sink)) {}

void UartFace::receive(const uint8_t* bytes, size_t count, Clock::time_point now) {
    if (rom_.jumped()) {
        // The ROM has left; what the line carries now is nobody's business.
        sink_("ignored", sim::JsonObject().num("bytes", int64_t(count)));
        return;
    }
    in_.insert(in_.end(), bytes, bytes + count);
    process(now);
}

void UartFace::collectReplies() {
    // Replies are concatenated with no framing: security word, then status or data.
    for (const Reply& r : rom_.takeReplies()) out_.insert(out_.end(), r.bytes.begin(), r.bytes.end());
}

void UartFace::process(Clock::time_point now) {
    size_t pos = 0;
    while (pos < in_.size() && !rom_.jumped()) {
        const uint8_t* p = in_.data() + pos;
        const size_t left = in_.size() - pos;
        // Data-phase bytes come first, so command-like bytes inside a file are never parsed as
        // commands.
        if (rom_.inDataPhase()) {
            pos += rom_.data(p, left, now);
            collectReplies();
            continue;
        }
        const size_t prefix = std::min(left, sizeof kAssociation);
        const bool association = std::equal(p, p + prefix, kAssociation);
        // If fewer than four bytes have arrived and they match the start of the sequence, the code
        // falls through to the length check below and waits.
        if (association && left >= sizeof kAssociation) {
            out_.insert(out_.end(), kAssociation, kAssociation + sizeof kAssociation);
            sink_("associate", sim::JsonObject());
            pos += sizeof kAssociation;
            continue;
        }
        if (left < kCommandBytes) break;  // wait for the rest
        // A command starts with its type byte twice, and that type must be one commandName()
        // knows.
        if (p[0] != p[1] || !commandName(p[0])) {
            // Not a command: step one byte until the line is in step again.
            if (!inGarbage_)
                sink_("bad_command", sim::JsonObject().str("bytes", hexBytes(p, kCommandBytes)));
            inGarbage_ = true;
            ++pos;
            continue;
        }
        inGarbage_ = false;
        Command c;
        c.type = p[0];
        // Layout: type at bytes 0 and 1, address at 2–5, format at 6, count at 7–10 and data at
        // 11–14; byte 15 is not read.
        c.address = be32(p + 2);
        c.format = p[6];
        c.count = be32(p + 7);
        c.data = be32(p + 11);
        pos += kCommandBytes;
        rom_.command(c, now);
        collectReplies();
    }
    in_.erase(in_.begin(), in_.begin() + long(pos));
    if (rom_.jumped()) in_.clear();
    // The partial timer restarts when bytes were consumed or when a partial first appears;
    // otherwise it keeps its earlier start, so a stalled remainder times out.
    partialSince_ = in_.empty() ? Clock::time_point::max()
                                : (pos > 0 || partialSince_ == Clock::time_point::max() ? now : partialSince_);
}

void UartFace::tick(Clock::time_point now) {
    rom_.tick(now);
    // The ROM's own tick runs first, so an abandoned data phase does not delay the partial check.
    if (!in_.empty() && now - partialSince_ >= std::chrono::milliseconds(kPartialMs)) {
        sink_("partial_discarded",
              sim::JsonObject().str("bytes", hexBytes(in_.data(), std::min<size_t>(in_.size(), 16))));
        in_.clear();
        partialSince_ = Clock::time_point::max();
    }
}

Clock::time_point UartFace::nextWake() const {
    Clock::time_point w = rom_.nextWake();
    if (partialSince_ != Clock::time_point::max())
        w = std::min(w, partialSince_ + std::chrono::milliseconds(kPartialMs));
    return w;
}

std::vector<uint8_t> UartFace::takeOutput() {
    std::vector<uint8_t> o;
    o.swap(out_);
    return o;
}

}  // namespace imxrom
