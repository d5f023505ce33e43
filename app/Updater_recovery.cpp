// Recovery through the processor's ROM boot loader: identify the processor
// (its fingerprint), ask the update server which device and build belong to
// it, and write the firmware, into an LPC17xx's flash through ISP or through
// an i.MX RT1050's live loader with the normal firmware transfer.
#include <cstdio>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "BirdFileHint.h"
#include "BuildTrust.h"
#include "DeviceAccess.h"
#include "DeviceQueries.h"
#include "Log.h"
#include "Lumivance2/common/aDefs.h"
#include "Lumivance2/common/aTime.h"
#include "Lumivance2/common/lvusb_driver.h"
#include "RecoverySteps.h"
#include "Updater.h"
#include "UpdaterEntity.h"
#include "firmware/BirdFile.h"
#include "objects/Module.h"
#include "objects/SystemClass.h"
#include "recovery/HID_SDPLoader.h"
#include "recovery/IMX1050MemoryMap.h"
#include "recovery/NXPSerial.h"
#include "recovery/SDPLoader.h"
#include "recovery/Serial_SDPLoader.h"
#include "server/UpdateServerRequest.h"
#include "store/BuildPath.h"
#include "store/UpdaterStore.h"

using Morvanex::Lumivance::Module;
using Morvanex::Lumivance::SystemClass;

namespace {

// With the one-second pause after each failed round, a device that never shows up is given roughly
// 15 seconds before the connection loops below give up.
constexpr unsigned kConnectAttempts = 15;
constexpr unsigned kConnectPauseMs = 1000;
// Recover_Firmware always fingerprints at this speed, whatever baud it is given for the write
// itself.
constexpr unsigned kFingerprintBaud = 115200;
// Get_Fingerprint stores one of these two values in the Updater's chipFamily, and Recover_Firmware
// reads it to choose the write path; any other value ends recovery with "Unknown device".
constexpr uint8_t kChipFamilyIMX = 1;
constexpr uint8_t kChipFamilyLPC = 2;
constexpr uint8_t kSystemUniqueIdentifier = 39;

// Most significant byte first: the bytes 20 20 00 00 give 0x20200000.
uint32_t bigEndian32(const uint8_t* p) {
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}

// Loads a live-loader file: a path as given, a store file through the
// device's record (header checked first). Throws on failure.
BirdFile loadLoaderFile(const std::string& path, const UpdaterStoreItem* item) {
    if (item) return item->ReadBirdFile(path);
    return BirdFile(path);
}

}  // namespace

// On failure `blocks` is left empty and `problem` holds the reason, so a caller never gets a
// partial set to send.
bool _recovery_loader_blocks(const BirdFile& file, std::vector<RecoveryLoaderBlock>& blocks,
                             std::string& problem) {
    // Cleared first so that nothing the caller passed in is mixed with this file's blocks.
    blocks.clear();
    for (const BirdBlock& block : file.FindBlocks(BLOCK_LOADER)) {
        // Every loader block begins with its 4-byte load address; a shorter
        // one cannot be placed anywhere.
        if (block.length < 4) {
            problem = "a loader block is shorter than its load address";
            blocks.clear();
            return false;
        }
        RecoveryLoaderBlock out;
        out.address = bigEndian32(block.data);
        // The data keeps only the bytes after the 4-byte address; a block of exactly 4 bytes gives
        // an empty payload.
        out.data.assign(block.data + 4, block.data + block.length);
        blocks.push_back(std::move(out));
    }
    if (blocks.empty()) {
        problem = "the file has no loader blocks";
        return false;
    }
    // Every block must land in RAM the ROM writes to, before anything is sent.
    for (size_t i = 0; i < blocks.size(); ++i) {
        const RecoveryLoaderBlock& b = blocks[i];
        // A block that a RAM region takes is accepted; otherwise regionAt names the region its
        // start falls in, if any, for the message.
        if (IMX1050::ramRegionOf(b.address, b.data.size())) continue;
        const IMX1050::MemoryRegion* at = IMX1050::regionAt(b.address);
        char text[256];
        std::snprintf(text, sizeof text,
                      "loader block %zu (%zu bytes at 0x%08X) is not inside the RT1050's RAM "
                      "(ITCM 0x00000000-0x0007FFFF, DTCM 0x20000000-0x2007FFFF, OCRAM "
                      "0x20200000-0x2027FFFF)%s%s",
                      i + 1, b.data.size(), b.address, at ? ": it starts in " : "",
                      at ? at->name : "");
        problem = text;
        blocks.clear();
        return false;
    }
    return true;
}

