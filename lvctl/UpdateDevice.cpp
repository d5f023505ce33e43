#include "UpdateDevice.h"

#include <cstdarg>
#include <cstring>
#include <memory>
#include <mutex>
#include <stdexcept>

#include "BuildTrust.h"
#include "DeviceInfo.h"
#include "DeviceQueries.h"
#include "Lumivance2/common/aError.h"
#include "Lumivance2/common/aTime.h"
#include "UpdateFlow.h"
#include "UpdateReporter.h"
#include "Updater.h"
#include "objects/Module.h"
#include "server/UpdateServerRequest.h"
#include "store/UpdaterStore.h"

using Morvanex::Lumivance::Module;

namespace {

constexpr unsigned kConfirmPauseMs = 250;

// Keeps the first error line of the current run for the device's result;
// information lines, the progress bar and the spinner are not shown (the
// reporter shows the steps and the bytes instead).
class QuietDisplay : public UpdaterDisplayInterface {
  public:
    void display_progress(bool) override {}
    void update_progress(double, const char*) override {}
    void update_spinner(bool, const char*) override {}
    void info_message(const char*) override {}
    void error_message(const char* text) override {
        // Warnings (no key trusted, a hatch in use) are not the failure.
        if (std::strncmp(text, "warning: ", 9) == 0) return;
        if (first.empty()) first = text;
    }
    std::string first;
};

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

bool numberText(const std::string& text, uint32_t& value) {
    char* end = nullptr;
    unsigned long long v = std::strtoull(text.c_str(), &end, 10);
    if (text.empty() || end == text.c_str() || v == 0 || v > 0xFFFFFFFFull) return false;
    value = uint32_t(v);
    return true;
}

bool storeHolds(UpdaterStoreItem* item, uint32_t build) {
    if (!item || !item->IsValid()) return false;
    return BirdFile::VerifyFile(BuildPath({item->FullPath(), std::to_string(build) + ".bird"}));
}

// Connects to the device once more, as it was reached, and reads its build
// and version; false while it is not back.
bool readBack(const DeviceTarget& target, QuietDisplay& display, DeviceInfo& info) {
    Module module(target.address, uint8_t(0));
    if (_disableNet(module, display) != aErrNone) return false;
    aErr err;
    std::unique_ptr<Module> router;
    if (target.router) {
        router.reset(new Module(0, uint8_t(0)));
        if (_disableNet(*router, display) != aErrNone) return false;
        err = router->connect(LINK_USB, target.router);
        if (err == aErrNotFound) err = router->connect(LINK_TCPIP, target.router);
        if (err == aErrNone) err = module.connectThroughLinkModule(router.get());
        router.reset();
    } else if (target.spec.type == LINK_TCPIP) {
        err = module.connectFromSpec(target.spec);
    } else {
        err = module.connect(linkType(target.spec.type), target.serial);
    }
    if (err == aErrNone) {
        info.build = _get_build_number(module);
        err = _get_version(module, info);
    }
    module.disconnect();
    return err == aErrNone && info.build != 0;
}

}  // namespace

