/*
 * Turns lvctl's argument words into an LvctlArgs and refuses bad input with a one-line message in
 * error. Device and transport options are read by globalOption, both before the command word and,
 * for list, info and serve, after it. The command word decides how the remaining words are read.
 * Numbers go through number, which refuses signs and trailing text, and addresses go through ipv4.
 * Rules that join several options are checked only after every option has been read.
 */
#include "Args.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

// Reads an unsigned integer no greater than max. With base 0, strtoull picks the base from the
// prefix, so "0x1F" is 31 and "017" is 15. A leading sign is refused because strtoull would turn
// "-1" into the type's maximum. Succeeds only when the whole text was used, errno shows no
// overflow and the value fits. out is written even when it fails.
bool number(const std::string& text, unsigned long long max, unsigned long long& out,
            int base = 0) {
    if (text.empty() || text[0] == '-' || text[0] == '+') return false;
    errno = 0;
    char* end = nullptr;
    out = std::strtoull(text.c_str(), &end, base);
    return errno == 0 && end && *end == '\0' && out <= max;
}

bool ipv4(const std::string& text, uint32_t& address) {
    unsigned a[4];
    char tail;
    if (std::sscanf(text.c_str(), "%u.%u.%u.%u%c", &a[0], &a[1], &a[2], &a[3], &tail) != 4)
        return false;
    uint8_t bytes[4];
    for (int i = 0; i < 4; ++i) {
        if (a[i] > 255) return false;
        bytes[i] = uint8_t(a[i]);
    }
    std::memcpy(&address, bytes, 4);  // network order in memory
    return true;
}

// A positive number of seconds, fractions allowed, up to one year (31,536,000). The whole text
// must be the number. NaN fails the comparison and infinity fails the bound.
bool seconds(const std::string& v, double& out) {
    char* end = nullptr;
    out = std::strtod(v.c_str(), &end);
    return !v.empty() && end && *end == '\0' && out > 0 && out <= 86400 * 365.0;
}

}  // namespace

const char* lvctlUsageLine() {
    return "usage: lvctl [-d SERIAL] [-t USB|TCP|ANET] [-a HOST:PORT] [--direct] "
           "[--interface A.B.C.D] [--public] COMMAND ...";
}

const char* lvctlUsage() {
    return "usage: lvctl [-d SERIAL] [-t USB|TCP|ANET] [-a HOST:PORT] [--direct]\n"
           "             [--interface A.B.C.D] [--public] COMMAND ...\n"
           "  list                 every device found (-t: one transport; default USB,\n"
           "                       TCP/IP, then served devices; -d: only that one)\n"
           "  info                 identity of device -d, through a local network server\n"
           "                       (or one that already serves it) unless --direct\n"
           "  serve [--seconds N]  keep device -d served until SIGINT/SIGTERM or N seconds;\n"
           "                       loopback only unless --public (first non-loopback\n"
           "                       interface, or --interface; answers beacons)\n"
           "  watch [--class C] [--index I] [--option O] [--count K] [--seconds N]\n"
           "  slot capacity|size STORE SLOT\n"
           "  slot read|write STORE SLOT FILE\n"
           "  factory read|write INDEX FILE\n"
           "  -t ANET: a device served by another process; --interface A.B.C.D: search\n"
           "  for served devices by beacons on that interface instead of loopback.\n";
}

namespace {

// Taken means the option and its value were consumed. NotOption is a word that does not start with
// '-', which ends the options. Unknown is a '-' word not listed. Bad is a listed option whose
// value is missing or wrong.
enum class Option { Taken, NotOption, Unknown, Bad };

// One option of the device and its transport at argv[i] (moving i past its
// value). Bad leaves a message in `error`; "help" for -h.
Option globalOption(const std::vector<std::string>& argv, size_t& i, LvctlArgs& o, bool& haveSerial,
                    std::string& error) {
    const std::string& a = argv[i];
    std::string v;
    // Moves i onto the value only when one exists, so an option at the very end fails as missing
    // its value.
    auto next = [&] {
        if (i + 1 >= argv.size()) return false;
        v = argv[++i];
        return true;
    };
    auto bad = [&](const char* text) {
        error = text;
        return Option::Bad;
    };
    unsigned long long u = 0;
    // Help comes back as Bad with the message "help", so callers stop parsing exactly as they do
    // on an error.
    if (a == "-h" || a == "--help") return bad("help");
    if (a == "-d") {
        // The length is checked before the value: at most 8 hex digits, so "1A2B" gives 0x1A2B. 0
        // is refused because serial 0 stands for none given.
        if (!next() || v.size() > 8 || !number(v, 0xFFFFFFFFull, u, 16) || u == 0)
            return bad("-d needs a serial number (1 to 8 hex digits, not 0)");
        o.serial = uint32_t(u);
        haveSerial = true;
    } else if (a == "-t") {
        if (!next() || (v != "USB" && v != "TCP" && v != "ANET"))
            return bad("-t needs USB, TCP or ANET");
        o.transport = v == "USB"   ? LvctlArgs::Transport::USB
                      : v == "TCP" ? LvctlArgs::Transport::TCP
                                   : LvctlArgs::Transport::ANET;
        o.transportGiven = true;
    } else if (a == "--direct") {
        o.noNetworking = true;
    } else if (a == "--public") {
        o.publicServe = true;
    } else if (a == "--interface") {
        if (!next() || !ipv4(v, o.networkInterface) || o.networkInterface == 0)
            return bad("--interface needs an IPv4 address A.B.C.D");
    } else if (a == "-a") {
        size_t colon;
        if (!next() || (colon = v.rfind(':')) == std::string::npos ||
            !ipv4(v.substr(0, colon), o.ipAddress) || !number(v.substr(colon + 1), 65535, u, 10) ||
            u == 0)
            return bad("-a needs IPV4ADDRESS:PORT");
        o.ipPort = uint16_t(u);
        o.direct = true;
        o.transport = LvctlArgs::Transport::TCP;
    } else if (!a.empty() && a[0] == '-') {
        return Option::Unknown;
    } else {
        return Option::NotOption;
    }
    return Option::Taken;
}

}  // namespace

