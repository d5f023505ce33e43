// Firmware update flow: choose the BIRD file, personalise it with the device's
// serial number, connect (directly or through a router), check the file
// against the device, send the loader, find the device again, send the
// firmware, and record the transfer in the device's settings.
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "BuildNumber.h"
#include "DeviceQueries.h"
#include "Log.h"
#include "Lumivance2/common/aDefs.h"
#include "Lumivance2/common/aTime.h"
#include "Lumivance2/common/lvusb_driver.h"
#include "UpdateFlow.h"
#include "UpdateSignals.h"
#include "Updater.h"
#include "UpdaterEntity.h"
#include "firmware/BirdFile.h"
#include "objects/Module.h"
#include "objects/SystemClass.h"
#include "server/UpdateServerRequest.h"
#include "store/UpdaterStore.h"

using Morvanex::Lumivance::Module;
using Morvanex::Lumivance::SystemClass;

namespace {

// After a failed update that reached the device: where it likely is, and the
// command that tries again.
void showHint(UpdaterDisplayInterface& display, const UpdateFlow& flow, unsigned serial) {
    if (flow.deviceState() == DeviceState::NewFirmware) return;
    const std::string retry = _own_command_line();
    const char* state = flow.deviceState() == DeviceState::InLoader
                            ? "is likely in its loader: run the update again"
                            : "is still on its old firmware";
    if (retry.empty())
        display.message(UpdaterDisplayInterface::Error, "hint: device %08X %s", serial, state);
    else
        display.message(UpdaterDisplayInterface::Error, "hint: device %08X %s; to retry: %s",
                        serial, state, retry.c_str());
}

}  // namespace

// True when the file fits the connected device: it has blocks, it carries the
// device's serial number (or can take it), and its model is the device's.
bool _validate_birdfile(UpdaterDisplayInterface& display, const BirdFile& birdFile, Module& module,
                        unsigned serial) {
    if (birdFile.Blocks().empty()) return false;
    if (!birdFile.HasSerialOffsets() && !birdFile.ValidateSerialNumber(serial)) return false;

    Log::log(DEBUG_Updater, "UpdateFirmware() Connecting to device\n");
    SystemClass system;
    system.init(&module, 0);
    unsigned int deviceSerial = 0;
    aErr err = system.getSerialNumber(&deviceSerial);
    if (deviceSerial != serial) {
        Log::log(DEBUG_Updater, "Bird serial number and connected device don't match (%d).\n",
                 int(err));
        return false;
    }
    unsigned char model = 0;
    err = system.getModel(&model);
    const char* name = aDefs_GetModelName(model);
    if (!birdFile.ValidateModel(name)) {
        display.message(UpdaterDisplayInterface::Error,
                        "Connected device model and Bird file model do not match [%s] (%d)", name,
                        int(err));
        return false;
    }
    return true;
}

BirdFile Updater::load_bird(const char* verb, std::string birdFile, unsigned serial, unsigned build,
                            bool downloadIfMissing) {
    std::unique_ptr<UpdaterStore> store = _createUpdaterStore(display, storeDirectory, "load_bird");
    if (!store) return BirdFile();
    if (!birdFile.empty()) {
        display.message(UpdaterDisplayInterface::Info, "%s from Birdfile: %s", verb,
                        birdFile.c_str());
        return BirdFile(birdFile);
    }
    UpdaterStoreItem item = store->AddDevice(serial);
    display.message(UpdaterDisplayInterface::Info, "%s firmware with build: %u", verb, build);
    try {
        return item.ReadBirdFile(birdName(build));
    } catch (const std::exception&) {
        if (!downloadIfMissing) throw std::runtime_error("Error reading birdfile");
    }
    display.message(UpdaterDisplayInterface::Info, "Downloading firmware build %u", build);
    Download_Firmware(serial, std::to_string(build), false, false);
    return item.ReadBirdFile(birdName(build));
}

namespace {

// How long a rebooted device has to come back on its new build.
constexpr double kConfirmSeconds = 30;

// Says what the update is about to do to a device that does not run the
// file's build: one in its loader, or one on a newer build.
void noteDeviceState(UpdaterDisplayInterface& display, const UpdateFlow& flow, unsigned serial,
                     uint32_t build) {
    const uint32_t running = flow.deviceBefore().build;
    if (flow.foundInLoader())
        display.message(UpdaterDisplayInterface::Info,
                        "Device %08X is in its loader: its firmware is written again", serial);
    else if (build != 0 && running > build)
        display.message(UpdaterDisplayInterface::Error,
                        "warning: device %08X runs build %u; installing the older build %u",
                        serial, unsigned(running), unsigned(build));
}

// The device is written: the loader, the firmware, the reboot, and the
// device back on the new build. A stop signal does not end this part: the
// first says so, the second stops between two packets or ends a wait.
bool writeDevice(UpdateFlow& flow, uint32_t expected) {
    UpdateSignals::arm();
    const bool ok = flow.transferLoader() && flow.reFind() && flow.transferFirmware() &&
                    flow.reboot() && flow.confirm(expected, kConfirmSeconds);
    UpdateSignals::disarm();
    return ok;
}

}  // namespace

bool Updater::Update_Firmware(unsigned serial, unsigned build, std::string birdFile,
                              uint8_t moduleAddress, unsigned routerSerial,
                              bool overrideModelCheck) {
    UpdateRequest request;
    request.serial = serial;
    request.build = build;
    request.birdFile = birdFile;
    request.moduleAddress = moduleAddress;
    request.routerSerial = routerSerial;
    request.overrideModelCheck = overrideModelCheck;

    UpdateFlow flow(*this, nullptr, UpdateSignals::abortFlag());
    if (!flow.open(request) || !flow.resolveBuild() || !flow.loadImage()) return false;
    // A device that was not reached is as it was: the find step's own
    // message and hint say why.
    if (!flow.find()) {
        if (flow.error() != aErrNone)
            Log::log(DEBUG_Updater, "Failed _transfer_firmware(): %d\n", int(flow.error()));
        return false;
    }
    const uint32_t expected = flow.image().GetBuild();
    flow.inspect();
    noteDeviceState(display, flow, serial, expected);
    const bool ok = flow.validate() && writeDevice(flow, expected);
    if (!ok) {
        if (flow.error() != aErrNone)
            Log::log(DEBUG_Updater, "Failed _transfer_firmware(): %d\n", int(flow.error()));
        flow.disconnect();
        if (flow.error() == aErrCancel)
            display.message(UpdaterDisplayInterface::Error,
                            "warning: update of %08X aborted by a second stop signal", serial);
        showHint(display, flow, serial);
        return false;
    }
    if (!flow.record()) return false;
    display.message(UpdaterDisplayInterface::Info, "Update time: %.4f sec", flow.seconds());
    return true;
}
