/*
 * Runs one device of a rack update through UpdateFlow and adds the rack's own steps around it:
 * locks, the build choice, the downgrade and dry-run guards, the shared download and the final
 * confirmation. updateDevice builds a fresh DeviceRun for each device, so each device has its own
 * updater, display and flow. RackContext carries what the devices share: the options, the
 * reporter, held and refused locks, the BIRD file and RackBuilds. Every path out of run ends in
 * finish, which disconnects and reports the result once.
 */
#include "UpdateDevice.h"

#include "BuildTrust.h"

#include <memory>
#include <stdexcept>

#include "BirdFileHint.h"
#include "BuildNumber.h"
#include "DeviceInfo.h"
#include "DeviceQueries.h"
#include "Lumivance2/common/aError.h"
#include "Lumivance2/common/aTime.h"
#include "QuietDisplay.h"
#include "RackBuilds.h"
#include "UpdateFlow.h"
#include "UpdateReporter.h"
#include "Updater.h"
#include "objects/Module.h"
#include "store/BuildPath.h"
#include "store/UpdaterStore.h"

namespace {

// Turns flow step and byte events into reporter calls. Step times count from the start of the run,
// and transfer rates from the start of the current step.
class Observer : public UpdateObserver {
  public:
    Observer(UpdateReporter& reporter, uint32_t serial)
        : reporter(reporter), serial(serial), started(aTime_GetMSTicks()) {}
    void stepStarted(UpdateStep step) override {
        stepStart = aTime_GetMSTicks();
        reporter.step(serial, updateStepName(step), double(stepStart - started) / 1000.0);
    }
    void bytesSent(uint64_t done, uint64_t total) override {
        const double s = double(aTime_GetMSTicks() - stepStart) / 1000.0;
        // The rate is in bytes per second; it is 0 before a millisecond has passed, which avoids
        // dividing by zero.
        reporter.progress(serial, done, total, s > 0 ? double(done) / s : 0.0);
    }
    double seconds() const { return double(aTime_GetMSTicks() - started) / 1000.0; }

  private:
    UpdateReporter& reporter;
    uint32_t serial;
    uint64_t started;
    uint64_t stepStart = 0;
};

std::string versionText(const DeviceInfo& info) {
    return std::to_string(info.versionMajor) + "." + std::to_string(info.versionMinor) + "." +
           std::to_string(info.versionPatch);
}

ImageSource sourceOf(BuildFrom from) {
    switch (from) {
        case BuildFrom::File:
            return ImageSource::File;
        case BuildFrom::Server:
            return ImageSource::Server;
        case BuildFrom::Store:
            break;
    }
    // Store, and any value the switch does not name, comes out as ImageSource::Store.
    return ImageSource::Store;
}

// One device's run through the update flow, with the rack's own steps
// between: the build it gets, the guards, the dry run, the shared download
// and the confirmation that it came back on the new build.
class DeviceRun {
  public:
    // Members are built in declaration order: display before updater, which takes it, and observer
    // before flow, which takes its address. Reordering the fields would hand them objects that are
    // not yet built.
    DeviceRun(RackContext& rack, const DeviceTarget& target)
        : rack(rack),
          target(target),
          o(rack.options),
          updater(rack.serverUrl, rack.storeRoot, display),
          observer(rack.reporter, target.serial),
          flow(updater, &observer, &rack.abort) {
        updater.Set_UEIBytes_Load(!o.packetMode);
        updater.setHatches(o.hatches);
        if (rack.keyringsFetched) updater.buildTrust().keyringsFetchedByRun();
        flow.setUsbContextRefresh(rack.refreshUsb);
        r.serial = target.serial;
        r.model = target.modelName;
        r.transport = target.transport;
        if (target.router)
            r.plan = "behind router " + serialText(target.router) +
                     ": one device at a time on the router's link";
    }

