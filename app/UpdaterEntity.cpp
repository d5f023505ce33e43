/*
 * Drives a device's upgrade command, where every request first discards stale replies, then sends
 * an option byte plus payload and waits for the reply that matches the command and an expected
 * option. Loader path: LoaderInit, then TransferPrepare and LoaderTransfer for each loader block,
 * then LoaderStart, which reconnects when the device restarts under it. Firmware path:
 * TransferPrepare and FirmwareTransfer for each block, which sends device-sized chunks, checks and
 * writes each one, with up to five tries per block, then LoaderReboot waits for the link to drop.
 * The missedReply flag, set by a timed-out wait and read by the next request, makes that request
 * wait out a late reply before dropping it.
 */
#include "UpdaterEntity.h"

#include <cstring>
#include <vector>

#include "Log.h"
#include "Lumivance2/common/aDefs.h"
#include "Lumivance2/common/aTime.h"
#include "Lumivance2/common/aUEI.h"
#include "firmware/BirdFile.h"
#include "objects/SystemClass.h"

using Morvanex::Lumivance::Link;
using Morvanex::Lumivance::Module;
using Morvanex::Lumivance::SystemClass;

namespace {

// Tries in each of the two loops of _reconnect, so up to ten connection attempts in all.
constexpr unsigned kReconnectAttempts = 5;
// One spinner pass while waiting for the reboot; the single wait on a router link; and the unit of
// the kUpgradeMaxRebootPasses bound.
constexpr unsigned kRebootPassMs = 250;
// How often a direct link is checked for the drop after REBOOT.
constexpr unsigned kRebootPollMs = 10;
// Tries per firmware block in _send_firmware_blocks before the whole transfer stops.
constexpr unsigned kFirmwareAttempts = 5;

// Big-endian read: bytes 00 01 02 03 give 0x00010203; every block's first four bytes are its
// address in this form.
uint32_t readBE32(const uint8_t* p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}

// Plain byte sum compared against the device's UPGRADE_SUM reply: {1, 2, 255} gives 258.
unsigned byteSum(const uint8_t* data, unsigned length) {
    unsigned sum = 0;
    for (unsigned i = 0; i < length; ++i) sum += data[i];
    return sum;
}

}  // namespace

UpdaterEntity::~UpdaterEntity() = default;

// `validate` turns on the UPGRADE_SUM check after each block transfer; `router` makes LoaderReboot
// wait one pass instead of polling for a link drop.
aErr UpdaterEntity::init(Module* m, unsigned char index, bool validate, bool router) {
    module = m;
    validateBlocks = validate;
    viaRouter = router;
    // Cleared on each init, so UEI transfers only follow a fresh successful CheckUEIDataSupport.
    ueiDataSupported = false;
    return EntityClass::init(m, cmdUPGRADE, index);
}

// Without a module or link there is nothing to drain. After a timed-out wait it first sleeps the
// grace period, so a reply that arrives late is discarded here rather than taken as the answer to
// the next request.
void UpdaterEntity::_drop_stale_replies() {
    if (!module || !module->getLink()) return;
    if (missedReply) {
        aTime_MSSleep(kUpgradeLateReplyGraceMs);
        missedReply = false;
    }
    // Matches on the command byte alone, so queued upgrade replies of every option from this
    // module address are dropped.
    const uint8_t match[1] = {cmdUPGRADE};
    module->getLink()->dropPackets(module->getModuleAddress(), match, 1);
}

// Packs the option at byte 0 and the payload after it, so the packet is payloadLength + 1 bytes;
// the payload must fit in aPACKET_MAXDATA with that option byte.
aErr UpdaterEntity::_request(uint8_t option, const uint8_t* payload, uint8_t payloadLength) {
    _drop_stale_replies();
    uint8_t bytes[aPACKET_MAXDATA];
    bytes[0] = option;
    if (payloadLength) std::memcpy(&bytes[1], payload, payloadLength);
    return sendPacket(cmdUPGRADE, uint8_t(payloadLength + 1), bytes);
}

