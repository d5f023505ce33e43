/*
 * Models a flash part's serial ISP boot loader as a byte-driven state machine. reset reads the
 * protection word and the vector checksum to choose between running user code and waiting for
 * autobaud. receive moves through the AutoBaud ("?"), SyncLine, CrystalLine and Command phases,
 * echoing bytes and building lines. command then parses each line, applies the protection rules
 * and hands it to run. RAM writes and reads switch to the WriteData and ReadAck phases, which
 * exchange uuencoded lines with a decimal checksum after each block. Replies collect in out_ for
 * takeOutput and erase and program time in busyMs_ for takeBusyMs, and a speed mismatch with the
 * host turns replies into garbage bytes.
 */
#include "Chip.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <utility>

#include "UuCodec.h"

namespace lpcrom {

namespace {

// A command line longer than this is not a command; the rest is dropped.
constexpr size_t kMaxLine = 512;
// B accepts only these rates; any other value gets INVALID_BAUD_RATE.
const uint32_t kBaudRates[] = {2400, 4800, 9600, 19200, 38400, 57600, 115200, 230400};

// Only spaces separate words, so tabs stay inside a word. For example, "W  4096 16" gives W, 4096
// and 16.
std::vector<std::string> splitWords(const std::string& line) {
    std::vector<std::string> words;
    size_t pos = 0;
    while (pos < line.size()) {
        size_t start = line.find_first_not_of(' ', pos);
        if (start == std::string::npos) break;
        size_t end = line.find(' ', start);
        if (end == std::string::npos) end = line.size();
        words.push_back(line.substr(start, end - start));
        pos = end;
    }
    return words;
}

// A decimal number of at most 32 bits.
bool parseDecimal(const std::string& text, uint32_t& value) {
    // Digits only, with no sign; ten digits can still exceed 32 bits, which the check below
    // rejects, e.g. 4294967296. Leading zeros are allowed, so 007 gives 7.
    if (text.empty() || text.size() > 10) return false;
    uint64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + static_cast<uint64_t>(c - '0');
    }
    if (v > 0xFFFFFFFFull) return false;
    value = static_cast<uint32_t>(v);
    return true;
}

// For example, 0 gives "0\r\n".
std::string decimalLine(uint64_t value) {
    char text[32];
    std::snprintf(text, sizeof text, "%llu\r\n", static_cast<unsigned long long>(value));
    return text;
}

}  // namespace

const char* returnCodeName(int code) {
    // The index is the return code, so the order of the names must match the code numbers.
    static const char* const names[] = {
        "CMD_SUCCESS",         "INVALID_COMMAND",
        "SRC_ADDR_ERROR",      "DST_ADDR_ERROR",
        "SRC_ADDR_NOT_MAPPED", "DST_ADDR_NOT_MAPPED",
        "COUNT_ERROR",         "INVALID_SECTOR",
        "SECTOR_NOT_BLANK",    "SECTOR_NOT_PREPARED_FOR_WRITE_OPERATION",
        "COMPARE_ERROR",       "BUSY",
        "PARAM_ERROR",         "ADDR_ERROR",
        "ADDR_NOT_MAPPED",     "CMD_LOCKED",
        "INVALID_CODE",        "INVALID_BAUD_RATE",
        "INVALID_STOP_BIT",    "CODE_READ_PROTECTION_ENABLED",
    };
    if (code < 0 || code >= static_cast<int>(sizeof names / sizeof names[0])) return "?";
    return names[code];
}

const char* crpName(Crp c) {
    switch (c) {
        case Crp::None:
            return "none";
        case Crp::Crp1:
            return "CRP1";
        case Crp::Crp2:
            return "CRP2";
        case Crp::Crp3:
            return "CRP3";
        case Crp::NoIsp:
            return "NO_ISP";
    }
    return "?";
}

const char* runningName(Running r) {
    switch (r) {
        case Running::BootLoader:
            return "bootloader";
        case Running::User:
            return "user";
        case Running::Fault:
            return "fault";
        case Running::Code:
            return "code";
    }
    return "?";
}

// Flash starts erased (0xFF) and RAM zeroed; the protection word and the phase are set only when
// reset runs.
Chip::Chip(ChipConfig config)
    : config_(std::move(config)), flash_(kFlashSize, 0xFF), ram_(kRamSize, 0) {}

