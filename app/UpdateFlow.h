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
#include <memory>
#include <string>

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

struct UpdateRequest {
    uint32_t serial = 0;
    uint32_t build = 0;         // 0: choose
    std::string birdFile;       // empty: from the store
    uint8_t moduleAddress = 0;  // behind a router: 0 looks it up
    uint32_t routerSerial = 0;  // 0: direct
    bool overrideModelCheck = false;
    bool haveSpec = false;  // the device was found already: connect from `spec`
    linkSpec spec{};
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
    // Every step above in turn; false at the first that fails.
    bool run(const UpdateRequest& request);

    UpdateStep step() const { return current; }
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
};