// The match is command plus expected option, so the reply's data starts at reply[2]. replyLength
// enters as 2, the number of match bytes, and the callers read it afterwards as the reply length.
aErr UpdaterEntity::_await(uint8_t replyOption, uint8_t* reply, uint8_t& replyLength) {
    const uint8_t match[2] = {cmdUPGRADE, replyOption};
    replyLength = 2;
    aErr err = receivePacket(match, &replyLength, reply);
    if (err == aErrTimeout) missedReply = true;
    return err;
}

aErr UpdaterEntity::LoaderInit() {
    Log::log(DEBUG_Network_FIRM, "NETWORK: Loader Initialization {cmdUPGRADE, val_UPGRADE_INIT}\n");
    aErr err = _request(val_UPGRADE_INIT, nullptr, 0);
    if (err != aErrNone) {
        Log::log(DEBUG_Network_FIRM, "NETWORK: Error sending UPGRADE_INIT (%d)\n", int(err));
        return err;
    }
    uint8_t reply[aPACKET_MAXDATA];
    uint8_t length = 0;
    err = _await(val_UPGRADE_INIT, reply, length);
    if (err != aErrNone) return err;
    // The reply needs more than 5 bytes so that reply[2..5] holds the load base, which is only
    // logged.
    if (length <= 5) return aErrPacket;
    uint32_t base = readBE32(&reply[2]);
    Log::log(DEBUG_Network_FIRM, "NETWORK: load base = %d [%08X]\n", int(base), base);
    return aErrNone;
}

// Sends the block's flags and its big-endian address from its first four bytes. The UPGRADE_STATUS
// reply carries status at reply[2], 0 meaning accepted, and the granted block size at reply[3..4].
// The incoming blockSize is only logged and is then overwritten.
aErr UpdaterEntity::TransferPrepare(const uint8_t* data, unsigned length, uint8_t flags,
                                    uint16_t& blockSize) {
    // A block shorter than its four address bytes is rejected before anything is sent.
    if (!data || length < 4) return aErrParam;
    uint32_t address = readBE32(data);
    Log::log(DEBUG_Network_FIRM, "NETWORK: TransferPrepare(..., %d, %02X, %d)\n", int(length),
             flags, int(blockSize));
    Log::log(DEBUG_Network_FIRM,
             "NETWORK: TransferPrepare {cmdUPGRADE, val_UPGRADE_PREPARE, %02X, [%02X %02X %02X "
             "%02X]} \n",
             flags, data[0], data[1], data[2], data[3]);
    Log::log(DEBUG_Network_FIRM, "NETWORK: Address: %d\n", int(address));
    const uint8_t payload[5] = {flags, uint8_t(address >> 24), uint8_t(address >> 16),
                                uint8_t(address >> 8), uint8_t(address)};
    aErr err = _request(val_UPGRADE_PREPARE, payload, sizeof payload);
    if (err != aErrNone) {
        Log::log(DEBUG_Network_FIRM, "NETWORK: Error sending UPGRADE_PREPARE (%d)\n", int(err));
        return err;
    }
    uint8_t reply[aPACKET_MAXDATA];
    uint8_t replyLength = 0;
    err = _await(val_UPGRADE_STATUS, reply, replyLength);
    if (err != aErrNone) return err;
    // A reply too short for status and block size counts as a refusal.
    if (replyLength < 5 || reply[2] != 0) {
        Log::log(DEBUG_Network_FIRM,
                 "NETWORK: Invalid or error reply when initializing loader for firmware.\n");
        return aErrInvalidOption;
    }
    // Big-endian size: reply bytes 02 00 grant 512 bytes per chunk.
    blockSize = uint16_t(reply[3] << 8 | reply[4]);
    Log::log(DEBUG_Network_FIRM, "NETWORK: Loader validated firmware init [%d block size]\n",
             int(blockSize));
    return aErrNone;
}

