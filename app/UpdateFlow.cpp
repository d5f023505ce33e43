#include "UpdateFlow.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <stdexcept>
#include <vector>

#include "BirdFileHint.h"
#include "ConnectHint.h"
#include "DeviceQueries.h"
#include "Log.h"
#include "Lumivance2/common/aTime.h"
#include "Lumivance2/common/lvusb_driver.h"
#include "Updater.h"
#include "UpdaterEntity.h"
#include "objects/Module.h"
#include "server/UpdateServerRequest.h"
#include "store/UpdaterStore.h"

using Morvanex::Lumivance::Module;

bool _validate_birdfile(UpdaterDisplayInterface& display, const BirdFile& birdFile, Module& module,
                        unsigned serial);

namespace {

constexpr unsigned kReenumerationTries = 15;
constexpr unsigned kReenumerationPauseMs = 1000;
// A device may answer LOAD and only then restart into its loader: its link
// is watched this long before it counts as having stayed up.
constexpr unsigned kLoaderDropGraceMs = 400;
constexpr unsigned kLoaderDropPollMs = 20;

// Unsigned decimal conversion as strtoul does it: leading blanks, digits up
// to the first non-digit. False when there is no number or it does not fit.
bool toBuildNumber(const std::string& text, unsigned& value) {
    const char* s = text.c_str();
    while (std::isspace(static_cast<unsigned char>(*s))) ++s;
    if (!std::isdigit(static_cast<unsigned char>(*s))) return false;
    errno = 0;
    char* end = nullptr;
    unsigned long long v = std::strtoull(s, &end, 10);
    if (errno == ERANGE || v > 0xFFFFFFFFull) return false;
    value = unsigned(v);
    return true;
}

std::string birdName(unsigned build) {
    return std::to_string(build) + ".bird";
}

// True when the module's link dropped within `graceMs`.
bool linkDropsWithin(Module& module, unsigned graceMs) {
    for (unsigned waited = 0;; waited += kLoaderDropPollMs) {
        if (!module.isConnected()) return true;
        if (waited >= graceMs) return false;
        aTime_MSSleep(kLoaderDropPollMs);
    }
}

// Records the transfer in the device's settings. The device directory is
// made when the device has none yet; nothing is ever written outside it
// (a settings file without a path would land in the working directory).
// False with the reason in `why` when the record could not be saved.
bool recordTransfer(UpdaterStore& store, UpdaterStoreItem& item, unsigned serial,
                    const std::string& birdFile, const BuildTrust::Verdict& signature,
                    std::string& why) {
    if (!item.IsValid() || item.type != STORE_ITEM_DIRECTORY) {
        try {
            item = store.AddDevice(serial);
        } catch (const std::exception& e) {
            why = e.what();
            return false;
        }
    }
    item.settings.Add(UPDATER_KEY_LATEST_TRANSFER, birdFile);
    item.settings.Add(UPDATER_KEY_LAST_TRANSFER_DATE, KeyValueStore::TimeStamp());
    BuildTrust::recordInstalled(signature, item.settings);
    if (!item.settings.Save(BuildPath({item.FullPath(), KeyValueStore::DEFAULT_FILENAME}))) {
        why = "cannot write " + BuildPath({item.FullPath(), KeyValueStore::DEFAULT_FILENAME});
        return false;
    }
    return true;
}

// Passes everything on to the real display and turns the progress of the
// current firmware block into bytes of the whole file for the observer. A
// block whose attempt ended before its end is sent again from its start.
class ProgressTap : public UpdaterDisplayInterface {
  public:
    ProgressTap(UpdaterDisplayInterface& inner, UpdateObserver* observer, const BirdFile& file)
        : inner(inner), observer(observer) {
        for (const BirdBlock& b : file.FindBlocks(BLOCK_FIRMWARE)) {
            lengths.push_back(b.length);
            total += b.length;
        }
    }
    void display_progress(bool show) override {
        inner.display_progress(show);
        if (show) {
            if (finished && index + 1 < lengths.size()) {
                base += lengths[index];
                ++index;
            }
            finished = false;
            report(0.0);
        }
    }
    void update_progress(double fraction, const char* label) override {
        inner.update_progress(fraction, label);
        if (fraction >= 1.0) finished = true;
        report(fraction);
    }
    void update_spinner(bool on, const char* label) override { inner.update_spinner(on, label); }
    void info_message(const char* text) override { inner.info_message(text); }
    void error_message(const char* text) override { inner.error_message(text); }