// Below 0x10000 sectors are 4 KiB, above it 32 KiB. For example, 0x3000 gives 3 and 0x18000 gives
// 17; an address past flash gives -1.
int Chip::sectorOf(uint32_t address) {
    if (address < 0x10000) return static_cast<int>(address / 0x1000);
    if (address < kFlashSize) return 16 + static_cast<int>((address - 0x10000) / 0x8000);
    return -1;
}

// The inverse of sectorOf, without a range check; for example, sector 17 starts at 0x18000.
uint32_t Chip::sectorStart(int sector) {
    if (sector < 16) return static_cast<uint32_t>(sector) * 0x1000;
    return 0x10000 + static_cast<uint32_t>(sector - 16) * 0x8000;
}

std::string Chip::takeOutput() {
    std::string out;
    out.swap(out_);
    return out;
}

void Chip::emit(const std::string& text) {
    // Garbage keeps the reply's length: one 0xFF per byte, so timing and byte counts stay the
    // same.
    if (!garbledLine()) {
        out_ += text;
        return;
    }
    // Sent at a speed the host does not listen at: framing garbage.
    out_.append(text.size(), static_cast<char>(0xFF));
}

bool Chip::garbledLine() const {
    // Never garbled while waiting for "?" or running code, before any speed was measured, or when
    // there is no host speed to compare. For example, after B 115200 a host still at 9600 sees
    // garbage.
    if (phase_ == Phase::AutoBaud || phase_ == Phase::Executing || !lineBaud_ || !config_.hostBaud)
        return false;
    const uint32_t host = config_.hostBaud();
    return host && host != lineBaud_;
}

// busyMs_ collects the time of E and C commands; taking it resets the total to zero.
double Chip::takeBusyMs() {
    double ms = busyMs_;
    busyMs_ = 0;
    return ms;
}

// The first eight vector words must add up to zero modulo 2^32, so one entry has to be the two's
// complement of the sum of the others.
bool Chip::vectorChecksumValid() const {
    uint32_t sum = 0;
    for (int i = 0; i < 8; ++i) {
        uint32_t word = 0;
        std::memcpy(&word, flash_.data() + 4 * i, 4);
        sum += word;
    }
    return sum == 0;
}

void Chip::reset(bool ispPin) {
    // The boot code reads the protection word at every reset; a new one
    // takes effect only then.
    uint32_t word = 0;
    std::memcpy(&word, flash_.data() + kCrpAddress, 4);
    // Only these four exact words select a protection level; any other value means none.
    crp_ = word == 0x12345678   ? Crp::Crp1
           : word == 0x87654321 ? Crp::Crp2
           : word == 0x43218765 ? Crp::Crp3
           : word == 0x4E697370 ? Crp::NoIsp
                                : Crp::None;
    // CRP3 and NO_ISP stop the boot code from sampling the ISP entry pin
    // when there is a valid image to start.
    if ((crp_ == Crp::Crp3 || crp_ == Crp::NoIsp) && vectorChecksumValid()) ispPin = false;
    // Every ISP session setting starts afresh: no sectors prepared, locked, echo on, line speed
    // unknown.
    memMap_ = 0;
    executeSp_ = 0;
    earlyLine_ = false;
    std::memset(prepared_, 0, sizeof prepared_);
    line_.clear();
    unlocked_ = false;
    echo_ = true;
    synchronized_ = false;
    lineBaud_ = 0;
    executeAddress_ = 0;
    // User code starts only with the pin released and valid vectors; otherwise the boot loader
    // waits for "?".
    if (!ispPin && vectorChecksumValid()) {
        executing_ = true;
        running_ = Running::User;
        phase_ = Phase::Executing;
    } else {
        executing_ = false;
        running_ = Running::BootLoader;
        phase_ = Phase::AutoBaud;
    }
}

uint8_t* Chip::flashAt(uint32_t address, uint32_t count) {
    // count is compared with the space left, so address + count cannot wrap; for example,
    // kFlashSize - 4 with a count of 8 gives nullptr.
    if (address >= kFlashSize || count > kFlashSize - address) return nullptr;
    return flash_.data() + address;
}

uint8_t* Chip::ramAt(uint32_t address, uint32_t count) {
    // The same wrap-free check for RAM, on the offset from kRamBase.
    if (address < kRamBase || address - kRamBase >= kRamSize) return nullptr;
    uint32_t offset = address - kRamBase;
    if (count > kRamSize - offset) return nullptr;
    return ram_.data() + offset;
}