// Disconnects, then tries up to five reconnects to the same module, then up to five USB connects
// to kUpgradeDefaultSerial, sleeping delayMs after each failure. With 500 ms that is up to ten
// sleeps, five seconds plus the connect times, and the last error is returned.
aErr UpdaterEntity::_reconnect(unsigned delayMs) {
    if (!module) return aErrConnection;
    module->disconnect();
    aErr err = aErrNotFound;
    for (unsigned attempt = 1; attempt <= kReconnectAttempts; ++attempt) {
        Log::log(DEBUG_Network, "NETWORK: Attempting to reconnect. Attempt: %d of %d\n",
                 int(attempt), int(kReconnectAttempts));
        err = module->reconnect();
        if (err == aErrNone) {
            Log::log(DEBUG_Network, "NETWORK: Reconnected to device\n");
            return aErrNone;
        }
        Log::log(DEBUG_Network, "NETWORK: Couldn't reconnect to device delaying: %d ms\n",
                 int(delayMs));
        aTime_MSSleep(delayMs);
    }
    // The second round connects over USB whatever link the module used before.
    for (unsigned attempt = 1; attempt <= kReconnectAttempts; ++attempt) {
        Log::log(DEBUG_Network, "NETWORK: Attempting to reconnect DEFAULT sn. Attempt: %d of %d\n",
                 int(attempt), int(kReconnectAttempts));
        err = module->connect(LINK_USB, kUpgradeDefaultSerial);
        if (err == aErrNone) {
            Log::log(DEBUG_Network, "NETWORK: Reconnected to device\n");
            return aErrNone;
        }
        Log::log(DEBUG_Network, "NETWORK: Couldn't reconnect to device delaying: %d ms\n",
                 int(delayMs));
        aTime_MSSleep(delayMs);
    }
    return err;
}

// Any failure after the first wait goes unanswered comes back as aErrTimeout, whatever the
// underlying error, and _transfer_loader accepts a timeout as a started loader.
aErr UpdaterEntity::LoaderStart() {
    Log::log(DEBUG_Network_FIRM, "NETWORK: Loader Start {cmdUPGRADE, val_UPGRADE_LOAD}\n");
    aErr err = _request(val_UPGRADE_LOAD, nullptr, 0);
    if (err != aErrNone) {
        Log::log(DEBUG_Network_FIRM, "NETWORK: Error sending UPGRADE_LOAD (%d)\n", int(err));
        return err;
    }
    uint8_t reply[aPACKET_MAXDATA];
    uint8_t length = 0;
    if (_await(val_UPGRADE_LOAD, reply, length) == aErrNone) {
        Log::log(DEBUG_Network_FIRM, "NETWORK: Loader validated start\n");
        return aErrNone;
    }
    // No answer: the device most likely restarted into its loader and
    // re-enumerated; find it again and look for the answer there.
    err = _reconnect(500);
    if (err != aErrNone) {
        Log::log(DEBUG_Network_FIRM, "NETWORK: Invalid or reply when starting loader. [%d, %s]\n",
                 int(err), aError_GetErrorText(err));
        return aErrTimeout;
    }
    err = _await(val_UPGRADE_LOAD, reply, length);
    if (err != aErrNone) {
        Log::log(DEBUG_Network_FIRM,
                 "NETWORK: Invalid or reply when starting loader (Reconnect). [%d, %s]\n", int(err),
                 aError_GetErrorText(err));
        return aErrTimeout;
    }
    Log::log(DEBUG_Network_FIRM, "NETWORK: Loader validated start (Reconnect)\n");
    return aErrNone;
}

// Only a success sets ueiDataSupported; a failure leaves it as it was, which is false after init.
aErr UpdaterEntity::CheckUEIDataSupport() {
    if (!module) return aErrConnection;
    aErr err = module->hasUEI(cmdUPGRADE, val_UPGRADE_DATA_UEI, 0, Morvanex::Lumivance::kHasUEISet);
    Log::log(DEBUG_Network_FIRM, "NETWORK: CheckUEIDataSupport: Error: %d\n", int(err));
    if (err == aErrNone) ueiDataSupported = true;
    return err;
}

