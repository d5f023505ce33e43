// lvctl slot: the capacity and size of a store slot, and its contents moved
// to and from a file.
#include <CLI/CLI.hpp>

#include "Connect.h"
#include "Files.h"
#include "Link.h"
#include "LvctlApp.h"
#include "Module.h"
#include "Output.h"
#include "Subcommand.h"

using Morvanex::Lumivance::Link;
using Morvanex::Lumivance::Module;

namespace {

struct SlotOptions {
    std::string action;  // capacity, size, read, write
    unsigned store = 0, slot = 0;
    std::string file;
};

int slot(const SlotOptions& a, Module& module, Stop& stop) {
    Link* link = module.getLink();
    unsigned char address = module.getModuleAddress();
    uint8_t store = uint8_t(a.store), s = uint8_t(a.slot);
    std::string what = "slot " + a.action;
    JsonLine done;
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
        std::vector<unsigned char> bytes;
        if (!lvctlReadFile(a.file, bytes)) return lvctlFailText(what + ": cannot read " + a.file);
        aErr err = link->loadStoreSlot(address, store, s, bytes.data(), bytes.size());
        if (err != aErrNone) return lvctlFail(what, err);
        done["bytes"] = bytes.size();
        lvctlPrint(done);
        return 0;
    }
    size_t size = 0;
    aErr err = link->storeSlotSize(address, store, s, &size);
    if (err != aErrNone) return lvctlFail(what, err);
    std::vector<unsigned char> bytes(size + 1);
    size_t got = 0;
    err = link->unloadStoreSlot(address, store, s, bytes.data(), size, &got);
    if (err != aErrNone) return lvctlFail(what, err);
    if (stop.signalled()) return lvctlFailText(what + ": interrupted");
    if (lvctlWriteFile(a.file, bytes, got) != 0) return 1;
    done["bytes"] = got;
    lvctlPrint(done);
    return 0;
}

// One action of slot: STORE SLOT, and FILE for read and write.
void addAction(CLI::App* slotcom, const char* name, const char* description, bool withFile) {
    CLI::App* sub = slotcom->add_subcommand(name, description);
    auto a = std::make_shared<SlotOptions>();
    a->action = name;
    sub->add_option("STORE", a->store, "store number")->required()->check(CLI::Range(0u, 255u));
    sub->add_option("SLOT", a->slot, "slot number")->required()->check(CLI::Range(0u, 255u));
    if (withFile) sub->add_option("FILE", a->file, "the file")->required();
    sub->callback([sub, a] {
        LvctlApp& app = LvctlApp::of(sub);
        LvctlOptions o = app.options;
        lvctlCheckCommon(o, "slot");
        app.setAction([o, a = *a](Stop& stop) {
            return lvctlWithDevice(o, [&](Module& module) { return slot(a, module, stop); });
        });
    });
}

}  // namespace

void set_slot_command(CLI::App* subcom) {
    subcom->require_subcommand(1);
    addAction(subcom, "capacity", "the bytes the slot can hold: {\"capacity\": N}", false);
    addAction(subcom, "size", "the bytes the slot holds: {\"size\": N}", false);
    addAction(subcom, "read", "the slot's contents into FILE (replaced atomically)", true);
    addAction(subcom, "write", "FILE into the slot", true);
}

LVCTL_SUBCOMMAND(slot, 50, "a store slot of device -d: its capacity and size, read and written")
