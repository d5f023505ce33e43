/*
 * Runs one parsed lvctl command against a device and prints its results as JSON lines. runLvctl
 * connects signals to a shared Stop and hands network commands to runNetCommand. For the others it
 * connects a Module through lvctlConnect, runs watch, slot or factory, then disconnects. watch
 * waits on the Stop, and its stream callback can request it. slot and factory check after the
 * transfer whether a signal arrived. Failures go through lvctlFail or lvctlFailText, whose result
 * each command returns.
 */
#include "Commands.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <mutex>
#include <vector>

#include "AtomicFile.h"
#include "Connect.h"
#include "Json.h"
#include "Link.h"
#include "Lumivance2/common/aDefs.h"
#include "Lumivance2/common/aError.h"
#include "Module.h"
#include "NetCommands.h"
#include "Output.h"
#include "Stop.h"
#include "unix_signals.h"

using Morvanex::Lumivance::Link;
using Morvanex::Lumivance::Module;
using Morvanex::Lumivance::StreamCallback;

namespace {

constexpr size_t kFactoryBuffer = 0x10000 + 1;  // larger than any factory run

int watch(const LvctlArgs& a, Module& module, Stop& stop) {
    Link* link = module.getLink();
    unsigned char address = module.getModuleAddress();
    uint64_t samples = 0;
    std::mutex countLock;
    // Stream packets that are not samples are ignored. countLock keeps the sample count and the
    // printed lines consistent between this callback and the closing summary.
    StreamCallback print = [&](const aPacket* p, void*) -> uint8_t {
        unsigned long stamp = 0;
        unsigned int value = 0;
        unsigned char subindex = 0;
        if (Link::getStreamSample(p, &stamp, &value, &subindex) != aErrNone) return 0;
        {
            std::lock_guard<std::mutex> g(countLock);
            // Once the count is reached, samples still queued are neither printed nor counted.
            // With --count 3, the third sample requests the stop and a fourth is dropped here.
            if (a.count && samples >= a.count) return 0;  // still queued at the end
            lvctlPrint(JsonLine()
                           .num("module", p->address)
                           .num("class", p->data[0])
                           .num("option", p->data[1] & 0x3F)
                           .num("index", p->data[2] & 0x1F)
                           .num("subindex", subindex)
                           .num("timestamp", stamp)
                           .num("value", value));
            ++samples;
            if (!a.count || samples < a.count) return 0;
        }
        // Called after countLock is released, so the callback never holds countLock while calling
        // into the Stop. It passes false, unlike the signal handler in runLvctl, which passes
        // true.
        stop.request(false);
        return 0;
    };
    aErr err = link->registerStreamCallback(address, uint8_t(a.watchClass), uint8_t(a.watchOption),
                                            uint8_t(a.watchIndex), true, print, nullptr);
    if (err != aErrNone) return lvctlFail("watch: enabling the stream", err);
    {
        // Waits until a stop is requested, by the count being reached or by a signal, or until
        // --seconds runs out. The predicate also covers a request made before the wait began.
        std::unique_lock<std::mutex> g(stop.lock);
        auto done = [&] { return stop.requested; };
        if (a.seconds > 0)
            stop.changed.wait_for(g, std::chrono::duration<double>(a.seconds), done);
        else
            stop.changed.wait(g, done);
    }
    // Tells the device to stop, then runs the callbacks still queued.
    err = link->registerStreamCallback(address, uint8_t(a.watchClass), uint8_t(a.watchOption),
                                       uint8_t(a.watchIndex), false, StreamCallback(), nullptr);
    {
        // Locked so the summary cannot interleave with a callback still printing a sample.
        std::lock_guard<std::mutex> g(countLock);
        lvctlPrint(JsonLine().num("samples", samples).num("dropped", link->getStreamDropCount()));
    }
    // The summary is printed even when disabling failed; the error is reported only after it.
    if (err != aErrNone) return lvctlFail("watch: disabling the stream", err);
    return 0;
}

// Reads the whole file as bytes. An empty file gives an empty vector and succeeds, so an empty
// slot or factory write still goes ahead.
bool readFile(const std::string& path, std::vector<unsigned char>& out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return !in.bad();
}

int writeFile(const std::string& path, const std::vector<unsigned char>& bytes, size_t n) {
    int sys = 0;
    aErr err = AtomicFile_Write(path, bytes.data(), n, &sys);
    if (err != aErrNone) return lvctlFail("cannot write " + path, err);
    return 0;
}

int slot(const LvctlArgs& a, Module& module, Stop& stop) {
    Link* link = module.getLink();
    unsigned char address = module.getModuleAddress();
    uint8_t store = uint8_t(a.store), s = uint8_t(a.slot);
    std::string what = "slot " + a.action;
    if (a.action == "capacity" || a.action == "size") {
        size_t n = 0;
        aErr err = a.action == "capacity" ? link->storeSlotCapacity(address, store, s, &n)
                                          : link->storeSlotSize(address, store, s, &n);
        if (err != aErrNone) return lvctlFail(what, err);
        lvctlPrint(JsonLine().num(a.action.c_str(), n));
        return 0;
    }
    if (a.action == "write") {
        std::vector<unsigned char> bytes;
        if (!readFile(a.file, bytes)) return lvctlFailText(what + ": cannot read " + a.file);
        aErr err = link->loadStoreSlot(address, store, s, bytes.data(), bytes.size());
        if (err != aErrNone) return lvctlFail(what, err);
        lvctlPrint(JsonLine().num("store", store).num("slot", s).num("bytes", bytes.size()));
        return 0;
    }
    // A read first asks for the slot's size and unloads at most that many bytes; got may come back
    // smaller.
    size_t size = 0;
    aErr err = link->storeSlotSize(address, store, s, &size);
    if (err != aErrNone) return lvctlFail(what, err);
    // The extra byte keeps the buffer non-empty even when the slot is empty.
    std::vector<unsigned char> bytes(size + 1);
    size_t got = 0;
    err = link->unloadStoreSlot(address, store, s, bytes.data(), size, &got);
    if (err != aErrNone) return lvctlFail(what, err);
    // If a signal arrived during the transfer, no file is written and the command reports the
    // interruption.
    if (stop.signalled()) return lvctlFailText(what + ": interrupted");
    if (writeFile(a.file, bytes, got) != 0) return 1;
    lvctlPrint(JsonLine().num("store", store).num("slot", s).num("bytes", got));
    return 0;
}

int factory(const LvctlArgs& a, Module& module, Stop& stop) {
    Link* link = module.getLink();
    unsigned char address = module.getModuleAddress();
    std::string what = "factory " + a.action;
    if (a.action == "write") {
        std::vector<unsigned char> bytes;
        if (!readFile(a.file, bytes)) return lvctlFailText(what + ": cannot read " + a.file);
        aErr err = link->setFactoryData(address, uint8_t(a.index), bytes.data(), bytes.size());
        if (err != aErrNone) return lvctlFail(what, err);
        lvctlPrint(JsonLine().num("index", a.index).num("bytes", bytes.size()));
        return 0;
    }
    std::vector<unsigned char> bytes(kFactoryBuffer);
    size_t got = 0;
    // The whole buffer is passed as the limit, because the size of the factory data is not asked
    // for first.
    aErr err = link->getFactoryData(address, uint8_t(a.index), bytes.data(), bytes.size(), &got);
    if (err != aErrNone) return lvctlFail(what, err);
    if (stop.signalled()) return lvctlFailText(what + ": interrupted");
    if (writeFile(a.file, bytes, got) != 0) return 1;
    lvctlPrint(JsonLine().num("index", a.index).num("bytes", got));
    return 0;
}

}  // namespace

int runLvctl(const LvctlArgs& a) {
    Stop stop;
    // Every signal that StopSignals delivers requests a stop with true. It stays in place for
    // network commands too.
    StopSignals signals([&stop](int) { stop.request(true); });
    if (isNetCommand(a.command)) return runNetCommand(a, stop);
    int code;
    {
        // The Module lives only in this block, so it is destroyed before runLvctl returns,
        // including on the early return after a failed connect.
        Module module(2, false, 0);
        // Straight to the device, unless it is one that another process serves.
        ConnectMode mode;
        mode.networking = a.transport == LvctlArgs::Transport::ANET;
        mode.networkInterface = a.networkInterface;
        aErr err = lvctlConnect(a, mode, module);
        if (err != aErrNone) {
            char serial[16];
            // The serial is shown as 8 upper-case hex digits, so 0x1A2B prints as "00001A2B".
            std::snprintf(serial, sizeof serial, "%08X", a.serial);
            return lvctlFail(std::string("cannot connect to ") + serial, err);
        }
        if (a.command == "watch")
            code = watch(a, module, stop);
        else if (a.command == "slot")
            code = slot(a, module, stop);
        else
            code = factory(a, module, stop);
        module.disconnect();
    }
    return code;
}