uint8_t* Chip::memoryAt(uint32_t address, uint32_t count) {
    uint8_t* p = flashAt(address, count);
    // Flash is tried first, then RAM; a range that crosses from one into the other gives nullptr.
    return p ? p : ramAt(address, count);
}

void Chip::receive(uint8_t byte) {
    receive(byte, false);
}

void Chip::receive(uint8_t byte, bool answering) {
    // A silent chip ignores bytes entirely, not even counting them.
    if (config_.silent) return;
    // answering marks bytes that arrive while a reply is still going out; the first such byte of a
    // new command line flags it as early.
    if (answering && phase_ == Phase::Command && line_.empty() && byte != '\r' && byte != '\n')
        earlyLine_ = true;
    ++bytesReceived_;
    // Counts bytes outside printable ASCII, not counting CR and LF.
    if ((byte < 0x20 && byte != '\r' && byte != '\n') || byte > 0x7E) ++binaryBytes_;
    // After the first silentAfterBytes bytes the chip stops reacting but keeps counting; for
    // example, with 10, the 11th byte and later are ignored.
    if (config_.silentAfterBytes >= 0 &&
        bytesReceived_ > static_cast<uint64_t>(config_.silentAfterBytes))
        return;
    switch (phase_) {
        case Phase::Executing:
            return;
        case Phase::AutoBaud:
            // The ROM measures the speed on "?" and ignores everything else.
            if (byte == '?') {
                // The measured speed is the host's at the time of "?", so no garbling happens
                // until B changes lineBaud_.
                lineBaud_ = config_.hostBaud ? config_.hostBaud() : 0;
                commands_.push_back({"?", -1, now()});
                emit("Synchronized\r\n");
                phase_ = Phase::SyncLine;
                line_.clear();
            }
            return;
        default:
            break;
    }
    // The replacement byte is echoed as garbage and keeps the line from matching any command.
    if (garbledLine()) byte = 0xF0;  // a byte at the wrong speed
    if (echo_) emit(std::string(1, static_cast<char>(byte)));
    if (byte == '\n') {
        std::string line;
        line.swap(line_);
        // Both CR LF and a bare LF end a line; only one trailing CR is removed.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lineComplete(std::move(line));
    } else if (line_.size() < kMaxLine) {
        line_ += static_cast<char>(byte);
    }
}

void Chip::lineComplete(std::string line) {
    switch (phase_) {
        case Phase::SyncLine:
            // Handshake lines are recorded with code -1, since they get no numeric reply.
            commands_.push_back({line, -1, now()});
            if (line == "Synchronized") {
                emit("OK\r\n");
                phase_ = Phase::CrystalLine;
            } else {
                // Any other reply to the sync drops back to AutoBaud, so the host has to send "?"
                // again.
                phase_ = Phase::AutoBaud;
            }
            return;
        case Phase::CrystalLine: {
            commands_.push_back({line, -1, now()});
            uint32_t khz = 0;
            // The crystal line must be a positive decimal number; its value is not used further.
            if (parseDecimal(line, khz) && khz > 0) {
                emit("OK\r\n");
                synchronized_ = true;
                phase_ = Phase::Command;
            } else {
                phase_ = Phase::AutoBaud;
            }
            return;
        }
        case Phase::Command:
            // Empty lines in the Command phase are neither recorded nor answered.
            if (!line.empty()) command(line);
            return;
        case Phase::WriteData:
            writeDataLine(line);
            return;
        case Phase::ReadAck:
            readAckLine(line);
            return;
        default:
            return;
    }
}

void Chip::emitCode(int code) {
    // Sets the code on the last recorded command, the one command pushed for this line.
    commands_.back().code = code;
    emit(decimalLine(static_cast<uint64_t>(code)));
}