DeviceResult updateDevice(RackContext& rack, const DeviceTarget& target) {
    const UpdateOptions& o = rack.options;
    DeviceResult r;
    r.serial = target.serial;
    r.model = target.modelName;
    r.transport = target.transport;
    if (target.router)
        r.plan = "behind router " + serialText(target.router) +
                 ": one device at a time on the router's link";

    QuietDisplay display;
    Updater updater(rack.serverUrl, rack.storeRoot, display);
    updater.Set_UEIBytes_Load(!o.packetMode);
    updater.setHatches(o.hatches);
    Observer observer(rack.reporter, target.serial);
    UpdateFlow flow(updater, &observer, &rack.abort);
    flow.setUsbContextRefresh(rack.refreshUsb);

    auto finish = [&](const char* result) {
        r.result = result;
        r.seconds = observer.seconds();
        flow.disconnect();
        rack.reporter.result(r);
        return r;
    };
    auto fail = [&](const std::string& why) {
        r.step = updateStepName(flow.step());
        r.error = why;
        if (flow.error() == aErrCancel) {
            r.error = flow.deviceState() == DeviceState::InLoader
                          ? "aborted by a second stop signal: the device is left in its loader; "
                            "update it again"
                          : "aborted by a second stop signal: the device is still on its old "
                            "firmware";
        } else if (r.error.empty()) {
            r.error = flow.error() != aErrNone
                          ? std::string(aError_GetErrorText(flow.error())) + " (" +
                                aError_GetErrorDescription(flow.error()) + ")"
                          : "failed";
            if (flow.deviceState() == DeviceState::InLoader)
                r.error += "; the device is likely in its loader: update it again";
        }
        return finish("failed");
    };
    auto failNow = [&](const std::string& why) {
        display.first.clear();
        return fail(why);
    };

    if (!target.found) {
        flow.enterStep(UpdateStep::Find);
        return failNow(target.router ? "not found behind router " + serialText(target.router)
                                     : std::string("device not found"));
    }

    UpdateRequest request;
    request.serial = target.serial;
    request.birdFile = o.birdFile;
    request.moduleAddress = target.address;
    request.routerSerial = target.router;
    if (!target.router) {
        request.haveSpec = true;
        request.spec = target.spec;
    }
    if (!flow.open(request)) return fail(display.first);
    if (!flow.find()) return fail(display.first);

    DeviceInfo before;
    before.build = _get_build_number(*flow.module());
    if (_get_version(*flow.module(), before) == aErrNone) r.fromVersion = versionText(before);
    r.fromBuild = before.build;

    // Which build this device gets, and from where.
    flow.enterStep(UpdateStep::Resolve);
    uint32_t build = 0;
    if (!o.birdFile.empty()) {
        BirdFile file;
        try {
            file = BirdFile(o.birdFile);
        } catch (const std::exception&) {
            return failNow("cannot read BIRD file " + o.birdFile);
        }
        build = file.GetBuild();
        r.source = ImageSource::File;
        if (!file.ValidateModel(target.modelName.c_str()))
            return failNow("BIRD file is for model " + file.GetModel() + ", not " +
                           target.modelName);
    } else if (o.build) {
        build = o.build;
        r.source = storeHolds(flow.storeItem(), build) ? ImageSource::Store : ImageSource::Server;
    } else {
        std::string latest, firmwareName;
        if (UpdateServerRequest::QueryBuild(target.serial, latest, firmwareName, rack.serverUrl) &&
            numberText(latest, build)) {
            r.source =
                storeHolds(flow.storeItem(), build) ? ImageSource::Store : ImageSource::Server;
        } else {
            build = uint32_t(flow.storeItem()->settings.GetInt(UPDATER_KEY_LATEST_DOWNLOAD, 0));
            if (build == 0 || !storeHolds(flow.storeItem(), build)) {
                r.serverFailed = true;
                return failNow(
                    "no build for this device: the update server gave none and the "
                    "store holds none");
            }
            r.source = ImageSource::Store;
        }
    }
    r.build = build;
    if (build == before.build && !o.force) return finish("current");
    if (build < before.build && !o.allowDowngrade)
        return failNow("build " + std::to_string(build) + " is older than the device's build " +
                       std::to_string(before.build) + " (--allow-downgrade installs it)");
    if (o.dryRun) {
        // Whether the target is signed, and by whom, as far as it can be
        // told before a download: a file or a stored build is checked now.
        BuildTrust& trust = updater.buildTrust();
        if (!trust.prepare(display)) {
            r.plan += std::string(r.plan.empty() ? "" : "; ") + "no signing key trusted";
        } else if (r.source == ImageSource::Server) {
            r.plan += std::string(r.plan.empty() ? "" : "; ") +
                      "the build's signature is checked when it is downloaded";
        } else {
            const std::string path =
                r.source == ImageSource::File
                    ? o.birdFile
                    : BuildPath({flow.storeItem()->FullPath(), std::to_string(build) + ".bird"});
            std::string bytes, sigText, why;
            bool haveSig = false, tooLarge = false;
            QuietDisplay verdictDisplay;
            BuildTrust::Verdict v;
            if (readBuildAndSignature(path, bytes, haveSig, sigText, tooLarge, why))
                v = trust.checkBuild(verdictDisplay, target.serial,
                                     r.source == ImageSource::File ? 0 : build,
                                     reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(),
                                     nullptr, build, haveSig, sigText, tooLarge,
                                     flow.storeItem()->settings, nullptr);
            r.signedBy = v.signer;
            r.plan += std::string(r.plan.empty() ? "" : "; ") +
                      (v.ok ? (v.isSigned ? "signed by " + v.signer : "not signed")
                            : "refused: " + (verdictDisplay.first.empty() ? why
                                                                          : verdictDisplay.first));
        }
        return finish("planned");
    }
    if (rack.stopNew.load()) return failNow("not started: stopped by a stop signal");

    if (r.source == ImageSource::Server) {
        flow.enterStep(UpdateStep::Download);
        if (updater.Download_Firmware(target.serial, std::to_string(build), false, false) == 0) {
            if (updater.downloadRefusedBySignature()) {
                flow.enterStep(UpdateStep::Verify);
                return fail(display.first);
            }
            r.serverFailed = true;
            return fail(display.first);
        }
    }
    flow.setBuild(build);
    if (!flow.loadImage() || !flow.validate()) return fail(display.first);
    if (!flow.transferLoader() || !flow.reFind() || !flow.transferFirmware() || !flow.reboot())
        return fail(display.first);

    // The device must come back and say it runs the new build.
    flow.enterStep(UpdateStep::Confirm);
    flow.disconnect();
    DeviceInfo after;
    bool back = false;
    const uint64_t deadline = aTime_GetMSTicks() + uint64_t(o.confirmSeconds * 1000.0);
    while (!(back = readBack(target, display, after)) && aTime_GetMSTicks() < deadline)
        aTime_MSSleep(kConfirmPauseMs);
    display.first.clear();
    if (!back) {
        char why[96];
        std::snprintf(why, sizeof(why), "the device did not come back within %.0f s of its reboot",
                      o.confirmSeconds);
        return failNow(why);
    }
    r.version = versionText(after);
    if (after.build != build)
        return failNow("the device came back on build " + std::to_string(after.build) + ", not " +
                       std::to_string(build));
    if (!flow.record()) return fail(display.first);
    r.signedBy = flow.verdict().signer;
    return finish("updated");
}
