// lvctl factory: the factory data of one index moved to and from a file.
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

// The read buffer is allocated once at this size; only the first `got` bytes reach the file.
constexpr size_t kFactoryBuffer = 0x10000 + 1;  // larger than any factory run

struct FactoryOptions {
    std::string action;  // read, write
    unsigned index = 0;
    std::string file;
};

// `bytes`: the file to write, read before the device was opened.
int factory(const FactoryOptions& a, const std::vector<unsigned char>& bytes, Module& module,
            Stop& stop) {
    Link* link = module.getLink();
    unsigned char address = module.getModuleAddress();
    std::string what = "factory " + a.action;
    JsonLine done;
    done["index"] = a.index;
    if (a.action == "write") {
        // The whole file goes to the device in one call. The index is narrowed to uint8_t, which
        // the option's 0 to 15 check keeps exact.
        aErr err = link->setFactoryData(address, uint8_t(a.index), bytes.data(), bytes.size());
        if (err != aErrNone) return lvctlFail(what, err);
        done["bytes"] = bytes.size();
        lvctlPrint(done);
        return 0;
    }
    // getFactoryData fills the full-size buffer and reports the byte count it read in got.
    std::vector<unsigned char> data(kFactoryBuffer);
    size_t got = 0;
    aErr err = link->getFactoryData(address, uint8_t(a.index), data.data(), data.size(), &got);
    if (err != aErrNone) return lvctlFail(what, err);
    // The stop is checked only after the read returns, so an interrupted read leaves the file
    // untouched and the command fails.
    if (stop.signalled()) return lvctlFailText(what + ": interrupted");
    // Only the `got` bytes that were read are written, not the whole buffer; a failed write
    // returns 1, and lvctlWriteFile gives the reason.
    if (lvctlWriteFile(a.file, data, got) != 0) return 1;
    done["bytes"] = got;
    lvctlPrintReadResult(done, a.file);
    return 0;
}

void addAction(CLI::App* factorycom, const char* name, const char* description) {
    CLI::App* sub = factorycom->add_subcommand(name, description);
    // CLI11 writes the parsed INDEX and FILE into this shared object, which the callback keeps
    // alive after addAction returns.
    auto a = std::make_shared<FactoryOptions>();
    a->action = name;
    sub->add_option("INDEX", a->index, "factory data index")
        ->required()
        ->check(CLI::Range(0u, 15u));
    sub->add_option("FILE", a->file, "the file; - for standard input/output")->required();
    sub->callback([sub, a] {
        LvctlApp& app = LvctlApp::of(sub);
        LvctlOptions o = app.options;
        lvctlCheckCommon(o, "factory");
        // The options are copied into the action once parsing is done, so the action owns its own
        // values when it runs later.
        app.setAction([o, a = *a](Stop& stop) {
            // The file to write is read first: nothing goes to the device
            // when it cannot be, or holds nothing.
            std::vector<unsigned char> bytes;
            if (a.action == "write") {
                // A nonzero code from reading the input ends the action with that code before any
                // device is opened.
                if (const int code = lvctlReadInput("factory write", a.file, bytes)) return code;
                if (bytes.empty())
                    return lvctlFailText("factory write: " + a.file +
                                         " is empty: factory data is written, never cleared");
            }
            return lvctlWithDevice(o, stop,
                                   [&](Module& module) { return factory(a, bytes, module, stop); });
        });
    });
}

}  // namespace

void set_factory_command(CLI::App* subcom) {
    subcom->require_subcommand(1);
    addAction(subcom, "read", "the factory data of INDEX into FILE (replaced atomically)");
    addAction(subcom, "write", "FILE as the factory data of INDEX");
}

LVCTL_SUBCOMMAND(factory, 60, "the factory data of device -d, read and written")