bool parseLvctlArgs(const std::vector<std::string>& argv, LvctlArgs& o, std::string& error) {
    size_t i = 0;
    bool haveSerial = false;
    unsigned long long u = 0;
    // Global options come first. The first word not starting with '-' is taken as the command, and
    // i is left on it.
    for (; i < argv.size(); ++i) {
        Option got = globalOption(argv, i, o, haveSerial, error);
        if (got == Option::Bad) return false;
        if (got == Option::Unknown) return error = "unknown option " + argv[i], false;
        if (got == Option::NotOption) break;
    }
    if (i >= argv.size()) return error = "no command given", false;
    o.command = argv[i++];
    static const char* const kCommands[] = {"list", "info", "serve", "watch", "slot", "factory"};
    bool known = false;
    for (const char* c : kCommands) known = known || o.command == c;
    if (!known) return error = "unknown command " + o.command, false;
    std::vector<std::string> rest(argv.begin() + long(i), argv.end());
    if (o.command == "list" || o.command == "info" || o.command == "serve") {
        // These take the device and transport options after the command too.
        for (size_t k = 0; k < rest.size(); ++k) {
            // --seconds is read here only for serve. For list and info it reaches globalOption and
            // is refused as an unknown option.
            if (o.command == "serve" && rest[k] == "--seconds") {
                if (k + 1 >= rest.size()) return error = "serve --seconds needs a value", false;
                if (!seconds(rest[++k], o.seconds))
                    return error = "bad value for --seconds: " + rest[k], false;
                continue;
            }
            Option got = globalOption(rest, k, o, haveSerial, error);
            if (got == Option::Bad) return false;
            if (got == Option::Unknown) return error = "unknown option " + rest[k], false;
            if (got == Option::NotOption)
                return error = o.command + " takes no operand " + rest[k], false;
        }
    }
    if (o.command != "list" && !haveSerial) return error = "-d SERIAL is required", false;
    if (o.publicServe && o.command != "serve") return error = "--public goes with serve", false;
    if (o.direct && o.transport == LvctlArgs::Transport::ANET)
        return error = "-a names a TCP/IP device, not a served one", false;
    if (o.noNetworking && o.transport == LvctlArgs::Transport::ANET)
        return error = "--direct cannot reach a served device (-t ANET)", false;
    if (o.command == "list") {
        if (o.direct) return error = "list searches: -a does not go with it", false;
        return true;
    }
    if (o.command == "info") return true;
    if (o.command == "serve") {
        if (o.transport == LvctlArgs::Transport::ANET || o.noNetworking)
            return error = "serve opens the device itself: -t USB or TCP, no --direct", false;
        return true;
    }
    if (o.command == "watch") {
        // watch takes only option and value pairs. Device options after the command word are not
        // read here, so "-d" after watch is an unknown watch option, and an odd word count ends
        // with a missing value.
        for (size_t k = 0; k < rest.size(); ++k) {
            const std::string& a = rest[k];
            if (k + 1 >= rest.size()) return error = "missing value for " + a, false;
            const std::string& v = rest[++k];
            bool ok = false;
            if (a == "--class") {
                // Class 0 to 254 in any base that number accepts; 255 is refused.
                ok = number(v, 255, u) && u != 0xFF;
                o.watchClass = unsigned(u);
            } else if (a == "--index") {
                ok = number(v, 31, u);
                o.watchIndex = unsigned(u);
            } else if (a == "--option") {
                // Values are limited to 0 to 63, so the default 0xFF can only be had by leaving
                // --option out.
                ok = number(v, 63, u);
                o.watchOption = unsigned(u);
            } else if (a == "--count") {
                ok = number(v, 1000000000ull, u) && u > 0;
                o.count = u;
            } else if (a == "--seconds") {
                ok = seconds(v, o.seconds);
            } else {
                return error = "unknown watch option " + a, false;
            }
            if (!ok) return error = "bad value for " + a + ": " + v, false;
        }
        return true;
    }
    if (o.command == "slot") {
        if (rest.empty()) return error = "slot needs capacity, size, read or write", false;
        o.action = rest[0];
        bool withFile = o.action == "read" || o.action == "write";
        if (!withFile && o.action != "capacity" && o.action != "size")
            return error = "unknown slot action " + o.action, false;
        // The count includes the action word: "read 1 2 out.bin" is four words and "size 1 2" is
        // three.
        if (rest.size() != (withFile ? 4u : 3u))
            return error = withFile ? "slot " + o.action + " needs STORE SLOT FILE"
                                    : "slot " + o.action + " needs STORE SLOT",
                   false;
        if (!number(rest[1], 255, u)) return error = "bad store number " + rest[1], false;
        o.store = unsigned(u);
        if (!number(rest[2], 255, u)) return error = "bad slot number " + rest[2], false;
        o.slot = unsigned(u);
        if (withFile) o.file = rest[3];
        return true;
    }
    if (o.command == "factory") {
        if (rest.size() != 3 || (rest[0] != "read" && rest[0] != "write"))
            return error = "factory needs read|write INDEX FILE", false;
        o.action = rest[0];
        if (!number(rest[1], 15, u)) return error = "bad factory index " + rest[1], false;
        o.index = unsigned(u);
        o.file = rest[2];
        return true;
    }
    return error = "unknown command " + o.command, false;
}
