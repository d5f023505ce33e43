/*
 * Simulates the device side of a firmware upgrade over command 0x5F and reads its faults from a
 * --upgrade text. handle routes each packet by its second byte: values with either of the top two
 * bits set are UEI requests carrying image data as byte runs of option 10, others are the steps
 * INIT, PREPARE, DATA, SUM, WRITE, LOAD and REBOOT. Bytes gather in pending_; before LOAD they
 * become loader blocks when the next PREPARE or LOAD arrives, after LOAD SUM checks them and WRITE
 * copies them into flash_ at the prepared block address and offset. REBOOT writes the flash and
 * stats files, takes version and build from the image's identity tag and leaves loader mode. Fault
 * counts in config_ are decremented as they fire, and silent_ and quietUntil_ keep requests
 * unanswered while a simulated link drop is under way.
 */
#include "UpgradeEntity.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "KeyValueList.h"
#include "Module.h"

namespace sim {

namespace {

// Step codes carried in the packet's second byte; kStatus is the code of the PREPARE, SUM and
// WRITE answers, and kDataUEI is the option number of UEI image data.
constexpr uint8_t kInit = 0, kData = 1, kLoad = 2, kPrepare = 3, kSum = 4, kWrite = 5, kReboot = 6,
                  kStatus = 7, kDataUEI = 10;

// Base 0 accepts decimal, 0x-prefixed hex and leading-0 octal, so "0x10" gives 16; signs are
// refused because strtoull would wrap "-1" to a huge value, and "12ms" fails on its trailing text.
bool parseCount(const std::string& s, unsigned long long max, unsigned long long& out) {
    if (s.empty() || s[0] == '-' || s[0] == '+') return false;
    char* end = nullptr;
    out = std::strtoull(s.c_str(), &end, 0);
    return end && *end == 0 && out <= max;
}

// The total wraps modulo 2^32.
uint32_t byteSum(const std::vector<uint8_t>& b) {
    uint32_t s = 0;
    for (uint8_t v : b) s += v;
    return s;
}

// Base of every upgrade event, tagged with the module's serial text.
JsonObject ev(Context& c, const char* kind) {
    return JsonObject().str("serial", c.module.serialText()).str("kind", kind);
}

// Writes `bytes` to `path` through a temporary file and a rename.
bool writeAtomically(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::string tmp = path + ".tmp";
    FILE* f = std::fopen(tmp.c_str(), "wb");
    if (!f) return false;
    // An empty image skips fwrite; fclose is checked because buffered write errors can first show
    // there, and the rename runs only if all succeeded, so a failure leaves any old file at path
    // untouched.
    bool ok = bytes.empty() || std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    ok = std::fclose(f) == 0 && ok;
    return ok && std::rename(tmp.c_str(), path.c_str()) == 0;
}

// Regions are joined in ascending address order with nothing for gaps: 16 bytes at 0 and 16 at
// 0x1000 give 32 bytes.
std::vector<uint8_t> concat(const std::map<uint32_t, std::vector<uint8_t>>& regions) {
    std::vector<uint8_t> all;
    for (const auto& r : regions) all.insert(all.end(), r.second.begin(), r.second.end());
    return all;
}

// Holds the reply just queued back by `ms` when `count` asks for it.
void makeLate(Context& c, unsigned& count, unsigned ms, const char* what) {
    // Does nothing once the count is used up or when no reply is queued.
    if (count == 0 || c.out.empty()) return;
    --count;
    c.out.back().delayMs = ms;
    c.log.write("upgrade", ev(c, "late").str("reply", what).num("delay_ms", ms));
}

}  // namespace

// u is reset first, so absent keys keep their defaults and a repeated key keeps its last value;
// the first unknown key or bad value stops parsing with a message.
bool parseUpgrade(const std::string& text, UpgradeConfig& u, std::string& error) {
    u = UpgradeConfig();
    for (const auto& [key, val] : splitKeyValueList(text)) {
        unsigned long long n = 0;
        bool ok = true;
        if (key == "serial") {
            char* end = nullptr;
            // The serial is hex of up to 8 digits, so "1A2B" gives 0x1A2B; 0 is refused because it
            // means every module.
            n = std::strtoull(val.c_str(), &end, 16);
            ok = !val.empty() && val.size() <= 8 && end && *end == 0 && n != 0;
            u.serial = uint32_t(n);
        } else if (key == "flash") {
            ok = !val.empty();
            u.flashPath = val;
        } else if (key == "stats") {
            ok = !val.empty();
            u.statsPath = val;
        } else if (key == "loader") {
            ok = !val.empty();
            u.loaderPath = val;
        } else if (key == "uei") {
            ok = val == "0" || val == "1";
            u.ueiData = val == "1";
        } else if (key == "block") {
            // Block sizes from 0 to 65535 fit the two reply bytes of PREPARE.
            ok = parseCount(val, 65535, n);
            u.blockSize = uint16_t(n);
        } else if (key == "loader-drop") {
            ok = parseCount(val, 600000, n);
            u.loaderDropMs = unsigned(n);
        } else if (key == "reboot") {
            ok = parseCount(val, 600000, n);
            u.rebootMs = unsigned(n);
        } else if (key == "short-data") {
            ok = parseCount(val, 1000000, n);
            u.shortData = unsigned(n);
        } else if (key == "bad-sum") {
            ok = parseCount(val, 1000000, n);
            u.badSum = unsigned(n);
        } else if (key == "bad-loader-sum") {
            ok = parseCount(val, 1000000, n);
            u.badLoaderSum = unsigned(n);
        } else if (key == "prepare-fail") {
            ok = parseCount(val, 1000000, n);
            u.prepareFail = unsigned(n);
        } else if (key == "drop-after-data") {
            // The drop counts are compared with a counter that starts at 1, so 0 is refused.
            ok = parseCount(val, 100000000, n) && n > 0;
            u.dropAfterData = unsigned(n);
        } else if (key == "drop-after-runs") {
            ok = parseCount(val, 100000000, n) && n > 0;
            u.dropAfterRuns = unsigned(n);
        } else if (key == "no-load-reply") {
            ok = val.empty() || val == "1";
            // Flag keys take no value or "1" and switch the fault on when they appear.
            u.noLoadReply = true;
        } else if (key == "load-then-drop") {
            ok = parseCount(val, 600000, n) && n > 0;
            u.loadThenDropMs = unsigned(n);
        } else if (key == "late-sum") {
            ok = parseCount(val, 1000000, n);
            u.lateSum = unsigned(n);
        } else if (key == "late-write") {
            ok = parseCount(val, 1000000, n);
            u.lateWrite = unsigned(n);
        } else if (key == "late-ms") {
            ok = parseCount(val, 60000, n);
            u.lateMs = unsigned(n);
        } else if (key == "stay-after-reboot") {
            ok = val.empty() || val == "1";
            u.stayAfterReboot = true;
        } else if (key == "live-loader") {
            ok = val.empty() || val == "1";
            u.liveLoader = true;
        } else {
            error = "unknown upgrade key '" + key + "'";
            return false;
        }
        if (!ok) {
            error = "bad value for upgrade key '" + key + "': '" + val + "'";
            return false;
        }
    }
    return true;
}

// Only option 10 at index 0 exists, and only while UEI data is offered; a flags byte of exactly
// 0x40 (a get) is refused, any other flags value passes.
uint8_t UpgradeEntity::hasUEI(uint8_t option, uint8_t index, uint8_t flags) const {
    if (index != 0) return aErrIndexRange;
    if (option != kDataUEI || !config_.ueiData) return aErrInvalidOption;
    return flags == 0x40 ? uint8_t(aErrPermission) : uint8_t(aErrNone);
}

void UpgradeEntity::handle(Context& c, const Packet& in) {
    const std::vector<uint8_t>& d = in.data;
    // Needs at least the command byte and the step byte.
    if (d.size() < 2) return;
    // During a load-then-drop restart every request, UEI included, is ignored.
    if (std::chrono::steady_clock::now() < quietUntil_) return;
    if (silent_ && (d[1] & 0xC0)) return;
    if (d[1] & 0xC0) {
        // A UEI request: only the set of option 10 (a byte run of image data).
        UeiRequest r;
        if (!UeiRequest::parse(in, r)) return;
        if (!r.isSet() || r.option() != kDataUEI || !config_.ueiData)
            return replyUEIError(c, r, aErrInvalidOption);
        // UEI packets are counted as they arrive; a run is counted only once kept.
        ++counts_.ueiPackets;
        ByteRunCollector::Result res = collector_.add(r.value);
        // Middle chunks get no reply; the answer follows the last chunk of the run.
        if (res == ByteRunCollector::kMore) return;
        if (res == ByteRunCollector::kError) return replyUEIError(c, r, aErrPacket);
        std::vector<uint8_t> bytes = collector_.bytes();
        collector_.clear();
        if (inLoader_ && config_.dropAfterRuns && ++ueiRunsAfterLoad_ == config_.dropAfterRuns) {
            // The device fails in the middle of the firmware: this run is
            // neither kept nor answered, and the link goes away.
            c.log.write("upgrade", ev(c, "drop").num("after_runs", ueiRunsAfterLoad_));
            config_.dropAfterRuns = 0;  // once: the next update goes through
            c.module.requestReboot(1000);
            silent_ = true;
            return;
        }
        data(c, bytes.data(), bytes.size(), true);
        ++counts_.ueiRuns;
        return replyUEI(c, r, {});
    }
    // While silent, only INIT reopens the link; every other step is ignored.
    if (silent_) {
        if (d[1] != kInit) return;
        silent_ = false;
    }
    switch (d[1]) {
        case kInit: {
            c.log.write("upgrade", ev(c, "init").boolean("loader", inLoader_));
            std::vector<uint8_t> r{kCommand, kInit};
            putBE32(r, 0x20000000u);
            return c.reply(r);
        }
        case kPrepare:
            return prepare(c, d);
        case kData: {
            // Payload after the command and step bytes.
            size_t n = d.size() - 2;
            ++counts_.dataPackets;
            // Only after LOAD and only for a nonempty payload, so n - 1 cannot underflow.
            bool shortIt = inLoader_ && config_.shortData > 0 && n > 0;
            if (shortIt) --config_.shortData;
            // A short count tells the host the packet did not go in whole:
            // it sends the same bytes again, so none of them are kept.
            size_t accepted = shortIt ? n - 1 : n;
            if (!shortIt) data(c, d.data() + 2, n, false);
            c.reply({kCommand, kData, uint8_t(accepted)});
            // dataPackets_ is cleared at LOAD, so this drop can fire once per LOAD.
            if (inLoader_ && config_.dropAfterData && ++dataPackets_ == config_.dropAfterData) {
                c.log.write("upgrade", ev(c, "drop").num("after_data", dataPackets_));
                c.module.requestReboot(1000);
                silent_ = true;  // nothing more gets through before the link is gone
            }
            return;
        }
        case kSum: {
            uint32_t sum = byteSum(pending_);
            uint32_t told = sum;
            ++counts_.sums;
            // After LOAD the firmware count applies, before it the loader count. Example: pending
            // bytes 1, 2, 3 sum to 6, a bad reply tells 7, and the bytes are discarded.
            unsigned& bad = inLoader_ ? config_.badSum : config_.badLoaderSum;
            if (bad > 0) {
                --bad;
                told = sum + 1;
            }
            c.log.write("upgrade", ev(c, "sum")
                                       .num("bytes", int64_t(pending_.size()))
                                       .num("sum", sum)
                                       .num("told", told));
            // A chunk is only good once checked: a bad check throws it away
            // so that the host's retry starts clean.
            if (told != sum) pending_.clear();
            std::vector<uint8_t> r{kCommand, kStatus, 0};
            putBE32(r, told);
            c.reply(r);
            // Late SUM replies apply only after LOAD.
            if (inLoader_) makeLate(c, config_.lateSum, config_.lateMs, "sum");
            return;
        }
        case kWrite: {
            // The count comes from bytes 2 and 3, high byte first; a shorter request counts 0.
            unsigned count = d.size() >= 4 ? unsigned(d[2]) << 8 | d[3] : 0;
            ++counts_.writes;
            uint8_t status = 0;
            // Before LOAD, or when the count differs from the checked bytes, nothing is written
            // and status 1 is returned; pending_ is cleared in both cases.
            if (!inLoader_ || count != pending_.size()) {
                status = 1;
            } else {
                std::vector<uint8_t>& region = flash_[blockAddress_];
                // Growth is filled with 0xFF. Example: offset 1024 and count 512 grow the region
                // to 1536 bytes and copy at 1024.
                if (region.size() < blockOffset_ + count) region.resize(blockOffset_ + count, 0xFF);
                std::memcpy(region.data() + blockOffset_, pending_.data(), count);
                blockOffset_ += count;
            }
            c.log.write("upgrade", ev(c, "write")
                                       .num("address", blockAddress_)
                                       .num("count", count)
                                       .num("status", status));
            pending_.clear();
            c.reply({kCommand, kStatus, status});
            // Unlike SUM, every WRITE reply may be held back.
            makeLate(c, config_.lateWrite, config_.lateMs, "write");
            return;
        }
        case kLoad: {
            // The last loader block is committed before the loader image is assembled and written.
            commitLoaderBlock();
            std::vector<uint8_t> all = concat(loader_);
            if (!config_.loaderPath.empty()) writeAtomically(config_.loaderPath, all);
            inLoader_ = true;
            dataPackets_ = 0;
            ueiRunsAfterLoad_ = 0;
            // The firmware transfer starts from an empty flash image and fresh counters.
            flash_.clear();
            counts_ = Counts();
            // A loader drop suppresses the answer just as no-load-reply does; loaderDropMs wins
            // over loadThenDropMs for the drop delay.
            const bool replied = !config_.noLoadReply && !config_.loaderDropMs;
            const unsigned dropMs =
                config_.loaderDropMs ? config_.loaderDropMs : config_.loadThenDropMs;
            c.log.write("upgrade", ev(c, "load")
                                       .num("loader_bytes", int64_t(all.size()))
                                       .boolean("replied", replied)
                                       .num("drop_ms", dropMs));
            // A device that re-enumerates restarts at once: no answer. One
            // that answers first (load-then-drop) goes away just after.
            if (replied) c.reply({kCommand, kLoad});
            if (dropMs) c.module.requestReboot(dropMs);
            // Until quietUntil_, handle ignores requests and inLoader() still reports the
            // firmware.
            if (config_.loadThenDropMs)
                quietUntil_ = std::chrono::steady_clock::now() +
                              std::chrono::milliseconds(config_.loadThenDropMs);
            return;
        }
        case kReboot:
            return reboot(c);
        default:
            c.log.write("upgrade", ev(c, "unknown").num("option", d[1]));
            return;
    }
}

void UpgradeEntity::prepare(Context& c, const std::vector<uint8_t>& d) {
    // A request too short for an address is answered with status 2 and a block size of 0.
    if (d.size() < 7) return c.reply({kCommand, kStatus, 2, 0, 0});
    // Must run before blockAddress_ changes, since the loader bytes belong to the previous block's
    // address.
    commitLoaderBlock();
    uint8_t flags = d[2];
    blockAddress_ = uint32_t(d[3]) << 24 | uint32_t(d[4]) << 16 | uint32_t(d[5]) << 8 | d[6];
    blockOffset_ = 0;
    pending_.clear();
    // The first PREPARE after LOAD starts the transfer clock read by writeStats.
    if (inLoader_ && counts_.prepares++ == 0)
        counts_.firstPrepare = std::chrono::steady_clock::now();
    uint8_t status = 0;
    if (inLoader_ && config_.prepareFail > 0) {
        --config_.prepareFail;
        status = 1;
    }
    c.log.write("upgrade", ev(c, "prepare")
                               .num("address", blockAddress_)
                               .num("flags", flags)
                               .boolean("loader", !inLoader_)
                               .num("status", status));
    // The granted block size follows the status, high byte first.
    c.reply(
        {kCommand, kStatus, status, uint8_t(config_.blockSize >> 8), uint8_t(config_.blockSize)});
}

void UpgradeEntity::data(Context& c, const uint8_t* bytes, size_t n, bool uei) {
    // Bytes wait here until SUM, WRITE or a loader commit; only UEI runs are logged.
    pending_.insert(pending_.end(), bytes, bytes + n);
    if (uei) c.log.write("upgrade", ev(c, "data_uei").num("bytes", int64_t(n)));
}

// Loader bytes have no WRITE: what arrived for a loader block is the block.
void UpgradeEntity::commitLoaderBlock() {
    // After LOAD the bytes wait for WRITE instead; a second loader block at the same address is
    // appended to the first.
    if (inLoader_ || pending_.empty()) return;
    std::vector<uint8_t>& b = loader_[blockAddress_];
    b.insert(b.end(), pending_.begin(), pending_.end());
    pending_.clear();
}

void UpgradeEntity::writeFlash(Context& c) {
    if (config_.flashPath.empty()) return;
    // A failed write is only logged; the upgrade goes on.
    if (!writeAtomically(config_.flashPath, concat(flash_)))
        c.log.write("upgrade", ev(c, "flash_write_failed").str("path", config_.flashPath));
}

void UpgradeEntity::writeStats(const std::vector<uint8_t>& image) {
    if (config_.statsPath.empty() || !inLoader_) return;
    // Seconds from the first PREPARE after LOAD to now, or 0 if there was none.
    double seconds =
        counts_.prepares
            ? std::chrono::duration<double>(std::chrono::steady_clock::now() - counts_.firstPrepare)
                  .count()
            : 0.0;
    char text[512];
    std::snprintf(text, sizeof text,
                  "{\"transfer_seconds\":%.6f,\"flash_bytes\":%zu,\"prepares\":%u,"
                  "\"data_packets\":%u,\"uei_runs\":%u,\"uei_packets\":%u,\"sums\":%u,"
                  "\"writes\":%u}\n",
                  seconds, image.size(), counts_.prepares, counts_.dataPackets, counts_.ueiRuns,
                  counts_.ueiPackets, counts_.sums, counts_.writes);
    std::string t(text);
    writeAtomically(config_.statsPath, std::vector<uint8_t>(t.begin(), t.end()));
}

void UpgradeEntity::reboot(Context& c) {
    std::vector<uint8_t> image = concat(flash_);
    // Runs before inLoader_ is cleared below, because writeStats writes only in loader mode.
    writeStats(image);
    writeFlash(c);
    // The new image's identity tag sets what the module reports.
    const std::string tag = kIdentityTag;
    std::string text(image.begin(), image.end());
    size_t at = text.find(tag);
    JsonObject o = ev(c, "reboot");
    o.num("flash_bytes", int64_t(image.size())).boolean("loader", inLoader_);
    if (inLoader_ && at != std::string::npos) {
        unsigned long build = 0;
        unsigned a = 0, b = 0, p = 0;
        // The fields must follow the tag directly; "LVSIM-ID build=42 version=1.2.3;" sets build
        // 42 and version 1.2.3, while a version part above 255 leaves the module's identity
        // unchanged.
        if (std::sscanf(text.c_str() + at + tag.size(), "build=%lu version=%u.%u.%u;", &build, &a,
                        &b, &p) == 4 &&
            a < 256 && b < 256 && p < 256) {
            ModuleConfig& m = c.module.mutableConfig();
            m.build = uint32_t(build);
            m.versionMajor = a;
            m.versionMinor = b;
            m.versionPatch = p;
            o.num("new_build", int64_t(build));
        }
    }
    c.log.write("upgrade", o);
    // flash_ stays until the next LOAD; loader blocks and unchecked bytes are dropped.
    inLoader_ = false;
    loader_.clear();
    pending_.clear();
    // The upgrade's own reboot delay is used if set, otherwise the module's.
    if (!config_.stayAfterReboot)
        c.module.requestReboot(config_.rebootMs ? config_.rebootMs : c.module.config().rebootMs);
}

}  // namespace sim