// The loader blocks are checked first, then sent one by one over the ROM's serial download
// protocol, and the ROM is then told to start them; nothing is sent when any block fails the
// check.
aErr _transfer_recovery_loader(UpdaterDisplayInterface& display, const BirdFile& file,
                               const std::string& port) {
    Log::log(DEBUG_Updater, "Transfer Loader via Serial Interface (iMX):\n");
    std::vector<RecoveryLoaderBlock> blocks;
    std::string problem;
    if (!_recovery_loader_blocks(file, blocks, problem)) {
        display.message(UpdaterDisplayInterface::Error, "Recovery loader %s: %s",
                        file.Path().c_str(), problem.c_str());
        return aErrParam;
    }

    std::unique_ptr<SDPLoader_Interface> transport;
    // The literal "USB" selects the HID transport with the RT1050's VID and PID; any other string
    // is taken as a serial device name.
    if (port == "USB")
        transport = std::make_unique<HID_SDPLoader>(IMX1050::VID, IMX1050::PID);
    else
        transport = std::make_unique<Serial_SDPLoader>(port);
    SDPLoader loader;
    loader.setLoader(std::move(transport));
    if (loader.init() != 0) {
        // Only on USB are the HID devices that _denied_hidraw_devices returns for this VID and PID
        // shown to explain the failure.
        if (port == "USB")
            _show_denied(display, _denied_hidraw_devices(IMX1050::VID, IMX1050::PID),
                         "the i.MX ROM's HID device");
        return aErrNotReady;
    }

    for (size_t i = 0; i < blocks.size(); ++i) {
        Log::log(DEBUG_Updater, "Writting Block: %zu, size %zu, address: %u\b", i,
                 blocks[i].data.size(), blocks[i].address);
        // The first failed block ends the transfer; blocks already written stay in the chip's RAM
        // and nothing is started.
        if (loader.writeLoader(blocks[i].data, blocks[i].address) != 0) return aErrConnection;
    }

    // The default start address is kept unless the first BLOCK_LOADER_START block has at least 4
    // bytes; later start blocks are never read because of the break.
    uint32_t start = IMX1050::DEFAULT_IMX_LOADER_IVT_ADDRESS;
    for (const BirdBlock& block : file.FindBlocks(BLOCK_LOADER_START)) {
        if (block.length >= 4) start = bigEndian32(block.data);
        break;
    }
    uint32_t status = 0;
    // `status` holds whatever the ROM reported and goes into the error message in hex.
    if (loader.startLoader(start, &status) != 0) {
        display.message(UpdaterDisplayInterface::Error,
                        "The i.MX ROM refused to start the recovery loader at 0x%08X (status "
                        "0x%08X)",
                        start, status);
        display.message(UpdaterDisplayInterface::Error,
                        "hint: a closed (secured) part starts only signed code; this recovery "
                        "loader is not signed for it");
        return aErrConnection;
    }
    return aErrNone;
}

