// lvctl watch: streams the options of one entity and prints one JSON line
// per sample, then a summary line; always switches the device's stream off.
#include <CLI/CLI.hpp>
#include <atomic>
#include <chrono>
#include <mutex>

#include "Connect.h"
#include "Link.h"
#include "Lumivance2/common/aLink.h"
#include "Lumivance2/common/aTime.h"
#include "LvctlApp.h"
#include "Module.h"
#include "Output.h"
#include "Stop.h"
#include "Subcommand.h"

using Morvanex::Lumivance::Link;
using Morvanex::Lumivance::Module;
using Morvanex::Lumivance::StreamCallback;

namespace {

// A lost link or a stopped stream is noticed within 2 s: the link's status is
// looked at every 250 ms, and when no sample came for kQuietMs the device is
// asked whether it streams (a served device that is lost answers with an
// error at once; a silent one fails the ask within its 1000 ms wait; a device
// whose streams were turned off answers 0).
constexpr uint64_t kQuietMs = 750;
constexpr uint64_t kBadStatusMs = 500;

// Watches the link of a running watch; false once it counts as lost.
class LinkWatch {
  public:
    LinkWatch(Link* link, unsigned char address) : link_(link), address_(address) {}
    void heard() { lastHeardMs_ = aTime_GetMSTicks(); }
    bool alive() {
        const uint64_t now = aTime_GetMSTicks();
        const int status = link_->getStatus();
        if (status == LINK_STATUS_RUNNING || status == LINK_STATUS_SYNCING) {
            badSinceMs_ = 0;
        } else if (badSinceMs_ == 0) {
            badSinceMs_ = now;
        } else if (now - badSinceMs_ >= kBadStatusMs) {
            return false;
        }
        if (now - lastHeardMs_.load() < kQuietMs) return true;
        unsigned char streaming = 0;
        const aErr err = link_->isLinkStreaming(address_, &streaming);
        if (err == aErrNone) {
            stopped_ = streaming == 0;
            failures_ = 0;
            heard();
            return !stopped_;
        }
        // An error answer says the device is not there; one missing answer
        // may be a busy server, two are not.
        return err != aErrConnection && ++failures_ < 2;
    }

    bool streamStopped() const { return stopped_; }

  private:
    Link* link_;
    unsigned char address_;
    bool stopped_ = false;
    std::atomic<uint64_t> lastHeardMs_{aTime_GetMSTicks()};
    uint64_t badSinceMs_ = 0;
    int failures_ = 0;
};

struct WatchOptions {
    unsigned entityClass = 3;  // the system entity
    unsigned index = 0;
    unsigned option = 0xFF;  // every option of the entity
    uint64_t count = 0;      // 0: no limit
    double seconds = 0;      // 0: no limit
};

int watch(const WatchOptions& w, uint32_t serial, Module& module, Stop& stop) {
    Link* link = module.getLink();
    unsigned char address = module.getModuleAddress();
    uint64_t samples = 0;
    std::mutex countLock;
    LinkWatch linkWatch(link, address);
    StreamCallback print = [&](const aPacket* p, void*) -> uint8_t {
        linkWatch.heard();
        unsigned long stamp = 0;
        unsigned int value = 0;
        unsigned char subindex = 0;
        if (Link::getStreamSample(p, &stamp, &value, &subindex) != aErrNone) return 0;
        {
            std::lock_guard<std::mutex> g(countLock);
            if (w.count && samples >= w.count) return 0;  // still queued at the end
            JsonLine line;
            line["module"] = p->address;
            line["class"] = p->data[0];
            line["option"] = p->data[1] & 0x3F;
            line["index"] = p->data[2] & 0x1F;
            line["subindex"] = subindex;
            line["timestamp"] = stamp;
            line["value"] = value;
            lvctlPrint(line);
            ++samples;
            if (!w.count || samples < w.count) return 0;
        }
        stop.request(false);
        return 0;
    };
    aErr err = link->registerStreamCallback(address, uint8_t(w.entityClass), uint8_t(w.option),
                                            uint8_t(w.index), true, print, nullptr);
    if (err != aErrNone) return lvctlFail("watch: enabling the stream", err);
    if (lvctlWaitForStop(stop, w.seconds, [&] { return linkWatch.alive(); }) == StopWait::Failed) {
        if (linkWatch.streamStopped())
            return lvctlFailText("watch: the stream of " + lvctlSerialText(serial) +
                                 " was turned off");
        return lvctlFailText("watch: lost the link to " + lvctlSerialText(serial));
    }
    // Tells the device to stop, then runs the callbacks still queued.
    err = link->registerStreamCallback(address, uint8_t(w.entityClass), uint8_t(w.option),
                                       uint8_t(w.index), false, StreamCallback(), nullptr);
    {
        std::lock_guard<std::mutex> g(countLock);
        JsonLine summary;
        summary["samples"] = samples;
        summary["dropped"] = link->getStreamDropCount();
        lvctlPrint(summary);
    }
    if (err != aErrNone) return lvctlFail("watch: disabling the stream", err);
    return 0;
}

}  // namespace

void set_watch_command(CLI::App* subcom) {
    auto w = std::make_shared<WatchOptions>();
    subcom->add_option("--class", w->entityClass, "entity class (default 3, the system)")
        ->type_name("C")
        ->check(CLI::Range(0u, 254u).description(""));
    subcom->add_option("--index", w->index, "entity index (default 0)")
        ->type_name("I")
        ->check(CLI::Range(0u, 31u).description(""));
    subcom->add_option("--option", w->option, "one option (default: every option)")
        ->type_name("O")
        ->check(CLI::Range(0u, 63u).description(""));
    subcom->add_option("--count", w->count, "stop after K samples")
        ->type_name("K")
        ->check(CLI::Range(uint64_t(1), uint64_t(1000000000)).description(""));
    subcom->add_option("--seconds", w->seconds, "stop after N seconds")
        ->type_name("N")
        ->check(lvctlCheckSeconds);
    subcom->callback([subcom, w] {
        LvctlApp& app = LvctlApp::of(subcom);
        LvctlOptions o = app.options;
        lvctlCheckCommon(o, "watch");
        app.setAction([o, w = *w](Stop& stop) {
            return lvctlWithDevice(
                o, stop, [&](Module& module) { return watch(w, o.serial, module, stop); });
        });
    });
}

LVCTL_SUBCOMMAND(watch, 40,
                 "one JSON line per streamed sample until K samples, N seconds or SIGINT/SIGTERM, "
                 "then {\"samples\": N, \"dropped\": D}")
