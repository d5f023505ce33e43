#include "UpdateFlow.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <stdexcept>
#include <vector>

#include "BirdFileHint.h"
#include "BuildNumber.h"
#include "ConnectHint.h"
#include "DeviceQueries.h"
#include "Log.h"
#include "Lumivance2/common/aDirectory.h"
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
// How long an update waits for another one behind the same router.
constexpr double kRouterWaitSeconds = 600;
// How often a rebooted device is looked for: a refused TCP/IP connection
// costs next to nothing, a USB search more.
constexpr unsigned kConfirmPauseMs = 50;
constexpr unsigned kConfirmPauseTcpMs = 10;
constexpr unsigned kPauseSliceMs = 50;

// After LOAD: true when the module's link dropped (the device restarts into
// its loader elsewhere), false as soon as its loader answers on this link
// (it reports build 0) or, when neither happens, after `graceMs`.
bool linkDropsWithin(Module& module, unsigned graceMs) {
    const uint64_t deadline = aTime_GetMSTicks() + graceMs;
    for (;;) {
        if (!module.isConnected()) return true;
        uint32_t build = 1;
        if (_query_build(module, build, kLoaderDropPollMs) == aErrNone && build == 0)
            return false;
        if (!module.isConnected()) return true;
        if (aTime_GetMSTicks() >= deadline) return false;
        aTime_MSSleep(kLoaderDropPollMs / 2);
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

// Sleeps `ms`, in short slices so that a stop ends the pause at once.
void UpdateFlow::pause(unsigned ms) const {
    for (unsigned slept = 0; slept < ms && !(cancel && cancel->load()); slept += kPauseSliceMs)
        aTime_MSSleep(ms - slept < kPauseSliceMs ? ms - slept : kPauseSliceMs);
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
    if (!request.lockHeld && !takeLock()) return false;
    if (request.lockHeld && request.routerSerial != 0 && !request.routerLockHeld &&
        !takeRouterLock())
        return false;
    item.reset(new UpdaterStoreItem());
    store->FindDevice(request.serial, item.get());
    // The update is recorded at its end: a store that cannot take the record
    // stops it before the device is touched.
    const std::string where = item->IsValid() && item->type == STORE_ITEM_DIRECTORY
                                  ? item->FullPath()
                                  : store->BasePath();
    if (!aDirectory_Writable(where.c_str())) {
        display.message(UpdaterDisplayInterface::Error,
                        "Cannot record an update of %08X: %s cannot be written", request.serial,
                        where.c_str());
        return false;
    }
    started = aTime_GetMSTicks();
    return true;
}

bool UpdateFlow::takeLock() {
    std::string why;
    switch (lock.acquire(request.serial, why)) {
        case UpdateLock::Taken:
            return request.routerSerial == 0 || request.routerLockHeld || takeRouterLock();
        case UpdateLock::Held:
            lockFailed = true;
            display.message(UpdaterDisplayInterface::Error,
                            "Device %08X is being updated by another process: %s", request.serial,
                            why.c_str());
            return false;
        case UpdateLock::Unusable:
            break;
    }
    display.message(UpdaterDisplayInterface::Error, "Cannot lock device %08X for its update: %s",
                    request.serial, why.c_str());
    return false;
}

// The modules behind one router share its link: one update there at a time,
// across processes; a later one waits its turn (bounded; a stop ends it).
bool UpdateFlow::takeRouterLock() {
    std::string why;
    const auto waiting = [&](const std::string& holder) {
        display.message(UpdaterDisplayInterface::Info,
                        "Waiting for router %08X: another update uses it (%s)",
                        request.routerSerial, holder.c_str());
    };
    const UpdateLock::Result r =
        routerLock.acquireRouter(request.routerSerial, kRouterWaitSeconds, cancel, waiting, why);
    if (r == UpdateLock::Taken) return true;
    lockFailed = r == UpdateLock::Held;
    display.message(UpdaterDisplayInterface::Error,
                    r == UpdateLock::Held ? "Router %08X is in use by another update: %s"
                                          : "Cannot lock router %08X for the update: %s",
                    request.routerSerial, why.c_str());
    lock.release();
    return false;
}

LatestBuild queryLatestBuild(uint32_t serial, const std::string& url) {
    LatestBuild latest;
    std::string text, firmwareName;
    if (UpdateServerRequest::QueryBuild(serial, text, firmwareName, url)) {
        latest.reached = true;
        if (!parseBuildNumber(text, latest.build)) {
            Log::log(DEBUG_Updater, "Error: Could not convert %s to int.\n", text.c_str());
            latest.build = 0;
        }
        if (latest.build == 0) latest.failure = "the update server has no build for it";
    } else {
        latest.reached = UpdateServerRequest::LastReached();
        latest.failure = latest.reached
                             ? "the update server has no build for it (" +
                                   UpdateServerRequest::LastFailure() + ")"
                             : "the update server could not be reached (" +
                                   UpdateServerRequest::LastFailure() + ")";
    }
    return latest;
}

// A stored build counts only when its file loads completely: a damaged copy
// is as good as none (and is fetched again where fetching is allowed).
bool UpdateFlow::storeHolds(uint32_t build) const {
    if (!item || !item->IsValid()) return false;
    try {
        item->ReadBirdFile(birdName(build));
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

// Without a build from the server: the latest download, else the latest
// transfer, each only when the store still holds it.
bool UpdateFlow::storeFallback() {
    const struct {
        const char* key;
        const char* note;
    } keys[] = {{UPDATER_KEY_LATEST_DOWNLOAD, "Updating with the Latest Download"},
                {UPDATER_KEY_LATEST_TRANSFER, "Updating with the Latest Transfer"}};
    for (const auto& k : keys) {
        const uint32_t build = uint32_t(item->settings.GetInt(k.key, 0));
        if (build == 0 || !storeHolds(build)) continue;
        display.message(UpdaterDisplayInterface::Info, "%s", k.note);
        request.build = build;
        from = BuildFrom::Store;
        fellBack = true;
        return true;
    }
    return false;
}

// Which build: the file's; the given one; else the server's newest (taken
// from the store, or fetched when that is allowed); else what the store
// holds from an earlier download or transfer.
bool UpdateFlow::resolveBuild() {
    enter(UpdateStep::Resolve);
    if (!request.birdFile.empty()) {
        from = BuildFrom::File;
        return true;
    }
    if (request.build != 0) {
        from = request.mayDownload && !storeHolds(request.build) ? BuildFrom::Server
                                                                 : BuildFrom::Store;
        return true;
    }
    latest = request.latest ? request.latest() : queryLatestBuild(request.serial, updater.url());
    if (latest.build != 0) {
        const bool stored = storeHolds(latest.build);  // a full load: once
        if (stored || request.mayDownload) {
            request.build = latest.build;
            from = stored ? BuildFrom::Store : BuildFrom::Server;
            return true;
        }
        display.message(UpdaterDisplayInterface::Info,
                        "New firmware is available.  Updater will proceed if valid "
                        "firmware is found locally.");
    }
    if (storeFallback()) return true;
    display.message(UpdaterDisplayInterface::Error, "Could not find valid build for this device.");
    display.message(UpdaterDisplayInterface::Error, "hint: %s, and the store holds no build of %08X",
                    latest.build != 0 ? "the server's newest build is not stored"
                                      : latest.failure.c_str(),
                    request.serial);
    err = aErrNotFound;
    return false;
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
    target.reset(new Module(request.moduleAddress, uint8_t(0)));
    err = _disableNet(*target, display);
    if (err != aErrNone) return false;
    return request.routerSerial != 0 ? findThroughRouter() : findDirect();
}

bool UpdateFlow::findThroughRouter() {
    const uint32_t serial = request.serial;
    reachedOn = LINK_USB;  // the search after LOAD stays on USB through a router
    if (request.moduleAddress == 0) {
        std::vector<DeviceInfo> found =
            updater.Discover_LVNetwork_Devices(request.routerSerial, LINK_INVALID);
        if (found.empty()) {
            display.message(UpdaterDisplayInterface::Error, "Unable to find modules on Network");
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
    RouterStep failedAt = RouterStep::Router;
    err = _connect_through_router(*target, request.routerSerial, display, &failedAt);
    if (err == aErrNone) return true;
    if (failedAt == RouterStep::Router)
        display.message(UpdaterDisplayInterface::Error, "Failed to connect to link module [%08X]",
                        request.routerSerial);
    else
        display.message(UpdaterDisplayInterface::Error, "Failed to connect to module [%08X]",
                        serial);
    return false;
}

bool UpdateFlow::findDirect() {
    const uint32_t serial = request.serial;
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
    // Where a TCP/IP device was found: it is reached there again after its
    // reboot, without a second search.
    if (err == aErrNone && !request.haveSpec && reachedOn == LINK_TCPIP &&
        target->getLinkSpecifier(&request.spec) == aErrNone)
        request.haveSpec = true;
    if (err == aErrNone) return true;
    display.message(UpdaterDisplayInterface::Error, "Failed to connect to module [%08X]", serial);
    _connect_failure_hint(display, serial, err);
    return false;
}

void UpdateFlow::inspect() {
    before = DeviceInfo();
    uint32_t build = 0;
    const bool answered = _query_build(*target, build) == aErrNone;
    before.build = build;
    inLoader = answered && build == 0;
    if (inLoader) state = DeviceState::InLoader;
    _get_version(*target, before);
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
        pause(kReenumerationPauseMs);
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
    entity->setDeviceSerial(request.serial);
    ProgressTap tap(display, observer, file);
    err = _send_firmware_blocks(tap, *entity, file, updater.UEIBytes_Load());
    return err == aErrNone;
}

bool UpdateFlow::reboot() {
    enter(UpdateStep::Reboot);
    // Every chunk is written: from here on the device is taken to run (or
    // start) its new firmware. A stop only ends the wait for its restart.
    err = entity->LoaderReboot(display);
    if (err == aErrNone) state = DeviceState::NewFirmware;
    entity.reset();
    return err == aErrNone;
}

// Connects to the device once more, as it was reached, and reads its build
// and version; false while it does not answer or still runs its loader.
bool UpdateFlow::readBack(DeviceInfo& info) {
    Module module(target ? target->getModuleAddress() : request.moduleAddress, uint8_t(0));
    if (_disableNet(module, display) != aErrNone) return false;
    aErr e;
    if (request.routerSerial != 0)
        e = _connect_through_router(module, request.routerSerial, display);
    else if (request.haveSpec && request.spec.type == LINK_TCPIP)
        e = module.connectFromSpec(request.spec);
    else
        e = module.connect(reachedOn, request.serial);
    info = DeviceInfo();
    if (e == aErrNone) {
        info.build = _get_build_number(module);
        e = _get_version(module, info);
    }
    module.disconnect();
    return e == aErrNone && info.build != 0;
}

bool UpdateFlow::confirm(uint32_t expected, double seconds) {
    enter(UpdateStep::Confirm);
    disconnect();
    const uint64_t deadline = aTime_GetMSTicks() + uint64_t(seconds * 1000.0);
    const unsigned pauseMs =
        request.routerSerial == 0 && request.haveSpec && request.spec.type == LINK_TCPIP
            ? kConfirmPauseTcpMs
            : kConfirmPauseMs;
    bool back = false;
    while (!(back = readBack(after)) && aTime_GetMSTicks() < deadline) {
        if (cancel && cancel->load()) {
            err = aErrCancel;
            display.message(UpdaterDisplayInterface::Error,
                            "Device %08X: stopped waiting for it to come back after its reboot",
                            request.serial);
            return false;
        }
        pause(pauseMs);
    }
    if (!back) {
        err = aErrTimeout;
        display.message(UpdaterDisplayInterface::Error,
                        "Device %08X did not come back within %.0f s of its reboot",
                        request.serial, seconds);
        return false;
    }
    if (expected != 0 && after.build != expected) {
        err = aErrVersion;
        display.message(UpdaterDisplayInterface::Error,
                        "Device %08X came back on build %u, not on build %u", request.serial,
                        unsigned(after.build), unsigned(expected));
        return false;
    }
    return true;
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