// The live-loader file is chosen, verified and sent to the ROM, the loader is found again over
// USB, and its four identifier words become the fingerprint.
bool _get_fingerprint_imx(UpdaterDisplayInterface& display, Updater& updater,
                          const std::string& port, unsigned serial, const std::string& birdFile,
                          Fingerprint& fingerprint, bool resetAfter) {
    std::unique_ptr<UpdaterStore> store =
        _createUpdaterStore(display, updater.directory(), "_get_fingerprint_imx");
    if (!store) return false;
    // A serial of 0 stands for the placeholder serial, which selects a default recovery image.
    if (serial == 0) serial = kUpgradeDefaultSerial;
    UpdaterStoreItem item;
    const bool known = store->FindDevice(serial, &item);

    // Which live-loader file.
    std::string path;
    bool fromStore = false;
    if (!birdFile.empty()) {
        // An explicit file is only accepted together with a real serial number.
        if (serial == kUpgradeDefaultSerial) {
            display.message(UpdaterDisplayInterface::Error,
                            "Add serial number or remove the bird filename to use a default "
                            "recovery image.");
            return false;
        }
        path = birdFile;
    } else if (known) {
        path = item.settings.GetString(UPDATER_KEY_LATEST_DOWNLOAD, "");
        fromStore = true;
    } else {
        // Messages are muted while the download runs; a build of 0 or a device still missing from
        // the store leaves `path` empty.
        display.mute_messages(true);
        Log::log(DEBUG_APP, "Existing loader device not found. Downloading.\n");
        const uint32_t build = updater.Download_Firmware(serial, "", false, false);
        display.mute_messages(false);
        if (build != 0 && store->FindDevice(serial, &item)) {
            // A downloaded build is read from the device's store record as "<build>.bird", e.g.
            // build 4021 gives "4021.bird".
            path = std::to_string(build) + ".bird";
            fromStore = true;
        }
    }

    BirdFile file;
    try {
        file = loadLoaderFile(path, fromStore ? &item : nullptr);
    } catch (const std::exception& e) {
        Log::log(DEBUG_APP, "%s\n", e.what());
        return false;
    }
    // The live loader runs on the chip: with a signing key trusted, its file
    // is checked like any build before a byte of it is sent.
    BuildTrustVerdict verdict;
    // A store file is verified under its full path (directory, the serial's folder, the file
    // name); an explicit file under the path as given.
    const std::string checkedPath =
        fromStore ? BuildPath({updater.directory(), UpdaterStore::SerialName(serial), path})
                  : path;
    // The build passed is 0; the device's settings are used only for a store file, otherwise an
    // empty KeyValueStore.
    if (!updater.verify_image(file, checkedPath, serial, 0,
                              fromStore ? item.settings : KeyValueStore(), nullptr, verdict))
        return false;

    if (_transfer_recovery_loader(display, file, port) != aErrNone) {
        Log::log(DEBUG_APP, "Error loading liveloader.\n");
        return false;
    }

    Module module(0, uint8_t(0));
    // The network link is disabled before USB discovery; if that fails no connection is tried.
    if (_disableNet(module, display) != aErrNone) return false;
    for (unsigned round = 0; round < kConnectAttempts && !module.isConnected(); ++round) {
        // Rounds 2, 5, 8, 11 and 14 (counting from 0) first call Lumivance_libusb_exit to reset
        // libusb before discovering again.
        if ((round + 1) % 3 == 0) {
            Log::log(DEBUG_APP, "Failed enumeration after 3 tries, refreshing libusb context.\n");
            Lumivance_libusb_exit();
        }
        // The live loader enumerates with the placeholder serial number, or
        // with the device's own when its file was made for that device.
        module.discoverAndConnect(LINK_USB, kUpgradeDefaultSerial);
        if (!module.isConnected() && serial != kUpgradeDefaultSerial)
            module.discoverAndConnect(LINK_USB, serial);
        if (!module.isConnected()) aTime_MSSleep(kConnectPauseMs);
    }
    if (!module.isConnected()) {
        Log::log(DEBUG_APP, "Could not connect to device.\n");
        return false;
    }

    SystemClass system;
    system.init(&module, 0);
    // Words arrive in reverse: the values A, B, C, D read at indexes 0 to 3 are stored as words
    // {D, C, B, A}.
    for (unsigned index = 0; index < 4; ++index) {
        unsigned int value = 0;
        if (system.getUEI32(kSystemUniqueIdentifier, uint8_t(index), &value) != aErrNone) {
            Log::log(DEBUG_APP, "Error getting Identifier %u.\n", index);
            module.disconnect();
            return false;
        }
        fingerprint.words[3 - index] = value;
    }
    // Recover_Firmware passes false, so the live loader keeps running for _recover_firmware_imx to
    // connect to.
    if (resetAfter) system.reset();
    module.disconnect();
    return true;
}

