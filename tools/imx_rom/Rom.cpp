/*
 * Plays the device side of SDP. command() takes one parsed command, updates RAM, the last status
 * and the data phase, and queues Reply entries. The face drains them with takeReplies() and sends
 * them. WRITE_FILE opens a data phase that data() fills and finishWrite() closes, while tick()
 * abandons it when idle. An accepted JUMP_ADDRESS sets jumped_, after which every command is
 * ignored and takeJump() yields the address once. Every step is also reported to the EventSink.
 */
#include "Rom.h"

#include <openssl/evp.h>

namespace imxrom {

std::string hexBytes(const uint8_t* data, size_t count) {
    static const char digits[] = "0123456789ABCDEF";
    std::string s;
    s.reserve(count * 3);
    for (size_t i = 0; i < count; ++i) {
        if (i) s += ' ';
        s += digits[data[i] >> 4];
        s += digits[data[i] & 15];
    }
    return s;
}

std::string sha256Hex(const std::vector<uint8_t>& data) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    // An empty string stands for a failed digest.
    if (!EVP_Digest(data.data(), data.size(), md, &n, EVP_sha256(), nullptr)) return "";
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (unsigned i = 0; i < n; ++i) {
        s += digits[md[i] >> 4];
        s += digits[md[i] & 15];
    }
    return s;
}

// Returns null for types this ROM does not know; UartFace relies on that to reject command bytes.
const char* commandName(uint8_t type) {
    switch (type) {
        case kReadRegister:
            return "READ_REGISTER";
        case kWriteRegister:
            return "WRITE_REGISTER";
        case kWriteFile:
            return "WRITE_FILE";
        case kErrorStatus:
            return "ERROR_STATUS";
        case kDcdWrite:
            return "DCD_WRITE";
        case kJumpAddress:
            return "JUMP_ADDRESS";
        case kSkipDcdHeader:
            return "SKIP_DCD_HEADER";
        default:
            return nullptr;
    }
}

Rom::Rom(const RomConfig& config, EventSink sink) : config_(config), sink_(std::move(sink)) {}

// Words are queued little-endian. With the silent fault nothing is queued, but each command still
// changes state as usual.
void Rom::reply(Reply::Kind kind, uint32_t word) {
    if (config_.silent) return;
    replies_.push_back(
        {kind, {uint8_t(word), uint8_t(word >> 8), uint8_t(word >> 16), uint8_t(word >> 24)}});
}

void Rom::replyData(std::vector<uint8_t> bytes) {
    if (config_.silent) return;
    replies_.push_back({Reply::Data, std::move(bytes)});
}

std::vector<Reply> Rom::takeReplies() {
    std::vector<Reply> out;
    out.swap(replies_);
    return out;
}

std::optional<uint32_t> Rom::takeJump() {
    std::optional<uint32_t> j = jump_;
    jump_.reset();
    return j;
}

uint8_t Rom::readByte(uint32_t address) const {
    // Unsigned wrap makes each test true only for the four bytes of a fuse word. For example,
    // 0x401F4412 gives offset 2 and the third byte of fuses[0]. Fuse reads win over RAM, so
    // writing there does not change what is read.
    if (address - kFuseCfg0 < 4) return uint8_t(config_.fuses[0] >> (8 * (address - kFuseCfg0)));
    if (address - kFuseCfg1 < 4) return uint8_t(config_.fuses[1] >> (8 * (address - kFuseCfg1)));
    return memory_.read(address);
}

