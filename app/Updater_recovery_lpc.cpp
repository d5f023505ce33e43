// LPC17xx recovery through the chip's ROM ISP: read its serial number (the
// fingerprint) and write a decoded firmware image into flash. The image is
// checked and cut into chunks before anything on the chip changes; each chunk
// goes through the RAM staging buffer and is compared after its copy, and the
// chunk holding the vector table is copied last, so that an interrupted run
// leaves a chip that starts its boot loader again.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "Log.h"
#include "Lumivance2/common/aTime.h"
#include "RecoverySteps.h"
#include "firmware/BirdFile.h"
#include "recovery/NXPSerial.h"

namespace {

constexpr uint32_t kChunkSize = 4096;
constexpr int kFirstSector = 0;
constexpr int kLastSector = 29;
// The boot ROM's vectors sit over the first 64 bytes of flash while the ISP
// runs, so a compare of those bytes says nothing about flash.
constexpr uint32_t kRemappedBytes = 64;
constexpr uint32_t kFlashEnd = 0x80000;
// The code read protection word: the boot code reads it at every reset.
constexpr uint32_t kCrpWordAddress = 0x2FC;
// The speed the fingerprint stage synchronises at.
constexpr uint32_t kSyncBaud = 115200;
// Speeds the ISP B command takes.
constexpr uint32_t kIspBauds[] = {9600, 19200, 38400, 57600, 115200, 230400};
// On-chip RAM an initial stack pointer may point to the top of: the local
// SRAM and the AHB SRAM banks.
struct RamRange {
    uint32_t start, end;
};
constexpr RamRange kStackRam[] = {{0x10000000, 0x10008000}, {0x2007C000, 0x20084000}};
// RAM staged for one run of copies: from the staging address up, clear of
// the ROM's own variables (below 0x10000200) and of its stack and
// flash-programming buffer (the top 288 bytes of RAM).
constexpr uint32_t kStagingBytes = 6 * 4096;
// How long a chip that is stuck inside a RAM write is fed filler lines.
constexpr uint64_t kDataPhaseFlushMs = 12000;
constexpr uint64_t kDataPhaseSilentMs = 1500;

uint32_t le32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

std::string format(const char* fmt, uint32_t a, uint32_t b = 0, uint32_t c = 0) {
    char text[256];
    std::snprintf(text, sizeof text, fmt, a, b, c);
    return text;
}

// Everything the chip sends within a few reply windows, as text.
std::string sDrain(NXPSerialClass& nxp, int windows) {
    std::string text;
    char buffer[128];
    for (int i = 0, idle = 0; i < windows && idle < 2; ++i) {
        size_t received = 0;
        nxp.Response(buffer, sizeof buffer, received, nullptr, 0);
        text.append(buffer, received);
        idle = received == 0 && !text.empty() ? idle + 1 : 0;
    }
    return text;
}

// The reply lines in a text, without their line ends.
std::vector<std::string> sLines(const std::string& text) {
    std::vector<std::string> lines;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(at, end - at);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!line.empty()) lines.push_back(line);
        at = end + 1;
    }
    return lines;
}

// A chip that was synchronised earlier in this power cycle no longer answers
// "?": it takes it as the start of a command line. End that line, drop what
// comes back and ask for the part number without expecting an echo; the
// return code "0" on a line of its own means the chip is listening. A chip
// left with its echo off gets it back, so that it matches this side.
// `answered` is set when anything came back that only an ISP chip says.
bool sAlreadySynchronised(NXPSerialClass& nxp, bool& answered) {
    nxp.Send("\r\n", false);
    const std::string before = sDrain(nxp, 5);
    for (const std::string& line : sLines(before))
        if (line == "OK" || line == "RESEND" || line == "1") answered = true;
    nxp.Send("J\r\n", false);
    // The answer is the code 0 and the part number, perhaps behind the echo
    // of the command and the answers to lines sent before it.
    const std::vector<std::string> lines = sLines(sDrain(nxp, 10));
    bool echoed = false, listening = false;
    for (size_t i = 0; i < lines.size(); ++i) {
        if (lines[i] == "OK" || lines[i] == "RESEND" || lines[i] == "1") answered = true;
        if (lines[i] == "J") echoed = true;
        if (lines[i] == "0" && i + 1 < lines.size() && !lines[i + 1].empty() &&
            lines[i + 1].find_first_not_of("0123456789") == std::string::npos) {
            listening = true;
            break;
        }
    }
    if (!listening) return false;
    answered = true;
    Log::log(DEBUG_APP, "\tDevice was already synchronised\n");
    if (!echoed) {
        nxp.Send("A 1\r\n", false);
        const std::vector<std::string> reply = sLines(sDrain(nxp, 5));
        if (std::find(reply.begin(), reply.end(), "0") == reply.end()) return false;
    }
    return true;
}

