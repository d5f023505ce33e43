// lvctl slot: the slots of a device's stores, the capacity and size of one,
// and its contents moved to and from a file ("-": standard input/output).
#include <CLI/CLI.hpp>
#include <cstdio>

#include "Connect.h"
#include "Exit.h"
#include "Files.h"
#include "Link.h"
#include "LvctlApp.h"
#include "Module.h"
#include "Output.h"
#include "Subcommand.h"

using Morvanex::Lumivance::Link;
using Morvanex::Lumivance::Module;

namespace {

constexpr unsigned kMaxNumber = 255;  // stores and slots are numbered in 8 bits

struct SlotOptions {
    std::string action;  // capacity, size, read, write, list
    unsigned store = 0, slot = 0;
    bool storeGiven = false;  // list: one store only
    std::string file;
};

std::string slotName(unsigned store, unsigned slot) {
    return "slot " + std::to_string(slot) + " of store " + std::to_string(store);
}

// Every slot of every store (or of the one given): stores and slots are
// counted from 0 until the device answers that the number is out of range.
int list(const SlotOptions& a, Module& module, Stop& stop) {
    Link* link = module.getLink();
    const unsigned char address = module.getModuleAddress();
    const unsigned first = a.storeGiven ? a.store : 0;
    const unsigned last = a.storeGiven ? a.store : kMaxNumber;
    for (unsigned store = first; store <= last && !stop.stopRequested(); ++store) {
        for (unsigned s = 0; s <= kMaxNumber && !stop.stopRequested(); ++s) {
            size_t capacity = 0, size = 0;
            aErr err = link->storeSlotCapacity(address, uint8_t(store), uint8_t(s), &capacity);
            if (err == aErrNone)
                err = link->storeSlotSize(address, uint8_t(store), uint8_t(s), &size);
            if (err == aErrIndexRange) {
                if (s != 0) break;            // the last slot of this store
                if (!a.storeGiven) return 0;  // no store of that number: the end
                return lvctlFail("slot list: store " + std::to_string(store), err);
            }
            if (err != aErrNone) return lvctlFail("slot list: " + slotName(store, s), err);
            JsonLine line;
            line["store"] = store;
            line["slot"] = s;
            line["capacity"] = capacity;
            line["size"] = size;
            lvctlPrint(line);
        }
    }
    if (stop.signalled()) return lvctlFailText("slot list: interrupted");
    return 0;
}

// `bytes`: the file to write, read before the device was opened.
int slot(const SlotOptions& a, const std::vector<unsigned char>& bytes, Module& module,
         Stop& stop) {
    Link* link = module.getLink();
    unsigned char address = module.getModuleAddress();
    uint8_t store = uint8_t(a.store), s = uint8_t(a.slot);
    std::string what = "slot " + a.action;
    JsonLine done;
    if (a.action == "list") return list(a, module, stop);
    if (a.action == "capacity" || a.action == "size") {
        size_t n = 0;
        aErr err = a.action == "capacity" ? link->storeSlotCapacity(address, store, s, &n)
                                          : link->storeSlotSize(address, store, s, &n);
        if (err != aErrNone) return lvctlFail(what, err);
        done[a.action] = n;
        lvctlPrint(done);
        return 0;
    }
    done["store"] = store;
    done["slot"] = s;
    if (a.action == "write") {
        // A write replaces the slot's contents from its first byte: what does
        // not fit is refused before the slot is touched.
        size_t capacity = 0;
        aErr err = link->storeSlotCapacity(address, store, s, &capacity);
        if (err != aErrNone)
            return lvctlFail(what + ": the capacity of " + slotName(store, s), err);
        if (bytes.size() > capacity)
            return lvctlFailText(what + ": " + (lvctlIsStdio(a.file) ? "standard input" : a.file) +
                                 " holds " + std::to_string(bytes.size()) + " bytes, " +
                                 slotName(store, s) + " at most " + std::to_string(capacity) +
                                 ": the slot is unchanged");
        const unsigned char nothing = 0;  // an empty file still needs a buffer
        err = link->loadStoreSlot(address, store, s, bytes.empty() ? &nothing : bytes.data(),
                                  bytes.size());
        if (err != aErrNone) {
            lvctlFail(what, err);
            if (bytes.empty())
                std::fprintf(stderr, "hint: the device does not clear a slot with an empty file\n");
            return kExitFailed;
        }
        done["bytes"] = bytes.size();
        lvctlPrint(done);
        return 0;
    }
    size_t size = 0;
    aErr err = link->storeSlotSize(address, store, s, &size);
    if (err != aErrNone) return lvctlFail(what, err);
    std::vector<unsigned char> data(size + 1);
    size_t got = 0;
    err = link->unloadStoreSlot(address, store, s, data.data(), size, &got);
    if (err != aErrNone) return lvctlFail(what, err);
    if (stop.signalled()) return lvctlFailText(what + ": interrupted");
    if (lvctlWriteFile(a.file, data, got) != 0) return kExitFailed;
    done["bytes"] = got;
    lvctlPrintReadResult(done, a.file);
    return 0;
}

// One action of slot: STORE SLOT, and FILE for read and write.
CLI::App* addAction(CLI::App* slotcom, const char* name, const char* description,
                    const std::shared_ptr<SlotOptions>& a) {
    CLI::App* sub = slotcom->add_subcommand(name, description);
    a->action = name;
    sub->callback([sub, a] {
        LvctlApp& app = LvctlApp::of(sub);
        LvctlOptions o = app.options;
        lvctlCheckCommon(o, "slot");
        app.setAction([o, a = *a](Stop& stop) {
            // The file to write is read first: nothing goes to the device
            // when it cannot be.
            std::vector<unsigned char> bytes;
            if (a.action == "write")
                if (const int code = lvctlReadInput("slot write", a.file, bytes)) return code;
            return lvctlWithDevice(o, stop,
                                   [&](Module& module) { return slot(a, bytes, module, stop); });
        });
    });
    return sub;
}

void addSlotAction(CLI::App* slotcom, const char* name, const char* description, bool withFile) {
    auto a = std::make_shared<SlotOptions>();
    CLI::App* sub = addAction(slotcom, name, description, a);
    sub->add_option("STORE", a->store, "store number")
        ->required()
        ->check(CLI::Range(0u, kMaxNumber).description(""));
    sub->add_option("SLOT", a->slot, "slot number")
        ->required()
        ->check(CLI::Range(0u, kMaxNumber).description(""));
    if (withFile)
        sub->add_option("FILE", a->file, "the file; - for standard input/output")->required();
}

}  // namespace

void set_slot_command(CLI::App* subcom) {
    subcom->require_subcommand(1);
    auto a = std::make_shared<SlotOptions>();
    CLI::App* listcom = addAction(
        subcom, "list",
        "every slot of every store (or of STORE), one line each: store, slot, capacity, size", a);
    listcom->add_option("STORE", a->store, "only this store")
        ->check(CLI::Range(0u, kMaxNumber).description(""))
        ->each([a](const std::string&) { a->storeGiven = true; });
    addSlotAction(subcom, "capacity", "the bytes the slot can hold: {\"capacity\": N}", false);
    addSlotAction(subcom, "size", "the bytes the slot holds: {\"size\": N}", false);
    addSlotAction(subcom, "read", "the slot's contents into FILE (replaced atomically)", true);
    addSlotAction(subcom, "write",
                  "FILE into the slot, when it fits (an empty file clears the slot)", true);
}

LVCTL_SUBCOMMAND(slot, 50, "the store slots of device -d: listed, sized, read and written")
