// An LPC17xx (LPC1768) ROM boot loader in UART ISP mode, as a byte-in,
// bytes-out state machine with no I/O of its own: auto-baud synchronisation,
// echo, the ISP commands with their return codes, UU-encoded RAM transfers,
// 512 KiB of flash in sectors 0-29 and 32 KiB of RAM.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace lpcrom {

// ISP return codes.
enum ReturnCode : int {
    CMD_SUCCESS = 0,
    INVALID_COMMAND = 1,
    SRC_ADDR_ERROR = 2,
    DST_ADDR_ERROR = 3,
    SRC_ADDR_NOT_MAPPED = 4,
    DST_ADDR_NOT_MAPPED = 5,
    COUNT_ERROR = 6,
    INVALID_SECTOR = 7,
    SECTOR_NOT_BLANK = 8,
    SECTOR_NOT_PREPARED_FOR_WRITE_OPERATION = 9,
    COMPARE_ERROR = 10,
    BUSY = 11,
    PARAM_ERROR = 12,
    ADDR_ERROR = 13,
    ADDR_NOT_MAPPED = 14,
    CMD_LOCKED = 15,
    INVALID_CODE = 16,
    INVALID_BAUD_RATE = 17,
    INVALID_STOP_BIT = 18,
    CODE_READ_PROTECTION_ENABLED = 19,
};

constexpr uint32_t kFlashSize = 0x80000;  // sectors 0-29
constexpr int kSectorCount = 30;
constexpr uint32_t kRamBase = 0x10000000;
constexpr uint32_t kRamSize = 0x8000;
// The ROM keeps its own variables and stack in the first 512 bytes of RAM.
constexpr uint32_t kRomReservedEnd = 0x10000200;
constexpr uint32_t kUnlockCode = 23130;
// The code read protection word; the boot code reads it at a reset.
constexpr uint32_t kCrpAddress = 0x2FC;
enum class Crp { None, Crp1, Crp2, Crp3, NoIsp };
const char* crpName(Crp c);
// The Memory Mapping Control register: 0 maps the boot ROM's vectors over
// flash 0x0-0x3F (as while the boot loader runs), 1 user flash.
constexpr uint32_t kMemMapRegister = 0x400FC040;
constexpr uint32_t kVtorRegister = 0xE000ED08;

struct ChipConfig {
    uint32_t uid[4] = {0x4C504331, 0x37363820, 0x00C0FFEE, 0x12345678};
    uint32_t partId = 0x26113F37;  // LPC1768
    int bootMajor = 4;
    int bootMinor = 1;
    // Faults.
    bool silent = false;             // never answers, never echoes
    int64_t silentAfterBytes = -1;   // goes silent once this many bytes arrived
    std::set<uint32_t> resendAt;     // W checksum lines (1-based, whole run) answered RESEND
    std::map<char, int> forcedCode;  // command letter -> return code, command not run
    std::function<double()> clock;   // seconds for the command record (none: 0)
    // Timing of the part (LPC17xx datasheet): the chip is busy, deaf but for
    // its 16-byte receive FIFO, while it erases (one sector after the other)
    // or programs flash, and answers after that.
    double eraseMsPerSector = 100;
    double programMsPer256 = 1;
    // The speed the host's end of the line runs at (0: unknown). After the
    // auto-baud the chip runs at the speed it measured (and after B at the
    // new one); bytes sent at another speed arrive as garbage both ways.
    std::function<uint32_t()> hostBaud;
};

// What the core runs: its boot loader (the ISP), the user image, or, after
// a jump to something that is not code, nothing useful (a fault).
enum class Running { BootLoader, User, Fault, Code };
const char* runningName(Running r);

// One command line as received, with the return code it got (-1 for lines
// of the synchronisation, which have no code).
struct CommandRecord {
    std::string line;
    int code = -1;
    double t = 0;  // when the line was complete, from the chip's clock
};

class Chip {
  public:
    explicit Chip(ChipConfig config = ChipConfig());

    // Feeds one received byte; whatever the chip answers is appended to the
    // output, to be taken with takeOutput().
    void receive(uint8_t byte);
    // The same, told whether the chip was still sending its answer to the
    // previous command when the byte arrived: a command line that begins
    // then is not taken (INVALID_COMMAND) - the ISP reads a command only
    // once it has answered the one before.
    void receive(uint8_t byte, bool answering);
    std::string takeOutput();

    // Sectors 0-29 as one 512 KiB image; RAM 0x10000000..0x10007FFF.
    const std::vector<uint8_t>& flash() const { return flash_; }
    std::vector<uint8_t>& flash() { return flash_; }
    const std::vector<uint8_t>& ram() const { return ram_; }

