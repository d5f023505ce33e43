/*
 * Defines the options of `lvctl update` for CLI11 and, after parsing, settles them into one
 * UpdateOptions. addUpdateOptions binds serials, router and transport as raw strings in
 * UpdateCommandLine and every other value straight into its UpdateOptions. finishUpdateOptions
 * must run once CLI11 has parsed: it converts the serials, merges the shared options given before
 * the command, refuses combinations that conflict through lvctlRefuse, and builds retryBase, the
 * option text a retry command carries.
 */
#include "UpdateOptions.h"

#include <CLI/CLI.hpp>
#include <cctype>
#include <cstdio>
#include <cstdlib>

#include "Options.h"
#include "ShellQuote.h"

namespace {

// Eight hex digits at most, not 0.
std::string serialCheck(std::string& text) {
    // The length test comes before strtoul, so an empty string or a nine-digit value never reaches
    // the conversion; eight hex digits always fit a uint32_t.
    if (text.empty() || text.size() > 8) return "a serial number is 1 to 8 hex digits";
    char* end = nullptr;
    unsigned long v = std::strtoul(text.c_str(), &end, 16);
    // A non-hex character stops strtoul early, e.g. "12G4" leaves end at 'G'; "0" and "000" both
    // give v == 0.
    if (*end != '\0' || v == 0) return "a serial number is 1 to 8 hex digits, not 0";
    // An empty message tells CLI11 that the value passed.
    return "";
}

// Does no checking of its own and relies on serialCheck having passed, e.g. "1A2B" gives 0x1A2B.
uint32_t serialOf(const std::string& text) {
    return uint32_t(std::strtoul(text.c_str(), nullptr, 16));
}

}  // namespace

void addUpdateOptions(CLI::App* app, UpdateCommandLine& line) {
    UpdateOptions& o = line.options;
    app->add_option("-d,--device", line.serials, "a device's serial number (repeatable)")
        ->check(CLI::Validator(serialCheck, ""))
        ->type_name("SERIAL");
    app->add_flag("--all", o.all, "every device found on the chosen transport");
    app->add_option("-t,--transport", line.transport, "where to look: USB or TCP (default: both)")
        ->check(CLI::IsMember({"USB", "TCP"}, CLI::ignore_case).description(""))
        ->type_name("USB|TCP");
    app->add_option("--model", o.model, "only devices of this model (name or code)")
        ->type_name("NAME");
    app->add_option("-r,--router", line.router,
                    "the modules behind this router (all, or the -d ones)")
        ->check(CLI::Validator(serialCheck, ""))
        ->type_name("ROUTER");
    // The pointer is kept so that -f below can exclude --build.
    auto* buildOpt = app->add_option("--build", o.build, "this build instead of the latest")
                         ->check(CLI::Range(1u, 0xFFFFFFFFu).description(""))
                         ->type_name("N");
    app->add_option("-f,--file", o.birdFile, "this BIRD file for every device")
        ->check(CLI::ExistingFile.description(""))
        ->type_name("FILE")
        ->excludes(buildOpt);
    app->add_option("-u,--url", o.serverUrl, "update server base URL")->type_name("URL");
    app->add_option("-i,--store", o.storeDir, "directory that holds the store")->type_name("DIR");
    // With the default 0, runUpdate uses eight jobs, capped at the number of groups.
    app->add_option("--jobs", o.jobs, "devices at once (default: all selected, at most 8)")
        ->check(CLI::Range(1u, 64u).description(""))
        ->type_name("N");
    app->add_flag("--dry-run", o.dryRun, "print the plan; send nothing that changes a device");
    app->add_flag("--force", o.force, "update devices already on the target build");
    app->add_flag("--allow-downgrade", o.allowDowngrade, "install a build older than the device's");
    app->add_flag("--json", o.json, "JSON lines even on a terminal");
    app->add_flag("--allow-unsigned", o.hatches.allowUnsigned,
                  "this run only: accept builds without a signature (never a bad one)");
    app->add_flag("--allow-expired", o.hatches.allowExpired,
                  "this run only: accept an expired signed build list");
    app->add_flag("--allow-rollback", o.hatches.allowRollback,
                  "this run only: accept a build below a device's security floor");
    app->add_flag("--packet-mode", o.packetMode, "send firmware in 26-byte packets");
    app->add_option("--confirm-seconds", o.confirmSeconds,
                    "how long a rebooted device has to come back (default 30)")
        ->check(CLI::Range(1.0, 600.0).description(""))
        ->type_name("S");
}

