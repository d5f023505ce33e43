// The signature check of an image the update or the recovery flow is about
// to use: the file (named, or the build in the device's store folder) and
// its .minisig are read once, checked, and the image is loaded again from
// exactly those bytes.
#include <array>

#include "BirdFileHint.h"
#include "BuildTrust.h"
#include "Updater.h"
#include "firmware/BirdFile.h"
#include "store/BuildPath.h"
#include "store/UpdaterStore.h"
#include "Lumivance2/common/aDirectory.h"
#include "server/UpdateServerRequest.h"

bool Updater::verify_image(BirdFile& file, const std::string& birdFile, unsigned serial,
                           unsigned build, const KeyValueStore& settings,
                           const Fingerprint* chip, BuildTrustVerdict& verdict) {
    verdict = BuildTrust::Verdict();
    BuildTrust& trust = buildTrust();
    if (!trust.prepare(display)) {
        verdict.ok = true;
        return true;
    }
    const bool named = !birdFile.empty();
    const std::string path =
        named ? birdFile
              : BuildPath({storeDirectory, UpdaterStore::SerialName(serial),
                           std::to_string(build) + ".bird"});
    std::string bytes, sigText, why;
    bool haveSig = false, tooLarge = false;
    if (!readBuildAndSignature(path, bytes, haveSig, sigText, tooLarge, why)) {
        display.message(UpdaterDisplayInterface::Error, "Failed to load bird file");
        display.message(UpdaterDisplayInterface::Error, "hint: %s", why.c_str());
        return false;
    }
    std::array<uint32_t, 4> words{};
    if (chip)
        for (size_t i = 0; i < 4; ++i) words[i] = chip->words[i];
    verdict = trust.checkBuild(display, serial, named ? 0 : build,
                               reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(),
                               nullptr, file.GetBuild(), haveSig, sigText, tooLarge, settings,
                               chip ? &words : nullptr);
    if (!verdict.ok) return false;
    // From here on the flow uses exactly the bytes that were checked.
    try {
        file = BirdFile(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), path);
    } catch (const std::exception& e) {
        display.message(UpdaterDisplayInterface::Error, "Failed to load bird file");
        _bird_file_hint(display, e);
        verdict.ok = false;
        return false;
    }
    return true;
}

bool Updater::verify_recovery_answer(const Fingerprint& fingerprint,
                                     const UpdateServerRequest::SignedAnswer& answer) {
    BuildTrust& trust = buildTrust();
    if (!trust.prepare(display)) return true;
    std::array<uint32_t, 4> words{};
    for (size_t i = 0; i < 4; ++i) words[i] = fingerprint.words[i];
    return trust.checkRecoveryAnswer(display, words, answer.data,
                                     !answer.signature.empty() || answer.signatureTooLarge,
                                     answer.signature, answer.signatureTooLarge);
}

bool Updater::verify_recovery_image(BirdFile& file, const std::string& birdFile, unsigned serial,
                                    unsigned build, const Fingerprint& fingerprint) {
    if (!buildTrust().prepare(display)) return true;
    // The device's floor, when the store knows the device (nothing is made).
    KeyValueStore settings;
    const std::string folder = BuildPath({storeDirectory, UpdaterStore::SerialName(serial)});
    if (aDirectory_Exists(folder.c_str())) {
        try {
            UpdaterStore store(storeDirectory);
            UpdaterStoreItem item;
            if (store.FindDevice(serial, &item)) settings = item.settings;
        } catch (const std::exception&) {
        }
    }
    BuildTrustVerdict verdict;
    return verify_image(file, birdFile, serial, build, settings, &fingerprint, verdict);
}