void Chip::command(const std::string& line) {
    commands_.push_back({line, -1, now()});
    // Whatever this line is, the next one starts afresh.
    const bool early = std::exchange(earlyLine_, false);
    std::vector<std::string> words = splitWords(line);
    // The first word must be a single letter; for example, "WR 0 4" gets INVALID_COMMAND.
    if (words.empty() || words[0].size() != 1) {
        emitCode(INVALID_COMMAND);
        return;
    }
    if (early) {
        // It began while the chip was still answering the command before.
        ++earlyCommands_;
        emitCode(INVALID_COMMAND);
        return;
    }
    char letter = words[0][0];
    auto forced = config_.forcedCode.find(letter);
    // A forced code for a letter wins over argument checks, protection and execution.
    if (forced != config_.forcedCode.end()) {
        emitCode(forced->second);
        return;
    }
    // Arguments are decimal numbers, except the mode letter of G.
    std::vector<uint32_t> args;
    bool numeric = true;
    std::string rest;
    // Any non-decimal word clears numeric, and the first one is kept in rest. For example, "G 0 T"
    // gives args {0}, rest T and numeric false.
    for (size_t i = 1; i < words.size(); ++i) {
        uint32_t v = 0;
        if (parseDecimal(words[i], v)) {
            args.push_back(v);
        } else {
            numeric = false;
            if (rest.empty()) rest = words[i];
        }
    }
    // Protection is checked here only for all-numeric lines; G carries its mode letter and so
    // checks protection itself.
    if (numeric && crpRefuses(letter, args)) {
        emitCode(CODE_READ_PROTECTION_ENABLED);
        return;
    }
    int code = run(letter, args, words.size() - 1, numeric, rest);
    // -1 means run has already sent the code along with any data.
    if (code >= 0) emitCode(code);
}

