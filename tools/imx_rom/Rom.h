// The i.MX RT1050 ROM's serial download protocol, device side, apart from any
// transport: SDP commands in, replies out (security mode first, then a status
// word or data), a data phase for WRITE_FILE, RAM as the loads left it and
// the jump that leaves the ROM. A face (UART now; HID reports 1-4 later) turns
// bytes or reports into commands and renders the replies.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "EventLog.h"
#include "Memory.h"

namespace imxrom {

using Clock = std::chrono::steady_clock;

// SDP command types (the byte appears twice on the wire).
enum : uint8_t {
    kReadRegister = 0x01,
    kWriteRegister = 0x02,
    kWriteFile = 0x04,
    kErrorStatus = 0x05,
    kDcdWrite = 0x0A,
    kJumpAddress = 0x0B,
    kSkipDcdHeader = 0x0C,
};

// Security (HAB) modes and reply words.
constexpr uint32_t kSecurityOpen = 0x56787856;
constexpr uint32_t kSecurityClosed = 0x12343412;
constexpr uint32_t kStatusOk = 0xF0F0F0F0;
constexpr uint32_t kWriteComplete = 0x88888888;
constexpr uint32_t kWriteRegisterComplete = 0x128A8A12;
// Error status words of this stand-in (ERROR_STATUS answers the last one).
constexpr uint32_t kErrorJump = 0x33333333;         // jump outside written RAM
constexpr uint32_t kErrorHabRefused = 0x3333C3C3;   // closed part: jump to unsigned code
constexpr uint32_t kErrorWrite = 0x44444444;        // write refused (size, range)
constexpr uint32_t kErrorDataTimeout = 0x55555555;  // data phase stopped half-way
constexpr uint32_t kErrorUnsupported = 0x66666666;  // command type not served

constexpr uint32_t kFuseCfg0 = 0x401F4410;
constexpr uint32_t kFuseCfg1 = 0x401F4420;

struct Command {
    uint8_t type = 0;
    uint32_t address = 0;
    uint8_t format = 0;
    uint32_t count = 0;
    uint32_t data = 0;
};

struct Reply {
    enum Kind { Security, Status, Data } kind;
    std::vector<uint8_t> bytes;  // 4 bytes for Security and Status (little-endian)
};

struct RomConfig {
    uint32_t security = kSecurityOpen;
    uint32_t fuses[2] = {0x12345678, 0x9ABCDEF0};
    uint32_t maxWrite = 1u << 20;   // largest WRITE_FILE accepted
    uint32_t maxRead = 64u * 1024;  // largest READ_REGISTER answered
    unsigned dataIdleMs = 2000;     // a data phase idle this long is abandoned
    // Faults for the host's error paths.
    bool silent = false;           // commands are taken, nothing is answered
    bool earlyWriteReply = false;  // security mode right after WRITE_FILE
    bool badComplete = false;      // WRITE_FILE ends with a wrong status word
    bool corruptRead = false;      // READ_REGISTER data has its first byte inverted
};

using EventSink = std::function<void(const char* event, const sim::JsonObject& fields)>;

std::string hexBytes(const uint8_t* data, size_t count);  // "0A 1B ..."
std::string sha256Hex(const std::vector<uint8_t>& data);

class Rom {
  public:
    Rom(const RomConfig& config, EventSink sink);

    void command(const Command& c, Clock::time_point now);
    // True while a WRITE_FILE data phase waits for bytes.
    bool inDataPhase() const { return dataLeft_ > 0; }
    // Takes up to the rest of the data phase from `data`; returns the bytes used.
    size_t data(const uint8_t* data, size_t count, Clock::time_point now);
    void tick(Clock::time_point now);
    Clock::time_point nextWake() const;

    bool jumped() const { return jumped_; }
    // The accepted jump's address, once.
    std::optional<uint32_t> takeJump();
    std::vector<Reply> takeReplies();

    const Memory& memory() const { return memory_; }
    uint32_t status() const { return status_; }
    const RomConfig& config() const { return config_; }

  private:
    void reply(Reply::Kind kind, uint32_t word);
    void replyData(std::vector<uint8_t> bytes);
    uint8_t readByte(uint32_t address) const;
    void finishWrite();

    RomConfig config_;
    EventSink sink_;
    Memory memory_;
    std::vector<Reply> replies_;
    uint32_t status_ = kStatusOk;
    bool jumped_ = false;
    std::optional<uint32_t> jump_;
    // WRITE_FILE data phase
    uint32_t dataAddress_ = 0;
    uint32_t dataLeft_ = 0;
    std::vector<uint8_t> dataBytes_;
    Clock::time_point lastData_;
};

const char* commandName(uint8_t type);

}  // namespace imxrom