// Each round tries the placeholder serial before the device's own, then sends the image with the
// normal firmware transfer; `err` carries a failure of either _disableNet or the transfer to the
// shared error message.
bool _recover_firmware_imx(UpdaterDisplayInterface& display, const BirdFile& file, unsigned serial,
                           bool useUEIBytes) {
    Module module(0, uint8_t(0));
    aErr err = _disableNet(module, display);
    if (err == aErrNone) {
        for (unsigned round = 0; round < kConnectAttempts; ++round) {
            module.discoverAndConnect(LINK_USB, kUpgradeDefaultSerial);
            if (module.isConnected()) break;
            module.discoverAndConnect(LINK_USB, serial);
            if (module.isConnected()) break;
            aTime_MSSleep(kConnectPauseMs);
        }
        if (!module.isConnected()) {
            display.message(UpdaterDisplayInterface::Error, "Could not connect to device");
            return false;
        }
        err = _transfer_firmware(display, module, file, false, useUEIBytes);
    }
    // Reached after _disableNet failures as well as after a transfer; only a failed connection
    // returns without this call.
    module.disconnect();
    if (err != aErrNone) {
        display.message(UpdaterDisplayInterface::Error, "Failed to transfer firmware");
        return false;
    }
    return true;
}

bool Updater::Get_Fingerprint(Fingerprint& fingerprint, std::string port, unsigned serial,
                              std::string birdFile, unsigned baud, bool resetAfter) {
    // Both ROM protocols need the port: say so at once when it cannot be
    // opened as a serial port, rather than trying each protocol on it.
    if (port != "USB") {
        // The probe is only opened to prove that the port works and is not used for either ROM
        // protocol.
        NXPSerialClass probe;
        const aErr err = probe.Connect(port.c_str(), baud);
        if (err != aErrNone) {
            display.message(UpdaterDisplayInterface::Error, "Cannot open serial port %s: %s",
                            port.c_str(), aError_GetErrorDescription(err));
            // An empty port name also gets a hint about which value to give.
            if (port.empty())
                display.message(UpdaterDisplayInterface::Error,
                                "hint: recovery needs the port of the chip's boot loader: -s PORT "
                                "(a serial device such as /dev/ttyUSB0) or -s USB (an i.MX RT1050 "
                                "on USB)");
            return false;
        }
    }
    bool answered = false;
    // The LPC17xx ISP is tried first on every port; `answered` reports whether the chip replied in
    // an ISP-like way even though the fingerprint failed.
    if (_get_fingerprint_lpc(port, baud, fingerprint, answered)) {
        chipFamily = kChipFamilyLPC;
        return true;
    }
    // A chip that answered as an LPC17xx is one: the i.MX serial download
    // bytes would only be more garbage in its command handler.
    if (answered) {
        chipFamily = kChipFamilyLPC;
        display.message(UpdaterDisplayInterface::Error,
                        "The LPC17xx on %s answers but does not take ISP commands", port.c_str());
        display.message(UpdaterDisplayInterface::Error,
                        "hint: it is probably still inside a command of an interrupted run: reset "
                        "or power-cycle the module (with its ISP entry pin held) and run again");
        return false;
    }
    // The family is set to i.MX before that attempt, so it stays i.MX even when the i.MX
    // fingerprint fails.
    chipFamily = kChipFamilyIMX;
    return _get_fingerprint_imx(display, *this, port, serial, birdFile, fingerprint, resetAfter);
}