// Runs one command. Returns its code, or -1 when the command has already
// sent its reply (commands with data after the code).
int Chip::run(char letter, const std::vector<uint32_t>& a, size_t argc, bool numeric,
              const std::string& rest) {
    // wants demands exactly n arguments, all of them decimal.
    auto wants = [&](size_t n) { return argc == n && numeric; };
    switch (letter) {
        case 'U':
            if (!wants(1)) return PARAM_ERROR;
            if (a[0] != kUnlockCode) return INVALID_CODE;
            unlocked_ = true;
            return CMD_SUCCESS;
        case 'B': {
            if (!wants(2)) return PARAM_ERROR;
            bool known = false;
            for (uint32_t rate : kBaudRates) known = known || rate == a[0];
            if (!known) return INVALID_BAUD_RATE;
            if (a[1] != 1 && a[1] != 2) return INVALID_STOP_BIT;
            requestedBaud_ = a[0];
            // The reply still goes out at the old speed.
            emitCode(CMD_SUCCESS);
            // The speed changes only after the code is queued, so the code goes out at the old
            // speed, and later replies garble unless the host switches too.
            lineBaud_ = a[0];
            return -1;
        }
        case 'A':
            if (!wants(1) || a[0] > 1) return PARAM_ERROR;
            // The command's own line has been echoed already; the new setting
            // applies from the next byte on.
            emitCode(CMD_SUCCESS);
            echo_ = a[0] == 1;
            return -1;
        case 'W': {
            if (!wants(2)) return PARAM_ERROR;
            // W needs a word-aligned address and a positive count that is a multiple of 4, with
            // the whole range in RAM and not below kRomReservedEnd.
            if (a[0] % 4 != 0) return ADDR_ERROR;
            if (a[1] == 0 || a[1] % 4 != 0) return COUNT_ERROR;
            if (!ramAt(a[0], a[1]) || a[0] < kRomReservedEnd) return ADDR_NOT_MAPPED;
            emitCode(CMD_SUCCESS);
            xferAddress_ = a[0];
            xferCount_ = a[1];
            // xferDone_ counts bytes received, xferConfirmed_ counts bytes accepted by a checksum,
            // and xferLines_ counts data lines since the last checksum.
            xferDone_ = xferConfirmed_ = 0;
            xferLines_ = 0;
            phase_ = Phase::WriteData;
            return -1;
        }
        case 'R':
            if (!wants(2)) return PARAM_ERROR;
            if (a[0] % 4 != 0) return ADDR_ERROR;
            if (a[1] == 0 || a[1] % 4 != 0) return COUNT_ERROR;
            if (!memoryAt(a[0], a[1])) return ADDR_NOT_MAPPED;
            emitCode(CMD_SUCCESS);
            xferAddress_ = a[0];
            xferCount_ = a[1];
            xferDone_ = xferConfirmed_ = 0;
            phase_ = Phase::ReadAck;
            // The first block and its checksum follow the code at once; readAckLine sends the
            // rest.
            sendReadBlock();
            return -1;
        case 'P':
            if (!wants(2)) return PARAM_ERROR;
            // The range is inclusive: "P 0 2" prepares sectors 0, 1 and 2. P needs no unlock.
            if (a[1] >= kSectorCount || a[0] > a[1]) return INVALID_SECTOR;
            for (uint32_t s = a[0]; s <= a[1]; ++s) prepared_[s] = true;
            return CMD_SUCCESS;
        case 'E': {
            if (!unlocked_) return CMD_LOCKED;
            if (!wants(2)) return PARAM_ERROR;
            if (a[1] >= kSectorCount || a[0] > a[1]) return INVALID_SECTOR;
            // Every sector in the range must be prepared, or nothing is erased.
            for (uint32_t s = a[0]; s <= a[1]; ++s)
                if (!prepared_[s]) return SECTOR_NOT_PREPARED_FOR_WRITE_OPERATION;
            uint32_t start = sectorStart(static_cast<int>(a[0]));
            // The end is the start of the sector after the last one, or the end of flash when the
            // last one is the final sector.
            uint32_t end =
                a[1] + 1 < kSectorCount ? sectorStart(static_cast<int>(a[1] + 1)) : kFlashSize;
            std::memset(flash_.data() + start, 0xFF, end - start);
            // The erased sectors are protected again; others stay prepared.
            for (uint32_t s = a[0]; s <= a[1]; ++s) prepared_[s] = false;
            ++flashVersion_;
            // For example, erasing sectors 3 to 5 adds 3 × eraseMsPerSector.
            busyMs_ += config_.eraseMsPerSector * (a[1] - a[0] + 1);
            return CMD_SUCCESS;
        }
        case 'C': {
            if (!unlocked_) return CMD_LOCKED;
            if (!wants(3)) return PARAM_ERROR;
            uint32_t dst = a[0], src = a[1], count = a[2];
            // The source must be word-aligned RAM and the destination a 256-byte boundary in
            // flash, with a count of 256, 512, 1024 or 4096.
            if (count != 256 && count != 512 && count != 1024 && count != 4096) return COUNT_ERROR;
            if (dst % 256 != 0) return DST_ADDR_ERROR;
            if (src % 4 != 0) return SRC_ADDR_ERROR;
            uint8_t* to = flashAt(dst, count);
            if (!to) return DST_ADDR_NOT_MAPPED;
            const uint8_t* from = ramAt(src, count);
            if (!from) return SRC_ADDR_NOT_MAPPED;
            // Every sector from the first byte to the last is checked; for example, dst 0xF00 with
            // count 512 spans sectors 0 and 1.
            for (int s = sectorOf(dst); s <= sectorOf(dst + count - 1); ++s)
                if (!prepared_[s]) return SECTOR_NOT_PREPARED_FOR_WRITE_OPERATION;
            // Programming can only clear bits: writing without an erase shows.
            for (uint32_t i = 0; i < count; ++i) to[i] &= from[i];
            // Each C uses up the preparation of the sectors it touched, so the next C there needs
            // P again.
            for (int s = sectorOf(dst); s <= sectorOf(dst + count - 1); ++s) prepared_[s] = false;
            ++flashVersion_;
            busyMs_ += config_.programMsPer256 * (count / 256);
            return CMD_SUCCESS;
        }
        case 'G': {
            if (!unlocked_) return CMD_LOCKED;
            // G takes exactly one decimal address and one mode word, T or A.
            if (argc != 2 || a.size() != 1 || (rest != "T" && rest != "A")) return PARAM_ERROR;
            if (crp_ == Crp::Crp2 || crp_ == Crp::Crp3) return CODE_READ_PROTECTION_ENABLED;
            // A Cortex-M3 has no ARM state, and the ISP takes only an address
            // on a word boundary.
            if (rest != "T" || a[0] % 4 != 0) return ADDR_ERROR;
            if (!memoryAt(a[0], 4)) return ADDR_NOT_MAPPED;
            emitCode(CMD_SUCCESS);
            // A RAM target is interpreted by execute, which decides the resulting state.
            if (ramAt(a[0], 4)) {
                execute(a[0]);
                return -1;
            }
            executeAddress_ = a[0];
            // The remaining case is a flash target; its reset vector, read here, decides below
            // whether this counts as starting user code.
            uint32_t resetVector = 0;
            std::memcpy(&resetVector, flash_.data() + 4, 4);
            if (a[0] < kFlashSize && !vectorChecksumValid()) {
                // The boot code starts flash only behind a valid vector table:
                // the chip comes back in its boot loader.
                reset(true);
                return -1;
            }
            executing_ = true;
            phase_ = Phase::Executing;
            // Jumping to address 0 or to an erased word gives Fault, a jump to the reset handler
            // (Thumb bit cleared) gives User, and any other target gives Code.
            uint32_t word = 0;
            std::memcpy(&word, memoryAt(a[0], 4), 4);
            if (a[0] == 0 || word == 0xFFFFFFFFu) {
                // Word 0 is the initial stack pointer, erased flash no code
                // either: the core faults and locks up until a reset.
                running_ = Running::Fault;
            } else if (a[0] == (resetVector & ~1u)) {
                running_ = Running::User;
            } else {
                running_ = Running::Code;
            }
            return -1;
        }
        case 'J':
            if (!wants(0)) return PARAM_ERROR;
            emitCode(CMD_SUCCESS);
            emit(decimalLine(config_.partId));
            return -1;
        case 'K':
            if (!wants(0)) return PARAM_ERROR;
            emitCode(CMD_SUCCESS);
            emit(decimalLine(static_cast<uint64_t>(config_.bootMajor)));
            emit(decimalLine(static_cast<uint64_t>(config_.bootMinor)));
            return -1;
        case 'N':
            if (!wants(0)) return PARAM_ERROR;
            emitCode(CMD_SUCCESS);
            // One decimal line per UID word, in order.
            for (uint32_t word : config_.uid) emit(decimalLine(word));
            return -1;
        case 'M': {
            if (!wants(3)) return PARAM_ERROR;
            if (a[0] % 4 != 0 || a[1] % 4 != 0) return ADDR_ERROR;
            if (a[2] == 0 || a[2] % 4 != 0) return COUNT_ERROR;
            const uint8_t* x = memoryAt(a[0], a[2]);
            const uint8_t* y = memoryAt(a[1], a[2]);
            if (!x || !y) return ADDR_NOT_MAPPED;
            // The first differing byte offset follows COMPARE_ERROR; for example, a difference at
            // byte 8 replies "10\r\n8\r\n".
            for (uint32_t i = 0; i < a[2]; ++i) {
                if (x[i] != y[i]) {
                    emitCode(COMPARE_ERROR);
                    emit(decimalLine(i));
                    return -1;
                }
            }
            return CMD_SUCCESS;
        }
        case 'I': {
            if (!wants(2)) return PARAM_ERROR;
            if (a[1] >= kSectorCount || a[0] > a[1]) return INVALID_SECTOR;
            uint32_t start = sectorStart(static_cast<int>(a[0]));
            uint32_t end =
                a[1] + 1 < kSectorCount ? sectorStart(static_cast<int>(a[1] + 1)) : kFlashSize;
            // Scans word by word; the first non-erased word is reported with its address and
            // value.
            for (uint32_t i = start; i < end; i += 4) {
                uint32_t word = 0;
                std::memcpy(&word, flash_.data() + i, 4);
                if (word != 0xFFFFFFFFu) {
                    emitCode(SECTOR_NOT_BLANK);
                    emit(decimalLine(i));
                    emit(decimalLine(word));
                    return -1;
                }
            }
            return CMD_SUCCESS;
        }
        default:
            return INVALID_COMMAND;
    }
}