    bool synchronized() const { return synchronized_; }
    bool unlocked() const { return unlocked_; }
    bool echo() const { return echo_; }
    bool executing() const { return executing_; }
    Running running() const { return running_; }
    // Whether words 0-7 of flash add up to 0: only then does the boot code
    // start the user image at a reset.
    bool vectorChecksumValid() const;
    // A reset; with the ISP entry pin held, or without a valid vector
    // checksum, the chip starts its boot loader afresh (auto-baud, echo on,
    // locked); otherwise it runs the user image and is silent.
    void reset(bool ispPin);
    // Milliseconds the last command keeps the chip busy, taken once.
    double takeBusyMs();
    // The speed the chip's UART runs at (0: before the auto-baud).
    uint32_t lineBaud() const { return lineBaud_; }
    uint32_t executeAddress() const { return executeAddress_; }
    // The stack pointer the core ran the code with (after a G through code
    // that loaded it; 0 when unknown).
    uint32_t executeStackPointer() const { return executeSp_; }
    // The code read protection in effect (read at the last reset).
    Crp crp() const { return crp_; }
    // Flow control and receive losses, counted by the line around the chip.
    void noteFlowControl(bool xoff) {
        if (xoff) ++xoffs_;
    }
    void noteLostByte() { ++lostBytes_; }
    uint32_t xoffsSent() const { return xoffs_; }
    uint64_t lostBytes() const { return lostBytes_; }
    uint32_t earlyCommands() const { return earlyCommands_; }
    const std::vector<CommandRecord>& commands() const { return commands_; }
    uint64_t bytesReceived() const { return bytesReceived_; }
    // Bytes no ISP host sends (control characters but CR and LF, bytes
    // above 0x7E), such as another ROM protocol's binary commands.
    uint64_t binaryBytes() const { return binaryBytes_; }
    uint32_t checksumsReceived() const { return checksums_; }
    uint32_t resendsSent() const { return resends_; }
    // Bumped by every change of flash (erase, copy).
    uint64_t flashVersion() const { return flashVersion_; }
    // The line speed asked for by the last successful B command (0: none);
    // it applies to output after that command's reply.
    uint32_t requestedBaud() const { return requestedBaud_; }
    // The sector holding a flash address; -1 beyond flash.
    static int sectorOf(uint32_t address);
    static uint32_t sectorStart(int sector);

  private:
    double now() const { return config_.clock ? config_.clock() : 0.0; }
    enum class Phase {
        AutoBaud,     // waiting for "?"
        SyncLine,     // waiting for "Synchronized"
        CrystalLine,  // waiting for the crystal frequency in kHz
        Command,      // command lines
        WriteData,    // UU lines and checksums of a W command
        ReadAck,      // waiting for OK / RESEND after a block of an R command
        Executing,    // left ISP after G: silent
    };

    void lineComplete(std::string line);
    void command(const std::string& line);
    int run(char letter, const std::vector<uint32_t>& args, size_t argc, bool numeric,
            const std::string& rest);
    void writeDataLine(const std::string& line);
    void readAckLine(const std::string& line);
    void sendReadBlock();
    // Output at the chip's line speed: garbage to a host at another one.
    void emit(const std::string& text);
    void emitCode(int code);
    // Runs code from RAM or flash the way the core would, for the few Thumb
    // instructions a start stub uses, and settles what the core then runs.
    void execute(uint32_t address);
    uint32_t readWord(uint32_t address, bool& ok) const;
    bool writeWord(uint32_t address, uint32_t value);
    // The ISP commands code read protection refuses.
    bool crpRefuses(char letter, const std::vector<uint32_t>& a) const;
    // Memory access by chip address; nullptr when [address, address+count)
    // is not inside one region.
    uint8_t* flashAt(uint32_t address, uint32_t count);
    uint8_t* ramAt(uint32_t address, uint32_t count);
    uint8_t* memoryAt(uint32_t address, uint32_t count);

    ChipConfig config_;
    std::vector<uint8_t> flash_;
    std::vector<uint8_t> ram_;
    std::string out_;
    std::string line_;
    Phase phase_ = Phase::AutoBaud;
    bool synchronized_ = false;
    bool unlocked_ = false;
    bool echo_ = true;
    bool executing_ = false;
    Running running_ = Running::BootLoader;
    uint32_t executeAddress_ = 0;
    uint32_t executeSp_ = 0;
    uint32_t memMap_ = 0;
    Crp crp_ = Crp::None;
    bool earlyLine_ = false;
    uint32_t earlyCommands_ = 0;
    uint32_t xoffs_ = 0;
    uint64_t lostBytes_ = 0;
    double busyMs_ = 0;
    uint32_t lineBaud_ = 0;
    bool garbledLine() const;
    bool prepared_[kSectorCount] = {};
    std::vector<CommandRecord> commands_;
    uint64_t bytesReceived_ = 0;
    uint64_t binaryBytes_ = 0;
    uint32_t checksums_ = 0;
    uint32_t resends_ = 0;
    uint64_t flashVersion_ = 0;
    uint32_t requestedBaud_ = 0;

    // Transfer in progress (W or R).
    uint32_t xferAddress_ = 0;
    uint32_t xferCount_ = 0;
    uint32_t xferDone_ = 0;       // bytes taken (W) or sent (R)
    uint32_t xferConfirmed_ = 0;  // bytes covered by an accepted checksum
    int xferLines_ = 0;           // data lines since the last checksum
};

const char* returnCodeName(int code);

}  // namespace lpcrom
