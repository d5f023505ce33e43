// What a rack asks the update server, asked once: the newest build per
// model, and each build of a model fetched once and shared by the devices
// that take it. The first device to need an answer asks; the others wait
// for it (bounded) and take the same answer.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "UpdateFlow.h"

class Updater;

// How a build came into a device's directory of the store.
struct FetchResult {
    bool ok = false;
    bool serverFault = false;  // the server's failure (else this machine's)
    std::string why;           // one line when not ok
    bool signatureRefused = false;  // the build's signature checks refused it
    std::string signature;     // the build's signature file, kept with a shared copy
};

class RackBuilds {
  public:
    // `abort` (may be none) ends a wait for another device's request.
    RackBuilds(std::string url, std::string storeRoot, const std::atomic<bool>* abort = nullptr);

    // The server's newest build for devices of `model`, asked with the
    // serial number of the first device that needs it.
    LatestBuild latest(const std::string& model, uint32_t serial);

    // Puts `build` into the store directory of device `serial`. The first
    // device of the model downloads it with `updater`; a later one gets a
    // copy of that file when the file can take any device's serial number,
    // else downloads its own.
    FetchResult fetch(const std::string& model, uint32_t build, uint32_t serial, Updater& updater,
                      const std::string& firstError);

  private:
    struct Fetched {
        bool done = false;
        FetchResult result;
        std::string bytes;  // the file, when it can be shared
    };
    struct Asked {
        bool done = false;
        LatestBuild answer;
    };
    FetchResult download(uint32_t build, uint32_t serial, Updater& updater,
                         const std::string& firstError, std::string& shareable);
    FetchResult copy(uint32_t build, uint32_t serial, const std::string& bytes,
                     const std::string& signature);
    // Waits (under `g`) until `done` is set, the wait's bound has passed or
    // a stop aborts it; true when `done` is set.
    bool awaitOther(std::unique_lock<std::mutex>& g, const bool& done);

    const std::string url;
    const std::string storeRoot;
    const std::atomic<bool>* abort;
    std::mutex lock;
    std::condition_variable changed;
    std::map<std::string, std::shared_ptr<Asked>> asked;
    std::map<std::pair<std::string, uint32_t>, std::shared_ptr<Fetched>> fetched;
};