// A chip left inside the data phase of a RAM write (W) takes every line as
// data, and after each block of 20 lines (or its last line) a checksum line,
// until the announced count has arrived. It is fed pairs of a line of 45 zero
// bytes and the line "0": wherever the block boundary falls, a "0" meets it
// as the checksum of zero bytes (answered OK) or a data line meets it and the
// block starts again (RESEND), so the write runs to its end; a chip back in
// its command handler answers those lines with INVALID_COMMAND (1). Bounded
// in time; `answered` is set when the chip said anything an ISP chip says.
bool sFinishDataPhase(NXPSerialClass& nxp, bool& answered) {
    const std::string zeros = "M" + std::string(60, '`') + "\r\n";
    const uint64_t started = aTime_GetMSTicks();
    std::string pending;
    while (aTime_GetMSTicks() - started < kDataPhaseFlushMs) {
        for (int i = 0; i < 8; ++i) {
            nxp.Send(zeros.c_str(), false);
            nxp.Send("0\r\n", false);
        }
        pending += sDrain(nxp, 3);
        const size_t complete = pending.rfind('\n');
        if (complete == std::string::npos) {
            if (!answered && aTime_GetMSTicks() - started >= kDataPhaseSilentMs) return false;
            continue;
        }
        const std::vector<std::string> lines = sLines(pending.substr(0, complete + 1));
        pending.erase(0, complete + 1);
        for (const std::string& line : lines) {
            if (line == "OK" || line == "RESEND") {
                answered = true;
            } else if (line == "1") {
                answered = true;
                Log::log(DEBUG_APP, "\tThe chip left an unfinished RAM write\n");
                sDrain(nxp, 10);  // the answers to the rest of the burst
                return true;
            }
        }
        if (!answered && aTime_GetMSTicks() - started >= kDataPhaseSilentMs) return false;
    }
    return false;
}

