// Signed builds in the Updater's flows: loads what this computer trusts
// (once per run), walks the publisher's keyrings, and checks a BIRD file,
// a device's signed build list or a recovery answer before anything is
// stored, sent or erased. Each check shows its own refusal (one line and a
// hint) and its warnings; the callers only stop when it says no.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include <vector>

#include "server/UpdateServerRequest.h"
#include "signing/Checks.h"

class UpdaterDisplayInterface;
class KeyValueStore;

// Settings keys of a device's signed state.
#define UPDATER_KEY_SECURITY_FLOOR "SECURITY_FLOOR"
#define UPDATER_KEY_LIST_SEQUENCE "SIGNED_LIST_SEQUENCE"
#define UPDATER_KEY_LIST_HASH "SIGNED_LIST_HASH"

// The signature file kept beside a build: "NNN.bird" -> "NNN.bird.minisig".
std::string signatureFileName(const std::string& birdFileName);

// What the signature check of one build found.
struct BuildTrustVerdict {
    bool ok = false;
    bool isSigned = false;
    std::string signer;  // key ID text, empty when unsigned
    uint32_t sec = 0;
    // A newer build list verified on the way: recorded with record().
    bool haveList = false;
    uint64_t listSeq = 0;
    std::string listHash;
};

class BuildTrust {
  public:
    BuildTrust(const std::string& storeRoot, const std::string& serverUrl,
               const signing::Hatches& hatches);
    ~BuildTrust();

    // Loads the trust folders and the keyring chain the first time; shows the
    // folders' warnings, the hatches in use, and (once per process) that no
    // key is trusted. True when signatures are checked.
    bool prepare(UpdaterDisplayInterface& display);
    bool active() const;

    using Verdict = BuildTrustVerdict;

    // A BIRD file (its exact bytes) for device `serial`. `asked` is the build
    // asked for (0 for a file named by path); `signature` is its signature
    // file (`haveSignature` false when there is none). `settings` are the
    // device's (its floor and the list seen last). The server's signed list
    // is fetched and checked when the server has one.
    // `hash`, when given, is the hash of the bytes taken while they arrived.
    Verdict checkBuild(UpdaterDisplayInterface& display, uint32_t serial, uint32_t asked,
                       const uint8_t* data, size_t size, const signing::DataHash* hash,
                       uint32_t fileBuild, bool haveSignature,
                       const std::string& signature, bool signatureTooLarge,
                       const KeyValueStore& settings, const std::array<uint32_t, 4>* chip);

    // Writes what a passed check learned into the device's settings (the
    // list seen); the caller saves them.
    static void recordList(const Verdict& v, KeyValueStore& settings);
    // After a confirmed update: the floor rises to the build's counter.
    static void recordInstalled(const Verdict& v, KeyValueStore& settings);

    // The network part of the checks, on a thread of its own while a build
    // downloads (after prepare, which must have returned true): the newer
    // keyrings, and the signed list of `serial`. It shows nothing; the next
    // checkBuild shows what it found. The caller joins it before any other
    // call of this object.
    void prefetch(uint32_t serial);

    // For a run that checks many devices: fetches the newer keyrings now and
    // shows what went wrong; true when all that was fetched is kept in the
    // store, where the other objects of the run find it (prepare loads it).
    bool fetchKeyringsNow(UpdaterDisplayInterface& display);
    // The run fetched the keyrings already (fetchKeyringsNow returned true):
    // this object does not ask the server for them again.
    void keyringsFetchedByRun() { fetched_ = true; }

    // A recovery answer: lines 2 and 3 and its signature file.
    bool checkRecoveryAnswer(UpdaterDisplayInterface& display,
                             const std::array<uint32_t, 4>& fingerprint, const std::string& data,
                             bool haveSignature, const std::string& signature,
                             bool signatureTooLarge);

    const signing::Trust& trust() const;
    const signing::Hatches& hatches() const { return hatches_; }

  private:
    // Walks the server's keyrings past the one held; what went wrong is
    // added to `notes` (shown by refresh).
    void fetchKeyrings(std::vector<std::string>& notes);
    // The keyrings fetched (once per run) and the notes of that shown.
    void refresh(UpdaterDisplayInterface& display);
    void show(UpdaterDisplayInterface& display, const signing::CheckResult& r);

    std::string storeRoot_;
    std::string serverUrl_;
    signing::Hatches hatches_;
    std::unique_ptr<signing::Trust> trust_;
    bool prepared_ = false;
    bool fetched_ = false;
    bool unkept_ = false;  // a fetched keyring could not be kept in the store
    std::vector<std::string> notes_;
    // What prefetch() fetched for the next checkBuild of that device.
    bool havePrefetch_ = false;
    uint32_t prefetchedSerial_ = 0;
    bool prefetchedList_ = false;
    UpdateServerRequest::SignedAnswer prefetched_;
    std::string prefetchedFailure_;
    // The last list the server gave for a device: a second check of the same
    // device in this run (the stored build before the update) uses it again.
    bool haveLastList_ = false;
    uint32_t lastListSerial_ = 0;
    UpdateServerRequest::SignedAnswer lastList_;
};

// Reads a build's bytes and its signature file (bounded) from disk. False
// with the reason when the build cannot be read.
bool readBuildAndSignature(const std::string& path, std::string& bytes, bool& haveSignature,
                           std::string& signature, bool& signatureTooLarge, std::string& why);
