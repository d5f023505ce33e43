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
bool _get_fingerprint_lpc(const std::string& port, unsigned baud, Fingerprint& fingerprint);
// Writes the (decoded) firmware blocks into an LPC17xx's flash through ISP.
bool _recover_firmware_lpc(UpdaterDisplayInterface& display, const BirdFile& file,
                           const std::string& port, unsigned baud, const Fingerprint& fingerprint);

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
// sent to RAM as `sendLength` bytes (padded with 0xFF to a multiple of four
// and to the copied length) and copied to flash as `copyLength` bytes.
struct LpcFlashChunk {
    uint32_t flashAddress = 0;
    uint32_t offset = 0;  // into the block's image
    uint32_t length = 0;
    uint32_t copyLength = 0;
    int firstSector = 0;
    int lastSector = 0;
};
// The chunks of one firmware image written from `address` on.
std::vector<LpcFlashChunk> _lpc_flash_chunks(uint32_t address, uint32_t imageLength);