// Writes chunks that follow each other in flash to the staging RAM in one
// go, copies each (4096 bytes at most per copy) and compares the whole run.
// On failure `failed` is the chunk it happened at.
bool sWriteRun(NXPSerialClass& nxp, const std::vector<LpcFlashChunk>& chunks, size_t first,
               size_t end, size_t& failed) {
    const uint32_t ram = NXPSerialClass::WRITE_ADDRESS;
    std::vector<uint8_t> staged;
    for (size_t i = first; i < end; ++i)
        staged.insert(staged.end(), chunks[i].staged.begin(), chunks[i].staged.end());
    const uint32_t flash = chunks[first].flashAddress;
    failed = first;
    Log::log(DEBUG_Updater, "\t Write %zu bytes to address 0x%08X\n", staged.size(), ram);
    if (nxp.Write(ram, uint32_t(staged.size()), staged.data()) != aErrNone) {
        Log::log(DEBUG_Updater, "\t Write to RAM failed\n");
        return false;
    }
    uint32_t offset = 0;
    // Sectors prepared and not yet written: a copy protects the sectors it
    // wrote again, the others of the run stay prepared.
    int preparedFrom = 1, preparedTo = 0;
    for (size_t i = first; i < end; ++i) {
        const LpcFlashChunk& chunk = chunks[i];
        failed = i;
        Log::log(DEBUG_Updater, "Transferring firmware %u bytes to address 0x%08X\n", chunk.length,
                 chunk.flashAddress);
        Log::log(DEBUG_Updater, "\t Copy %u bytes from %08X to %08X\n", chunk.copyLength,
                 ram + offset, chunk.flashAddress);
        if (chunk.firstSector < preparedFrom || chunk.lastSector > preparedTo) {
            preparedFrom = chunk.firstSector;
            preparedTo = chunks[end - 1].lastSector;
            Log::log(DEBUG_Updater, "\t Prepare to copy to sector(s) %d to %d\n", preparedFrom,
                     preparedTo);
            if (nxp.Prepare(preparedFrom, preparedTo) != aErrNone) {
                Log::log(DEBUG_Updater, "\t Prepare failed\n");
                return false;
            }
        }
        if (nxp.CopyToFlash(chunk.flashAddress, ram + offset, chunk.copyLength) != aErrNone) {
            Log::log(DEBUG_Updater, "\t Transfer to flash failed\n");
            return false;
        }
        preparedFrom = chunk.lastSector + 1;
        offset += chunk.copyLength;
    }
    failed = first;
    const uint32_t skip = flash < kRemappedBytes ? kRemappedBytes - flash : 0;
    if (skip < offset && nxp.Compare(flash + skip, ram + skip, offset - skip) != aErrNone) {
        Log::log(DEBUG_Updater, "\t Flash differs from RAM after the copy\n");
        return false;
    }
    return true;
}

// The image's word at a flash address, as the chunks will write it; erased
// flash (0xFFFFFFFF) where no chunk covers it.
uint32_t sWordAt(const std::vector<LpcFlashChunk>& chunks, uint32_t address) {
    for (const LpcFlashChunk& c : chunks)
        if (address >= c.flashAddress && address + 4 <= c.flashAddress + c.copyLength)
            return le32(c.staged.data() + (address - c.flashAddress));
    return 0xFFFFFFFFu;
}

bool sStackPointerFits(uint32_t sp) {
    if (sp % 4 != 0) return false;
    for (const RamRange& r : kStackRam)
        if (sp > r.start && sp <= r.end) return true;
    return false;
}

}  // namespace

std::vector<LpcFlashChunk> _lpc_flash_chunks(uint32_t address, uint32_t imageLength,
                                             uint32_t limit) {
    limit = std::min(limit, kFlashEnd);
    std::vector<LpcFlashChunk> chunks;
    for (uint32_t offset = 0; offset < imageLength;) {
        LpcFlashChunk c;
        c.flashAddress = address + offset;
        c.offset = offset;
        c.length = std::min(kChunkSize, imageLength - offset);
        // Whole words go to RAM, and the copy takes one of the sizes the
        // chip accepts; near the end of flash, or of the room before the
        // next block, a smaller copy size is taken so that it stays inside.
        c.copyLength = NXPSerialClass::CopyLength((c.length + 3u) & ~3u);
        const uint32_t room = c.flashAddress < limit ? limit - c.flashAddress : 0;
        for (uint32_t size : {1024u, 512u, 256u}) {
            if (c.copyLength <= room) break;
            c.length = std::min(c.length, size);
            c.copyLength = NXPSerialClass::CopyLength((c.length + 3u) & ~3u);
        }
        c.firstSector = NXPSerialClass::SectorFromAddress(c.flashAddress);
        c.lastSector = NXPSerialClass::SectorFromAddress(c.flashAddress + c.copyLength - 1);
        chunks.push_back(c);
        offset += c.length;
    }
    return chunks;
}

