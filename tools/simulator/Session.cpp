/*
 * Carries one transport's byte stream to a Module and back. receive cuts bytes into packets,
 * either with the raw parser or as zero-delimited COBS frames. handle routes sync, route,
 * heartbeat-answer and addressed packets, and send queues framed replies with due times in out_.
 * tick produces stream samples and heartbeats while the session is active. takeOutput drains
 * whatever is due, and nextWake tells the caller when to call tick or takeOutput again. An
 * optional FaultInjector can drop, corrupt or delay packets and request a disconnect, which the
 * caller collects through takeDisconnect.
 */
#include "Session.h"

#include <algorithm>

#include "EventLog.h"
#include "Faults.h"
#include "Module.h"

namespace sim {

namespace {
constexpr auto kInterByteTimeout = std::chrono::milliseconds(250);
// Bytes past this limit are not stored but mark the frame as overflowed, so it is rejected at its
// zero delimiter.
constexpr size_t kMaxFrame = 33;  // 30 wire bytes + CRC, COBS overhead, slack
// Reserved addresses, checked in handle before the module's own addressing.
constexpr uint8_t kSyncAddress = 0xAD;
constexpr uint8_t kRouteAddress = 0xAF;
}  // namespace

Session::Session(Module& module, Framing framing, std::string transport, EventLog& log,
                 FaultInjector* faults, bool heartbeatsAtOnce, Clock::time_point now)
    : module_(module),
      framing_(framing),
      transport_(std::move(transport)),
      log_(log),
      faults_(faults),
      lastByte_(now) {
    // Here the session is active from creation instead of waiting for the first packet, so the
    // first heartbeat falls one interval after now.
    if (heartbeatsAtOnce) setActive(true, now);
}

void Session::setActive(bool on, Clock::time_point now) {
    // Only a real change resets state, so a repeated call keeps the heartbeat schedule. A change
    // clears any outstanding answer, so a miss is not counted across it, and schedules the next
    // heartbeat one interval ahead.
    if (on == active_) return;
    active_ = on;
    awaitingAnswer_ = false;
    nextHeartbeat_ = now + std::chrono::milliseconds(module_.heartbeatMs());
}

void Session::receive(const uint8_t* data, size_t length, Clock::time_point now) {
    for (size_t i = 0; i < length; ++i) {
        uint8_t b = data[i];
        if (framing_ == Framing::Raw) {
            // A packet that stops half way is abandoned, so one lost byte does
            // not shift every later packet.
            if (parser_.partial() && now - lastByte_ > kInterByteTimeout) parser_.reset();
            lastByte_ = now;
            Packet p;
            if (parser_.feed(b, p)) handle(std::move(p), now);
            continue;
        }
        // COBS keeps zeros out of the frame body, so a zero byte always ends a frame.
        if (b != 0) {
            if (frame_.size() < kMaxFrame)
                frame_.push_back(b);
            else
                frameOverflow_ = true;
            continue;
        }
        // Consecutive or leading zeros are skipped without counting a bad frame.
        if (frame_.empty()) continue;
        Packet p;
        // An overflowed frame is rejected even if its stored prefix would decode. The log then
        // shows only the first kMaxFrame bytes.
        bool good = !frameOverflow_ && unframeSerial(frame_, p);
        if (good) {
            handle(std::move(p), now);
        } else {
            ++stats_.badFrames;
            log_.write("bad_frame", JsonObject()
                                        .str("serial", module_.serialText())
                                        .str("transport", transport_)
                                        .str("bytes", hex(frame_.data(), frame_.size())));
        }
        // Reset for the next frame whether or not this one was accepted.
        frame_.clear();
        frameOverflow_ = false;
    }
}

void Session::logPacket(const char* event, const Packet& p, const char* kind) {
    // Every packet passes here: without a log nothing is formatted.
    if (!log_.enabled()) return;
    JsonObject o;
    o.str("serial", module_.serialText())
        .str("transport", transport_)
        .num("address", p.address)
        .num("length", int64_t(p.data.size()))
        .str("data", hex(p.data.data(), p.data.size()))
        .str("kind", kind);
    UeiRequest r;
    // Only requests are decoded. A non-UEI command logs its first byte, a parsed UEI request adds
    // option, index and op, and an unparsable UEI request falls back to the first byte.
    bool request = std::string(kind) == "request";
    if (request && !p.data.empty() && !isUEICommand(p.data[0])) {
        o.num("command", p.data[0]);
    } else if (request && UeiRequest::parse(p, r)) {
        o.num("command", r.command).num("option", r.option()).num("index", r.index());
        if (r.isGet()) o.str("op", "get");
        if (r.isSet()) o.str("op", "set");
    } else if (request && !p.data.empty()) {
        o.num("command", p.data[0]);
    }
    log_.write(event, o);
}

void Session::handle(Packet p, Clock::time_point now) {
    // Inbound faults come first: a dropped packet is not counted in packetsIn, while a corrupted
    // one carries on with its altered data.
    if (faults_) {
        FaultInjector::Action a = faults_->onPacket(false);
        if (a == FaultInjector::Action::Drop) {
            log_.write("fault", JsonObject()
                                    .str("serial", module_.serialText())
                                    .str("transport", transport_)
                                    .str("kind", "drop_in")
                                    .str("data", hex(p.data.data(), p.data.size())));
            return;
        }
        if (a == FaultInjector::Action::Corrupt && !p.data.empty()) {
            faults_->corruptBytes(p.data);
            log_.write("fault", JsonObject()
                                    .str("serial", module_.serialText())
                                    .str("transport", transport_)
                                    .str("kind", "corrupt_in"));
        }
    }
    ++stats_.packetsIn;
    // Sync is an empty packet to the sync address. It activates the session and is answered with
    // an empty packet from the module's address unless muteAddressQuery is set.
    if (p.address == kSyncAddress && p.data.empty()) {
        logPacket("rx", p, "sync");
        if (!active_) setActive(true, now);
        if (module_.config().muteAddressQuery) return;
        Packet r;
        r.address = module_.address();
        send(r, "sync_reply", now);
        return;
    }
    // Route carries one byte: non-zero opens the host's link and zero closes it.
    if (p.address == kRouteAddress && p.data.size() == 1) {
        logPacket("rx", p, "route");
        module_.setRoute(p.data[0] != 0);
        // A terminal has no connection to close: the route packets mark
        // where the host's link starts and stops.
        setActive(p.data[0] != 0, now);
        return;
    }
    // Any other packet means a host is talking, so heartbeats start.
    if (!active_) setActive(true, now);
    if (p.address == module_.address() && p.data.size() == 2 && p.data[0] == 0) {
        // Accepted only while a heartbeat is outstanding and the value equals the sent value plus
        // 2. A wrong value leaves awaitingAnswer_ set, so the next tick still counts a miss. The
        // log shows expected -1 when nothing was outstanding.
        bool ok = awaitingAnswer_ && p.data[1] == expectedAnswer_;
        logPacket("rx", p, "heartbeat_answer");
        if (ok) {
            ++stats_.heartbeatsAnswered;
            awaitingAnswer_ = false;
        } else {
            log_.write("heartbeat_unexpected",
                       JsonObject()
                           .str("serial", module_.serialText())
                           .str("transport", transport_)
                           .num("value", p.data[1])
                           .num("expected", awaitingAnswer_ ? expectedAnswer_ : -1));
        }
        return;
    }
    if (!module_.serves(p.address)) {
        logPacket("rx", p, "foreign");
        return;
    }
    logPacket("rx", p, "request");
    std::vector<Packet> replies;
    // dispatch may produce zero or more replies, which are sent in order.
    module_.dispatch(p, replies);
    for (const Packet& r : replies) send(r, "reply", now);
}

void Session::send(const Packet& p, const char* kind, Clock::time_point now) {
    // Outbound faults act on the framed bytes. A dropped packet is neither logged as tx nor
    // counted in packetsOut.
    std::vector<uint8_t> bytes = framing_ == Framing::Cobs ? frameSerial(p) : p.wire();
    if (faults_) {
        FaultInjector::Action a = faults_->onPacket(true);
        if (a == FaultInjector::Action::Drop) {
            log_.write("fault", JsonObject()
                                    .str("serial", module_.serialText())
                                    .str("transport", transport_)
                                    .str("kind", "drop_out")
                                    .str("data", hex(p.data.data(), p.data.size())));
            return;
        }
        if (a == FaultInjector::Action::Corrupt) {
            faults_->corruptBytes(bytes);
            log_.write("fault", JsonObject()
                                    .str("serial", module_.serialText())
                                    .str("transport", transport_)
                                    .str("kind", "corrupt_out")
                                    .str("bytes", hex(bytes.data(), bytes.size())));
        }
    }
    logPacket("tx", p, kind);
    ++stats_.packetsOut;
    // Due time is now plus the fault delay plus the packet's own delayMs.
    Clock::time_point due = now;
    if (faults_ && faults_->config().delayMs)
        due += std::chrono::milliseconds(faults_->config().delayMs);
    due += std::chrono::milliseconds(p.delayMs);
    // Example: the last queued packet is due at t+40 and this one at t+10, so this one becomes
    // t+40. takeOutput pops from the front and therefore keeps send order.
    if (!out_.empty() && out_.back().due > due) due = out_.back().due;  // keep order
    out_.push_back({due, std::move(bytes)});
    // disconnectMs_ holds downMs until takeDisconnect reads it.
    if (faults_ && faults_->countSentAndCheckDisconnect()) {
        disconnectMs_ = int(faults_->config().downMs);
        log_.write("fault", JsonObject()
                                .str("serial", module_.serialText())
                                .str("transport", transport_)
                                .str("kind", "disconnect")
                                .num("down_ms", disconnectMs_));
    }
}

void Session::tick(Clock::time_point now) {
    if (active_ && module_.streaming() && now >= nextSample_) {
        // At high rates one wake may owe several rounds of samples: send them
        // (each stamped with its own due time), but never more than a bounded
        // number at once, so a slow host cannot make the device loop forever.
        unsigned hz = module_.config().streamHz;
        // Example: 200 Hz gives a period of 5 ms. Without a rate, streamMs is used with a floor of
        // 10 ms.
        auto period = hz ? std::chrono::duration_cast<Clock::duration>(
                               std::chrono::nanoseconds(1000000000ull / hz))
                         : std::chrono::duration_cast<Clock::duration>(std::chrono::milliseconds(
                               std::max(10u, module_.config().streamMs)));
        // A first round, or one after a pause (streaming off, a stalled
        // loop), starts afresh instead of catching up.
        if (now - nextSample_ > std::chrono::milliseconds(50)) nextSample_ = now;
        for (int round = 0; round < 256 && now >= nextSample_; ++round) {
            // The device's clock: microseconds since the process started.
            static const Clock::time_point deviceEpoch = Clock::now() -
                std::chrono::duration_cast<Clock::duration>(
                    std::chrono::duration<double>(secondsSinceStart()));
            uint64_t micros = nextSample_ > deviceEpoch
                                  ? uint64_t(std::chrono::duration_cast<std::chrono::microseconds>(
                                                 nextSample_ - deviceEpoch)
                                                 .count())
                                  : 0;
            // All rounds are queued with now as their send time, so they become due together.
            for (const Packet& s : module_.streamSamples(micros)) send(s, "stream", now);
            nextSample_ += period;
        }
        // If 256 rounds were not enough, the backlog is dropped and the next sample falls one
        // period from now.
        if (now >= nextSample_) nextSample_ = now + period;
    }
    unsigned interval = module_.heartbeatMs();
    // An interval of 0 turns heartbeats off.
    if (!active_ || interval == 0 || now < nextHeartbeat_) return;
    // The previous heartbeat is still unanswered when the next one is due, so it counts as missed.
    if (awaitingAnswer_) {
        ++stats_.heartbeatsMissed;
        log_.write("heartbeat_missed", JsonObject()
                                           .str("serial", module_.serialText())
                                           .str("transport", transport_)
                                           .num("expected", expectedAnswer_));
    }
    Packet hb;
    hb.address = module_.address();
    hb.data = {0, heartbeatValue_};
    // The value flips its low bit each time. For example, sending 0 expects 2, and the next send
    // of 1 expects 3.
    expectedAnswer_ = uint8_t(heartbeatValue_ + 2);
    awaitingAnswer_ = true;
    heartbeatValue_ ^= 1;
    ++stats_.heartbeatsSent;
    send(hb, "heartbeat", now);
    // Scheduled from now rather than from the old due time, so late ticks push later heartbeats
    // back.
    nextHeartbeat_ = now + std::chrono::milliseconds(interval);
}

std::vector<uint8_t> Session::takeOutput(Clock::time_point now) {
    std::vector<uint8_t> o;
    // Concatenates every due packet in queue order and leaves later ones queued.
    while (!out_.empty() && out_.front().due <= now) {
        o.insert(o.end(), out_.front().bytes.begin(), out_.front().bytes.end());
        out_.pop_front();
    }
    return o;
}

Clock::time_point Session::nextWake() const {
    // max() means nothing is pending. The queue front has the earliest due time because send
    // clamps due times.
    Clock::time_point t = Clock::time_point::max();
    if (!out_.empty()) t = out_.front().due;
    if (active_ && module_.heartbeatMs() && nextHeartbeat_ < t) t = nextHeartbeat_;
    if (active_ && module_.streaming() && nextSample_ < t) t = nextSample_;
    return t;
}

int Session::takeDisconnect() {
    // Reading clears the value to -1, so each disconnect is reported once.
    int d = disconnectMs_;
    disconnectMs_ = -1;
    return d;
}

}  // namespace sim