bool Chip::crpRefuses(char letter, const std::vector<uint32_t>& a) const {
    // wholeFlash is true only for exactly the two arguments 0 and the last sector.
    const bool wholeFlash = a.size() == 2 && a[0] == 0 && a[1] == kSectorCount - 1;
    switch (crp_) {
        case Crp::Crp1:
            // Partial updates only: no reads or compares, sector 0 only
            // through an erase of every sector.
            if (letter == 'R' || letter == 'M') return true;
            // Under CRP1, a copy whose destination lies below sector 1's start (that is, in sector
            // 0) is refused.
            if (letter == 'C') return !a.empty() && a[0] < sectorStart(1);
            // An erase starting at sector 0 is refused unless it covers all sectors.
            if (letter == 'E') return a.size() == 2 && a[0] == 0 && !wholeFlash;
            return false;
        case Crp::Crp2:
        case Crp::Crp3:  // in the ISP only when no valid image holds it out
            if (letter == 'R' || letter == 'W' || letter == 'C' || letter == 'M') return true;
            // Under CRP2 and CRP3 the only erase allowed is the whole flash; P, U, B and the
            // queries stay allowed.
            if (letter == 'E') return !wholeFlash;
            return false;
        default:
            return false;
    }
}

// The memory view of execute: unaligned addresses are not ok, and reads outside flash, RAM and the
// boot ROM range fail.
uint32_t Chip::readWord(uint32_t address, bool& ok) const {
    ok = address % 4 == 0;
    if (!ok) return 0;
    // While memMap_ is 0, the first 64 bytes read the boot ROM's vectors instead of flash.
    if (address < 64 && memMap_ == 0) {
        // The boot ROM's vectors: its stack and its reset handler.
        return address == 0 ? 0x10001000u : 0x1FFF0081u;
    }
    // For RAM, the range check admits every address whose full word lies inside RAM.
    uint32_t word = 0;
    if (address < kFlashSize) {
        std::memcpy(&word, flash_.data() + address, 4);
    } else if (address >= kRamBase && address - kRamBase <= kRamSize - 4) {
        std::memcpy(&word, ram_.data() + (address - kRamBase), 4);
    } else if (address >= 0x1FFF0000u && address < 0x1FFF2000u) {
        word = 0;  // boot ROM code, not modelled
    } else {
        ok = false;
    }
    return word;
}