namespace {

// A firmware block's place in flash, for the overlap and reset vector checks.
struct FlashRange {
    uint32_t start, end;
    int block;
};

// Where the nearest firmware block above `address` starts (the end of flash
// when none does): a copy's padding must stop there.
uint32_t sNextStart(const BirdFile& file, uint32_t address) {
    uint32_t next = kFlashEnd;
    for (const BirdBlock& block : file.FindBlocks(BLOCK_FIRMWARE))
        if (block.length > 4 && block.address > address) next = std::min(next, block.address);
    return next;
}

// The firmware blocks cut into chunks, in file order: each block on a
// 256-byte boundary inside flash and clear of the others.
bool sCutBlocks(const BirdFile& file, LpcRecoveryPlan& plan, std::vector<FlashRange>& ranges,
                std::vector<LpcFlashChunk>& chunks, std::string& problem) {
    int number = 0;
    for (const BirdBlock& block : file.FindBlocks(BLOCK_FIRMWARE)) {
        ++number;
        if (block.length < 4) continue;  // no image at all
        const uint32_t imageBytes = block.length - 4;
        if (imageBytes == 4) break;  // a 4-byte image ends the firmware
        plan.blockBytes.push_back(imageBytes);
        if (imageBytes == 0) continue;
        const uint32_t address = block.address;
        if (address % 256 != 0) {
            problem = format("firmware block %u starts at 0x%X, not on a 256-byte boundary",
                             uint32_t(number), address);
            return false;
        }
        if (address >= kFlashEnd || imageBytes > kFlashEnd - address) {
            problem = format(
                "firmware block %u (%u bytes at 0x%X) ends past the last flash sector (0x7FFFF)",
                uint32_t(number), imageBytes, address);
            return false;
        }
        for (const FlashRange& r : ranges) {
            if (address < r.end && r.start < address + imageBytes) {
                problem = format("firmware blocks %u and %u overlap", uint32_t(r.block),
                                 uint32_t(number));
                return false;
            }
        }
        const uint8_t* image = block.data + 4;
        ranges.push_back({address, address + imageBytes, number});
        for (LpcFlashChunk& c : _lpc_flash_chunks(address, imageBytes, sNextStart(file, address))) {
            c.block = number;
            // Bytes past the image are erased flash, 0xFF.
            c.staged.assign(c.copyLength, 0xFF);
            std::copy(image + c.offset, image + c.offset + c.length, c.staged.begin());
            plan.lastSector = std::max(plan.lastSector, c.lastSector);
            plan.totalBytes += c.length;
            chunks.push_back(std::move(c));
        }
    }
    if (chunks.empty()) {
        problem = "it has no firmware to write";
        return false;
    }
    return true;
}

// The vector table: initial stack pointer, reset vector, and the checksum
// word 7 that makes words 0-7 add up to 0 (written into the staged chunk);
// the boot loader runs the image at a reset only when that sum holds.
bool sCheckVectorTable(const std::vector<FlashRange>& ranges, std::vector<LpcFlashChunk>& chunks,
                       LpcRecoveryPlan& plan, std::string& problem) {
    auto atZero = std::find_if(chunks.begin(), chunks.end(),
                               [](const LpcFlashChunk& c) { return c.flashAddress == 0; });
    if (atZero == chunks.end()) {
        problem = "it has no firmware block at flash address 0 (the vector table)";
        return false;
    }
    if (atZero->length < 32) {
        problem = "its block at flash address 0 is too short for a vector table";
        return false;
    }
    uint8_t* vectors = atZero->staged.data();
    const uint32_t sp = le32(vectors);
    if (!sStackPointerFits(sp)) {
        problem = format(
            "its vector table does not fit this chip (initial stack pointer 0x%08X "
            "is not in on-chip RAM): the image is damaged or made for another chip",
            sp);
        return false;
    }
    const uint32_t reset = le32(vectors + 4);
    const uint32_t entry = reset & ~1u;
    const bool inside = std::any_of(ranges.begin(), ranges.end(), [&](const FlashRange& r) {
        return entry >= r.start && entry + 2 <= r.end;
    });
    if ((reset & 1u) == 0 || !inside) {
        problem = format(
            "its vector table does not fit this chip (reset vector 0x%08X is not a "
            "Thumb address inside the image): the image is damaged or made for "
            "another chip",
            reset);
        return false;
    }
    uint32_t sum = 0;
    for (int i = 0; i < 7; ++i) sum += le32(vectors + 4 * i);
    const uint32_t checksum = 0u - sum;
    if (le32(vectors + 28) != checksum) {
        for (int i = 0; i < 4; ++i) vectors[28 + i] = uint8_t(checksum >> (8 * i));
        plan.checksumPatched = true;
    }
    plan.resetHandler = reset;
    plan.initialStackPointer = sp;
    return true;
}

}  // namespace