// Pooled packets are switched on only when the top bit of the protocol features is set; without
// that bit it succeeds without changing the link.
aErr UpdaterEntity::CheckPooledPacketsSupport() {
    if (!module) return aErrConnection;
    SystemClass system;
    system.init(module, 0);
    unsigned int features = 0;
    aErr err = system.getProtocolFeatures(&features);
    Log::log(DEBUG_Network_FIRM, "NETWORK: Protocol Version: %d Error: %d\n", int(features),
             int(err));
    if (err != aErrNone) return err;
    if (features & 0x80000000u) {
        Link* link = module->getLink();
        if (!link) return aErrConnection;
        return link->enablePooledPackets(true);
    }
    return aErrNone;
}

// Sends the whole slice in one setUEIBytes call with no per-packet replies. `sum` covers all of
// it, and `blocks` is set to 1 rather than added to.
aErr UpdaterEntity::_block_transfer_uei_helper(const uint8_t* data, unsigned length,
                                               unsigned& blocks, unsigned& sum) {
    Log::log(DEBUG_Network_FIRM,
             "\nNETWORK: Block Transfer {cmdUPGRADE, val_UPGRADE_DATA_UEI, %d} \n", int(length));
    _drop_stale_replies();
    aErr err = setUEIBytes(val_UPGRADE_DATA_UEI, data, length);
    if (err == aErrTimeout) missedReply = true;
    if (err != aErrNone) {
        Log::log(DEBUG_Network_FIRM, "\nNETWORK: Error sending UPGRADE_DATA_UEI (%d)\n", int(err));
        return err;
    }
    sum = byteSum(data, length);
    blocks = 1;
    Log::log(DEBUG_Network_FIRM, "\nNETWORK: accepted %d bytes \n", int(length));
    return aErrNone;
}

