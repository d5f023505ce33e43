// LPC17xx recovery through the chip's ROM ISP: read its serial number (the
// fingerprint) and write a decoded firmware image into flash, chunk by chunk
// through the RAM staging buffer, checking every copy against the buffer.
#include <algorithm>
#include <string>
#include <vector>

#include "Log.h"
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

// A chip that was synchronised earlier in this power cycle no longer answers
// "?": it takes it as the start of a command line. End that line, drop what
// comes back and ask for the part number without expecting an echo; the
// return code "0" on a line of its own means the chip is listening. A chip
// left with its echo off gets it back, so that it matches this side.
bool sAlreadySynchronised(NXPSerialClass& nxp) {
    nxp.Send("\r\n", false);
    sDrain(nxp, 5);
    nxp.Send("J\r\n", false);
    const std::string reply = sDrain(nxp, 10);
    const bool echoed = reply.compare(0, 3, "J\r\n") == 0;
    const size_t codeAt = echoed ? 3 : 0;
    if (reply.compare(codeAt, 3, "0\r\n") != 0) return false;
    Log::log(DEBUG_APP, "\tDevice was already synchronised\n");
    if (!echoed) {
        nxp.Send("A 1\r\n", false);
        if (sDrain(nxp, 5).compare(0, 3, "0\r\n") != 0) return false;
    }
    return true;
}

// Writes one chunk to the staging RAM, copies it to flash and compares.
bool sWriteChunk(NXPSerialClass& nxp, const uint8_t* image, const LpcFlashChunk& chunk) {
    // The RAM buffer is filled for the whole copied length: bytes past the
    // image are erased-flash 0xFF, never what the previous chunk left there.
    std::vector<uint8_t> staged(chunk.copyLength, 0xFF);
    std::copy(image + chunk.offset, image + chunk.offset + chunk.length, staged.begin());
    const uint32_t ram = NXPSerialClass::WRITE_ADDRESS;

    Log::log(DEBUG_Updater, "Transferring firmware %u bytes to address 0x%08X\n", chunk.length,
             chunk.flashAddress);
    Log::log(DEBUG_Updater, "\t Write %u bytes to address 0x%08X\n", chunk.copyLength, ram);
    if (nxp.Write(ram, chunk.copyLength, staged.data()) != aErrNone) {
        Log::log(DEBUG_Updater, "\t Write to RAM failed\n");
        return false;
    }
    Log::log(DEBUG_Updater, "\t Prepare to copy to sector(s) %d to %d\n", chunk.firstSector,
             chunk.lastSector);
    if (nxp.Prepare(chunk.firstSector, chunk.lastSector) != aErrNone) {
        Log::log(DEBUG_Updater, "\t Prepare failed\n");
        return false;
    }
    Log::log(DEBUG_Updater, "\t Copy %u bytes from %08X to %08X\n", chunk.copyLength, ram,
             chunk.flashAddress);
    if (nxp.CopyToFlash(chunk.flashAddress, ram, chunk.copyLength) != aErrNone) {
        Log::log(DEBUG_Updater, "\t Transfer to flash failed\n");
        return false;
    }
    const uint32_t skip =
        chunk.flashAddress < kRemappedBytes ? kRemappedBytes - chunk.flashAddress : 0;
    if (skip < chunk.copyLength &&
        nxp.Compare(chunk.flashAddress + skip, ram + skip, chunk.copyLength - skip) != aErrNone) {
        Log::log(DEBUG_Updater, "\t Flash differs from RAM after the copy\n");
        return false;
    }
    return true;
}

}  // namespace

std::vector<LpcFlashChunk> _lpc_flash_chunks(uint32_t address, uint32_t imageLength) {
    std::vector<LpcFlashChunk> chunks;
    for (uint32_t offset = 0; offset < imageLength;) {
        LpcFlashChunk c;
        c.flashAddress = address + offset;
        c.offset = offset;
        c.length = std::min(kChunkSize, imageLength - offset);
        // Whole words go to RAM, and the copy takes one of the sizes the
        // chip accepts.
        c.copyLength = NXPSerialClass::CopyLength((c.length + 3u) & ~3u);
        c.firstSector = NXPSerialClass::SectorFromAddress(c.flashAddress);
        c.lastSector = NXPSerialClass::SectorFromAddress(c.flashAddress + c.copyLength - 1);
        chunks.push_back(c);
        offset += c.length;
    }
    return chunks;
}