bool Chip::writeWord(uint32_t address, uint32_t value) {
    // The memory-map register keeps only its low bit and a VTOR write is accepted and ignored;
    // every other store must be an aligned RAM word.
    if (address == kMemMapRegister) {
        memMap_ = value & 1;
        return true;
    }
    if (address == kVtorRegister) return true;
    if (address % 4 != 0 || !ramAt(address, 4)) return false;
    std::memcpy(ramAt(address, 4), &value, 4);
    return true;
}

// A small Thumb interpreter for up to 256 instructions, with all registers zero except SP. It ends
// in Code, User or Fault depending on where the code branches.
void Chip::execute(uint32_t start) {
    executing_ = true;
    phase_ = Phase::Executing;
    running_ = Running::Code;
    executeAddress_ = start;
    uint32_t r[16] = {};
    r[13] = 0x10007EE0;  // the ISP's stack
    uint32_t pc = start;
    bool ok = true;
    for (int step = 0; step < 256; ++step) {
        const uint32_t word = readWord(pc & ~3u, ok);
        if (!ok || word == 0xFFFFFFFFu) break;  // no code there: the core faults
        // Bit 1 of pc selects the upper or lower halfword of the little-endian word.
        const uint16_t op = uint16_t((pc & 2) ? word >> 16 : word);
        const uint32_t lowReg = op & 7, midReg = (op >> 3) & 7;
        if ((op & 0xF800) == 0x4800) {  // ldr rt, [pc, #imm]
            // The literal base is pc + 4 rounded down to a word, plus imm8 × 4; for example, pc
            // 0x10000102 gives base 0x10000104.
            r[(op >> 8) & 7] = readWord(((pc + 4) & ~3u) + (op & 0xFFu) * 4, ok);
        } else if ((op & 0xF800) == 0x6800) {  // ldr rt, [rn, #imm]
            // The offset is imm5 × 4, taken from bits 6 to 10.
            r[lowReg] = readWord(r[midReg] + ((op >> 6) & 31u) * 4, ok);
        } else if ((op & 0xF800) == 0x6000) {  // str rt, [rn, #imm]
            ok = writeWord(r[midReg] + ((op >> 6) & 31u) * 4, r[lowReg]);
        } else if ((op & 0xF800) == 0x2000) {  // movs rd, #imm
            r[(op >> 8) & 7] = op & 0xFFu;
        } else if ((op & 0xFF00) == 0x4600 && ((op >> 3) & 15) != 15) {  // mov rd, rm
            // Bit 7 supplies the high bit of rd; for example, 0x4685 is mov sp, r0 (rd 13, rm 0).
            const uint32_t rd = ((op >> 4) & 8) | lowReg;
            if (rd == 15) {
                running_ = Running::Code;  // a branch without state change: not modelled
                return;
            }
            // A write to SP is forced to word alignment.
            r[rd] = rd == 13 ? r[(op >> 3) & 15] & ~3u : r[(op >> 3) & 15];
        } else if ((op & 0xFF87) == 0x4700) {  // bx rm
            // rm comes from bits 3 to 6, so any register, high or low, can hold the target.
            const uint32_t target = r[(op >> 3) & 15];
            executeAddress_ = target & ~1u;
            executeSp_ = r[13];
            if ((target & 1) == 0) break;  // ARM state: a usage fault
            // A branch into the boot ROM's range restarts the boot loader, as its reset handler
            // would.
            if (executeAddress_ >= 0x1FFF0000u && executeAddress_ < 0x20000000u) {
                reset(true);  // the boot ROM's reset handler: the boot loader again
                return;
            }
            // The target counts as a reset only when it is the flash reset handler, SP equals the
            // flash vector table's initial stack word, and memMap_ is 1; otherwise it is Code.
            uint32_t sp = 0, resetVector = 0;
            std::memcpy(&sp, flash_.data(), 4);
            std::memcpy(&resetVector, flash_.data() + 4, 4);
            const uint32_t code = readWord(executeAddress_ & ~3u, ok);
            if (!ok || code == 0xFFFFFFFFu) break;
            // The state of a reset: user flash mapped at 0, the stack and the
            // handler of the flash vector table.
            running_ = executeAddress_ == (resetVector & ~1u) && r[13] == sp && memMap_ == 1
                           ? Running::User
                           : Running::Code;
            return;
        } else {
            return;  // an instruction the stand-in does not run: some code
        }
        if (!ok) break;
        pc += 2;
        if (step == 255) return;  // still running its own code
    }
    // Reached through a break: unreadable or erased code, a failed load or store, or bx to ARM
    // state.
    running_ = Running::Fault;
}