// Sends `length` bytes and adds the packet count to the caller's `blocks`. Without UEI, each
// packet carries at most kUpgradeDataPerPacket bytes, and the device replies with the count it
// took. With a limit of 32, 100 bytes go as 32, 32, 32 and 4 and add four to `blocks`. When
// validateBlocks is set, the device's 32-bit sum must then equal the sum of exactly these bytes.
aErr UpdaterEntity::_block_transfer(const uint8_t* data, unsigned length, unsigned& blocks) {
    Log::log(DEBUG_Network_FIRM, "\nNETWORK: Block Transfer\n");
    unsigned sum = 0;
    unsigned sent = 0;
    aErr err = aErrNone;
    if (ueiDataSupported) {
        err = _block_transfer_uei_helper(data, length, blocks, sum);
        if (err != aErrNone) return err;
        sent = length;
    } else {
        unsigned resends = 0;
        // The loop ends when every byte is sent or err is set, and a stop is looked for before
        // each packet.
        while (sent < length && err == aErrNone) {
            if (cancelled()) {
                err = aErrCancel;
                break;
            }
            unsigned n =
                length - sent < kUpgradeDataPerPacket ? length - sent : kUpgradeDataPerPacket;
            Log::log(DEBUG_Network_FIRM,
                     "\nNETWORK: Block Transfer {cmdUPGRADE, val_UPGRADE_DATA, %d} \n", int(n));
            err = _request(val_UPGRADE_DATA, data + sent, uint8_t(n));
            if (err != aErrNone) {
                Log::log(DEBUG_Network_FIRM, "\nNETWORK: Error sending UPGRADE_DATA (%d)\n",
                         int(err));
                return err;
            }
            uint8_t reply[aPACKET_MAXDATA];
            uint8_t replyLength = 0;
            // Any wait failure becomes aErrPacket, and a timeout has already set missedReply for
            // the next request.
            if (_await(val_UPGRADE_DATA, reply, replyLength) != aErrNone) {
                Log::log(DEBUG_Network_FIRM,
                         "\nNETWORK(DATA): No reply when initializing upgrade.\n");
                err = aErrPacket;
                break;
            }
            // A reply with no count byte counts as 0 accepted, so the same slice is sent again.
            unsigned accepted = replyLength > 2 ? reply[2] : 0;
            if (accepted != n) {
                Log::log(DEBUG_Network_FIRM,
                         "\nNETWORK: Invalid upgrade transfer response [%d != %d].\n",
                         int(accepted), int(n));
                // The same bytes go again, but a device that never takes
                // them must not keep the tool here for ever.
                if (++resends > kUpgradeMaxDataResends) {
                    Log::log(DEBUG_Network_FIRM,
                             "\nNETWORK: Giving up after %u resends of the same data.\n",
                             kUpgradeMaxDataResends);
                    err = aErrPacket;
                }
                // continue re-tests the loop condition, so an err set just above ends the loop;
                // otherwise the same slice goes again.
                continue;
            }
            // The resend limit counts consecutive refusals of one slice, not refusals over the
            // whole transfer.
            resends = 0;
            sum += byteSum(data + sent, n);
            sent += n;
            ++blocks;
            Log::log(DEBUG_Network_FIRM, "\nNETWORK: accepted %d more bytes (%d of %d remaining)\n",
                     int(n), int(length - sent), int(length));
        }
    }
    Log::log(DEBUG_Network_FIRM, "\nNETWORK: transferred %d of %d bytes\n", int(sent), int(length));
    // With validation off, a transfer that sent every byte succeeds without asking the device for
    // its sum.
    if (err != aErrNone || !validateBlocks) return err;

    Log::log(DEBUG_Network_FIRM,
             "\nNETWORK: Block Transfer Validation {cmdUPGRADE, val_UPGRADE_SUM}\n");
    _request(val_UPGRADE_SUM, nullptr, 0);  // a lost request shows as a missing reply
    uint8_t reply[aPACKET_MAXDATA];
    uint8_t replyLength = 0;
    if (_await(val_UPGRADE_STATUS, reply, replyLength) != aErrNone) {
        Log::log(DEBUG_Network_FIRM, "\nNETWORK(STATUS): No reply when initializing upgrade.\n");
        return aErrPacket;
    }
    // A reply with no status byte reads as 0xFF and fails. A reply shorter than 7 bytes has no sum
    // and fails as well.
    uint8_t status = replyLength > 2 ? reply[2] : 0xFF;
    uint32_t deviceSum = replyLength >= 7 ? readBE32(&reply[3]) : 0;
    // Any mismatch, such as 0x00001234 here against another value from the device, returns
    // aErrInvalidOption; FirmwareTransfer passes it on, and _send_firmware_blocks then retries the
    // whole block.
    if (status != 0 || replyLength < 7 || deviceSum != sum) {
        Log::log(0, "\nNETWORK: Unable to validate transfer [%02X] [%08X != %08X].\n", status, sum,
                 deviceSum);
        return aErrInvalidOption;
    }
    Log::log(DEBUG_Network_FIRM, "\nNETWORK: Validate transfer [%02X] [%08X == %08X][%d blocks].\n",
             status, sum, deviceSum, int(blocks));
    return aErrNone;
}

// Sends the loader block after its address as a single _block_transfer, with no block-size
// chunking and no FirmwareWrite.
aErr UpdaterEntity::LoaderTransfer(const uint8_t* data, unsigned length) {
    if (!data || length < 4) return aErrParam;
    Log::log(DEBUG_Network_FIRM, "NETWORK: Loader Transfer (addr=%08X, len=%d)\n", readBE32(data),
             int(length - 4));
    unsigned blocks = 0;
    return _block_transfer(data + 4, length - 4, blocks);
}

