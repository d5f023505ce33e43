#include "UpdateRack.h"

#include "BuildTrust.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "DeviceInfo.h"
#include "Exit.h"
#include "Log.h"
#include "Lumivance2/common/aDirectory.h"
#include "Lumivance2/common/discover.h"
#include "BirdFileHint.h"
#include "Output.h"
#include "QuietDisplay.h"
#include "UpdateDevice.h"
#include "UpdateOptions.h"
#include "UpdateReporter.h"
#include "Updater.h"
#include "server/HTTPRequest.h"
#include "server/UpdateServerRequest.h"
#include "store/BuildPath.h"
#include "store/StoreHome.h"

namespace {

constexpr unsigned kDefaultMaxJobs = 8;
constexpr unsigned kLoopbackInterface = 0x0100007F;  // 127.0.0.1 in network order

bool storeRootOf(const UpdateOptions& o, std::string& root) {
    std::string base = o.storeDir;
    if (base.empty()) {
        const StoreHome home = storeHome();
        if (home.home.empty()) return false;
        if (!home.hint.empty()) std::fprintf(stderr, "hint: %s\n", home.hint.c_str());
        base = BuildPath({home.home, ".morvanex"});
    }
    root = BuildPath({base, "updater"});
    return aDirectory_Ensure(root.c_str(), 0755) == aErrNone && aDirectory_Exists(root.c_str());
}

bool sameModel(const std::string& wanted, uint8_t code) {
    char* end = nullptr;
    unsigned long n = std::strtoul(wanted.c_str(), &end, 0);
    if (!wanted.empty() && *end == '\0') return n == code;
    std::string a = wanted, b = aDefs_GetModelName(code);
    auto lower = [](std::string s) {
        for (char& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
        return s;
    };
    return lower(a) == lower(b);
}

bool collect(const linkSpec* spec, bool* counted, void* reference) {
    auto* list = static_cast<std::vector<linkSpec>*>(reference);
    if (spec->serialNumber != 0) list->push_back(*spec);
    *counted = true;
    return true;
}

const char* transportName(uint8_t type) {
    return type == LINK_USB ? "USB" : type == LINK_TCPIP ? "TCP" : "other";
}

// The devices to update, each in a group of its own, or all of a router's
// in one group (they share its link, one at a time).
std::vector<std::vector<DeviceTarget>> selectDevices(const UpdateOptions& o, const std::string& url,
                                                     const std::string& root) {
    std::vector<DeviceTarget> found;
    if (o.router) {
        QuietDisplay quiet;
        Updater updater(url, root, quiet);
        const linkType type = o.transport == UpdateOptions::Transport::USB   ? LINK_USB
                              : o.transport == UpdateOptions::Transport::TCP ? LINK_TCPIP
                                                                             : LINK_INVALID;
        for (const DeviceInfo& d : updater.Discover_LVNetwork_Devices(o.router, type)) {
            DeviceTarget t;
            t.serial = d.spec.serialNumber;
            t.found = true;
            t.router = o.router;
            t.address = uint8_t(d.networkAddress);
            t.modelName = d.modelName;
            t.spec = d.spec;
            t.transport = "router " + serialText(o.router);
            found.push_back(t);
        }
    } else {
        std::vector<linkType> types;
        if (o.transport != UpdateOptions::Transport::TCP) types.push_back(LINK_USB);
        if (o.transport != UpdateOptions::Transport::USB) types.push_back(LINK_TCPIP);
        for (linkType type : types) {
            std::vector<linkSpec> specs;
            aDiscovery_EnumerateModules(type, collect, &specs, kLoopbackInterface);
            for (const linkSpec& s : specs) {
                bool seen = false;
                for (const DeviceTarget& t : found) seen = seen || t.serial == s.serialNumber;
                if (seen) continue;
                DeviceTarget t;
                t.serial = s.serialNumber;
                t.found = true;
                t.spec = s;
                t.modelName = aDefs_GetModelName(s.model);
                t.transport = transportName(s.type);
                found.push_back(t);
            }
        }
    }

    std::vector<DeviceTarget> chosen;
    if (!o.serials.empty()) {
        for (uint32_t serial : o.serials) {
            DeviceTarget t;
            t.serial = serial;
            for (const DeviceTarget& f : found)
                if (f.serial == serial) t = f;
            if (!t.found && o.router) t.transport = "router " + serialText(o.router);
            chosen.push_back(t);
        }
    } else {
        for (const DeviceTarget& t : found)
            if (o.model.empty() || sameModel(o.model, t.spec.model)) chosen.push_back(t);
    }

    std::vector<std::vector<DeviceTarget>> groups;
    if (o.router) {
        if (!chosen.empty()) groups.push_back(chosen);
    } else {
        for (const DeviceTarget& t : chosen) groups.push_back({t});
    }
    return groups;
}

// -f: the file is loaded once, before any search, and its defect named as
// the Updater names it. Empty when it loaded.
std::string loadBirdFile(const UpdateOptions& o, RackContext& rack) {
    if (o.birdFile.empty()) return "";
    try {
        rack.file.reset(new BirdFile(o.birdFile));
        return "";
    } catch (const std::exception& e) {
        QuietDisplay hint;
        _bird_file_hint(hint, e);
        std::string why = hint.first.empty() ? std::string(e.what()) : hint.first.substr(6);
        return "update: cannot load BIRD file " + o.birdFile + ": " + why;
    }
}

// The locks of the devices named with -d, before the search: one held by
// another update is refused at once, with its holder.
void lockNamedDevices(const UpdateOptions& o, RackContext& rack) {
    for (uint32_t serial : o.serials) {
        std::unique_ptr<UpdateLock> lock(new UpdateLock());
        std::string why;
        switch (lock->acquire(serial, why)) {
            case UpdateLock::Taken:
                rack.heldLocks[serial] = std::move(lock);
                break;
            case UpdateLock::Held:
                rack.refusedLocks[serial] = why;
                break;
            case UpdateLock::Unusable:
                rack.refusedLocks[serial] = "its lock cannot be used: " + why;
                break;
        }
    }
}

// The stop signals, counted: the first starts no new device, the second
// aborts the running transfers and ends every wait, the third ends the
// process. Runs until `finished`.
void watchStops(Stop& stop, RackContext& rack, UpdateReporter& reporter, const bool& finished) {
    std::unique_lock<std::mutex> g(stop.lock);
    unsigned seen = 0;
    for (;;) {
        stop.changed.wait(g, [&] { return finished || stop.signals > seen; });
        if (finished) return;
        seen = stop.signals;
        g.unlock();
        if (seen == 1) {
            rack.stopNew.store(true);
            reporter.note(
                "warning: no new device will be started; running transfers go on to their "
                "end (stopping them would leave devices in their loaders). Press Ctrl+C "
                "again to abort them.");
        } else if (seen == 2 && !rack.abort.exchange(true)) {
            rack.stopNew.store(true);
            reporter.note("warning: aborting the running transfers");
        } else if (seen >= 3) {
            reporter.note("warning: update ended by a third stop signal");
            std::fflush(stdout);
            std::_Exit(130);
        }
        g.lock();
    }
}

DeviceResult failedBeforeStart(const DeviceTarget& t, const char* step, const std::string& why) {
    DeviceResult r;
    r.serial = t.serial;
    r.model = t.modelName;
    r.transport = t.transport;
    r.result = "failed";
    r.step = step;
    r.error = why;
    return r;
}

// One group: a device of its own, or a router's modules one after another
// (with the router's lock, so that other processes wait their turn too).
void runGroup(RackContext& rack, const std::vector<DeviceTarget>& group, DeviceResult* results) {
    UpdateLock routerLock;
    std::string why;
    if (!group.empty() && group.front().router) {
        const uint32_t router = group.front().router;
        const auto waiting = [&](const std::string& holder) {
            rack.reporter.note("waiting for router " + serialText(router) +
                               ": another update uses it (" + holder + ")");
        };
        // The first stop ends the wait too: nothing behind the router would start.
        if (routerLock.acquireRouter(router, 600, &rack.stopNew, waiting, why) !=
            UpdateLock::Taken) {
            const bool stopped = rack.stopNew.load();
            for (size_t k = 0; k < group.size(); ++k) {
                results[k] = stopped ? failedBeforeStart(group[k], "queued",
                                                         "not started: stopped by a stop signal")
                                     : failedBeforeStart(group[k], "open",
                                                         "router " + serialText(router) +
                                                             " is in use: " + why);
                rack.reporter.result(results[k]);
            }
            return;
        }
    }
    for (size_t k = 0; k < group.size(); ++k) {
        const DeviceTarget& t = group[k];
        DeviceResult& r = results[k];
        if (rack.stopNew.load()) {
            r = failedBeforeStart(t, "queued", "not started: stopped by a stop signal");
            rack.reporter.result(r);
            continue;
        }
        try {
            r = updateDevice(rack, t);
        } catch (const std::exception& e) {
            // Whatever went wrong is this device's failure alone.
            r = failedBeforeStart(t, "update", e.what());
            rack.reporter.result(r);
        }
    }
}

// Every group on at most `jobs` threads; the results in selection order.
std::vector<DeviceResult> runGroups(RackContext& rack,
                                    const std::vector<std::vector<DeviceTarget>>& groups,
                                    size_t devices, unsigned jobs) {
    std::vector<DeviceResult> results(devices);
    std::vector<size_t> firstIndex;
    for (size_t i = 0, n = 0; i < groups.size(); n += groups[i].size(), ++i)
        firstIndex.push_back(n);
    std::atomic<size_t> next{0};
    auto worker = [&] {
        for (size_t g; (g = next.fetch_add(1)) < groups.size();)
            runGroup(rack, groups[g], &results[firstIndex[g]]);
    };
    std::vector<std::thread> threads;
    for (unsigned i = 0; i < jobs; ++i) threads.emplace_back(worker);
    for (std::thread& t : threads) t.join();
    return results;
}

// The summary, the retry command and the exit code.
int summarise(const UpdateOptions& options, UpdateReporter& reporter,
              const std::vector<DeviceResult>& results) {
    std::string retry;
    bool failed = false;
    bool allByServer = true;  // every failure was the update server's
    for (const DeviceResult& r : results) {
        if (r.ok()) continue;
        failed = true;
        allByServer = allByServer && r.serverFailed;
        retry += " -d " + serialText(r.serial);
    }
    if (failed) retry = "lvctl update" + retry + options.retryBase;
    reporter.summary(results, retry);
    if (!failed) return kExitDone;
    return allByServer ? kExitServerFailed : kExitFailed;
}

// Messages of the rack's own trust check go to the reporter's notes.
class NoteDisplay : public UpdaterDisplayInterface {
  public:
    explicit NoteDisplay(UpdateReporter& reporter) : reporter(reporter) {}
    void display_progress(bool) override {}
    void update_progress(double, const char*) override {}
    void update_spinner(bool, const char*) override {}
    void info_message(const char*) override {}
    void error_message(const char* text) override { reporter.note(text); }

  private:
    UpdateReporter& reporter;
};

}  // namespace

int runUpdate(const UpdateOptions& options, Stop& stop) {
    Log::SetOutput(stderr);

    std::string root;
    if (!storeRootOf(options, root)) {
        if (root.empty())
            return lvctlFailText(
                "update: no home directory is known (user database, HOME): "
                "give the store a directory with -i DIR");
        std::string why = storeRootProblem(root);
        return lvctlFailText("update: cannot use the store at " + root +
                             (why.empty() ? std::string() : " (" + why + ")") +
                             ": give the store a writable directory with -i DIR");
    }
    // Every update records into the store: a store that cannot be written
    // fails the run once, before any device.
    if (::access(root.c_str(), W_OK) != 0)
        return lvctlFailText("update: the store at " + root + " cannot be written");
    const std::string url =
        options.serverUrl.empty() ? UpdateServerRequest::default_url : options.serverUrl;

    const bool terminal = !options.json && isatty(STDOUT_FILENO) == 1;
    UpdateReporter reporter(terminal, stdout, stderr);
    RackContext rack(options, reporter, url, root);
    const HTTPAbortScope downloadsStop(&rack.abort);  // a second stop ends downloads too
    const std::string fileError = loadBirdFile(options, rack);
    if (!fileError.empty()) return lvctlFailText(fileError);
    lockNamedDevices(options, rack);

    // What this run trusts, once for every device: the trust folders'
    // warnings, the hatches in use (or that no key is trusted), and the
    // server's newer keyrings.
    {
        NoteDisplay notes(reporter);
        BuildTrust trust(root, url, options.hatches);
        if (trust.prepare(notes)) rack.keyringsFetched = trust.fetchKeyringsNow(notes);
    }

    // When another update holds every named device, there is nothing to
    // search for: each is refused at once, naming its holder.
    std::vector<std::vector<DeviceTarget>> groups;
    if (!options.serials.empty() && rack.refusedLocks.size() == options.serials.size()) {
        for (uint32_t serial : options.serials) {
            DeviceTarget t;
            t.serial = serial;
            groups.push_back({t});
        }
    } else {
        groups = selectDevices(options, url, root);
    }
    std::vector<uint32_t> serials;
    for (const auto& g : groups)
        for (const DeviceTarget& t : g) serials.push_back(t.serial);
    if (serials.empty())
        return lvctlFailText(std::string("update: no device found") +
                             (options.model.empty() ? "" : " of model " + options.model));
    unsigned jobs = options.jobs ? options.jobs : kDefaultMaxJobs;
    jobs = std::min<unsigned>(jobs, unsigned(groups.size()));
    // A fresh USB context for one device would pull it from under the others.
    rack.refreshUsb = jobs == 1;
    reporter.setDevices(serials);

    bool finished = false;
    std::thread watcher([&] { watchStops(stop, rack, reporter, finished); });
    const std::vector<DeviceResult> results = runGroups(rack, groups, serials.size(), jobs);
    {
        std::lock_guard<std::mutex> g(stop.lock);
        finished = true;
        stop.changed.notify_all();
    }
    watcher.join();
    return summarise(options, reporter, results);
}
