/*
 * Turns the command line into Options. Every --config file is first expanded in place. CLI11 then
 * collects the repeated --module, --fault and --upgrade texts along with the single-valued
 * options, and each text is parsed into its config by parseModule, parseFault or parseUpgrade.
 * Rules that compare modules with one another (unique serials, routers, addresses behind a router)
 * are checked only once every module has parsed. Any failure stops at the first problem and leaves
 * a message in error.
 */
#include "Options.h"

#include <CLI/CLI.hpp>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>

#include "KeyValueList.h"

namespace sim {

namespace {
// Both signs are refused. Base 0 reads "0x" hex and leading-zero octal, so "010" is 8 unless base
// 10 is passed. out holds the parsed value even when the max check fails.
bool parseUnsigned(const std::string& s, unsigned long long max, unsigned long long& out,
                   int base = 0) {
    if (s.empty() || s[0] == '-' || s[0] == '+') return false;
    char* end = nullptr;
    out = std::strtoull(s.c_str(), &end, base);
    return end && *end == 0 && out <= max;
}

bool parseVersion(const std::string& s, ModuleConfig& m) {
    unsigned long long a, b, c;
    size_t d1 = s.find('.');
    size_t d2 = d1 == std::string::npos ? d1 : s.find('.', d1 + 1);
    if (d2 == std::string::npos) return false;
    if (!parseUnsigned(s.substr(0, d1), 255, a, 10) ||
        !parseUnsigned(s.substr(d1 + 1, d2 - d1 - 1), 255, b, 10) ||
        !parseUnsigned(s.substr(d2 + 1), 255, c, 10))
        return false;
    m.versionMajor = unsigned(a);
    m.versionMinor = unsigned(b);
    m.versionPatch = unsigned(c);
    return true;
}

// Only the port is checked. Something must come before the last colon, and what follows it must be
// a decimal from 0 to 65535: "localhost:0" passes, ":80" and "host" fail.
bool parseHostPort(const std::string& s) {
    size_t colon = s.rfind(':');
    unsigned long long port;
    return colon != std::string::npos && colon > 0 &&
           parseUnsigned(s.substr(colon + 1), 65535, port, 10);
}
}  // namespace

// Starts from a default ModuleConfig, so the text changes only the keys it names. A repeated key
// keeps its last value, except error, which adds one entry each time.
bool parseModule(const std::string& text, ModuleConfig& m, std::string& error) {
    m = ModuleConfig();
    bool haveSerial = false, haveTransport = false;
    for (const auto& [key, val] : splitKeyValueList(text)) {
        unsigned long long u = 0;
        bool ok = true;
        if (key == "serial") {
            // At most eight hex digits and not zero: "1A" gives 0x1A, while "123456789" and "0"
            // fail.
            ok = val.size() <= 8 && parseUnsigned(val, 0xFFFFFFFFull, u, 16) && u != 0;
            m.serial = uint32_t(u);
            haveSerial = ok;
        } else if (key == "model") {
            ok = parseUnsigned(val, 255, u);
            m.model = uint8_t(u);
        } else if (key == "version") {
            ok = parseVersion(val, m);
        } else if (key == "build") {
            ok = parseUnsigned(val, 0xFFFFFFFFull, u);
            m.build = uint32_t(u);
        } else if (key == "name") {
            ok = val.size() <= 32;
            m.name = val;
        } else if (key == "address") {
            // Accepts an even, non-zero address no greater than 254.
            ok = parseUnsigned(val, 254, u) && u != 0 && u % 2 == 0 && u != 0xAD && u != 0xAF;
            m.address = uint8_t(u);
        } else if (key == "router") {
            ok = parseUnsigned(val, 0xFFFFFFFFull, u, 16) && u != 0;
            m.routerSerial = uint32_t(u);
        } else if (key == "features") {
            ok = parseUnsigned(val, 0xFFFFFFFFull, u);
            m.features = uint32_t(u);
        } else if (key == "hb") {
            // Up to 25500 ms, the most that the module's 255 units of 100 ms can hold.
            ok = parseUnsigned(val, 25500, u, 10);
            m.heartbeatMs = unsigned(u);
        } else if (key == "stream") {
            // Between 10 and 60000 ms.
            ok = parseUnsigned(val, 60000, u, 10) && u >= 10;
            m.streamMs = unsigned(u);
        } else if (key == "stream-hz") {
            ok = parseUnsigned(val, 100000, u, 10) && u >= 1;
            m.streamHz = unsigned(u);
        } else if (key == "slots") {
            ok = parseUnsigned(val, 64, u, 10) && u >= 1;
            m.storeSlots = unsigned(u);
        } else if (key == "slot-capacity") {
            ok = parseUnsigned(val, 65535, u, 10);
            m.slotCapacity = unsigned(u);
        } else if (key == "state") {
            ok = !val.empty();
            m.stateFile = val;
        } else if (key == "store-fault") {
            ok = val == "checksum" || val == "open-error" || val == "silent" || val == "short-read";
            m.storeFault = val;
        } else if (key == "reboot") {
            ok = parseUnsigned(val, 600000, u, 10);
            m.rebootMs = unsigned(u);
        } else if (key == "tcp") {
            ok = parseHostPort(val);
            m.tcp = val;
            haveTransport = true;
        } else if (key == "tcp-replace") {
            // The flag keys accept only a bare key or "=1". tcp-replace does not count as a
            // transport, so on its own it still leaves the default TCP listener in place.
            m.tcpReplace = true;
            ok = val.empty() || val == "1";
        } else if (key == "pty") {
            m.serialPty = true;
            ok = val.empty() || val == "1";
            haveTransport = true;
        } else if (key == "usb") {
            m.usbNode = true;
            ok = val.empty() || val == "1";
            haveTransport = true;
        } else if (key == "ffs") {
            m.ffs = true;
            ok = val.empty() || val == "1";
            haveTransport = true;
        } else if (key == "ffs-serial") {
            ok = val.size() <= 31;
            m.ffsSerialSet = true;
            m.ffsSerial = val;
        } else if (key == "ffs-pid") {
            ok = parseUnsigned(val, 0xFFFF, u);
            m.ffsProduct = int(u);
        } else if (key == "ffs-write") {
            ok = parseUnsigned(val, 65536, u, 10) && u >= 1;
            m.ffsWrite = unsigned(u);
        } else if (key == "ffs-stall") {
            ok = parseUnsigned(val, 600000, u, 10);
            m.ffsStallMs = int(u);
        } else if (key == "quirk") {
            ok = val == "short-build" || val == "mute-address";
            if (val == "short-build") m.shortBuildReply = true;
            if (val == "mute-address") m.muteAddressQuery = true;
        } else if (key == "error") {
            // error=COMMAND/OPTION/CODE: that UEI option answers with that aErr code
            unsigned long long c, o, e;
            // Splits COMMAND/OPTION/CODE at the first two slashes: "21/3/5" forces code 5 on
            // option 3 of command 21. The option is limited to 63, matching the six bits of
            // UeiRequest::option, and the code must be between 1 and 127.
            size_t s1 = val.find('/'), s2 = s1 == std::string::npos ? s1 : val.find('/', s1 + 1);
            ok = s2 != std::string::npos && parseUnsigned(val.substr(0, s1), 255, c) &&
                 parseUnsigned(val.substr(s1 + 1, s2 - s1 - 1), 63, o) &&
                 parseUnsigned(val.substr(s2 + 1), 127, e) && e != 0;
            if (ok) m.forcedErrors.push_back({uint8_t(c), uint8_t(o), uint8_t(e)});
        } else if (key == "uid") {
            // uid=W0:W1:W2:W3, four 32-bit words (0x prefix allowed)
            size_t at = 0;
            // The first three words must end at a colon and the last must not: "1:2:3:4" passes,
            // "1:2:3" fails at the third word and "1:2:3:4:5" at the fourth. For the last word,
            // colon is npos, so the substring runs to the end.
            for (int i = 0; i < 4 && ok; ++i) {
                size_t colon = val.find(':', at);
                if ((i < 3) != (colon != std::string::npos)) ok = false;
                ok = ok && parseUnsigned(val.substr(at, colon - at), 0xFFFFFFFFull, u);
                m.uid[i] = uint32_t(u);
                at = colon + 1;
            }
        } else if (key == "discover") {
            ok = val == "0" || val == "1";
            m.discoverable = val == "1";
        } else {
            error = "unknown module key '" + key + "'";
            return false;
        }
        if (!ok) {
            error = "bad value for module key '" + key + "': '" + val + "'";
            return false;
        }
    }
    // The serial is the one required key.
    if (!haveSerial) {
        error = "a module needs serial=XXXXXXXX (hexadecimal, not 0)";
        return false;
    }
    if (m.routerSerial && haveTransport) {
        error = "a module behind a router has no transport of its own";
        return false;
    }
    // A module with neither a router nor a transport gets a TCP listener on loopback with port 0.
    if (!m.routerSerial && !haveTransport) m.tcp = "127.0.0.1:0";
    return true;
}

// Each non-blank line becomes "--NAME" plus at most one value, appended to args. A '#' cuts the
// rest of the line, even inside a value. Name and value split at the first space, tab or '=', so
// "max-seconds = 30  # short" gives "--max-seconds" and "30".
bool readOptionFile(const std::string& path, std::vector<std::string>& args, std::string& error) {
    std::ifstream in(path);
    if (!in) {
        error = "cannot read option file " + path;
        return false;
    }
    std::string line;
    while (std::getline(in, line)) {
        size_t hash = line.find('#');
        if (hash != std::string::npos) line.erase(hash);
        size_t b = line.find_first_not_of(" \t\r");
        if (b == std::string::npos) continue;
        size_t e = line.find_last_not_of(" \t\r");
        line = line.substr(b, e - b + 1);
        size_t sp = line.find_first_of(" \t=");
        args.push_back("--" + line.substr(0, sp));
        if (sp != std::string::npos) {
            size_t v = line.find_first_not_of(" \t=", sp);
            if (v != std::string::npos) args.push_back(line.substr(v));
        }
    }
    return true;
}

namespace {

// Replaces every "--config FILE" by the options that the file holds, files
// within files included (to a bounded depth).
bool expandOptionFiles(std::vector<std::string>& args, std::string& error) {
    // The counter grows with every file read anywhere in the list, so at most eight --config files
    // are expanded in total, nested or side by side. This also stops a file that includes itself.
    int fileDepth = 0;
    for (size_t i = 0; i < args.size(); ++i) {
        if (args[i] != "--config") continue;
        if (i + 1 >= args.size()) {
            error = "--config needs a value";
            return false;
        }
        if (++fileDepth > 8) {
            error = "option files nest too deeply";
            return false;
        }
        std::vector<std::string> more;
        if (!readOptionFile(args[i + 1], more, error)) return false;
        // The pair is replaced by the file's options at the same position, so they keep their
        // place among the command-line options.
        args.erase(args.begin() + long(i), args.begin() + long(i) + 2);
        args.insert(args.begin() + long(i), more.begin(), more.end());
        // At i = 0 this wraps the unsigned index, and the loop's increment brings it back to 0.
        --i;  // the file's first option is looked at next
    }
    return true;
}

}  // namespace

bool parseOptions(const std::vector<std::string>& argsIn, Options& o, std::string& error) {
    // Works on a copy, so the caller's vector stays as given.
    std::vector<std::string> args = argsIn;
    if (!expandOptionFiles(args, error)) return false;

    // Each of these may be given several times, one value each time, in order.
    std::vector<std::string> modules, faults, upgrades;
    CLI::App app("simulator", "simulator");
    app.set_help_flag();  // main answers -h and --help with the whole usage
    // allow_extra_args(false) makes each --module take exactly one value, so a following plain
    // word is not taken as a second module.
    app.add_option("--module", modules)->allow_extra_args(false);
    app.add_option("--fault", faults)->allow_extra_args(false);
    app.add_option("--upgrade", upgrades)->allow_extra_args(false);
    // A later value replaces an earlier one.
    app.add_option("--max-seconds", o.maxSeconds)
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast)
        ->check([](const std::string& v) {
            char* end = nullptr;
            const double seconds = std::strtod(v.c_str(), &end);
            return end && !*end && seconds > 0 && seconds <= 86400
                       ? std::string()
                       : std::string("needs a number of seconds above 0 (at most 86400)");
        });
    app.add_option("--log", o.logPath)->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
    app.add_option("--device-dir", o.deviceDir)
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
    app.add_option("--discovery", o.discoveryAddress)
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
    try {
        std::vector<std::string> reversed(args.rbegin(),
                                          args.rend());  // CLI11 takes them last first
        app.parse(reversed);
    } catch (const CLI::ParseError& e) {
        error = e.what();
        return false;
    }
    // The texts are parsed in the order given, which is also their order in o.modules. The first
    // bad text stops the parse with its message.
    for (const std::string& v : modules) {
        ModuleConfig m;
        if (!parseModule(v, m, error)) return false;
        o.modules.push_back(m);
    }
    for (const std::string& v : faults) {
        FaultConfig f;
        if (!parseFault(v, f, error)) return false;
        o.faults.push_back(f);
    }
    for (const std::string& v : upgrades) {
        UpgradeConfig u;
        if (!parseUpgrade(v, u, error)) return false;
        o.upgrades.push_back(u);
    }
    if (o.modules.empty()) {
        error = "no --module given";
        return false;
    }
    // Serials must be unique across all modules, routed or not.
    std::set<uint32_t> serials;
    for (const ModuleConfig& m : o.modules) {
        if (!serials.insert(m.serial).second) {
            error = "two modules with the same serial number";
            return false;
        }
    }
    // A routed module's router must be a module that is not routed itself, which allows one level
    // only. A module naming its own serial as its router fails here too. Its address must differ
    // from the router's and from every other module behind the same router.
    for (const ModuleConfig& m : o.modules) {
        if (!m.routerSerial) continue;
        const ModuleConfig* router = nullptr;
        for (const ModuleConfig& r : o.modules)
            if (r.serial == m.routerSerial) router = &r;
        if (!router || router->routerSerial) {
            error = "a module's router must be a module with a transport";
            return false;
        }
        if (router->address == m.address) {
            error = "a module behind a router needs an address other than the router's";
            return false;
        }
        for (const ModuleConfig& s : o.modules)
            if (&s != &m && s.routerSerial == m.routerSerial && s.address == m.address) {
                error = "two modules at the same address behind one router";
                return false;
            }
    }
    return true;
}