// Asks the loader to write the last `count` bytes it received, sent as two big-endian bytes: 300
// goes as 01 2C. Only status 0 in the reply succeeds.
aErr UpdaterEntity::FirmwareWrite(unsigned count) {
    Log::log(DEBUG_Network_FIRM, "NETWORK: Firmware Write {cmdUPGRADE, val_UPGRADE_WRITE, %d}\n\n",
             int(count));
    const uint8_t payload[2] = {uint8_t(count >> 8), uint8_t(count)};
    aErr err = _request(val_UPGRADE_WRITE, payload, sizeof payload);
    if (err != aErrNone) {
        Log::log(DEBUG_Network_FIRM, "NETWORK: Error sending UPGRADE_WRITE (%d, %s)\n", int(err),
                 aError_GetErrorText(err));
        return err;
    }
    uint8_t reply[aPACKET_MAXDATA];
    reply[2] = 0xFF;
    uint8_t replyLength = 0;
    err = _await(val_UPGRADE_STATUS, reply, replyLength);
    // A failed wait or a missing status byte gives 0xFF, so both fail like a refused write.
    uint8_t status = replyLength > 2 ? reply[2] : 0xFF;
    if (err != aErrNone || status != 0) {
        Log::log(DEBUG_Network_FIRM,
                 "NETWORK: invalid or error reply when loader writing firmware.\n\n");
        return aErrInvalidOption;
    }
    Log::log(DEBUG_Network_FIRM, "NETWORK: Loader validated write\n\n");
    return aErrNone;
}

// Splits the image after the four address bytes into chunks of the granted blockSize, then sends
// each chunk with a checked _block_transfer and writes it with FirmwareWrite. A 1028-byte block
// with blockSize 512 gives two 512-byte chunks. Progress divides by the full length: after the
// first chunk it is 516 / 1028, and at the end it is 1.0.
aErr UpdaterEntity::FirmwareTransfer(const uint8_t* data, unsigned length, uint16_t blockSize,
                                     UpdaterDisplayInterface& display) {
    if (!data || length < 4) return aErrParam;
    Log::log(DEBUG_Network_FIRM, "NETWORK: Firmware Transfer (addr=%08X, len=%d)\n", readBE32(data),
             int(length - 4));
    const uint8_t* image = data + 4;
    unsigned remaining = length - 4;
    unsigned blocks = 0;
    aErr err = aErrNone;
    display.display_progress(true);
    while (remaining > 0 && err == aErrNone) {
        if (blockSize == 0) {
            // Chunks of 0 bytes would never finish the block.
            Log::log(DEBUG_Network_FIRM, "NETWORK: Device granted a block size of 0\n");
            err = aErrInvalidOption;
            break;
        }
        if (cancelled()) {
            err = aErrCancel;
            break;
        }
        unsigned chunk = remaining < blockSize ? remaining : blockSize;
        unsigned chunkBlocks = 0;
        err = _block_transfer(image, chunk, chunkBlocks);
        if (err != aErrNone) break;
        image += chunk;
        remaining -= chunk;
        ++blocks;
        display.update_progress(double(length - remaining) / double(length), nullptr);
        Log::log(DEBUG_Network_FIRM, "\nNETWORK: accepted %d more bytes (%d of %d remaining)\n",
                 int(chunk), int(remaining), int(length));
        // A failed write ends the loop through its condition, and its error is the one returned.
        err = FirmwareWrite(chunk);
    }
    display.display_progress(false);
    Log::log(DEBUG_Network_FIRM, "NETWORK: transferred %d of %d bytes\n", int(length - remaining),
             int(length));
    if (err != aErrNone) {
        // A warning on the display (its line, not a raw log line that would
        // break a redrawn screen): the block is usually tried again.
        if (deviceSerial)
            display.message(UpdaterDisplayInterface::Error,
                            "warning: device %08X: a firmware transfer failed (%s)", deviceSerial,
                            aError_GetErrorText(err));
        else
            display.message(UpdaterDisplayInterface::Error,
                            "warning: a firmware transfer failed (%s)", aError_GetErrorText(err));
    }
    return err;
}