bool _lpc_recovery_plan(const BirdFile& file, LpcRecoveryPlan& plan, std::string& problem) {
    plan = LpcRecoveryPlan();
    std::vector<FlashRange> ranges;
    std::vector<LpcFlashChunk> chunks;
    if (!sCutBlocks(file, plan, ranges, chunks, problem) ||
        !sCheckVectorTable(ranges, chunks, plan, problem))
        return false;
    plan.codeReadProtection = sWordAt(chunks, kCrpWordAddress);
    // The chunk at address 0 holds the vector table and its checksum: copied
    // last, whatever else shares its sector, so that until then a reset
    // starts the boot loader.
    std::stable_partition(chunks.begin(), chunks.end(),
                          [](const LpcFlashChunk& c) { return c.flashAddress != 0; });
    plan.chunks = std::move(chunks);
    return true;
}

const char* _lpc_crp_level(uint32_t word) {
    switch (word) {
        case 0x12345678:
            return "CRP1";
        case 0x87654321:
            return "CRP2";
        case 0x43218765:
            return "CRP3";
        case 0x4E697370:
            return "NO_ISP";
        default:
            return nullptr;
    }
}

bool _get_fingerprint_lpc(const std::string& port, unsigned baud, Fingerprint& fingerprint,
                          bool& answered) {
    answered = false;
    NXPSerialClass nxp;
    aErr err = nxp.Connect(port.c_str(), baud);
    if (err != aErrNone) {
        Log::log(DEBUG_APP, "ERROR %d ==> Could not open serial port\n", int(err));
        return false;
    }
    Log::log(DEBUG_APP, "\n\tSync to Device:\n");
    err = nxp.Sync();
    if (err == aErrNone) {
        answered = true;
    } else if (!sAlreadySynchronised(nxp, answered)) {
        // Perhaps a chip inside an unfinished RAM write: run that to its end
        // and ask again.
        if (!sFinishDataPhase(nxp, answered) || !sAlreadySynchronised(nxp, answered)) {
            Log::log(DEBUG_APP, "ERROR %d ==> Could not communicate with device over serial port\n",
                     int(err));
            return false;
        }
    }
    Log::log(DEBUG_APP, "\n\tGet Info from Device:\n");
    if (nxp.GetDeviceID() != aErrNone) {
        Log::log(DEBUG_APP, "\tERROR ==> Got no response from chip\n");
        return false;
    }
    for (int i = 0; i < 4; ++i) fingerprint.words[i] = nxp.deviceID()[i];
    return true;
}

namespace {

// The error line, then what the chip's last silence was, as a hint.
void sFail(UpdaterDisplayInterface& display, const NXPSerialClass& nxp, const char* message) {
    display.message(UpdaterDisplayInterface::Error, "%s", message);
    if (!nxp.lastTimeout().empty())
        display.message(UpdaterDisplayInterface::Error, "hint: %s", nxp.lastTimeout().c_str());
}

// After the erase: the chip holds no vector table, so it starts its boot
// loader at a reset and a new run starts over.
void sHintRerun(UpdaterDisplayInterface& display) {
    display.message(UpdaterDisplayInterface::Error,
                    "hint: the flash is partly written but holds no valid vector table, so the "
                    "chip stays in its boot loader: reset or power-cycle the module and run the "
                    "recovery again");
}

bool sIspBaud(uint32_t baud) {
    return std::find(std::begin(kIspBauds), std::end(kIspBauds), baud) != std::end(kIspBauds);
}

}  // namespace