  private:
    void report(double fraction) {
        if (!observer || index >= lengths.size()) return;
        observer->bytesSent(base + uint64_t(fraction * double(lengths[index])), total);
    }
    UpdaterDisplayInterface& inner;
    UpdateObserver* observer;
    std::vector<uint64_t> lengths;
    uint64_t total = 0;
    uint64_t base = 0;
    size_t index = 0;
    bool finished = false;
};

}  // namespace

const char* updateStepName(UpdateStep step) {
    switch (step) {
        case UpdateStep::Open:
            return "open";
        case UpdateStep::Find:
            return "find";
        case UpdateStep::Resolve:
            return "resolve";
        case UpdateStep::Download:
            return "download";
        case UpdateStep::Image:
            return "image";
        case UpdateStep::Loader:
            return "loader";
        case UpdateStep::Load:
            return "load";
        case UpdateStep::Firmware:
            return "firmware";
        case UpdateStep::Reboot:
            return "reboot";
        case UpdateStep::Record:
            return "record";
        case UpdateStep::Confirm:
            return "confirm";
        case UpdateStep::Verify:
            return "verify";
    }
    return "?";
}

UpdateFlow::UpdateFlow(Updater& updater, UpdateObserver* observer, const std::atomic<bool>* cancel)
    : updater(updater), display(updater.getDisplay()), observer(observer), cancel(cancel) {}

UpdateFlow::~UpdateFlow() {
    disconnect();
}

void UpdateFlow::disconnect() {
    entity.reset();
    if (target) target->disconnect();
}

void UpdateFlow::enter(UpdateStep step) {
    current = step;
    if (observer) observer->stepStarted(step);
}

double UpdateFlow::seconds() const {
    return double(aTime_GetMSTicks() - started) / 1000.0;
}

bool UpdateFlow::open(const UpdateRequest& r) {
    enter(UpdateStep::Open);
    request = r;
    if (request.serial == 0) {
        display.message(UpdaterDisplayInterface::Error,
                        "Update command must specify the specific device");
        return false;
    }
    store = _createUpdaterStore(display, updater.directory(), "Update_Firmware");
    if (!store) return false;
    std::string why;
    switch (lock.acquire(store->BasePath(), request.serial, why)) {
        case UpdateLock::Taken:
            break;
        case UpdateLock::Held:
            lockFailed = true;
            display.message(UpdaterDisplayInterface::Error,
                            "Device %08X is being updated by another process: %s", request.serial,
                            why.c_str());
            return false;
        case UpdateLock::Unusable:
            display.message(UpdaterDisplayInterface::Error,
                            "Cannot lock device %08X for its update: %s", request.serial,
                            why.c_str());
            return false;
    }
    item.reset(new UpdaterStoreItem());
    store->FindDevice(request.serial, item.get());
    started = aTime_GetMSTicks();
    return true;
}

// Which build: the given one; else the server's newest when it is already
// in the store, else the latest download, else the latest transfer.
bool UpdateFlow::resolveBuild() {
    enter(UpdateStep::Resolve);
    if (!request.birdFile.empty()) return true;
    unsigned build = request.build;
    if (build == 0) {
        std::string latest, firmwareName;
        UpdateServerRequest::QueryBuild(request.serial, latest, firmwareName, updater.url());
        unsigned newest = 0;
        if (!toBuildNumber(latest, newest)) {
            Log::log(DEBUG_Updater, "Error: Could not convert %s to int.\n", latest.c_str());
            newest = 0;
        }
        if (newest != 0) {
            bool stored = false;
            try {
                item->ReadBirdFile(birdName(newest));
                stored = true;
            } catch (const std::exception&) {
            }
            if (stored) {
                build = newest;
            } else {
                display.message(UpdaterDisplayInterface::Info,
                                "New firmware is available.  Updater will proceed if valid "
                                "firmware is found locally.");
                build = 0;
            }
        }
    }
    if (build == 0) {
        build = unsigned(item->settings.GetInt(UPDATER_KEY_LATEST_DOWNLOAD, 0));
        if (build != 0)
            display.message(UpdaterDisplayInterface::Info, "Updating with the Latest Download");
    }
    if (build == 0) {
        build = unsigned(item->settings.GetInt(UPDATER_KEY_LATEST_TRANSFER, 0));
        if (build != 0)
            display.message(UpdaterDisplayInterface::Info, "Updating with the Latest Transfer");
    }
    if (build == 0) {
        display.message(UpdaterDisplayInterface::Error,
                        "Could not find valid build for this device.");
        return false;
    }
    request.build = build;
    return true;
}