// The result is only whether REBOOT could be sent; a link that never drops or a stop during the
// wait changes nothing but the warning.
aErr UpdaterEntity::LoaderReboot(UpdaterDisplayInterface& display) {
    Log::log(DEBUG_Network_FIRM, "NETWORK: LoaderReboot {cmdUPGRADE, val_UPGRADE_REBOOT}\n");
    aErr result = _request(val_UPGRADE_REBOOT, nullptr, 0);
    if (result != aErrNone) Log::log(DEBUG_Network_FIRM, "NETWORK: Error sending Loader REBOOT\n");
    // A direct link drops when the device restarts; a router's link stays up,
    // so one pass is enough there. The drop is looked for every few
    // milliseconds (the spinner turns every pass); the wait is bounded for a
    // device that never goes away, and a stop ends it (the firmware is
    // written by then).
    unsigned waited = 0;
    bool stayedUp = false;
    // On a router link: one pass of sleep and one spinner update, with no polling.
    if (viaRouter && module && module->isConnected()) {
        aTime_MSSleep(kRebootPassMs);
        display.update_spinner(true, "Verifying Update");
    }
    // A stop ends the poll without setting stayedUp, so no warning is shown.
    while (!viaRouter && module && module->isConnected() && !cancelled()) {
        aTime_MSSleep(kRebootPollMs);
        waited += kRebootPollMs;
        if (waited % kRebootPassMs == 0) {
            display.update_spinner(true, "Verifying Update");
            Log::log(DEBUG_Network_FIRM, "Waiting for link to drop.\n");
            Log::log(DEBUG_Network_FIRM, "Rebooting Device\n");
        }
        // The bound is kUpgradeMaxRebootPasses × 250 ms; the warning shows it in whole seconds
        // through integer division.
        if (waited >= kUpgradeMaxRebootPasses * kRebootPassMs) {
            Log::log(DEBUG_Network_FIRM, "Link did not drop after %u ms; not waiting longer.\n",
                     waited);
            stayedUp = true;
            break;
        }
    }
    display.update_spinner(false, "Verifying Update");
    // Every chunk was checked and written before REBOOT, so the update stands;
    // but the new firmware only runs once the device restarts.
    if (stayedUp)
        display.message(UpdaterDisplayInterface::Error,
                        "Warning: the device did not restart: its link was still up %u seconds "
                        "after REBOOT. The firmware was written and checked; restart the device "
                        "to run it.",
                        kUpgradeMaxRebootPasses * kRebootPassMs / 1000);
    return result;
}

// Uses a checked, direct-link entity that takes its stop flag from `cancel`. After LoaderInit,
// each loader block is prepared and sent; LoaderStart runs only when every block got through and
// no stop came.
aErr _transfer_loader(UpdaterDisplayInterface& display, Module& module, const BirdFile& birdFile,
                      const std::atomic<bool>* cancel) {
    UpdaterEntity entity;
    entity.init(&module, 0, true, false);
    entity.setCancel(cancel);
    aErr err = entity.LoaderInit();
    if (err != aErrNone) {
        Log::log(DEBUG_Updater, "Error starting loader [%d, %s].\n", int(err),
                 aError_GetErrorText(err));
        return err;
    }
    display.message(UpdaterDisplayInterface::Info, "Transferring loader to device");
    std::vector<BirdBlock> blocks = birdFile.FindBlocks(BLOCK_LOADER);
    display.display_progress(true);
    unsigned number = 1;
    // `number` and `total` advance only for blocks that were sent, so the summary counts the
    // successful blocks.
    unsigned total = 0;
    // The loader only runs when every block of it arrived: the first failed
    // block decides the result even when later blocks go through.
    aErr failed = aErrNone;
    for (size_t i = 0; i < blocks.size(); ++i) {
        const BirdBlock& b = blocks[i];
        if (entity.cancelled()) {
            err = aErrCancel;
            break;
        }
        display.message(UpdaterDisplayInterface::Info,
                        "Transferring loader block %d of %d, %d bytes", int(number),
                        int(blocks.size()), int(b.length));
        uint16_t blockSize = 0;
        err = entity.TransferPrepare(b.data, b.length, b.flags, blockSize);
        // A prepare timeout does not stop the loop, and the block is sent anyway; any other
        // prepare error ends the loop and is returned.
        if (err != aErrNone && err != aErrTimeout) {
            Log::log(DEBUG_Updater, "Error Preparing transfer [%d, %s].\n", int(err),
                     aError_GetErrorText(err));
            break;
        }
        err = entity.LoaderTransfer(b.data, b.length);
        if (err != aErrNone) {
            Log::log(DEBUG_Updater, "Error loader transfer [%d, %s].\n", int(err),
                     aError_GetErrorText(err));
            if (failed == aErrNone) failed = err;
            continue;
        }
        total += b.length;
        ++number;
    }
    display.message(UpdaterDisplayInterface::Info, "Transferred %d blocks, %d total bytes",
                    int(number - 1), int(total));
    display.display_progress(false);
    if (err == aErrNone && failed != aErrNone) err = failed;
    if (err == aErrNone && entity.cancelled()) err = aErrCancel;
    if (err == aErrNone) {
        display.message(UpdaterDisplayInterface::Info, "Starting Load on Device");
        err = entity.LoaderStart();
        if (err == aErrTimeout) {
            Log::log(DEBUG_Updater,
                     "Timeout on LoaderStart. Usually indicates this is an iMX Load ignore err.\n");
            err = aErrNone;
        } else if (err != aErrNone) {
            display.message(UpdaterDisplayInterface::Error, "Error starting loader [%d, %s]",
                            int(err), aError_GetErrorText(err));
        }
    }
    return err;
}