namespace {

// What a code read protection level does once the chip has been reset.
const char* sCrpEffect(const std::string& level) {
    if (level == "CRP1")
        return "the debug port is disabled and the ISP can no longer read flash nor write "
               "sector 0 but after a full erase";
    if (level == "CRP2")
        return "the debug port is disabled and the ISP takes nothing but a full erase: no RAM "
               "writes, no flash copies, no starting of code";
    if (level == "CRP3")
        return "the debug port and the ISP entry pin are disabled: with this image the chip's "
               "ISP can never be entered again";
    return "the ISP entry pin is ignored: with this image the chip's ISP can never be entered "
           "again";
}

// The image and the line speed, before anything on the chip changes.
bool sCheckImage(UpdaterDisplayInterface& display, const BirdFile& file, unsigned baud,
                 bool allowCrp, LpcRecoveryPlan& plan) {
    std::string problem;
    if (!_lpc_recovery_plan(file, plan, problem)) {
        display.message(UpdaterDisplayInterface::Error,
                        "Recovery image %s cannot be written to this chip: %s", file.Path().c_str(),
                        problem.c_str());
        return false;
    }
    if (plan.checksumPatched)
        Log::log(DEBUG_Updater, "Vector checksum written into word 7 of the image\n");
    if (const char* level = _lpc_crp_level(plan.codeReadProtection)) {
        if (!allowCrp) {
            display.message(UpdaterDisplayInterface::Error,
                            "Recovery image %s sets code read protection %s (0x%08X at 0x2FC): "
                            "after a reset %s; nothing was written",
                            file.Path().c_str(), level, plan.codeReadProtection, sCrpEffect(level));
            display.message(UpdaterDisplayInterface::Error,
                            "hint: add --allow-crp to write this image all the same");
            return false;
        }
        display.message(UpdaterDisplayInterface::Error,
                        "warning: the image sets code read protection %s: after a reset %s", level,
                        sCrpEffect(level));
    }
    if (baud != kSyncBaud && !sIspBaud(baud)) {
        display.message(UpdaterDisplayInterface::Error,
                        "Recovery Error: the chip's ISP cannot run at %u baud (9600, 19200, "
                        "38400, 57600, 115200 or 230400)",
                        baud);
        return false;
    }
    return true;
}

// The chip was synchronised at 115200 by the fingerprint stage; another
// speed is asked of it with B and then taken by the port. The port then
// follows the chip's XON/XOFF.
bool sConnect(UpdaterDisplayInterface& display, NXPSerialClass& nxp, const std::string& port,
              unsigned baud) {
    if (nxp.Connect(port.c_str(), kSyncBaud) != aErrNone) {
        Log::log(DEBUG_Network, "Could not connect to %s\n", port.c_str());
        return false;
    }
    if (baud != kSyncBaud) {
        if (nxp.SetBaudRate(baud) != aErrNone) {
            sFail(display, nxp, "Recovery Error: the chip refused to switch its line speed");
            return false;
        }
        // Its reply leaves at the old speed.
        aTime_MSSleep(NXPSerialClass::ADAPTER_LATENCY_MS + 10);
        if (nxp.Connect(port.c_str(), baud) != aErrNone) {
            Log::log(DEBUG_Network, "Could not connect to %s\n", port.c_str());
            return false;
        }
    }
    if (!nxp.EnableFlowControl() && baud > kSyncBaud)
        display.message(UpdaterDisplayInterface::Error,
                        "warning: %s cannot follow the chip's XON/XOFF flow control; at %u baud "
                        "the chip may lose data (the transfer then fails)",
                        port.c_str(), baud);
    return true;
}

bool sUnlockAndErase(UpdaterDisplayInterface& display, NXPSerialClass& nxp, unsigned baud) {
    Log::log(DEBUG_Updater, "\n\tUnlock Memory:\n");
    if (nxp.Unlock() != aErrNone) {
        Log::log(DEBUG_Network, "Could not unlock\n");
        sFail(display, nxp, "Recovery Error: the chip did not unlock");
        if (baud != kSyncBaud)
            display.message(UpdaterDisplayInterface::Error,
                            "hint: the chip may still be at %u baud: reset or power-cycle the "
                            "module before the next run",
                            baud);
        return false;
    }
    Log::log(DEBUG_Updater, "\n\tPrepare ALL memory for update:\n");
    if (nxp.Prepare(kFirstSector, kLastSector) != aErrNone) {
        Log::log(DEBUG_Network, "Could not prepare\n");
        sFail(display, nxp, "Recovery Error: the flash could not be prepared for erasing");
        return false;
    }
    Log::log(DEBUG_Updater, "\n\tErase all memory before update:\n");
    if (nxp.Erase(kFirstSector, kLastSector) != aErrNone) {
        Log::log(DEBUG_Network, "Could not erase\n");
        sFail(display, nxp, "Recovery Error: the flash was not erased");
        return false;
    }
    return true;
}

// The end of the run that starts at `at`: chunks of one block that follow
// each other in flash, as many as the staging RAM holds; the vector table's
// chunk stays apart.
size_t sRunEnd(const std::vector<LpcFlashChunk>& chunks, size_t at) {
    const bool vectors = chunks[at].flashAddress == 0;
    size_t end = at + 1;
    uint32_t staged = chunks[at].copyLength;
    while (end < chunks.size() && !vectors) {
        const LpcFlashChunk& prev = chunks[end - 1];
        const LpcFlashChunk& next = chunks[end];
        if (next.block != chunks[at].block || next.flashAddress == 0 ||
            next.flashAddress != prev.flashAddress + prev.copyLength ||
            staged + next.copyLength > kStagingBytes)
            break;
        staged += next.copyLength;
        ++end;
    }
    return end;
}

// Progress: a line and a bar per block; the vector table's chunk last with a
// line of its own. `shown` is the block shown (-1: the vector table, 0: none).
void sShowChunk(UpdaterDisplayInterface& display, const LpcRecoveryPlan& plan,
                const LpcFlashChunk& chunk, int count, int& shown) {
    const bool vectors = chunk.flashAddress == 0;
    if (vectors && shown != -1) {
        if (shown) display.display_progress(false);
        display.message(UpdaterDisplayInterface::Info, "Writing the vector table last");
        display.display_progress(true);
        shown = -1;
    } else if (!vectors && chunk.block != shown) {
        const uint32_t blockBytes = plan.blockBytes[size_t(chunk.block - 1)];
        if (shown) display.display_progress(false);
        display.message(UpdaterDisplayInterface::Info,
                        "Transferring firmware block %d of %d, %u bytes", chunk.block, count,
                        blockBytes);
        display.display_progress(true);
        Log::log(DEBUG_Updater, "Transferring firmware block: %u bytes to address 0x%08X\n",
                 blockBytes, chunk.flashAddress - chunk.offset);
        shown = chunk.block;
    }
}

bool sWriteImage(UpdaterDisplayInterface& display, NXPSerialClass& nxp, const BirdFile& file,
                 const LpcRecoveryPlan& plan) {
    nxp.SetEcho(false);
    Log::log(DEBUG_Updater, "Updating device firmware: \n");
    Log::log(DEBUG_Updater, "Transferring firmware to device from [%s]\n", file.Path().c_str());
    const int count = int(file.FindBlocks(BLOCK_FIRMWARE).size()) - 1;
    std::vector<uint32_t> done(plan.blockBytes.size() + 1, 0);  // bytes written per block
    int shown = 0;
    for (size_t at = 0; at < plan.chunks.size();) {
        const LpcFlashChunk& chunk = plan.chunks[at];
        sShowChunk(display, plan, chunk, count, shown);
        const size_t end = sRunEnd(plan.chunks, at);
        size_t failed = at;
        if (!sWriteRun(nxp, plan.chunks, at, end, failed)) {
            const LpcFlashChunk& bad = plan.chunks[failed];
            display.display_progress(false);
            sFail(display, nxp,
                  format("Recovery Error writing %u bytes to flash at 0x%08X", bad.length,
                         bad.flashAddress)
                      .c_str());
            sHintRerun(display);
            return false;
        }
        for (; at < end; ++at) done[size_t(plan.chunks[at].block)] += plan.chunks[at].length;
        display.update_progress(
            double(done[size_t(chunk.block)]) / plan.blockBytes[size_t(chunk.block - 1)], nullptr);
    }
    if (shown) display.display_progress(false);
    display.message(UpdaterDisplayInterface::Info, "Transferred %d blocks, %u total bytes", count,
                    plan.totalBytes);
    return true;
}

// Starts the written image through the start stub in RAM: G takes only a
// word-aligned address, and the stub sets up what a reset would. False, with
// the reason, when the chip did not start it.
bool sStartImage(UpdaterDisplayInterface& display, NXPSerialClass& nxp,
                 const LpcRecoveryPlan& plan) {
    const std::vector<uint8_t> stub = _lpc_start_stub();
    const bool stubWritten =
        nxp.Write(kLpcStubAddress, uint32_t(stub.size()), stub.data()) == aErrNone;
    const aErr err = nxp.SetEcho(true);
    if (err != aErrNone) {
        display.message(UpdaterDisplayInterface::Error,
                        "Recovery Error transfering data to device ==> [%d, %s]", int(err),
                        aError_GetErrorText(err));
        return false;
    }
    display.message(UpdaterDisplayInterface::Info, "Rebooting Device");
    if (!stubWritten || nxp.ExecuteFrom(kLpcStubAddress) != aErrNone) {
        sFail(display, nxp,
              "Recovery Error: the firmware is written and verified, but the chip did not take "
              "the command that starts it");
        display.message(UpdaterDisplayInterface::Error,
                        "hint: reset or power-cycle the module to start the new firmware");
        return false;
    }
    display.message(UpdaterDisplayInterface::Error,
                    "hint: the new firmware was started at its reset handler 0x%08X; this tool "
                    "cannot see whether it runs: if the module does not come up, reset or "
                    "power-cycle it",
                    plan.resetHandler & ~1u);
    return true;
}

void sPut16(std::vector<uint8_t>& out, uint16_t v) {
    out.push_back(uint8_t(v));
    out.push_back(uint8_t(v >> 8));
}

void sPut32(std::vector<uint8_t>& out, uint32_t v) {
    sPut16(out, uint16_t(v));
    sPut16(out, uint16_t(v >> 16));
}

}  // namespace

