/*
 * Checks builds, build lists and recovery answers against the signing keys this computer trusts,
 * and fetches newer keyrings and a device's signed list from the update server. prepare loads the
 * trust once and decides whether checking is active. refresh fetches the keyrings once per object
 * and shows the notes gathered, including those of prefetch. checkBuild takes the list from a
 * prefetch, from the last list of the same device, or from the server, checks it, then checks the
 * build against that list and the stored floor. recordList and recordInstalled write what a passed
 * check learned into the device's settings.
 */
#include "BuildTrust.h"

#include <atomic>
#include <cstdio>
#include <vector>
#include <cstdlib>
#include <ctime>

#include "Log.h"
#include "UpdaterDisplayInterface.h"
#include "server/UpdateServerRequest.h"
#include "signing/Keyring.h"
#include "signing/Minisign.h"
#include "store/KeyValueStore.h"

// The server request cuts answers off where the signature checks would refuse them anyway.
static_assert(UpdateServerRequest::kMaxSignatureFile == signing::kMaxSignatureFile, "");
// Both lines apply the rule stated above to the list and the keyring: if a request cap differs
// from the checker's limit, the build stops.
static_assert(UpdateServerRequest::kMaxSignedListBytes == signing::kMaxListData, "");
static_assert(UpdateServerRequest::kMaxKeyringBytes == signing::kMaxKeyringData, "");

namespace {

// The warning that nothing can be checked is shown once per process.
std::atomic<bool> sWarnedUntrusted{false};


// Eight uppercase hex digits, zero-padded: 0x1A2B gives "00001A2B", and the 16-byte buffer leaves
// room for the NUL.
std::string hexSerial(uint32_t serial) {
    char text[16];
    std::snprintf(text, sizeof text, "%08X", serial);
    return text;
}

// Accepts the whole 64-bit range and is used for the list sequence kept in settings.
bool parseU64(const std::string& text, uint64_t& value) {
    return signing::parseDecimal(text, UINT64_MAX, value);
}

// The device's security floor as its settings record it (0 when none).
uint32_t storedFloor(const KeyValueStore& settings) {
    // A missing setting, or any text signing::parseDecimal refuses under the 32-bit limit, gives
    // floor 0.
    uint64_t floor = 0;
    if (!signing::parseDecimal(settings.GetString(UPDATER_KEY_SECURITY_FLOOR), 0xFFFFFFFFull,
                               floor))
        return 0;
    return uint32_t(floor);
}

}  // namespace

std::string signatureFileName(const std::string& birdFileName) {
    return birdFileName + ".minisig";
}

// trust_ starts empty; nothing is read from disk or the server until prepare.
BuildTrust::BuildTrust(const std::string& storeRoot, const std::string& serverUrl,
                       const signing::Hatches& hatches)
    : storeRoot_(storeRoot), serverUrl_(serverUrl), hatches_(hatches),
      trust_(new signing::Trust()) {}

BuildTrust::~BuildTrust() = default;

const signing::Trust& BuildTrust::trust() const {
    return *trust_;
}

bool BuildTrust::active() const {
    return trust_->active();
}

bool BuildTrust::prepare(UpdaterDisplayInterface& display) {
    // prepared_ is set before loading, so a second call only reports active() and shows no
    // warnings again, even when the first call found no key.
    if (prepared_) return active();
    prepared_ = true;
    signing::init();
    trust_->loadFolders(signing::Trust::defaultFolders(signing::Trust::userHome()));
    for (const std::string& w : trust_->warnings())
        display.message(UpdaterDisplayInterface::Error, "%s", w.c_str());
    if (!active()) {
        // exchange shows the warning once per process across all BuildTrust objects. Returning
        // false lets checkBuild and checkRecoveryAnswer pass everything unchecked.
        if (!sWarnedUntrusted.exchange(true))
            display.message(UpdaterDisplayInterface::Error,
                            "warning: no signing key is trusted (/etc/morvanex/trust, "
                            "~/.morvanex/trust): firmware is not checked for its publisher's "
                            "signature");
        return false;
    }
    // Hatch warnings are shown on the first prepare of each object, and only when keys are
    // trusted.
    if (hatches_.allowUnsigned)
        display.message(UpdaterDisplayInterface::Error,
                        "warning: --allow-unsigned: builds without a signature are accepted "
                        "for this run");
    if (hatches_.allowExpired)
        display.message(UpdaterDisplayInterface::Error,
                        "warning: --allow-expired: expired build lists and recovery answers "
                        "are accepted for this run");
    if (hatches_.allowRollback)
        display.message(UpdaterDisplayInterface::Error,
                        "warning: --allow-rollback: builds below a device's security floor are "
                        "accepted for this run");
    std::string warning;
    // Keyrings kept in the store by earlier runs are loaded after the folders; a warning from that
    // load is shown, but checking stays active.
    signing::loadStoredKeyrings(storeRoot_, *trust_, warning);
    if (!warning.empty()) display.message(UpdaterDisplayInterface::Error, "%s", warning.c_str());
    return true;
}