UpdateOptions finishUpdateOptions(const UpdateCommandLine& line, const LvctlOptions& common) {
    UpdateOptions o = line.options;
    // These shared options would steer discovery, which update does for itself.
    if (common.direct || common.noNetworking || common.publicServe || common.networkInterface)
        lvctlRefuse(
            "update finds its devices itself: -a, --direct, --interface and --public do "
            "not go with it");
    // The serial given before the command comes first; the loop then drops repeats and keeps first
    // occurrences, so "-d 1A -d 1a" yields one entry.
    std::vector<uint32_t> all;
    if (common.serial) all.push_back(common.serial);
    for (const std::string& s : line.serials) all.push_back(serialOf(s));
    for (uint32_t v : all) {
        bool seen = false;
        for (uint32_t have : o.serials) seen = seen || have == v;
        if (!seen) o.serials.push_back(v);
    }
    // A router named after the command wins over one given before it.
    if (!line.router.empty())
        o.router = serialOf(line.router);
    else
        o.router = common.routerSerial;  // -r given before the command
    std::string transport = line.transport;
    // Uppercasing makes the comparisons below case-free.
    for (char& c : transport) c = char(std::toupper(static_cast<unsigned char>(c)));
    // Only when -t is absent after the command does the shared -t apply.
    if (transport.empty() && common.transportGiven) {
        if (common.transport == LvctlOptions::Transport::ANET)
            lvctlRefuse("update reaches devices itself: -t is USB or TCP");
        transport = common.transport == LvctlOptions::Transport::USB ? "USB" : "TCP";
    }
    if (transport == "USB") o.transport = UpdateOptions::Transport::USB;
    if (transport == "TCP") o.transport = UpdateOptions::Transport::TCP;
    // With these refusals in place, a settled UpdateOptions names devices by -d, by --all or by a
    // router.
    if (o.all && !o.serials.empty()) lvctlRefuse("update: --all and -d exclude each other");
    if (!o.all && o.serials.empty() && o.router == 0)
        lvctlRefuse("update: name the devices with -d SERIAL, or give --all or -r ROUTER");
    if (!o.model.empty() && !o.serials.empty())
        lvctlRefuse("update: --model narrows --all or -r, not -d");

    // What a retry of one device needs besides its -d.
    std::string base;
    // Each piece starts with a space because summarise appends this text after the "-d SERIAL"
    // list. --all, --model and --jobs are left out, since the retry names its devices with -d.
    auto add = [&base](const std::string& text) { base += " " + text; };
    if (o.router) {
        char r[16];
        // Router 0x1A2B becomes "-r 00001A2B", which serialCheck accepts again.
        std::snprintf(r, sizeof(r), "%08X", o.router);
        add(std::string("-r ") + r);
    }
    if (o.transport == UpdateOptions::Transport::USB) add("-t USB");
    if (o.transport == UpdateOptions::Transport::TCP) add("-t TCP");
    // Quoting lets a path or URL with spaces survive a pasted retry.
    if (!o.birdFile.empty()) add("-f " + shellQuoted(o.birdFile));
    if (o.build) add("--build " + std::to_string(o.build));
    if (!o.serverUrl.empty()) add("-u " + shellQuoted(o.serverUrl));
    if (!o.storeDir.empty()) add("-i " + shellQuoted(o.storeDir));
    if (o.force) add("--force");
    if (o.allowDowngrade) add("--allow-downgrade");
    if (o.packetMode) add("--packet-mode");
    if (o.dryRun) add("--dry-run");  // a pasted retry of a dry run stays one
    o.retryBase = base;
    return o;
}
