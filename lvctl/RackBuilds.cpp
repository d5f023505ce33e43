/*
 * Lets concurrent per-device update runs share server work: one latest-build query per model, and
 * one download per model and build. Each map holds one shared record per key under a single mutex.
 * The first caller inserts the record, works unlocked, then fills the record and wakes the
 * condition variable; later callers wait on it through awaitOther. Records are never removed, so
 * once filled they answer later callers at once.
 */
#include "RackBuilds.h"

#include "BuildTrust.h"

#include <chrono>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "BuildNumber.h"
#include "Updater.h"
#include "firmware/BirdFile.h"
#include "store/BuildPath.h"
#include "store/UpdaterStore.h"

namespace {

// A wait for another device's request ends at the latest after this; the
// requests themselves are bounded by the HTTP time-outs well before.
constexpr auto kShareWait = std::chrono::minutes(15);

}  // namespace

// The atomic abort flag wakes no one, so waits are cut into slices of this length in order to see
// it.
constexpr auto kAbortCheck = std::chrono::milliseconds(100);

RackBuilds::RackBuilds(std::string url, std::string storeRoot, const std::atomic<bool>* abort)
    : url(std::move(url)), storeRoot(std::move(storeRoot)), abort(abort) {}

bool RackBuilds::awaitOther(std::unique_lock<std::mutex>& g, const bool& done) {
    const auto deadline = std::chrono::steady_clock::now() + kShareWait;
    // A record that is already done returns true at once. wait_for releases g while asleep, so the
    // first caller can fill the record.
    while (!done && std::chrono::steady_clock::now() < deadline && !(abort && abort->load()))
        changed.wait_for(g, kAbortCheck);
    return done;
}

LatestBuild RackBuilds::latest(const std::string& model, uint32_t serial) {
    std::unique_lock<std::mutex> g(lock);
    std::shared_ptr<Asked>& slot = asked[model];
    if (slot) {
        std::shared_ptr<Asked> mine = slot;
        if (awaitOther(g, mine->done)) return mine->answer;
        // Reached only when the wait ran out or was aborted; this device then queries the server
        // itself.
        g.unlock();
        if (abort && abort->load()) {
            LatestBuild stopped;
            stopped.failure = "stopped by a stop signal";
            return stopped;
        }
        return queryLatestBuild(serial, url);
    }
    // The record goes in under the lock so later callers see it, but the query runs unlocked so
    // other models are not held up. Example: when three devices of one model call together, the
    // first queries and the other two wait and return its answer.
    std::shared_ptr<Asked> mine = slot = std::make_shared<Asked>();
    g.unlock();
    LatestBuild answer = queryLatestBuild(serial, url);
    g.lock();
    mine->answer = answer;
    mine->done = true;
    changed.notify_all();
    return answer;
}

FetchResult RackBuilds::fetch(const std::string& model, uint32_t build, uint32_t serial,
                              Updater& updater, const std::string& firstError) {
    const auto key = std::make_pair(model, build);
    std::unique_lock<std::mutex> g(lock);
    std::shared_ptr<Fetched>& slot = fetched[key];
    if (slot) {
        std::shared_ptr<Fetched> mine = slot;
        // A stop is checked after the wait, even when the first download finished, and it wins
        // over that download's result.
        const bool done = awaitOther(g, mine->done);
        g.unlock();
        if (abort && abort->load()) {
            FetchResult stopped;
            stopped.why = "not started: stopped by a stop signal";
            return stopped;
        }
        // A failure or a file for one device only: this device asks itself.
        if (done && mine->result.ok && !mine->bytes.empty())
            return copy(build, serial, mine->bytes, mine->result.signature);
        // A server fault is reused, since asking again would meet the same server. A local
        // failure, an unfinished wait or a device-only file leads to a download of its own.
        if (done && !mine->result.ok && mine->result.serverFault) return mine->result;
        std::string unused;
        return download(build, serial, updater, firstError, unused);
    }
    std::shared_ptr<Fetched> mine = slot = std::make_shared<Fetched>();
    g.unlock();
    std::string shareable;
    // shareable stays empty unless the stored file takes any serial, so waiters fall back to
    // downloading.
    FetchResult result = download(build, serial, updater, firstError, shareable);
    g.lock();
    mine->result = result;
    mine->bytes = std::move(shareable);
    mine->done = true;
    changed.notify_all();
    return result;
}

FetchResult RackBuilds::download(uint32_t build, uint32_t serial, Updater& updater,
                                 const std::string& firstError, std::string& shareable) {
    FetchResult r;
    // Download_Firmware returns 0 on failure. firstError, the run's first display message, becomes
    // the reason when it is present.
    if (updater.Download_Firmware(serial, std::to_string(build), false, false) == 0) {
        r.serverFault = updater.downloadFault() != DownloadFault::Local;
        r.signatureRefused = updater.downloadRefusedBySignature();
        r.why = firstError;
        if (r.why.empty()) r.why = "the download of build " + std::to_string(build) + " failed";
        if (!r.serverFault) r.why = "this machine could not store the build: " + r.why;
        return r;
    }
    r.ok = true;
    // A file that takes each device's serial number serves every device of
    // the model; one made for this device serves only this one.
    const std::string path =
        BuildPath({storeRoot, UpdaterStore::SerialName(serial), birdName(build)});
    try {
        std::ifstream in(path, std::ios::binary);
        std::stringstream bytes;
        bytes << in.rdbuf();
        const std::string stored = bytes.str();
        // in is false when the stored file could not be opened or read, and then nothing is
        // shared.
        if (in && BirdFile(reinterpret_cast<const uint8_t*>(stored.data()), stored.size(), path)
                      .HasSerialOffsets()) {
            shareable = stored;
            std::ifstream sig(signatureFileName(path), std::ios::binary);
            std::stringstream sigBytes;
            sigBytes << sig.rdbuf();
            if (sig) r.signature = sigBytes.str();
        }
    } catch (const std::exception&) {
        // Any exception while reading or parsing only withdraws sharing; the download itself still
        // counts as ok.
        shareable.clear();
    }
    return r;
}

FetchResult RackBuilds::copy(uint32_t build, uint32_t serial, const std::string& bytes,
                             const std::string& signature) {
    FetchResult r;
    try {
        UpdaterStore store(storeRoot);
        UpdaterStoreItem item = store.AddDevice(serial);
        const std::string name = birdName(build);
        // The signature goes with the copy, before it; each device's update
        // checks it again for that device.
        if (!signature.empty() &&
            item.WriteFile(signatureFileName(name),
                           reinterpret_cast<const uint8_t*>(signature.data()),
                           signature.size()) != aErrNone)
            throw std::runtime_error("cannot write the signature of " + name);
        // With no signature, a stale one left by an earlier copy is removed so that it cannot pair
        // with these bytes.
        if (signature.empty()) item.RemoveFile(signatureFileName(name));
        if (item.WriteFile(name, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()) !=
            aErrNone)
            throw std::runtime_error("cannot write " + name + " into " + item.FullPath());
        item.settings.Add(UPDATER_KEY_LATEST_DOWNLOAD, name);
        item.settings.Add(UPDATER_KEY_LAST_DOWNLOAD_DATE, KeyValueStore::TimeStamp());
        // Each failed write or save throws into the catch below, which reports it as this
        // machine's failure and leaves serverFault false.
        if (!item.settings.Save())
            throw std::runtime_error("cannot record the download in " + item.settings.Path());
        r.ok = true;
    } catch (const std::exception& e) {
        r.why = std::string("this machine could not store the build: ") + e.what();
    }
    return r;
}