std::vector<uint8_t> _lpc_start_stub() {
    std::vector<uint8_t> code;
    for (uint16_t op : {
             0x4804,  // ldr  r0, =MEMMAP      (literal at +20)
             0x2101,  // movs r1, #1           user flash at address 0
             0x6001,  // str  r1, [r0]
             0x4804,  // ldr  r0, =VTOR        (literal at +24)
             0x2100,  // movs r1, #0
             0x6001,  // str  r1, [r0]         vector table at 0
             0x680A,  // ldr  r2, [r1, #0]     initial stack pointer
             0x4695,  // mov  sp, r2
             0x684B,  // ldr  r3, [r1, #4]     reset handler (Thumb bit set)
             0x4718,  // bx   r3
         })
        sPut16(code, op);
    sPut32(code, 0x400FC040);  // MEMMAP
    sPut32(code, 0xE000ED08);  // VTOR
    return code;
}

bool _recover_firmware_lpc(UpdaterDisplayInterface& display, const BirdFile& file,
                           const std::string& port, unsigned baud,
                           const Fingerprint& /*fingerprint*/, bool allowCodeReadProtection) {
    LpcRecoveryPlan plan;
    if (!sCheckImage(display, file, baud, allowCodeReadProtection, plan)) return false;
    NXPSerialClass nxp;
    if (!sConnect(display, nxp, port, baud) || !sUnlockAndErase(display, nxp, baud) ||
        !sWriteImage(display, nxp, file, plan))
        return false;
    return sStartImage(display, nxp, plan);
}