    DeviceResult run() {
        // Refused locks and missing devices fail before any connection is made; nothing is written
        // to a device before write().
        const auto refused = rack.refusedLocks.find(target.serial);
        if (refused != rack.refusedLocks.end())
            return failNow("being updated by another process: " + refused->second);
        if (!target.found) {
            flow.enterStep(UpdateStep::Find);
            return failNow(target.router ? "not found behind router " + serialText(target.router)
                                         : std::string("device not found"));
        }
        if (!reach()) return fail(display.first);
        if (!chooseBuild()) return r;
        // Example: a device on build 120 that is offered 120 ends as current, unless it sits in
        // its loader or --force is given. Offered 118, it is refused unless --allow-downgrade is
        // given.
        if (r.build == r.fromBuild && !flow.foundInLoader() && !o.force)
            return finish("current");
        if (r.build < r.fromBuild && !o.allowDowngrade)
            return failNow("build " + std::to_string(r.build) + " is older than the device's build " +
                           std::to_string(r.fromBuild) + " (--allow-downgrade installs it)");
        // A dry run stops after the build is chosen and before any download or write, and it
        // reports its plan.
        if (o.dryRun) {
            planSignature();
            return finish("planned");
        }
        // stopNew keeps devices that have not yet started from beginning a download or write; a
        // run already past this point goes on.
        if (rack.stopNew.load()) return failNow("not started: stopped by a stop signal");
        if (r.source == ImageSource::Server && !fetch()) return r;
        return write();
    }

  private:
    // Opens the flow (store, lock) and connects; notes what the device runs.
    bool reach() {
        UpdateRequest request;
        request.serial = target.serial;
        request.birdFile = o.birdFile;
        request.build = o.build;
        request.moduleAddress = target.address;
        request.routerSerial = target.router;
        request.mayDownload = true;
        // A lock the rack already holds, or the router's lock for a routed device, is not taken
        // again by the flow.
        request.lockHeld = rack.heldLocks.count(target.serial) != 0;
        request.routerLockHeld = target.router != 0;
        // Routes the server query through RackBuilds, so all devices of one model share one query.
        request.latest = [this] { return rack.builds.latest(target.modelName, target.serial); };
        // Only a directly reached device passes its discovered spec; a routed device is found
        // through its router.
        if (!target.router) {
            request.haveSpec = true;
            request.spec = target.spec;
        }
        if (!flow.open(request) || !flow.find()) return false;
        flow.inspect();
        const DeviceInfo& before = flow.deviceBefore();
        r.fromBuild = before.build;
        // A version that is all zeros is left out of the result.
        if (before.versionMajor || before.versionMinor || before.versionPatch)
            r.fromVersion = versionText(before);
        if (flow.foundInLoader()) {
            const std::string note = "found in its loader: its firmware is written again";
            r.plan = r.plan.empty() ? note : r.plan + "; " + note;
        }
        return true;
    }

    // Which build this device gets, and from where.
    bool chooseBuild() {
        // A BIRD file gives the build for every device, but a file made for another model fails
        // this device.
        if (!o.birdFile.empty()) {
            flow.enterStep(UpdateStep::Resolve);
            r.source = ImageSource::File;
            r.build = rack.file->GetBuild();
            if (!rack.file->ValidateModel(target.modelName.c_str())) {
                failNow("BIRD file is for model " + rack.file->GetModel() + ", not " +
                        target.modelName);
                return false;
            }
            return true;
        }
        if (!flow.resolveBuild()) {
            // The failure counts as the server's when the server answered or gave a failure text.
            r.serverFailed = flow.latestBuild().reached || !flow.latestBuild().failure.empty();
            failNow("no build for this device: " +
                    (flow.latestBuild().build != 0 ? std::string("the server's newest is not stored")
                                                   : flow.latestBuild().failure) +
                    ", and the store holds none");
            return false;
        }
        r.build = flow.build();
        r.source = sourceOf(flow.buildFrom());
        if (flow.serverFellBack())
            rack.reporter.note("warning: " + serialText(target.serial) + ": " +
                               flow.latestBuild().failure + "; the store's build " +
                               std::to_string(r.build) + " is used");
        return true;
    }

    bool fetch() {
        flow.enterStep(UpdateStep::Download);
        // Cleared first, so that firstError, which download reads after the attempt, is this
        // download's own first message.
        display.first.clear();
        FetchResult f =
            rack.builds.fetch(target.modelName, r.build, target.serial, updater, display.first);
        if (f.ok) return true;
        if (f.signatureRefused) {
            // A signature refusal is reported at the Verify step and never as a server failure.
            flow.enterStep(UpdateStep::Verify);
            failNow(f.why);
            return false;
        }
        r.serverFailed = f.serverFault;
        failNow(f.why);
        return false;
    }