void BuildTrust::prefetch(uint32_t serial) {
    // Runs only once keys are trusted and the keyrings were not fetched yet. After
    // keyringsFetchedByRun or a refresh it returns at once with no list prefetched, so checkBuild
    // fetches the list itself.
    if (!active() || fetched_) return;
    fetchKeyrings(notes_);
    fetched_ = true;
    prefetchedSerial_ = serial;
    // An empty server URL counts as no list. LastFailure is read right after the request, so
    // checkBuild can judge a missing list.
    prefetchedList_ =
        !serverUrl_.empty() && UpdateServerRequest::GetSignedList(serial, prefetched_, serverUrl_);
    prefetchedFailure_ = UpdateServerRequest::LastFailure();
    havePrefetch_ = true;
}

bool BuildTrust::fetchKeyringsNow(UpdaterDisplayInterface& display) {
    // True only when checking is active and every keyring this object fetched was kept; unkept_ is
    // never cleared.
    if (!active()) return false;
    refresh(display);
    return !unkept_;
}

void BuildTrust::refresh(UpdaterDisplayInterface& display) {
    // Fetching happens once per object. The notes, including those gathered by prefetch, are shown
    // and then cleared, so each appears once.
    if (!fetched_) {
        fetchKeyrings(notes_);
        fetched_ = true;
    }
    for (const std::string& note : notes_)
        display.message(UpdaterDisplayInterface::Error, "%s", note.c_str());
    notes_.clear();
}

void BuildTrust::fetchKeyrings(std::vector<std::string>& notes) {
    // Each step asks for the version after the one trust_ holds, for at most kMaxKeyringSteps
    // steps; an empty server URL fetches nothing.
    if (serverUrl_.empty()) return;
    // 64 bytes hold the longest message prefix, including a ten-digit keyring number.
    char text[64];
    for (uint32_t step = 0; step < signing::kMaxKeyringSteps; ++step) {
        // Recomputed each step: after keyring 4 is accepted over 3, the next step asks for 5.
        const uint32_t next = trust_->keyring().version + 1;
        UpdateServerRequest::SignedAnswer answer;
        if (!UpdateServerRequest::GetKeyring(next, answer, serverUrl_)) {
            const std::string why = UpdateServerRequest::LastFailure();
            // "no keyring K" is the normal end of the chain.
            if (why.find("Answer larger than") != std::string::npos) {
                std::snprintf(text, sizeof text, "warning: keyring %u from the server", next);
                notes.push_back(std::string(text) + " is not used: " + why);
            }
            return;
        }
        std::string error;
        // An oversized signature is refused before trust_->advance sees it.
        if (answer.signatureTooLarge) error = "signature too large";
        if (error.empty() && trust_->advance(answer.data, answer.signature, error)) {
            // A keyring that verifies stays trusted for this run even when the store cannot keep
            // it; unkept_ records that and the walk goes on.
            if (!signing::saveStoredKeyring(storeRoot_, next, answer.data, answer.signature)) {
                std::snprintf(text, sizeof text, "warning: keyring %u", next);
                notes.push_back(std::string(text) + " could not be kept in the store");
                unkept_ = true;
            }
            Log::log(DEBUG_Updater, "Keyring %u verified\n", next);
            continue;
        }
        // A refused keyring ends the walk, and later versions are not asked for.
        std::snprintf(text, sizeof text, "warning: keyring %u from the server", next);
        notes.push_back(std::string(text) + " is not used: " + error);
        return;
    }
}

