// Build download and selection: which build a device gets, its download from
// the update server into the device's directory of the store, and the server
// and local build lists.
#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "BuildNumber.h"
#include "BuildTrust.h"
#include "IdleThread.h"
#include "Log.h"
#include "ServerWait.h"
#include "Updater.h"
#include "firmware/BirdFile.h"
#include "server/UpdateServerRequest.h"
#include "signing/Minisign.h"
#include "store/UpdaterStore.h"

namespace {

// The server's build list for the device holds `build`.
bool _valid_build(unsigned serial, uint32_t build, const std::string& url) {
    UpdateServerRequest::BuildList list;
    if (!UpdateServerRequest::GetBuildList(serial, list, url)) return false;
    for (const auto& entry : list) {
        uint32_t key = 0;
        if (!parseBuildNumber(entry.first, key)) {
            Log::log(DEBUG_Updater, "Error: Could not convert %s to int.\n", entry.first.c_str());
            key = 0;
        }
        if (key == build) return true;
    }
    return false;
}

}  // namespace

// Finds the build number of the first info block in BIRD content as it is
// inflated, so that a download's signature is checked without loading the
// file a second time. The content is a 4-byte count, then blocks of a type
// byte, a 4-byte big-endian length and the payload.
class InfoBlockScanner {
  public:
    void Feed(const uint8_t* p, size_t n) {
        while (n > 0 && !done_) {
            if (skip_ > 0) {
                const size_t k = size_t(std::min<uint64_t>(skip_, n));
                if (capturing_) info_.append(reinterpret_cast<const char*>(p), k);
                skip_ -= k;
                p += k;
                n -= k;
                if (capturing_ && info_.size() >= kInfoBytes) {
                    done_ = true;
                    found_ = true;
                }
                continue;
            }
            header_[headerFill_++] = *p++;
            --n;
            if (!started_) {
                if (headerFill_ == 4) {
                    started_ = true;
                    headerFill_ = 0;
                }
                continue;
            }
            if (headerFill_ < 5) continue;
            headerFill_ = 0;
            const uint64_t length = (uint64_t(header_[1]) << 24) | (uint64_t(header_[2]) << 16) |
                                    (uint64_t(header_[3]) << 8) | header_[4];
            if ((header_[0] & BIRD_FILE_TYPE_MASK) == BLOCK_INFO && length >= kInfoBytes) {
                capturing_ = true;
                skip_ = kInfoBytes;
            } else {
                skip_ = length;
            }
        }
    }
    // The info block's build field (15 characters, leading blanks, digits).
    uint32_t Build() const {
        if (!found_) return 0;
        uint32_t build = 0;
        parseBuildNumber(info_.substr(0, 15), build);
        return build;
    }

  private:
    static constexpr size_t kInfoBytes = BIRD_INFO_SIZE;
    uint8_t header_[5] = {0};
    size_t headerFill_ = 0;
    uint64_t skip_ = 0;
    bool started_ = false;
    bool capturing_ = false;
    bool found_ = false;
    bool done_ = false;
    std::string info_;
};

// A BIRD file as its download arrives. The compressed body after the 6-byte
// header is inflated on the way, into a small scratch buffer, so a file whose
// body does not inflate completely (within BirdFile's content bound) is known
// without loading it a second time.
class DownloadedBird : public BuildSink {
  public:
    // `hashing`: the bytes' hash is taken as they arrive, for the signature,
    // on a thread of its own that follows the download (the download thread
    // is busy decoding and inflating). That thread runs only in time the
    // processors have spare, so it never slows the download or the server
    // sending it; what it has not done when the download ends, Hash() does.
    explicit DownloadedBird(bool hashing = false) : scratch_(new uint8_t[kScratch]) {
        if (hashing) {
            hasher_.reset(new signing::Hasher());
            hashThread_ = std::thread([this] {
                _run_this_thread_when_idle();
                hashLoop();
            });
        }
    }
    ~DownloadedBird() override {
        stopHashing();
        if (inflating_) inflateEnd(&stream_);
    }
    DownloadedBird(const DownloadedBird&) = delete;
    DownloadedBird& operator=(const DownloadedBird&) = delete;

