/*
 * Translates HID reports to and from a Rom object. receive uses byte 0 as the report id and either
 * forwards data during a data phase or decodes a command report into a Command. After either,
 * collectReplies turns the Rom's replies into outgoing reports held in out_, which takeReports
 * drains. Rejected reports go to the sink as events rather than exceptions, and once the Rom has
 * jumped every report is only logged as ignored. tick and nextWake forward timing to the Rom.
 */
#include "HidFace.h"

#include <algorithm>

namespace imxrom {

namespace {
// Reads four bytes as a big-endian value.
uint32_t be32(const uint8_t* p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}
}  // namespace

HidFace::HidFace(Rom& rom, EventSink sink, bool strict)
    : rom_(rom), sink_(std::move(sink)), strict_(strict) {}

void HidFace::unexpected(const uint8_t* report, size_t length, const char* reason) {
    sink_("unexpected_report", sim::JsonObject()
                                   .num("id", length ? report[0] : 0)
                                   .num("length", int64_t(length))
                                   .str("reason", reason));
}

void HidFace::receive(const uint8_t* report, size_t length, Clock::time_point now) {
    if (rom_.jumped()) {
        sink_("ignored", sim::JsonObject().num("bytes", int64_t(length)));
        return;
    }
    // A report needs its id byte plus at least one payload byte.
    if (length < 2) return unexpected(report, length, "empty");
    const uint8_t* p = report + 1;
    const size_t n = length - 1;
    // Short reports are rejected only in strict mode. Otherwise short data is forwarded as is and
    // short commands are zero-filled.
    if (strict_ && report[0] == kDataReport && n < kDataBytes)
        return unexpected(report, length, "short report");
    if (strict_ && report[0] == kCommandReport && n < kCommandBytes)
        return unexpected(report, length, "short report");
    if (report[0] == kDataReport) {
        if (!rom_.inDataPhase()) return unexpected(report, length, "data outside a data phase");
        // Bytes past the phase's count (a padded last report) are dropped.
        rom_.data(p, std::min(n, kDataBytes), now);
        collectReplies();
        return;
    }
    if (report[0] != kCommandReport) return unexpected(report, length, "unknown report");
    // Each report is one command; the kernel does not pad a short one.
    uint8_t c[kCommandBytes] = {};
    std::copy(p, p + std::min(n, kCommandBytes), c);
    if (rom_.inDataPhase()) return unexpected(report, length, "command during a data phase");
    // Both type bytes must match and name a known command, so a command starting 01 02 is refused.
    if (c[0] != c[1] || !commandName(c[0])) {
        sink_("bad_command", sim::JsonObject().str("bytes", hexBytes(c, kCommandBytes)));
        return;
    }
    Command cmd;
    cmd.type = c[0];
    // Layout: type at bytes 0-1, address at 2-5, format at 6, count at 7-10 and data at 11-14,
    // with multibyte fields big-endian.
    cmd.address = be32(c + 2);
    cmd.format = c[6];
    cmd.count = be32(c + 7);
    cmd.data = be32(c + 11);
    rom_.command(cmd, now);
    collectReplies();
}

void HidFace::collectReplies() {
    for (const Reply& r : rom_.takeReplies()) {
        if (r.kind == Reply::Security) {
            std::vector<uint8_t> report{kSecurityReport};
            report.insert(report.end(), r.bytes.begin(), r.bytes.end());
            // Each security reply becomes one report, zero-padded or cut to kSecurityBytes.
            report.resize(1 + kSecurityBytes, 0);
            out_.push_back(std::move(report));
            continue;
        }
        // Status words and register data fill report 4, 64 bytes at a time.
        size_t at = 0;
        // do-while makes even an empty reply send one zero-filled status report. With 64-byte
        // reports, a 130-byte reply gives three reports carrying 64, 64 and 2 bytes, the last
        // padded with zeros.
        do {
            const size_t take = std::min(kStatusBytes, r.bytes.size() - at);
            std::vector<uint8_t> report{kStatusReport};
            report.insert(report.end(), r.bytes.begin() + long(at),
                          r.bytes.begin() + long(at + take));
            report.resize(1 + kStatusBytes, 0);
            out_.push_back(std::move(report));
            at += take;
        } while (at < r.bytes.size());
    }
}

void HidFace::tick(Clock::time_point now) {
    rom_.tick(now);
}

Clock::time_point HidFace::nextWake() const {
    return rom_.nextWake();
}

// Swapping hands over the queued reports and leaves out_ empty.
std::vector<std::vector<uint8_t>> HidFace::takeReports() {
    std::vector<std::vector<uint8_t>> o;
    o.swap(out_);
    return o;
}

}  // namespace imxrom