bool _get_fingerprint_lpc(const std::string& port, unsigned baud, Fingerprint& fingerprint) {
    NXPSerialClass nxp;
    aErr err = nxp.Connect(port.c_str(), baud);
    if (err != aErrNone) {
        Log::log(DEBUG_APP, "ERROR %d ==> Could not open serial port\n", int(err));
        return false;
    }
    Log::log(DEBUG_APP, "\n\tSync to Device:\n");
    err = nxp.Sync();
    if (err != aErrNone && !sAlreadySynchronised(nxp)) {
        Log::log(DEBUG_APP, "ERROR %d ==> Could not communicate with device over serial port\n",
                 int(err));
        return false;
    }
    Log::log(DEBUG_APP, "\n\tGet Info from Device:\n");
    if (nxp.GetDeviceID() != aErrNone) {
        Log::log(DEBUG_APP, "\tERROR ==> Got no response from chip\n");
        return false;
    }
    for (int i = 0; i < 4; ++i) fingerprint.words[i] = nxp.deviceID()[i];
    return true;
}

bool _recover_firmware_lpc(UpdaterDisplayInterface& display, const BirdFile& file,
                           const std::string& port, unsigned baud,
                           const Fingerprint& /*fingerprint*/) {
    NXPSerialClass nxp;
    if (nxp.Connect(port.c_str(), baud) != aErrNone) {
        Log::log(DEBUG_Network, "Could not connect to %s\n", port.c_str());
        return false;
    }
    Log::log(DEBUG_Updater, "\n\tUnlock Memory:\n");
    if (nxp.Unlock() != aErrNone) {
        Log::log(DEBUG_Network, "Could not unlock\n");
        display.message(UpdaterDisplayInterface::Error, "Recovery Error: the chip did not unlock");
        return false;
    }
    Log::log(DEBUG_Updater, "\n\tPrepare ALL memory for update:\n");
    if (nxp.Prepare(kFirstSector, kLastSector) != aErrNone) {
        Log::log(DEBUG_Network, "Could not prepare\n");
        display.message(UpdaterDisplayInterface::Error,
                        "Recovery Error: the flash could not be prepared for erasing");
        return false;
    }
    Log::log(DEBUG_Updater, "\n\tErase all memory before update:\n");
    if (nxp.Erase(kFirstSector, kLastSector) != aErrNone) {
        Log::log(DEBUG_Network, "Could not erase\n");
        display.message(UpdaterDisplayInterface::Error, "Recovery Error: the flash was not erased");
        return false;
    }
    nxp.SetEcho(false);
    Log::log(DEBUG_Updater, "Updating device firmware: \n");
    Log::log(DEBUG_Updater, "Transferring firmware to device from [%s]\n", file.Path().c_str());

    const std::vector<BirdBlock> blocks = file.FindBlocks(BLOCK_FIRMWARE);
    const int count = int(blocks.size()) - 1;
    uint32_t total = 0;
    int number = 0;
    for (const BirdBlock& block : blocks) {
        ++number;
        if (block.length < 4) continue;  // no image at all
        const uint32_t imageBytes = block.length - 4;
        if (imageBytes == 4) break;  // a 4-byte image ends the firmware
        const uint8_t* image = block.data + 4;
        display.message(UpdaterDisplayInterface::Info, "Transferring firmware block %d of %d, %u bytes",
                        number, count, imageBytes);
        display.display_progress(true);
        Log::log(DEBUG_Updater, "Transferring firmware block: %u bytes to address 0x%08X\n",
                 imageBytes, block.address);
        for (const LpcFlashChunk& chunk : _lpc_flash_chunks(block.address, imageBytes)) {
            if (!sWriteChunk(nxp, image, chunk)) {
                display.display_progress(false);
                display.message(UpdaterDisplayInterface::Error,
                                "Recovery Error writing %u bytes to flash at 0x%08X",
                                chunk.length, chunk.flashAddress);
                return false;
            }
            display.update_progress(double(chunk.offset + chunk.length) / imageBytes, nullptr);
        }
        display.display_progress(false);
        total += imageBytes;
    }
    display.message(UpdaterDisplayInterface::Info, "Transferred %d blocks, %u total bytes", count,
                    total);

    const aErr err = nxp.SetEcho(true);
    if (err != aErrNone) {
        display.message(UpdaterDisplayInterface::Error,
                        "Recovery Error transfering data to device ==> [%d, %s]", int(err),
                        aError_GetErrorText(err));
        return false;
    }
    display.message(UpdaterDisplayInterface::Info, "Rebooting Device");
    nxp.ExecuteFrom(0);
    return true;
}