bool UpdateFlow::loadImage() {
    enter(UpdateStep::Image);
    try {
        file =
            updater.load_bird("Updating", request.birdFile, request.serial, request.build, false);
    } catch (const std::exception& e) {
        display.message(UpdaterDisplayInterface::Error, "Failed to load bird file");
        _bird_file_hint(display, e);
        return false;
    }
    if (!verifyImage()) return false;
    if (file.HasSerialOffsets()) {
        Log::log(DEBUG_Updater, "Setting serial number into firmware... ");
        if (!file.ReplaceSerialNumber(request.serial)) {
            Log::log(DEBUG_Updater, "Error: Unable to modify serial number in bird.\n");
            return false;
        }
        Log::log(DEBUG_Updater, " Serial Number inserted into firmware.\n");
    }
    return true;
}

bool UpdateFlow::verifyImage() {
    if (!updater.buildTrust().prepare(display)) {
        signature = BuildTrust::Verdict();
        signature.ok = true;
        return true;
    }
    enter(UpdateStep::Verify);
    // The settings of the device as the store has them (none yet: floor 0).
    KeyValueStore none;
    const KeyValueStore& settings = item && item->IsValid() ? item->settings : none;
    if (!updater.verify_image(file, request.birdFile, request.serial, request.build, settings,
                              nullptr, signature)) {
        err = aErrInvalidOption;
        return false;
    }
    enter(UpdateStep::Image);
    return true;
}

bool UpdateFlow::find() {
    enter(UpdateStep::Find);
    const uint32_t serial = request.serial;
    target.reset(new Module(request.moduleAddress, uint8_t(0)));
    err = _disableNet(*target, display);
    if (err == aErrNone && request.routerSerial != 0) {
        reachedOn = LINK_USB;  // the search after LOAD stays on USB through a router
        if (request.moduleAddress == 0) {
            std::vector<DeviceInfo> found =
                updater.Discover_LVNetwork_Devices(request.routerSerial, LINK_INVALID);
            if (found.empty()) {
                display.message(UpdaterDisplayInterface::Error,
                                "Unable to find modules on Network");
                err = aErrNotFound;
                return false;
            }
            bool have = false;
            uint16_t address = 0;
            for (const DeviceInfo& d : found) {
                if (d.spec.serialNumber == serial) {
                    address = d.networkAddress;
                    have = true;
                }
            }
            if (!have) {
                display.message(UpdaterDisplayInterface::Error,
                                "Module address required for indirect firmware update, could not "
                                "find serial number [0x%08X] on network",
                                serial);
                err = aErrNotFound;
                return false;
            }
            target->setModuleAddress(uint8_t(address & 0xFF));
        }
        Module router(0, uint8_t(0));
        err = _disableNet(router, display);
        if (err == aErrNone) {
            err = router.connect(LINK_USB, request.routerSerial);
            if (err == aErrNotFound) err = router.connect(LINK_TCPIP, request.routerSerial);
            if (err != aErrNone) {
                display.message(UpdaterDisplayInterface::Error,
                                "Failed to connect to link module [%08X]", request.routerSerial);
                return false;
            }
            err = target->connectThroughLinkModule(&router);
            if (err != aErrNone)
                display.message(UpdaterDisplayInterface::Error,
                                "Failed to connect to module [%08X]", serial);
        }
    } else if (err == aErrNone) {
        if (request.haveSpec) {
            reachedOn = linkType(request.spec.type);
            err = target->connectFromSpec(request.spec);
        } else {
            reachedOn = LINK_USB;
            err = target->connect(LINK_USB, serial);
            if (err == aErrNotFound) {
                reachedOn = LINK_TCPIP;
                err = target->connect(LINK_TCPIP, serial);
            }
        }
        if (err != aErrNone) {
            display.message(UpdaterDisplayInterface::Error, "Failed to connect to module [%08X]",
                            serial);
            _connect_failure_hint(display, serial, err);
        }
    }
    return err == aErrNone;
}