void BuildTrust::show(UpdaterDisplayInterface& display, const signing::CheckResult& r) {
    // Warnings are shown whether or not the check passed; the refusal line and its hint are shown
    // only when it failed.
    for (const std::string& w : r.warnings)
        display.message(UpdaterDisplayInterface::Error, "%s", w.c_str());
    if (!r.ok) {
        display.message(UpdaterDisplayInterface::Error, "%s", r.message.c_str());
        display.message(UpdaterDisplayInterface::Error, "%s", r.hint.c_str());
    }
}

BuildTrust::Verdict BuildTrust::checkBuild(UpdaterDisplayInterface& display, uint32_t serial,
                                           uint32_t asked, const uint8_t* data, size_t size,
                                           const signing::DataHash* hash, uint32_t fileBuild,
                                           bool haveSignature,
                                           const std::string& signature, bool signatureTooLarge,
                                           const KeyValueStore& settings,
                                           const std::array<uint32_t, 4>* chip) {
    // A Verdict starts with ok false; only the inactive case below and the end of the method set
    // it true.
    Verdict v;
    if (!prepare(display)) {
        v.ok = true;  // nothing can be checked; the warning said so
        return v;
    }
    // The device's signed list, when the server has one. A refusal of the
    // list is shown after the build's own check, so that a build whose
    // signature fails is named for that first.
    signing::ListResult listed;
    bool haveList = false;
    std::vector<std::string> listRefusal;  // message and hint
    // Brings the keyrings up to date first, so both the list and the build are checked with the
    // newest keyrings fetched.
    refresh(display);
    UpdateServerRequest::SignedAnswer answer;
    bool gotList = false;
    std::string why;
    // The list comes from the prefetch for this serial (used once, its answer moved out), else
    // from the last list of this serial, else from the server. The cached case leaves why empty,
    // and only the branch for a missing list reads it.
    if (havePrefetch_ && prefetchedSerial_ == serial) {
        // Fetched while the build downloaded; used once.
        havePrefetch_ = false;
        gotList = prefetchedList_;
        answer = std::move(prefetched_);
        why = prefetchedFailure_;
    } else if (haveLastList_ && lastListSerial_ == serial) {
        gotList = true;
        answer = lastList_;
    } else {
        gotList = !serverUrl_.empty() &&
                  UpdateServerRequest::GetSignedList(serial, answer, serverUrl_);
        why = UpdateServerRequest::LastFailure();
    }
    // Any list received is cached for a second check of this device, even one that checkList then
    // refuses.
    if (gotList) {
        haveLastList_ = true;
        lastListSerial_ = serial;
        lastList_ = answer;
    }
    if (gotList) {
        signing::ListFacts lf;
        lf.serial = serial;
        lf.data = answer.data;
        lf.signatureText = answer.signature;
        lf.signatureTooLarge = answer.signatureTooLarge;
        // The device's last accepted list counts as seen only when its stored sequence parses; an
        // empty or bad sequence leaves seen false.
        uint64_t seq = 0;
        const std::string seqText = settings.GetString(UPDATER_KEY_LIST_SEQUENCE);
        if (!seqText.empty() && parseU64(seqText, seq)) {
            lf.seen = true;
            lf.seenSeq = seq;
            lf.seenHash = settings.GetString(UPDATER_KEY_LIST_HASH);
        }
        // Wall-clock seconds, used for the list's time checks.
        lf.now = int64_t(std::time(nullptr));
        listed = signing::checkList(*trust_, lf, hatches_);
        for (const std::string& w : listed.warnings)
            display.message(UpdaterDisplayInterface::Error, "%s", w.c_str());
        // Only an accepted list reaches the verdict and the build check; a refused one is kept as
        // two lines to show later.
        if (listed.ok) {
            haveList = true;
            v.haveList = true;
            v.listSeq = listed.seq;
            v.listHash = listed.hash;
        } else {
            listRefusal = {listed.message, listed.hint};
        }
    } else {
        // A server that answered, without a list, after it signed this
        // device's list before, is not taken as one that has none. (An
        // unreachable server leaves the stored build to its own checks.)
        const bool answered = why.rfind("the server answered", 0) == 0 ||
                              why.rfind("HTTP status", 0) == 0;
        if (answered && !settings.GetString(UPDATER_KEY_LIST_SEQUENCE).empty())
            listRefusal = {"Build " + std::to_string(asked ? asked : fileBuild) +
                               " is not in the signed build list of " + hexSerial(serial),
                           "hint: the update server sent no signed build list (" + why +
                               "), though it did before; nothing was written"};
        else if (why.find("Answer larger than") != std::string::npos)
            listRefusal = {"Build list for " + hexSerial(serial) + " could not be read: " + why,
                           "hint: the update server's answer was cut off; nothing was written"};
    }

    signing::BuildFacts f;
    f.serial = serial;
    f.asked = asked;
    f.fileBuild = fileBuild;
    f.data = data;
    f.size = size;
    f.hash = hash;
    f.haveSignature = haveSignature;
    f.signatureText = signature;
    f.signatureTooLarge = signatureTooLarge;
    // The chip fingerprint is optional; without it haveFingerprint stays false.
    if (chip) {
        f.haveFingerprint = true;
        f.fingerprint = *chip;
    }
    // The floor is the one stored in the settings. The list pointer is set only for an accepted
    // list and points into listed, which outlives the check.
    f.floor = storedFloor(settings);
    f.list = haveList ? &listed.list : nullptr;
    const signing::CheckResult r = signing::checkBuild(*trust_, f, hatches_);
    show(display, r);
    // A failed build check returns without showing the list refusal, so the build's own reason is
    // the one shown.
    if (!r.ok) return v;
    // The build passed but the list did not: the list's two lines are shown and ok stays false.
    if (!listRefusal.empty()) {
        for (const std::string& line : listRefusal)
            display.message(UpdaterDisplayInterface::Error, "%s", line.c_str());
        return v;
    }
    v.ok = true;
    v.isSigned = r.isSigned;
    // signer holds key ID text only for a signed build and stays empty otherwise.
    v.signer = r.isSigned ? signing::keyIdText(r.signer) : "";
    v.sec = r.sec;
    if (r.isSigned)
        Log::log(DEBUG_Updater, "Build %u of %08X signed by %s (sec %u)\n",
                 asked ? asked : fileBuild, serial, v.signer.c_str(), v.sec);
    return v;
}

