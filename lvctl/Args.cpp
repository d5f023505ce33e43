#include "Args.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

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

}  // namespace

const char* lvctlUsage() {
    return "usage: lvctl -d SERIAL [-t USB|TCP] [-a HOST:PORT] COMMAND ...\n"
           "  watch [--class C] [--index I] [--option O] [--count K] [--seconds N]\n"
           "  slot capacity|size STORE SLOT\n"
           "  slot read|write STORE SLOT FILE\n"
           "  factory read|write INDEX FILE\n";
}

bool parseLvctlArgs(const std::vector<std::string>& argv, LvctlArgs& o, std::string& error) {
    size_t i = 0;
    bool haveSerial = false;
    auto next = [&](std::string& v) {
        if (i + 1 >= argv.size()) return false;
        v = argv[++i];
        return true;
    };
    unsigned long long u = 0;
    for (; i < argv.size(); ++i) {
        const std::string& a = argv[i];
        std::string v;
        if (a == "-h" || a == "--help") {
            error = "help";
            return false;
        } else if (a == "-d") {
            if (!next(v) || v.size() > 8 || !number(v, 0xFFFFFFFFull, u, 16) || u == 0)
                return error = "-d needs a serial number (1 to 8 hex digits, not 0)", false;
            o.serial = uint32_t(u);
            haveSerial = true;
        } else if (a == "-t") {
            if (!next(v) || (v != "USB" && v != "TCP"))
                return error = "-t needs USB or TCP", false;
            o.transport = v == "USB" ? LvctlArgs::Transport::USB : LvctlArgs::Transport::TCP;
        } else if (a == "-a") {
            size_t colon;
            if (!next(v) || (colon = v.rfind(':')) == std::string::npos ||
                !ipv4(v.substr(0, colon), o.ipAddress) ||
                !number(v.substr(colon + 1), 65535, u, 10) || u == 0)
                return error = "-a needs IPV4ADDRESS:PORT", false;
            o.ipPort = uint16_t(u);
            o.direct = true;
            o.transport = LvctlArgs::Transport::TCP;
        } else if (!a.empty() && a[0] == '-') {
            return error = "unknown option " + a, false;
        } else {
            break;
        }
    }
    if (!haveSerial) return error = "-d SERIAL is required", false;
    if (i >= argv.size()) return error = "no command given", false;
    o.command = argv[i++];
    std::vector<std::string> rest(argv.begin() + long(i), argv.end());
    if (o.command == "watch") {
        for (size_t k = 0; k < rest.size(); ++k) {
            const std::string& a = rest[k];
            if (k + 1 >= rest.size()) return error = "missing value for " + a, false;
            const std::string& v = rest[++k];
            bool ok = false;
            if (a == "--class") {
                ok = number(v, 255, u) && u != 0xFF;
                o.watchClass = unsigned(u);
            } else if (a == "--index") {
                ok = number(v, 31, u);
                o.watchIndex = unsigned(u);
            } else if (a == "--option") {
                ok = number(v, 63, u);
                o.watchOption = unsigned(u);
            } else if (a == "--count") {
                ok = number(v, 1000000000ull, u) && u > 0;
                o.count = u;
            } else if (a == "--seconds") {
                char* end = nullptr;
                o.seconds = std::strtod(v.c_str(), &end);
                ok = end && *end == '\0' && o.seconds > 0 && o.seconds <= 86400 * 365.0;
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