void Rom::command(const Command& c, Clock::time_point now) {
    // After an accepted jump the ROM answers nothing, not even ERROR_STATUS.
    if (jumped_) return;
    const char* name = commandName(c.type);
    sink_("command", sim::JsonObject()
                         .str("name", name ? name : "UNKNOWN")
                         .num("type", c.type)
                         .num("address", c.address)
                         .num("format", c.format)
                         .num("count", c.count)
                         .num("data", c.data));
    switch (c.type) {
        // Reports the last status without resetting it.
        case kErrorStatus:
            reply(Reply::Security, config_.security);
            reply(Reply::Status, status_);
            return;
        case kReadRegister: {
            uint32_t count = std::min(c.count, config_.maxRead);
            // The count is clamped before rounding up, so the +3 cannot overflow. A request for 5
            // bytes answers 8, and a request for 0 answers an empty data reply.
            count = (count + 3) & ~3u;  // whole words
            std::vector<uint8_t> bytes(count);
            // Addresses past 0xFFFFFFFF wrap to 0.
            for (uint32_t i = 0; i < count; ++i) bytes[i] = readByte(c.address + i);
            if (config_.corruptRead && count) bytes[0] = uint8_t(~bytes[0]);
            sink_("read_register",
                  sim::JsonObject()
                      .num("address", c.address)
                      .num("count", count)
                      .str("data", hexBytes(bytes.data(), std::min<size_t>(count, 64))));
            reply(Reply::Security, config_.security);
            replyData(std::move(bytes));
            status_ = kStatusOk;
            return;
        }
        case kWriteRegister: {
            std::vector<uint8_t> w{uint8_t(c.data), uint8_t(c.data >> 8), uint8_t(c.data >> 16),
                                   uint8_t(c.data >> 24)};
            // The data word lands little-endian in RAM, and a written byte also makes that address
            // a valid jump target.
            memory_.write(c.address, w);
            reply(Reply::Security, config_.security);
            reply(Reply::Status, kWriteRegisterComplete);
            status_ = kStatusOk;
            return;
        }
        case kWriteFile:
            // For example, address 0xFFFFFF00 with count 0x200 would end at 0x100000100 and is
            // refused without entering a data phase.
            if (c.count > config_.maxWrite || uint64_t(c.address) + c.count > 0x100000000ull) {
                sink_("write_refused", sim::JsonObject()
                                           .num("address", c.address)
                                           .num("count", c.count)
                                           .str("reason", "size"));
                status_ = kErrorWrite;
                reply(Reply::Security, config_.security);
                reply(Reply::Status, kErrorWrite);
                return;
            }
            dataAddress_ = c.address;
            dataLeft_ = c.count;
            dataBytes_.clear();
            dataBytes_.reserve(c.count);
            lastData_ = now;
            // Normally the security word waits for the whole data phase; this fault sends it at
            // once instead.
            if (config_.earlyWriteReply) reply(Reply::Security, config_.security);
            // A zero-length write completes at once: Memory::write ignores empty data, but the log
            // entry and both replies still go out.
            if (c.count == 0) finishWrite();
            return;
        case kJumpAddress: {
            const bool inside = memory_.contains(c.address);
            // A closed (secured) part starts only code whose signature HAB
            // checks; this stand-in never holds signed code.
            const bool closed = config_.security == kSecurityClosed;
            // Only the first byte at the address has to have been written; the rest of the code is
            // not checked.
            const bool accepted = inside && !closed;
            sink_("jump", sim::JsonObject()
                              .num("address", c.address)
                              .boolean("accepted", accepted)
                              .boolean("ivt", readByte(c.address) == 0xD1));
            reply(Reply::Security, config_.security);
            // An accepted jump answers only the security word, with no status word after it.
            if (accepted) {
                jumped_ = true;
                jump_ = c.address;
                status_ = kStatusOk;
            } else {
                status_ = inside ? kErrorHabRefused : kErrorJump;
                reply(Reply::Status, status_);
            }
            return;
        }
        default:
            // DCD writes and the others this stand-in does not serve.
            status_ = kErrorUnsupported;
            reply(Reply::Security, config_.security);
            reply(Reply::Status, kErrorUnsupported);
            return;
    }
}

size_t Rom::data(const uint8_t* bytes, size_t count, Clock::time_point now) {
    // Outside a data phase nothing is taken, so the caller can parse the bytes as commands.
    if (!dataLeft_) return 0;
    // Bytes beyond the announced count are left to the caller and are not part of this write.
    size_t n = std::min<size_t>(count, dataLeft_);
    dataBytes_.insert(dataBytes_.end(), bytes, bytes + n);
    dataLeft_ -= uint32_t(n);
    lastData_ = now;
    if (!dataLeft_) finishWrite();
    return n;
}

void Rom::finishWrite() {
    memory_.write(dataAddress_, dataBytes_);
    sink_("write_file",
          sim::JsonObject()
              .num("address", dataAddress_)
              .num("length", int64_t(dataBytes_.size()))
              .str("sha256", sha256Hex(dataBytes_))
              .str("head", hexBytes(dataBytes_.data(), std::min<size_t>(dataBytes_.size(), 32))));
    dataBytes_.clear();
    status_ = kStatusOk;
    // If the early-reply fault already sent the security word, only the status word follows here.
    if (!config_.earlyWriteReply) reply(Reply::Security, config_.security);
    reply(Reply::Status, config_.badComplete ? 0x12345678u : kWriteComplete);
}

void Rom::tick(Clock::time_point now) {
    // An idle data phase is dropped without writing its bytes or sending any reply; the host
    // learns of it only through ERROR_STATUS.
    if (dataLeft_ && now - lastData_ >= std::chrono::milliseconds(config_.dataIdleMs)) {
        sink_("data_timeout", sim::JsonObject()
                                  .num("address", dataAddress_)
                                  .num("expected", int64_t(dataBytes_.size() + dataLeft_))
                                  .num("received", int64_t(dataBytes_.size())));
        dataLeft_ = 0;
        dataBytes_.clear();
        status_ = kErrorDataTimeout;
    }
}

Clock::time_point Rom::nextWake() const {
    // Without a data phase there is no deadline, so time_point::max() means never.
    if (dataLeft_) return lastData_ + std::chrono::milliseconds(config_.dataIdleMs);
    return Clock::time_point::max();
}

}  // namespace imxrom