bool UpdateFlow::validate() {
    if (request.overrideModelCheck || !target->isConnected()) return true;
    if (_validate_birdfile(display, file, *target, request.serial)) return true;
    display.message(UpdaterDisplayInterface::Error, "Birdfile failed validation");
    err = aErrInvalidOption;
    return false;
}

bool UpdateFlow::transferLoader() {
    enter(UpdateStep::Loader);
    err = _transfer_loader(display, *target, file, cancel);
    if (err == aErrNone) state = DeviceState::InLoader;
    return err == aErrNone;
}

bool UpdateFlow::reFind() {
    enter(UpdateStep::Load);
    const bool restarted = request.routerSerial != 0 ? !target->isConnected()
                                                     : linkDropsWithin(*target, kLoaderDropGraceMs);
    if (!restarted) return true;
    // The device restarted into its loader and left the bus or the network:
    // look for it again where it was reached, starting USB over with a fresh
    // context every third try.
    target->disconnect();
    for (unsigned attempt = 0; attempt < kReenumerationTries; ++attempt) {
        if (cancel && cancel->load()) {
            err = aErrCancel;
            return false;
        }
        if ((attempt + 1) % 3 == 0 && reachedOn == LINK_USB && usbRefresh) {
            Log::log(DEBUG_APP, "Failed enumeration after 3 tries, refreshing libusb context.\n");
            Lumivance_libusb_exit();
        }
        target->discoverAndConnect(reachedOn, request.serial);
        if (target->isConnected()) break;
        aTime_MSSleep(kReenumerationPauseMs);
    }
    if (!target->isConnected()) {
        display.message(UpdaterDisplayInterface::Error,
                        "Device [%08X] was not found again after starting its loader",
                        request.serial);
        err = aErrNotFound;
        return false;
    }
    return true;
}

bool UpdateFlow::transferFirmware() {
    enter(UpdateStep::Firmware);
    entity.reset(new UpdaterEntity());
    entity->init(target.get(), 0, true, request.routerSerial != 0);
    entity->setCancel(cancel);
    ProgressTap tap(display, observer, file);
    err = _send_firmware_blocks(tap, *entity, file, updater.UEIBytes_Load());
    return err == aErrNone;
}

bool UpdateFlow::reboot() {
    enter(UpdateStep::Reboot);
    // Every chunk is written: from here on the device is taken to run (or
    // start) its new firmware.
    entity->setCancel(nullptr);
    err = entity->LoaderReboot(display);
    if (err == aErrNone) state = DeviceState::NewFirmware;
    entity.reset();
    return err == aErrNone;
}

bool UpdateFlow::record() {
    enter(UpdateStep::Record);
    target->disconnect();
    std::string birdFile = request.birdFile.empty() ? birdName(request.build) : request.birdFile;
    std::string why;
    if (!recordTransfer(*store, *item, request.serial, birdFile, signature, why)) {
        // The device has its firmware, but the store does not know it: the
        // run fails so that a script notices the store is not usable.
        display.message(UpdaterDisplayInterface::Error,
                        "The firmware was written, but the transfer could not be recorded: %s",
                        why.c_str());
        return false;
    }
    Log::log(DEBUG_Updater, "Updating device firmware: \n");
    return true;
}

bool UpdateFlow::run(const UpdateRequest& r) {
    return open(r) && resolveBuild() && loadImage() && find() && validate() && transferLoader() &&
           reFind() && transferFirmware() && reboot() && record();
}