bool Updater::Recover_Firmware(std::string port, unsigned build, unsigned baud, unsigned serial,
                               std::string birdFile, bool /*overrideModelCheck*/) {
    // Start time for the "Update time" line printed at the end.
    const uint64_t started = aTime_GetMSTicks();
    Fingerprint fingerprint;
    if (!Get_Fingerprint(fingerprint, port, serial, birdFile, kFingerprintBaud, false)) {
        display.message(UpdaterDisplayInterface::Error, "Could not get Device Identifier");
        return false;
    }

    // Without a file the server maps the fingerprint to the device's serial and default build;
    // with a file, the build is forced to 0 and the serial is kept as the caller gave it.
    if (birdFile.empty()) {
        uint32_t recoveredSerial = 0, defaultBuild = 0;
        UpdateServerRequest::SignedAnswer signedAnswer;
        if (!UpdateServerRequest::GetRecoveryInfoSigned(fingerprint, recoveredSerial, defaultBuild,
                                                        signedAnswer, serverUrl)) {
            display.message(UpdaterDisplayInterface::Error,
                            "Failed to retrieve recovery information from Morvanex server");
            // Either the server answered and does not know this chip, or it
            // could not be reached at all: a ping tells which.
            if (UpdateServerRequest::ping(serverUrl))
                display.message(UpdaterDisplayInterface::Error,
                                "hint: the update server does not know the fingerprint [ %08X "
                                "%08X %08X %08X ]: no device is registered with this chip",
                                fingerprint.words[0], fingerprint.words[1], fingerprint.words[2],
                                fingerprint.words[3]);
            else
                display.message(UpdaterDisplayInterface::Error,
                                "hint: the update server at %s could not be reached; the "
                                "fingerprint to look up is [ %08X %08X %08X %08X ]",
                                serverUrl.c_str(), fingerprint.words[0], fingerprint.words[1],
                                fingerprint.words[2], fingerprint.words[3]);
            return false;
        }
        // The signed answer is checked against this fingerprint before its serial or build is
        // used.
        if (!verify_recovery_answer(fingerprint, signedAnswer)) return false;
        serial = recoveredSerial;
        // A build given by the caller wins; 0 takes the server's default, e.g. build 0 with a
        // default of 512 gives 512.
        build = build != 0 ? build : defaultBuild;
    } else {
        build = 0;
    }

    BirdFile file;
    try {
        file = load_bird("Recovering", birdFile, serial, build, true);
    } catch (const std::exception& e) {
        display.message(UpdaterDisplayInterface::Error, "Failed to load bird file");
        _bird_file_hint(display, e);
        return false;
    }
    // A file that loads but holds no blocks at all is treated as a load failure.
    if (file.Blocks().empty()) {
        display.message(UpdaterDisplayInterface::Error, "Failed to load bird file");
        return false;
    }
    if (!verify_recovery_image(file, birdFile, serial, build, fingerprint)) return false;
    // Files with serial offsets are refused here, before any chip-specific write starts.
    if (file.HasSerialOffsets()) {
        display.message(UpdaterDisplayInterface::Error,
                        "Updater does not support offline recovery");
        return false;
    }
    if (file.FindBlocks(BLOCK_FIRMWARE).empty()) {
        display.message(UpdaterDisplayInterface::Error, "Recovery image %s has no firmware blocks",
                        file.Path().c_str());
        return false;
    }

    bool ok = false;
    // The i.MX path sends the image as it is; the LPC path first decodes its firmware blocks with
    // the fingerprint, and a failed decode stops before the port is opened again.
    if (chipFamily == kChipFamilyIMX) {
        ok = _recover_firmware_imx(display, file, serial, useUEIBytes);
    } else if (chipFamily == kChipFamilyLPC) {
        if (!file.DecodeFirmwareBlocks(fingerprint)) {
            display.message(UpdaterDisplayInterface::Error,
                            "Recovery image %s could not be decoded for this device",
                            file.Path().c_str());
            return false;
        }
        ok = _recover_firmware_lpc(display, file, port, baud, fingerprint, allowCodeReadProtection);
    } else {
        display.message(UpdaterDisplayInterface::Error, "Unknown device");
    }
    // Printed for every outcome of the write dispatch but not for the earlier returns; 12345 ms
    // shows as "12.3450 sec".
    display.message(UpdaterDisplayInterface::Info, "Update time: %.4f sec",
                    double(aTime_GetMSTicks() - started) / 1000.0);
    return ok;
}