    void Expect(size_t n) override {
        if (n > BirdFile::kMaxContentSize) return;
        std::unique_lock<std::mutex> g(lock_);
        // The hashing thread reads behind the end; the buffer must not move
        // while it does.
        moved_.wait(g, [this] { return !reading_; });
        bytes.reserve(n);
    }
    void Write(const uint8_t* data, size_t n) override {
        size_t before;
        {
            std::unique_lock<std::mutex> g(lock_);
            if (bytes.size() + n > bytes.capacity())
                moved_.wait(g, [this] { return !reading_; });
            before = bytes.size();
            bytes.append(reinterpret_cast<const char*>(data), n);
        }
        // The hashing thread is woken for runs of bytes, not for every piece.
        if (hasher_ && (before + n) / kHashRun != before / kHashRun) grown_.notify_one();
        const size_t from = std::max(before, BIRD_FILE_HEADER_SIZE);
        if (before + n > from) inflate(bytes.data() + from, before + n - from);
    }

    std::string bytes;
    // The hash of every byte written (only when hashing); call once, after
    // the download ended.
    signing::DataHash Hash() {
        if (!hasher_) return signing::DataHash{};
        stopHashing();
        // The rest, at this thread's own priority.
        hasher_->update(reinterpret_cast<const uint8_t*>(bytes.data()) + hashed_,
                        bytes.size() - hashed_);
        hashed_ = bytes.size();
        return hasher_->final();
    }
    uint32_t InfoBuild() const { return info_.Build(); }
    bool Hashing() const { return hasher_ != nullptr; }

    // Line 3 of the answer: the build's signature file, as the request found it.
    bool signaturePresent = false;
    bool signatureTooLarge = false;
    std::string signature;

    // The header is a BIRD header and the body inflated to its end.
    bool Valid() const {
        return BirdFile::VerifyHeader(reinterpret_cast<const uint8_t*>(bytes.data()),
                                      bytes.size()) &&
               ended_ && !failed_;
    }

  private:
    static constexpr size_t kScratch = 64 * 1024;
    static constexpr size_t kHashRun = 64 * 1024;

    // Hashes what was appended since the last round, a run at a time, outside
    // the lock; the writer only waits when it would have to move the buffer
    // meanwhile. Once finished, the thread stops after its current run and
    // leaves the rest to Hash().
    void hashLoop() {
        std::unique_lock<std::mutex> g(lock_);
        for (;;) {
            grown_.wait(g, [this] { return finished_ || bytes.size() >= hashed_ + kHashRun; });
            if (finished_) return;
            const uint8_t* from = reinterpret_cast<const uint8_t*>(bytes.data()) + hashed_;
            const size_t n = std::min(bytes.size() - hashed_, kHashRun);
            reading_ = true;
            g.unlock();
            hasher_->update(from, n);
            g.lock();
            hashed_ += n;
            reading_ = false;
            moved_.notify_all();
        }
    }
    void stopHashing() {
        if (!hashThread_.joinable()) return;
        {
            std::lock_guard<std::mutex> g(lock_);
            finished_ = true;
        }
        grown_.notify_one();
        hashThread_.join();
    }

    void inflate(const char* data, size_t n) {
        if (ended_ || failed_) {
            failed_ = failed_ || ended_;  // bytes after the end of the stream
            return;
        }
        if (!inflating_) {
            memset(&stream_, 0, sizeof stream_);
            if (inflateInit(&stream_) != Z_OK) {
                failed_ = true;
                return;
            }
            inflating_ = true;
        }
        stream_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data));
        stream_.avail_in = static_cast<uInt>(n);
        while (stream_.avail_in > 0) {
            stream_.next_out = scratch_.get();
            stream_.avail_out = kScratch;
            const int result = ::inflate(&stream_, Z_NO_FLUSH);
            info_.Feed(scratch_.get(), kScratch - stream_.avail_out);
            if (stream_.total_out > BirdFile::kMaxContentSize) {
                failed_ = true;  // more content than any BIRD file may hold
                return;
            }
            if (result == Z_STREAM_END) {
                ended_ = true;
                if (stream_.avail_in > 0) failed_ = true;
                return;
            }
            if (result != Z_OK) {
                failed_ = true;
                return;
            }
        }
    }

    z_stream stream_;
    std::unique_ptr<uint8_t[]> scratch_;
    std::unique_ptr<signing::Hasher> hasher_;
    InfoBlockScanner info_;
    std::mutex lock_;  // guards the size and place of `bytes` and the fields below
    std::condition_variable grown_;  // bytes were appended, or finished_
    std::condition_variable moved_;  // the hashing thread stopped reading
    size_t hashed_ = 0;
    bool reading_ = false;
    bool finished_ = false;
    std::thread hashThread_;
    bool inflating_ = false;
    bool ended_ = false;
    bool failed_ = false;
};

