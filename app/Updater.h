// The Updater: one per run, created by main; every command is one operation.
// Each operation creates what it needs (store, BIRD file, server request,
// modules) and destroys it before returning.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "DeviceInfo.h"
#include "Lumivance2/common/aDefs.h"
#include "UpdaterDisplayInterface.h"
#include "recovery/Fingerprint.h"
#include "server/UpdateServerRequest.h"
#include "signing/Checks.h"

class BirdFile;
class DownloadedBird;
class UpdaterStoreItem;

// Why the last download failed: the request itself, the update server, or
// this machine (the store could not be written, e.g. a full disk).
enum class DownloadFault { None, Request, Server, Local };
class BuildTrust;
class KeyValueStore;
struct BuildTrustVerdict;

// Build-number text to version text.
typedef std::map<std::string, std::string> BuildList;

class Updater {
public:
    Updater(const std::string& url, const std::string& directory, UpdaterDisplayInterface& display);
    ~Updater();
    Updater(const Updater&) = delete;
    Updater& operator=(const Updater&) = delete;

    // The one-run escape hatches of signed builds (before the first operation).
    void setHatches(const signing::Hatches& h) { hatches = h; }
    // What this run trusts and the signature checks (made on first use).
    BuildTrust& buildTrust();
    // With a signing key trusted: checks the image's signature (the named
    // file, else build `build` in the device's store folder; `chip` limits it
    // to one processor) and reloads `file` from exactly the checked bytes.
    // False after showing the refusal. Without a trusted key: true.
    bool verify_image(BirdFile& file, const std::string& birdFile, unsigned serial,
                      unsigned build, const KeyValueStore& settings, const Fingerprint* chip,
                      BuildTrustVerdict& verdict);
    // Recovery: the server's answer for a fingerprint, and the image for
    // that chip, each checked before anything is erased (true without a
    // trusted key).
    bool verify_recovery_answer(const Fingerprint& fingerprint,
                                const UpdateServerRequest::SignedAnswer& answer);
    bool verify_recovery_image(BirdFile& file, const std::string& birdFile, unsigned serial,
                               unsigned build, const Fingerprint& fingerprint);
    // The last Download_Firmware stopped at a signature check.
    bool downloadRefusedBySignature() const { return signatureRefusal; }

    void Set_UEIBytes_Load(bool flag) { useUEIBytes = flag; }
    bool UEIBytes_Load() const { return useUEIBytes; }
    // LPC recovery: write an image that sets code read protection.
    void Set_AllowCodeReadProtection(bool flag) { allowCodeReadProtection = flag; }

    // Device discovery and inventory (Updater_discover.cpp).
    std::vector<DeviceInfo> Discover_Devices(linkType type);
    std::vector<DeviceInfo> Discover_LVNetwork_Devices(unsigned routerSerial, linkType type);

    // Firmware update flow (Updater_update.cpp).
    bool Update_Firmware(unsigned serial, unsigned build, std::string birdFile, uint8_t moduleAddress,
                         unsigned routerSerial, bool overrideModelCheck);
    BirdFile load_bird(const char* verb, std::string birdFile, unsigned serial, unsigned build,
                       bool downloadIfMissing);

    // Build download and selection (Updater_builds.cpp).
    uint32_t Download_Firmware(unsigned serial, std::string buildText, bool overrideCheck, bool noCal);
    uint32_t Download_Firmware(const Fingerprint& fingerprint, std::string buildText, bool overrideCheck);
    DownloadFault downloadFault() const { return downloadFault_; }
    // An empty list after a failure, which `failed` (when given) tells apart
    // from a server that offers no builds.
    BuildList Get_BuildList(unsigned serial, bool* failed = nullptr);
    BuildList Get_BuildListLocal(unsigned serial);

    // Recovery (Updater_recovery.cpp).
    bool Recover_Firmware(std::string port, unsigned build, unsigned baud, unsigned serial,
                          std::string birdFile, bool overrideModelCheck);
    bool Get_Fingerprint(Fingerprint& fingerprint, std::string port, unsigned serial,
                         std::string birdFile, unsigned baud, bool resetAfter);

    const std::string& url() const { return serverUrl; }
    const std::string& directory() const { return storeDirectory; }
    UpdaterDisplayInterface& getDisplay() { return display; }

private:
    // The steps of Download_Firmware.
    bool downloadPrepare(unsigned serial, UpdaterStoreItem& device);
    bool downloadChoose(unsigned serial, uint32_t& build, std::string& firmwareName,
                        bool overrideCheck);
    bool downloadReceive(unsigned serial, uint32_t build, const std::string& firmwareName,
                         bool noCal, DownloadedBird& download);
    bool downloadVerify(unsigned serial, uint32_t build, UpdaterStoreItem& device,
                        DownloadedBird& download);
    bool downloadStore(UpdaterStoreItem& device, uint32_t build, const std::string& bytes);

    std::string serverUrl;
    std::string storeDirectory;
    UpdaterDisplayInterface& display;
    uint8_t chipFamily = 0;
    bool useUEIBytes = false;
    bool allowCodeReadProtection = false;
    DownloadFault downloadFault_ = DownloadFault::None;
    signing::Hatches hatches;
    std::unique_ptr<BuildTrust> trust;
    bool signatureRefusal = false;
};
