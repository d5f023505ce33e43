// The file-local steps of the recovery flows, shared by the Updater's
// fingerprint and recovery operations and by their tests.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Lumivance2/common/aError.h"
#include "UpdaterDisplayInterface.h"
#include "recovery/Fingerprint.h"

class BirdFile;
class Updater;

// LPC17xx: the chip's ISP serial number over the serial port.
// `answered` tells whether the chip on the port answered as an LPC17xx at
// all, even when it could not be brought back into its ISP command handler:
// then no other protocol is tried on that line.
bool _get_fingerprint_lpc(const std::string& port, unsigned baud, Fingerprint& fingerprint,
                          bool& answered);
// Writes the (decoded) firmware blocks into an LPC17xx's flash through ISP.
// An image that sets code read protection is refused before the chip is
// touched unless `allowCodeReadProtection`.
bool _recover_firmware_lpc(UpdaterDisplayInterface& display, const BirdFile& file,
                           const std::string& port, unsigned baud, const Fingerprint& fingerprint,
                           bool allowCodeReadProtection = false);

// i.MX RT1050: starts the live loader and reads its unique identifier.
bool _get_fingerprint_imx(UpdaterDisplayInterface& display, Updater& updater,
                          const std::string& port, unsigned serial, const std::string& birdFile,
                          Fingerprint& fingerprint, bool resetAfter);
// Writes the loader blocks through the ROM's serial download protocol and
// jumps to the loader.
aErr _transfer_recovery_loader(UpdaterDisplayInterface& display, const BirdFile& file,
                               const std::string& port);
// Sends the firmware through the running live loader.
bool _recover_firmware_imx(UpdaterDisplayInterface& display, const BirdFile& file, unsigned serial,
                           bool useUEIBytes);

// One loader block split into its load address and its data.
struct RecoveryLoaderBlock {
    uint32_t address = 0;
    std::vector<uint8_t> data;
};
// The file's loader blocks in file order; false (with `problem` set) when a
// block is too short to hold its address or the file has none.
bool _recovery_loader_blocks(const BirdFile& file, std::vector<RecoveryLoaderBlock>& blocks,
                             std::string& problem);

// One piece of an LPC flash write: `length` image bytes at `flashAddress`,
// sent to RAM and copied to flash as `copyLength` bytes (padded with 0xFF,
// erased flash, past the image).
struct LpcFlashChunk {
    uint32_t flashAddress = 0;
    uint32_t offset = 0;  // into the block's image
    uint32_t length = 0;
    uint32_t copyLength = 0;
    int firstSector = 0;
    int lastSector = 0;
    int block = 0;                // firmware block number, from 1
    std::vector<uint8_t> staged;  // the copyLength bytes that go to RAM
};
// The chunks of one firmware image written from `address` on; a copy never
// reaches past `limit` (the end of flash, or where the next block starts, so
// that a copy's 0xFF padding never lands on another block's flash).
std::vector<LpcFlashChunk> _lpc_flash_chunks(uint32_t address, uint32_t imageLength,
                                             uint32_t limit = 0x80000);

// A decoded LPC17xx image checked and cut up before the chip is touched.
struct LpcRecoveryPlan {
    // In writing order: the chunk at address 0 (the vector table) comes after
    // all others, so that the chip starts its boot loader at a reset until
    // the very last copy is done.
    std::vector<LpcFlashChunk> chunks;
    std::vector<uint32_t> blockBytes;  // image bytes per written block
    int lastSector = 0;                // highest sector written
    uint32_t totalBytes = 0;
    uint32_t resetHandler = 0;  // the reset vector (a Thumb address)
    uint32_t initialStackPointer = 0;
    // The word at 0x2FC as written: a code read protection pattern takes
    // effect at the chip's next reset.
    uint32_t codeReadProtection = 0xFFFFFFFF;
    bool checksumPatched = false;  // word 7 was set to make the vector checksum hold
};
// Checks the image: firmware blocks at 256-byte aligned addresses inside
// flash, not overlapping, one at address 0 holding a vector table that fits
// the chip (initial stack pointer word-aligned in on-chip RAM, reset vector a
// Thumb address inside the image). Writes the vector checksum word (words
// 0-7 add up to 0) as ISP programmers do. False with `problem` set when the
// image cannot be written.
bool _lpc_recovery_plan(const BirdFile& file, LpcRecoveryPlan& plan, std::string& problem);
// The code read protection level a word at 0x2FC sets ("CRP1", "CRP2",
// "CRP3", "NO_ISP"); nullptr for any other value (no protection).
const char* _lpc_crp_level(uint32_t word);
// Thumb code that starts an image the way a reset does: user flash mapped at
// address 0 (MEMMAP), the vector table at 0 (VTOR), the stack pointer and
// the reset handler loaded from the flash vector table. The ISP's G takes
// only word-aligned addresses, which a Thumb reset handler often is not.
std::vector<uint8_t> _lpc_start_stub();
// Where the stub goes: RAM above the ISP's own (0x10000000-0x100001FF) and
// below the staging buffer.
constexpr uint32_t kLpcStubAddress = 0x10000200;