void Chip::writeDataLine(const std::string& line) {
    // A checksum is due after kLinesPerChecksum data lines, or once every byte has arrived; that
    // line is then read as a decimal checksum, not as data.
    bool checksumDue = xferLines_ == kLinesPerChecksum || xferDone_ == xferCount_;
    if (!checksumDue) {
        std::string bytes;
        // A line that does not decode brings no bytes; the checksum that
        // follows the block then fails and the host sends the block again.
        if (uuDecodeLine(line, bytes)) {
            // Decoded bytes beyond the announced count are dropped.
            uint32_t take =
                static_cast<uint32_t>(std::min<size_t>(bytes.size(), xferCount_ - xferDone_));
            if (take > 0) std::memcpy(ramAt(xferAddress_ + xferDone_, take), bytes.data(), take);
            xferDone_ += take;
        }
        ++xferLines_;
        return;
    }
    ++checksums_;
    uint32_t announced = 0;
    const uint8_t* block = ramAt(xferAddress_ + xferConfirmed_, xferDone_ - xferConfirmed_);
    // The sum covers only the bytes received since the last confirmed checksum.
    uint32_t actual = block ? byteSum(block, xferDone_ - xferConfirmed_) : 0;
    // resendAt lists checksum numbers that are answered RESEND even when correct; for example, {2}
    // rejects the second checksum.
    bool good = parseDecimal(line, announced) && announced == actual &&
                config_.resendAt.count(checksums_) == 0;
    xferLines_ = 0;
    if (!good) {
        ++resends_;
        // Going back to the last confirmed byte makes the resent block overwrite the rejected
        // data.
        xferDone_ = xferConfirmed_;
        emit("RESEND\r\n");
        return;
    }
    xferConfirmed_ = xferDone_;
    emit("OK\r\n");
    // After the final OK the chip waits for commands again.
    if (xferDone_ == xferCount_) phase_ = Phase::Command;
}

void Chip::sendReadBlock() {
    // Sends up to kLinesPerChecksum lines from xferConfirmed_, then the checksum of that block;
    // xferDone_ marks where OK will confirm up to.
    const uint8_t* base = memoryAt(xferAddress_, xferCount_);
    uint32_t pos = xferConfirmed_;
    for (int lines = 0; lines < kLinesPerChecksum && pos < xferCount_; ++lines) {
        uint32_t n = std::min<uint32_t>(kBytesPerLine, xferCount_ - pos);
        emit(uuEncodeLine(base + pos, n) + "\r\n");
        pos += n;
    }
    xferDone_ = pos;
    emit(decimalLine(byteSum(base + xferConfirmed_, xferDone_ - xferConfirmed_)));
}

void Chip::readAckLine(const std::string& line) {
    // OK confirms the block just sent; RESEND sends the same block again from xferConfirmed_.
    if (line == "OK") {
        xferConfirmed_ = xferDone_;
        if (xferDone_ == xferCount_) {
            phase_ = Phase::Command;
            return;
        }
    } else if (line == "RESEND") {
        xferDone_ = xferConfirmed_;
    } else {
        // Anything else abandons the transfer.
        phase_ = Phase::Command;
        return;
    }
    sendReadBlock();
}

}  // namespace lpcrom