namespace {

const char* const kWaitLabel = "Waiting for the update server";

// A build number as a server's list must give it: 1 to 10 decimal digits
// within 32 bits.
bool strictBuildNumber(const std::string& text) {
    if (text.empty() || text.size() > 10 ||
        text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    return std::stoull(text) <= 0xFFFFFFFFull;
}

bool endsWith(const std::string& text, const char* suffix) {
    const size_t n = std::char_traits<char>::length(suffix);
    return text.size() >= n && text.compare(text.size() - n, n, suffix) == 0;
}

}  // namespace

// The server is there and the device has a directory in the store.
bool Updater::downloadPrepare(unsigned serial, UpdaterStoreItem& device) {
    ServerAnswer answer = _wait_for_server(display, kWaitLabel,
                                           [this] { return UpdateServerRequest::ping(serverUrl); });
    if (!answer.ok) {
        display.message(UpdaterDisplayInterface::Error, "Server request failed for %s",
                        serverUrl.c_str());
        _server_failure_hint(display, answer, serverUrl);
        return false;
    }
    std::unique_ptr<UpdaterStore> store =
        _createUpdaterStore(display, storeDirectory, "Download_Firmware");
    if (!store) {
        downloadFault_ = DownloadFault::Local;
        return false;
    }
    if (!store->FindDevice(serial, &device)) {
        Log::log(DEBUG_APP, "Could not find device in our update history.\n");
        try {
            device = store->AddDevice(serial);
        } catch (const std::exception& e) {
            Log::log(DEBUG_APP, "%s\n", e.what());
            display.message(UpdaterDisplayInterface::Error,
                            "Could not create directory for storing BIRD file");
            downloadFault_ = DownloadFault::Local;
            return false;
        }
    }
    return true;
}

// Which build (the newest when none was given) and, unless overridden,
// that the server lists it for the device.
bool Updater::downloadChoose(unsigned serial, uint32_t& build, std::string& firmwareName,
                             bool overrideCheck) {
    std::string latest;
    ServerAnswer answer = _wait_for_server(display, kWaitLabel, [&] {
        return UpdateServerRequest::QueryBuild(serial, latest, firmwareName, serverUrl);
    });
    if (!answer.ok) {
        display.message(UpdaterDisplayInterface::Error, "No build information for device");
        _server_failure_hint(display, answer, serverUrl);
        return false;
    }
    if (build == 0 && !parseBuildNumber(latest, build)) {
        Log::log(DEBUG_Updater, "Error: Could not convert %s to int.\n", latest.c_str());
        build = 0;
    }
    display.message(UpdaterDisplayInterface::Info, "Retrieving build %u", build);
    if (overrideCheck) {
        display.message(UpdaterDisplayInterface::Info,
                        "Override specified, skipping validation of build %u", build);
        return true;
    }
    display.message(UpdaterDisplayInterface::Info, "Validating build %u with server", build);
    if (!_wait_for_server(display, kWaitLabel, [&] {
             return _valid_build(serial, build, serverUrl);
         }).ok) {
        display.message(UpdaterDisplayInterface::Error, "No valid build %u", build);
        return false;
    }
    display.message(UpdaterDisplayInterface::Info, "Build %u is valid", build);
    return true;
}

// The request runs on its own thread while this one turns the spinner. The
// transfer is bounded by the request's time-outs, so the wait ends. The
// base64 text is decoded as it arrives (no second copy of the file). True
// when the answer is a whole, valid BIRD file.
bool Updater::downloadReceive(unsigned serial, uint32_t build, const std::string& firmwareName,
                              bool noCal, DownloadedBird& download) {
    const std::string buildText = std::to_string(build);
    UpdateServerRequest::StreamedBuild streamed;
    bool received = false;
    {
        // With a key trusted, the keyrings and the device's signed list come
        // meanwhile; the future is joined before this block ends.
        std::future<void> prefetched;
        if (download.Hashing()) {
            BuildTrust& trust = buildTrust();
            prefetched = std::async(std::launch::async, [&trust, serial] {
                try {
                    trust.prefetch(serial);
                } catch (...) {
                    // the checks fetch again for themselves
                }
            });
        }
        std::promise<bool> promise;
        std::future<bool> result = promise.get_future();
        std::thread worker([&promise, &download, &streamed, serial, firmwareName, buildText,
                            url = serverUrl, noCal] {
            bool ok = false;
            try {
                ok = UpdateServerRequest::GetBuildStreamed(serial, firmwareName, buildText,
                                                           download, streamed, url, noCal);
            } catch (...) {
                ok = false;  // e.g. out of memory: reported as a failed download
            }
            promise.set_value(ok);
        });
        display.update_spinner(true, "Downloading");
        while (result.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready)
            display.update_spinner(true, "Downloading");
        display.update_spinner(false, "Downloading");
        received = result.get();
        worker.join();
        if (prefetched.valid()) prefetched.get();
    }
    if (!received) display.message(UpdaterDisplayInterface::Error, "Download failed");
    if (!received || !streamed.present) {
        display.message(UpdaterDisplayInterface::Error, "Failed to retrieve a valid BIRD file");
        return false;
    }
    // Nothing is stored unless the content decodes to a loadable BIRD file.
    if (!streamed.decoded) {
        display.message(UpdaterDisplayInterface::Error, "Build %u could not be decoded: %s", build,
                        streamed.error.c_str());
        return false;
    }
    if (!download.Valid()) {
        display.message(UpdaterDisplayInterface::Error,
                        "Build %u from the server is not a valid BIRD file", build);
        return false;
    }
    download.signaturePresent = streamed.signaturePresent;
    download.signatureTooLarge = streamed.signatureTooLarge;
    download.signature = std::move(streamed.signature);
    return true;
}

// With a key trusted: the build's signature, its list, its floor, before a
// byte is stored. Then the signature goes beside the build, before it (a
// build is never stored next to an older build's signature); one that does
// not parse is not kept.
bool Updater::downloadVerify(unsigned serial, uint32_t build, UpdaterStoreItem& device,
                             DownloadedBird& download) {
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(download.bytes.data());
    if (download.Hashing()) {
        const signing::DataHash hash = download.Hash();
        const BuildTrustVerdict verdict = buildTrust().checkBuild(
            display, serial, build, bytes, download.bytes.size(), &hash, download.InfoBuild(),
            download.signaturePresent, download.signature, download.signatureTooLarge,
            device.settings, nullptr);
        if (!verdict.ok) {
            signatureRefusal = true;
            return false;
        }
        BuildTrust::recordList(verdict, device.settings);
    }
    const std::string sigName = signatureFileName(birdName(build));
    signing::Signature parsed;
    std::string error;
    if (download.signaturePresent && !download.signatureTooLarge &&
        signing::parseSignatureFile(download.signature, parsed, error)) {
        const aErr written = device.WriteFile(
            sigName, reinterpret_cast<const uint8_t*>(download.signature.data()),
            download.signature.size());
        if (written != aErrNone) {
            display.message(UpdaterDisplayInterface::Error, "Failed to write file with %d",
                            static_cast<int>(written));
            downloadFault_ = DownloadFault::Local;
            return false;
        }
    } else {
        device.RemoveFile(sigName);
    }
    return true;
}

// The file and the record of its download, in the device's directory.
bool Updater::downloadStore(UpdaterStoreItem& device, uint32_t build, const std::string& bytes) {
    const std::string fileName = birdName(build);
    const std::string timeText = KeyValueStore::TimeStamp();
    const aErr written = device.WriteFile(
        fileName, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    if (written != aErrNone) {
        display.message(UpdaterDisplayInterface::Error, "Failed to write file with %d",
                        static_cast<int>(written));
        downloadFault_ = DownloadFault::Local;
        return false;
    }
    device.settings.Add(UPDATER_KEY_LATEST_DOWNLOAD, fileName);
    device.settings.Add(UPDATER_KEY_LAST_DOWNLOAD_DATE, timeText);
    if (!device.settings.Save()) {
        display.message(UpdaterDisplayInterface::Error, "Failed to record the download in %s",
                        device.settings.Path().c_str());
        downloadFault_ = DownloadFault::Local;
        return false;
    }
    return true;
}

uint32_t Updater::Download_Firmware(unsigned serial, std::string buildText, bool overrideCheck,
                                    bool noCal) {
    downloadFault_ = DownloadFault::Server;
    signatureRefusal = false;
    uint32_t build = 0;
    if (!buildText.empty() && !parseBuildNumber(buildText, build)) {
        display.message(UpdaterDisplayInterface::Error, "Build number '%s' must be an number",
                        buildText.c_str());
        downloadFault_ = DownloadFault::Request;
        return 0;
    }
    if (serial == 0) {
        display.message(UpdaterDisplayInterface::Error, "Serial Number must be non-zero");
        downloadFault_ = DownloadFault::Request;
        return 0;
    }
    UpdaterStoreItem device;
    std::string firmwareName;
    if (!downloadPrepare(serial, device) ||
        !downloadChoose(serial, build, firmwareName, overrideCheck))
        return 0;
    // With a signing key trusted, the bytes are hashed as they arrive and
    // nothing is stored before the signature checks out.
    DownloadedBird download(buildTrust().prepare(display));
    if (!downloadReceive(serial, build, firmwareName, noCal, download) ||
        !downloadVerify(serial, build, device, download) ||
        !downloadStore(device, build, download.bytes))
        return 0;
    downloadFault_ = DownloadFault::None;
    return build;
}

uint32_t Updater::Download_Firmware(const Fingerprint& fingerprint, std::string buildText,
                                    bool overrideCheck) {
    uint32_t build = 0;
    if (!parseBuildNumber(buildText, build)) {
        Log::log(DEBUG_Updater, "Error: Could not convert %s to int.\n", buildText.c_str());
        build = 0;
    }
    uint32_t serial = 0, defaultBuild = 0;
    UpdateServerRequest::SignedAnswer signedAnswer;
    if (!UpdateServerRequest::GetRecoveryInfoSigned(fingerprint, serial, defaultBuild,
                                                    signedAnswer, serverUrl)) {
        display.message(UpdaterDisplayInterface::Error,
                        "Failed to retrieve recovery information from Morvanex update server");
        return 0;
    }
    if (!verify_recovery_answer(fingerprint, signedAnswer)) return 0;
    if (build == 0) build = defaultBuild;
    return Download_Firmware(serial, std::to_string(build), overrideCheck, false);
}

BuildList Updater::Get_BuildList(unsigned serial, bool* failed) {
    BuildList list;
    if (failed) *failed = true;
    ServerAnswer answer = _wait_for_server(display, kWaitLabel,
                                           [this] { return UpdateServerRequest::ping(serverUrl); });
    if (!answer.ok) {
        display.message(UpdaterDisplayInterface::Error, "Server request failed for %s",
                        serverUrl.c_str());
        _server_failure_hint(display, answer, serverUrl);
        return list;
    }
    answer = _wait_for_server(display, kWaitLabel, [&] {
        return UpdateServerRequest::GetBuildList(serial, list, serverUrl);
    });
    // An answer whose entries are no build numbers is no build list at all.
    for (const auto& entry : list) {
        if (!answer.ok || strictBuildNumber(entry.first)) continue;
        answer.ok = false;
        answer.failure =
            "the server's list holds '" + entry.first.substr(0, 40) + "', which is no build number";
    }
    if (!answer.ok) {
        display.message(UpdaterDisplayInterface::Error, "Failed to retrieve builds for %08X",
                        serial);
        _server_failure_hint(display, answer, serverUrl);
        list.clear();
        return list;
    }
    if (failed) *failed = false;
    return list;
}

BuildList Updater::Get_BuildListLocal(unsigned serial) {
    BuildList list;
    std::unique_ptr<UpdaterStore> store =
        _createUpdaterStore(display, storeDirectory, "Get_BuildListLocal");
    if (!store) return list;
    std::vector<UpdaterStoreItem> items;
    store->FindLocalBuilds(serial, items);
    for (const UpdaterStoreItem& item : items) {
        // Only stored builds count, not other files a user left there.
        if (item.type != STORE_ITEM_FILE || !endsWith(item.name, ".bird")) continue;
        const std::string key = item.name.substr(0, item.name.find(".bird"));
        std::string version;
        if (!item.basePath.empty() && !item.name.empty()) {
            const std::string path = BuildPath({item.basePath, item.name});
            if (BirdFile::VerifyFile(path)) {
                try {
                    version = BirdFile(path).GetVersion();
                    if (!version.empty())
                        Log::log(DEBUG_Updater, "Found VERSION in birdfile: %s - Version: %s\n",
                                 path.c_str(), version.c_str());
                } catch (const std::exception&) {
                    version.clear();  // passes the header check but does not load
                }
            } else {
                Log::log(DEBUG_Updater, "Could NOT file VERSION in birdfile: %s\n", path.c_str());
            }
        }
        list.emplace(key, version);
    }
    return list;
}