// Returns a string literal, which stays valid for the whole run.
const char* usageText() {
    return "usage: simulator --module MODULE [--module MODULE ...] [options]\n"
           "  --module serial=HEX[,model=N][,version=A.B.C][,build=N][,name=TEXT]\n"
           "           [,address=N][,features=N][,hb=MS][,reboot=MS][,stream=MS]\n"
           "           [,stream-hz=N][,slots=N][,slot-capacity=N][,state=FILE]\n"
           "           [,store-fault=checksum|open-error|silent|short-read]\n"
           "           [,tcp=HOST:PORT][,tcp-replace][,pty][,usb][,discover=0|1] | [,router=HEX]\n"
           "           [,ffs[,ffs-serial=TEXT][,ffs-pid=N][,ffs-write=BYTES][,ffs-stall=MS]]\n"
           "           [,quirk=short-build|mute-address][,error=CMD/OPTION/CODE ...]\n"
           "           [,uid=W0:W1:W2:W3]\n"
           "  --fault [serial=HEX,][transport=tcp|serial|usb,][drop=P,][corrupt=P,]\n"
           "          [dir=in|out|both,][delay=MS,][after=N,][limit=N,]\n"
           "          [disconnect=N,][times=N,][down=MS,][seed=N]\n"
           "  --upgrade [serial=HEX,]KEY=VALUE...  upgrade entity settings and faults\n"
           "  --max-seconds N   exit by itself after N seconds (default 60)\n"
           "  --log FILE        JSON lines record of what was received and sent\n"
           "  --device-dir DIR  directory for USB device-node links\n"
           "                    (default: $LUMIVANCE_DEVICE_DIR)\n"
           "  --discovery ADDR  answer the TCP/IP discovery probe on that interface\n"
           "  --config FILE     more options, one per line\n";
}

}  // namespace sim
