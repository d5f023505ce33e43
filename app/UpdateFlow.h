// The update of one device as a sequence of named steps, shared by
// `Updater -U` and `lvctl update`: open (store and the device's lock),
// resolve the build, load and personalise the image, find the device,
// validate the image against it, transfer the loader, LOAD and find it
// again, transfer the firmware, reboot, record. Each step returns false
// after showing its own message; the observer hears each step as it starts
// and the firmware bytes as they go.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "DeviceInfo.h"
#include "Lumivance2/common/aDefs.h"
#include "BuildTrust.h"
#include "UpdateLock.h"
#include "firmware/BirdFile.h"

class Updater;
class UpdaterDisplayInterface;
class UpdaterEntity;
class UpdaterStore;
class UpdaterStoreItem;
namespace Morvanex {
namespace Lumivance {
class Module;
}
}  // namespace Morvanex

enum class UpdateStep {
    Open,
    Find,
    Resolve,
    Download,
    Image,
    Loader,
    Load,
    Firmware,
    Reboot,
    Record,
    Confirm,
    Verify,
};
// "open", "find", "resolve", "download", "image", "loader", "load",
// "firmware", "reboot", "record", "confirm", "verify".
const char* updateStepName(UpdateStep step);

class UpdateObserver {
  public:
    virtual ~UpdateObserver() = default;
    virtual void stepStarted(UpdateStep) {}
    // Firmware bytes sent so far of all the file's firmware blocks.
    virtual void bytesSent(uint64_t /*done*/, uint64_t /*total*/) {}
};

// Where the device is after a failed update, as far as the flow can tell.
enum class DeviceState { OldFirmware, InLoader, NewFirmware };

// The update server's newest build for a device, as one request finds it.
struct LatestBuild {
    bool reached = false;  // the server answered (with a build or without one)
    uint32_t build = 0;    // 0: it named none
    std::string failure;   // why there is no build, when there is none
};
LatestBuild queryLatestBuild(uint32_t serial, const std::string& url);

// Where the build of an update comes from.
enum class BuildFrom { File, Store, Server };

struct UpdateRequest {
    uint32_t serial = 0;
    uint32_t build = 0;         // 0: choose
    std::string birdFile;       // empty: from the store
    uint8_t moduleAddress = 0;  // behind a router: 0 looks it up
    uint32_t routerSerial = 0;  // 0: direct
    bool overrideModelCheck = false;
    bool haveSpec = false;  // the device was found already: connect from `spec`
    linkSpec spec{};
    // A build the store does not hold may be fetched (lvctl); without it the
    // server's newest counts only once stored, as `Updater -G` stores it.
    bool mayDownload = false;
    // The server's newest build for this device (empty: ask the server); a
    // rack answers it once per model.
    std::function<LatestBuild()> latest;
    bool lockHeld = false;        // the caller holds the device's lock already
    bool routerLockHeld = false;  // and the router's (a rack's group behind one router)
};

class UpdateFlow {
  public:
    // Messages go to the updater's display; `cancel` (may be none) stops the
    // device transfer before its next packet.
    UpdateFlow(Updater& updater, UpdateObserver* observer, const std::atomic<bool>* cancel);
    ~UpdateFlow();
    UpdateFlow(const UpdateFlow&) = delete;
    UpdateFlow& operator=(const UpdateFlow&) = delete;

    // The steps, in the order Updater -U runs them.
    bool open(const UpdateRequest& request);
    bool resolveBuild();
    bool loadImage();
    bool find();
    bool validate();
    bool transferLoader();
    bool reFind();
    bool transferFirmware();
    bool reboot();
    bool record();
    // After find(): the device's build and version, and whether it runs its
    // loader instead of a firmware (it then reports build 0).
    void inspect();
    // After reboot(): waits up to `seconds` for the device to answer again,
    // as it was reached, and checks that it runs `expected` (0: any build).
    // A stop (the cancel flag) ends the wait.
    bool confirm(uint32_t expected, double seconds);

    UpdateStep step() const { return current; }
    BuildFrom buildFrom() const { return from; }
    // resolveBuild() fell back to the store because the server gave no build.
    bool serverFellBack() const { return fellBack; }
    const LatestBuild& latestBuild() const { return latest; }
    // From inspect(): the device as found, and from confirm(): as it came back.
    const DeviceInfo& deviceBefore() const { return before; }
    const DeviceInfo& deviceAfter() const { return after; }
    bool foundInLoader() const { return inLoader; }
    aErr error() const { return err; }
    DeviceState deviceState() const { return state; }
    uint32_t build() const { return request.build; }
    const BirdFile& image() const { return file; }
    // What the signature check of the image found (after loadImage).
    const BuildTrust::Verdict& verdict() const { return signature; }
    // Seconds since open().
    double seconds() const;
    // The lock could not be taken: another update holds the device.
    bool lockRefused() const { return lockFailed; }
    void disconnect();
    // The connected device after find() (none before).
    Morvanex::Lumivance::Module* module() { return target.get(); }
    // The store item of the device after open().
    UpdaterStoreItem* storeItem() { return item.get(); }
    // Whether the search after LOAD may start USB over with a fresh context
    // (on by default; off while other devices' links use that context).
    void setUsbContextRefresh(bool on) { usbRefresh = on; }
    // For a caller that chose the build itself (instead of resolveBuild).
    void setBuild(uint32_t build) { request.build = build; }
    // For a caller that runs its own steps between those of the flow.
    void enterStep(UpdateStep step) { enter(step); }

  private:
    void enter(UpdateStep step);
    void pause(unsigned ms) const;
    bool takeLock();
    bool takeRouterLock();
    bool storeHolds(uint32_t build) const;
    bool storeFallback();
    bool findThroughRouter();
    bool findDirect();
    bool readBack(DeviceInfo& info);
    // The image's signature, checked on the exact bytes that are then
    // loaded; part of loadImage (its own step when a key is trusted).
    bool verifyImage();

    Updater& updater;
    UpdaterDisplayInterface& display;
    UpdateObserver* observer;
    const std::atomic<bool>* cancel;
    UpdateRequest request;
    std::unique_ptr<UpdaterStore> store;
    std::unique_ptr<UpdaterStoreItem> item;
    UpdateLock lock;
    UpdateLock routerLock;
    BirdFile file;
    BuildTrust::Verdict signature;
    std::unique_ptr<Morvanex::Lumivance::Module> target;
    std::unique_ptr<UpdaterEntity> entity;
    linkType reachedOn = LINK_USB;
    uint64_t started = 0;
    UpdateStep current = UpdateStep::Open;
    aErr err = aErrNone;
    DeviceState state = DeviceState::OldFirmware;
    bool lockFailed = false;
    bool usbRefresh = true;
    BuildFrom from = BuildFrom::Store;
    bool fellBack = false;
    LatestBuild latest;
    DeviceInfo before, after;
    bool inLoader = false;
};