    // The image, the device written, and the device back on its new build.
    DeviceResult write() {
        flow.setBuild(r.build);
        if (!flow.loadImage() || !flow.validate()) return fail(display.first);
        // Each stage runs only if the one before it succeeded; the device is found again after the
        // loader goes in.
        if (!flow.transferLoader() || !flow.reFind() || !flow.transferFirmware() || !flow.reboot())
            return fail(display.first);
        // Cleared so that a confirm failure reports its own message and not one left over from the
        // transfer.
        display.first.clear();
        if (!flow.confirm(r.build, o.confirmSeconds)) return fail(display.first);
        r.version = versionText(flow.deviceAfter());
        if (!flow.record()) return fail(display.first);
        r.signedBy = flow.verdict().signer;
        return finish("updated");
    }

    // The dry run's word on the target's signature: a file or a stored
    // build is checked now; a build still on the server when it arrives.
    void planSignature() {
        // Each note joins the plan after a "; ", following any router or loader note added
        // earlier.
        auto note = [this](const std::string& text) {
            r.plan = r.plan.empty() ? text : r.plan + "; " + text;
        };
        BuildTrust& trust = updater.buildTrust();
        if (!trust.prepare(display)) return note("no signing key trusted");
        if (r.source == ImageSource::Server)
            return note("the build's signature is checked when it is downloaded");
        const std::string path =
            r.source == ImageSource::File
                ? o.birdFile
                : BuildPath({rack.storeRoot, UpdaterStore::SerialName(target.serial),
                             birdName(r.build)});
        std::string bytes, sigText, why;
        bool haveSig = false, tooLarge = false;
        QuietDisplay verdictDisplay;
        BuildTrustVerdict v;
        KeyValueStore none;
        // A file is passed build 0 and a stored build its own number. The note falls back to why
        // when the check wrote no message.
        if (readBuildAndSignature(path, bytes, haveSig, sigText, tooLarge, why))
            v = trust.checkBuild(verdictDisplay, target.serial,
                                 r.source == ImageSource::File ? 0 : r.build,
                                 reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(),
                                 nullptr, r.build, haveSig, sigText, tooLarge,
                                 flow.storeItem() ? flow.storeItem()->settings : none, nullptr);
        r.signedBy = v.signer;
        note(v.ok ? (v.isSigned ? "signed by " + v.signer : "not signed")
                  : "refused: " + (verdictDisplay.first.empty() ? why : verdictDisplay.first));
    }

    DeviceResult finish(const char* result) {
        r.result = result;
        r.seconds = observer.seconds();
        // Disconnecting and reporting here means every path out of run does both, once.
        flow.disconnect();
        rack.reporter.result(r);
        return r;
    }

    DeviceResult fail(const std::string& why) {
        r.step = updateStepName(flow.step());
        r.error = why;
        // A cancel outside Confirm replaces the reason with what the device is left running, its
        // loader or its old firmware; in Confirm, the given reason stands.
        if (flow.error() == aErrCancel && flow.step() != UpdateStep::Confirm) {
            r.error = flow.deviceState() == DeviceState::InLoader
                          ? "aborted by a second stop signal: the device is left in its loader; "
                            "update it again"
                          : "aborted by a second stop signal: the device is still on its old "
                            "firmware";
        } else if (r.error.empty()) {
            // With no reason given, the flow's error text is used, or just "failed" when the flow
            // reports no error.
            r.error = flow.error() != aErrNone
                          ? std::string(aError_GetErrorText(flow.error())) + " (" +
                                aError_GetErrorDescription(flow.error()) + ")"
                          : "failed";
            if (flow.deviceState() == DeviceState::InLoader)
                r.error += "; the device is likely in its loader: update it again";
        }
        return finish("failed");
    }

    DeviceResult failNow(const std::string& why) {
        display.first.clear();
        return fail(why);
    }

    RackContext& rack;
    const DeviceTarget& target;
    const UpdateOptions& o;
    QuietDisplay display;
    Updater updater;
    Observer observer;
    UpdateFlow flow;
    DeviceResult r;
};

}  // namespace

DeviceResult updateDevice(RackContext& rack, const DeviceTarget& target) {
    DeviceRun run(rack, target);
    return run.run();
}