aErr _send_firmware_blocks(UpdaterDisplayInterface& display, UpdaterEntity& entity,
                           const BirdFile& birdFile, bool useUEIBytes) {
    // UEI transfer is used only when it is asked for and the device supports it; the result of
    // enabling pooled packets is ignored.
    if (useUEIBytes && entity.CheckUEIDataSupport() == aErrNone) entity.CheckPooledPacketsSupport();
    Log::log(DEBUG_Updater, "Transferring firmware to device %s\n", birdFile.Path().c_str());
    std::vector<BirdBlock> blocks = birdFile.FindBlocks(BLOCK_FIRMWARE);
    aErr err = aErrNone;
    unsigned sent = 0;
    unsigned total = 0;
    for (size_t i = 0; i < blocks.size(); ++i) {
        const BirdBlock& b = blocks[i];
        for (unsigned attempt = 0; attempt < kFirmwareAttempts; ++attempt) {
            if (entity.cancelled()) {
                err = aErrCancel;
                break;
            }
            display.message(UpdaterDisplayInterface::Info,
                            "Transferring firmware block %u of %u, %d bytes", unsigned(i + 1),
                            unsigned(blocks.size()), int(b.length));
            if (attempt > 0)
                display.message(UpdaterDisplayInterface::Info, "  Retry %d", int(attempt));
            uint16_t blockSize = 0;
            err = entity.TransferPrepare(b.data, b.length, b.flags, blockSize);
            // A prepare failure ends the tries for this block at once, so it is not retried.
            if (err != aErrNone) {
                Log::log(DEBUG_Updater, "Error firmware transfer init: [%d, %s].\n", int(err),
                         aError_GetErrorText(err));
                break;
            }
            err = entity.FirmwareTransfer(b.data, b.length, blockSize, display);
            // Success or a stop leaves the retry loop; any other transfer error starts the next
            // try, up to kFirmwareAttempts.
            if (err == aErrNone || err == aErrCancel) break;
            Log::log(DEBUG_Updater, "Error firmware transfer [%d, %s].\n", int(err),
                     aError_GetErrorText(err));
        }
        // A block that failed every try, or a stop, ends the transfer, so later blocks are never
        // sent.
        if (err != aErrNone) {
            Log::log(DEBUG_Updater, "Error firmware transfer block failed.\n");
            break;
        }
        ++sent;
        total += b.length;
    }
    display.message(UpdaterDisplayInterface::Info, "Transferred %d blocks, %d total bytes",
                    int(sent), int(total));
    return err;
}

// Reboots the device only when every firmware block was sent, checked and written.
aErr _transfer_firmware(UpdaterDisplayInterface& display, Module& module, const BirdFile& birdFile,
                        bool viaRouter, bool useUEIBytes) {
    UpdaterEntity entity;
    entity.init(&module, 0, true, viaRouter);
    aErr err = _send_firmware_blocks(display, entity, birdFile, useUEIBytes);
    if (err == aErrNone) err = entity.LoaderReboot(display);
    return err;
}