void BuildTrust::recordList(const Verdict& v, KeyValueStore& settings) {
    // Nothing is written unless a list was accepted; the caller saves the settings.
    if (!v.haveList) return;
    settings.Add(UPDATER_KEY_LIST_SEQUENCE, std::to_string(v.listSeq));
    settings.Add(UPDATER_KEY_LIST_HASH, v.listHash);
}

void BuildTrust::recordInstalled(const Verdict& v, KeyValueStore& settings) {
    recordList(v, settings);
    // The floor only rises, and only for a signed build: stored 5 with sec 7 gives 7, while sec 4
    // leaves 5.
    if (v.isSigned && v.sec > storedFloor(settings)) settings.Add(UPDATER_KEY_SECURITY_FLOOR, std::to_string(v.sec));
}

bool BuildTrust::checkRecoveryAnswer(UpdaterDisplayInterface& display,
                                     const std::array<uint32_t, 4>& fingerprint,
                                     const std::string& data, bool haveSignature,
                                     const std::string& signature, bool signatureTooLarge) {
    // With no trusted key the answer is accepted unchecked, as builds are.
    if (!prepare(display)) return true;
    refresh(display);
    signing::FixFacts f;
    f.fingerprint = fingerprint;
    f.data = data;
    f.haveSignature = haveSignature;
    f.signatureText = signature;
    f.signatureTooLarge = signatureTooLarge;
    // Wall-clock seconds, used for the answer's time checks.
    f.now = int64_t(std::time(nullptr));
    const signing::CheckResult r = signing::checkFix(*trust_, f, hatches_);
    show(display, r);
    return r.ok;
}

bool readBuildAndSignature(const std::string& path, std::string& bytes, bool& haveSignature,
                           std::string& signature, bool& signatureTooLarge, std::string& why) {
    // The build may be at most 512 MiB; a larger or unreadable file sets why and returns false.
    if (!signing::readSmallFile(path, 512u * 1024u * 1024u, bytes)) {
        why = "cannot read " + path;
        return false;
    }
    // Reset before the signature is read, so a missing signature file leaves haveSignature false
    // and is not an error.
    haveSignature = false;
    signatureTooLarge = false;
    signature.clear();
    const std::string sigPath = signatureFileName(path);
    // A signature file larger than any signature is refused unread.
    if (signing::readSmallFile(sigPath, signing::kMaxSignatureFile, signature, &signatureTooLarge))
        haveSignature = true;
    return true;
}
