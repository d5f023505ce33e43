/*
 * Turns a fault description into a FaultConfig and then decides, packet by packet, whether a
 * packet passes, is dropped or is corrupted, which bit gets flipped, and when the link is to drop.
 * parseFault runs once on the command-line text. A FaultInjector built from the result holds the
 * seeded generator and the counters, so onPacket, corruptBytes and countSentAndCheckDisconnect
 * draw from and advance the same state in the order they are called.
 */
#include "Faults.h"
#include "KeyValueList.h"

#include <cstdlib>

namespace sim {

namespace {
// True only when the whole non-empty string is a number: "0.5x" fails because end stops at the
// 'x'.
bool number(const std::string& s, double& out) {
    char* end = nullptr;
    out = std::strtod(s.c_str(), &end);
    return !s.empty() && end && *end == 0;
}
// A leading minus is refused because strtoull would otherwise wrap "-1" to the largest value. Base
// 0 reads "0x" hex and leading-zero octal; base 16 reads bare hex.
bool unsignedNumber(const std::string& s, uint64_t& out, int base = 0) {
    if (s.empty() || s[0] == '-') return false;
    char* end = nullptr;
    out = std::strtoull(s.c_str(), &end, base);
    return end && *end == 0;
}
}  // namespace

// Keys are applied to f in order, so a repeated key keeps its last value, and fields set before a
// bad key stay set when false is returned. Each range is checked before the narrowing cast, so
// delay=70000 fails instead of being stored.
bool parseFault(const std::string& text, FaultConfig& f, std::string& error) {
    for (const auto& [key, val] : splitKeyValueList(text)) {
        uint64_t u = 0;
        double d = 0;
        bool ok = true;
        if (key == "serial") {
            // The serial is always read as hexadecimal: "1A" gives 0x1A.
            ok = unsignedNumber(val, u, 16) && u <= 0xFFFFFFFFu;
            f.serial = uint32_t(u);
        } else if (key == "transport") {
            ok = val == "tcp" || val == "serial" || val == "usb";
            f.transport = val;
        } else if (key == "drop" || key == "corrupt") {
            ok = number(val, d) && d >= 0 && d <= 1;
            (key == "drop" ? f.drop : f.corrupt) = d;
        } else if (key == "dir") {
            // "both" enables both directions, "in" clears outbound and "out" clears inbound.
            ok = val == "in" || val == "out" || val == "both";
            f.inbound = val != "out";
            f.outbound = val != "in";
        } else if (key == "delay") {
            ok = unsignedNumber(val, u) && u <= 60000;
            f.delayMs = unsigned(u);
        } else if (key == "after") {
            ok = unsignedNumber(val, u);
            f.after = u;
        } else if (key == "limit") {
            ok = unsignedNumber(val, u);
            f.limit = u;
        } else if (key == "disconnect") {
            ok = unsignedNumber(val, u) && u > 0;
            f.disconnectAfter = u;
        } else if (key == "times") {
            ok = unsignedNumber(val, u) && u < 1000000;
            f.disconnects = unsigned(u);
        } else if (key == "down") {
            ok = unsignedNumber(val, u) && u <= 600000;
            f.downMs = unsigned(u);
        } else if (key == "baud") {
            ok = unsignedNumber(val, u) && u >= 300 && u <= 4000000;
            f.baud = unsigned(u);
        } else if (key == "seed") {
            ok = unsignedNumber(val, u);
            f.seed = unsigned(u);
        } else {
            error = "unknown fault key '" + key + "'";
            return false;
        }
        if (!ok) {
            error = "bad value for fault key '" + key + "': '" + val + "'";
            return false;
        }
    }
    return true;
}

FaultInjector::FaultInjector(const FaultConfig& config) : config_(config), rng_(config.seed) {}

FaultInjector::Action FaultInjector::onPacket(bool outbound) {
    if (outbound ? !config_.outbound : !config_.inbound) return Action::Pass;
    uint64_t& seen = outbound ? seenOut_ : seenIn_;
    // The post-increment counts this packet even when it passes. With after=3, packets 0 to 2 pass
    // and the fourth can be the first fault. Once faults_ reaches limit, every later packet
    // passes.
    if (seen++ < config_.after || faults_ >= config_.limit) return Action::Pass;
    std::uniform_real_distribution<double> u(0.0, 1.0);
    // Draw both numbers every time so that one rate does not shift the other's sequence.
    double a = u(rng_), b = u(rng_);
    // A drop is checked first. With drop=0.5 and corrupt=0.5, a packet that draws a below 0.5 is
    // dropped whatever b is, so only about a quarter of packets end up corrupted.
    if (a < config_.drop) {
        ++faults_;
        return Action::Drop;
    }
    if (b < config_.corrupt) {
        ++faults_;
        return Action::Corrupt;
    }
    return Action::Pass;
}

void FaultInjector::corruptBytes(std::vector<uint8_t>& bytes) {
    if (bytes.empty()) return;
    size_t at = std::uniform_int_distribution<size_t>(0, bytes.size() - 1)(rng_);
    // When the chosen byte is zero, the next byte (wrapping to the start) is taken instead.
    if (bytes.size() > 1 && bytes[at] == 0) at = (at + 1) % bytes.size();  // keep frame ends
    uint8_t mask = uint8_t(1u << std::uniform_int_distribution<int>(0, 7)(rng_));
    // If the flip would produce zero (the byte equals the mask), another low bit is flipped
    // instead: 0x01 becomes 0x03, and 0x04 with mask 4 becomes 0x05.
    if ((bytes[at] ^ mask) == 0) mask = mask == 1 ? 2 : 1;
    bytes[at] ^= mask;
}

bool FaultInjector::countSentAndCheckDisconnect() {
    // False from here on when disconnectAfter is 0 or the allowed number of disconnects is used
    // up.
    if (config_.disconnectAfter == 0 || disconnectsDone_ >= config_.disconnects) return false;
    // With disconnectAfter=5, the fifth sent packet returns true and restarts the count, so the
    // next drop comes five packets later.
    if (++sentSinceConnect_ < config_.disconnectAfter) return false;
    sentSinceConnect_ = 0;
    ++disconnectsDone_;
    return true;
}

}  // namespace sim
