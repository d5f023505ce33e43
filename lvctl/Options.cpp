/*
 * Registers the options every lvctl command shares with CLI11 and checks them once the command
 * line is read. Each option pairs a check, which refuses bad text with a message, with a function
 * that stores the parsed value into the caller's LvctlOptions. The helpers in the anonymous
 * namespace do the parsing for both. lvctlCheckCommon must run after parsing and before the
 * options are used: it refuses combinations no single option can see and settles the transport for
 * -a.
 */
#include "Options.h"

#include <CLI/CLI.hpp>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "Lumivance2/common/aKeys.h"

namespace {

// Accepts 1 to 8 hex digits that are not all zero, so the value always fits 32 bits: "1a2b" gives
// 0x1A2B, while "0" and "123456789" are refused.
bool hexSerial(const std::string& text, uint32_t& out) {
    if (text.empty() || text.size() > 8) return false;
    if (text.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) return false;
    out = uint32_t(std::strtoul(text.c_str(), nullptr, 16));
    return out != 0;
}

bool ipv4(const std::string& text, uint32_t& address) {
    unsigned a[4];
    char tail;
    if (std::sscanf(text.c_str(), "%u.%u.%u.%u%c", &a[0], &a[1], &a[2], &a[3], &tail) != 4)
        return false;
    if (text.find_first_not_of("0123456789.") != std::string::npos) return false;
    uint8_t bytes[4];
    for (int i = 0; i < 4; ++i) {
        if (a[i] > 255) return false;
        bytes[i] = uint8_t(a[i]);
    }
    std::memcpy(&address, bytes, 4);  // network order in memory
    return true;
}

bool hostPort(const std::string& text, uint32_t& address, uint16_t& port) {
    const size_t colon = text.rfind(':');
    if (colon == std::string::npos || !ipv4(text.substr(0, colon), address)) return false;
    const std::string digits = text.substr(colon + 1);
    // At most five digits keep strtoul far from overflow; the range check then refuses 0 and
    // anything above 65535, such as 65536.
    if (digits.empty() || digits.size() > 5 ||
        digits.find_first_not_of("0123456789") != std::string::npos)
        return false;
    const unsigned long value = std::strtoul(digits.c_str(), nullptr, 10);
    if (value == 0 || value > 65535) return false;
    port = uint16_t(value);
    return true;
}

}  // namespace

void lvctlRefuse(const std::string& text) {
    throw CLI::ValidationError(text);
}

// An empty return accepts and any other text is the refusal. The upper bound is 86400 * 365 =
// 31536000 seconds. The negated test also refuses NaN, errno catches an out-of-range value, and
// *end catches trailing text such as "5s".
std::string lvctlCheckSeconds(const std::string& text) {
    char* end = nullptr;
    errno = 0;
    const double v = std::strtod(text.c_str(), &end);
    if (text.empty() || !end || *end != '\0' || errno != 0 || !(v > 0 && v <= 86400 * 365.0))
        return "needs a number of seconds above 0 and up to a year, not " + text;
    return std::string();
}

void add_common_options(CLI::App* app, LvctlOptions& o) {
    app->add_option_function<std::string>(
           "-d",
           [&o](const std::string& v) {
               uint32_t serial = 0;
               // The check below has refused bad text before this runs, so the parse succeeds
               // here.
               hexSerial(v, serial);
               o.serial = serial;
           },
           "the device's serial number")
        ->type_name("SERIAL")
        ->check([](const std::string& v) {
            uint32_t serial;
            return hexSerial(v, serial)
                       ? std::string()
                       : "needs a serial number (1 to 8 hex digits, not 0), not " + v;
        });
    app->add_option_function<std::string>(
           "-r",
           [&o](const std::string& v) {
               uint32_t serial = 0;
               hexSerial(v, serial);
               o.routerSerial = serial;
           },
           "the router module the device is behind (-t and -a then reach the router)")
        ->type_name("ROUTER")
        ->check([](const std::string& v) {
            uint32_t serial;
            return hexSerial(v, serial)
                       ? std::string()
                       : "needs a router serial number (1 to 8 hex digits, not 0), not " + v;
        });
    app->add_option_function<std::string>(
           "-t",
           [&o](const std::string& v) {
               // IsMember admits only USB, TCP and ANET, so the last branch means ANET.
               o.transport = v == "USB"   ? LvctlOptions::Transport::USB
                             : v == "TCP" ? LvctlOptions::Transport::TCP
                                          : LvctlOptions::Transport::ANET;
               o.transportGiven = true;
           },
           "how the device is reached: USB, TCP/IP discovery, or served by another process")
        ->type_name("USB|TCP|ANET")
        ->check(CLI::IsMember({"USB", "TCP", "ANET"}).description(""));
    app->add_option_function<std::string>(
           "-a", [&o](const std::string& v) { o.direct = hostPort(v, o.ipAddress, o.ipPort); },
           "the device's TCP/IP address (no discovery)")
        ->type_name("HOST:PORT")
        ->check([](const std::string& v) {
            uint32_t address;
            uint16_t port;
            return hostPort(v, address, port) ? std::string() : "needs IPV4ADDRESS:PORT, not " + v;
        });
    app->add_flag("--direct", o.noNetworking,
                  "open the device itself, not through a local network server");
    app->add_option_function<std::string>(
           "--interface", [&o](const std::string& v) { ipv4(v, o.networkInterface); },
           "search for served devices by beacons on this interface instead of loopback; "
           "the interface serve --public binds")
        ->type_name("A.B.C.D")
        ->check([](const std::string& v) {
            uint32_t address = 0;
            return ipv4(v, address) && address != 0 ? std::string()
                                                    : "needs an IPv4 address A.B.C.D, not " + v;
        });
    app->add_flag("--public", o.publicServe,
                  "serve: bind the first non-loopback interface (or --interface) and answer "
                  "discovery beacons there");
}

void add_security_options(CLI::App* app, LvctlOptions& o) {
    app->add_flag("--insecure", o.insecure,
                  "serve and reach served devices with the open protocol: no authentication, "
                  "no encryption (for peers without keys; warns each time)");
    app->add_option("--server-key", o.serverCertificate,
                    "the certificate of the server to reach, on another host or another "
                    "user's on this one (else your own key on loopback, then "
                    "~/.morvanex/keys/servers/ADDRESS.cert)")
        ->type_name("FILE")
        ->check([](const std::string& v) {
            std::string key;
            // Only whether a certificate loads is checked; the key text is discarded.
            return aKeys_LoadPublic(v, &key) ? std::string() : "no certificate in " + v;
        });
}

void lvctlCheckCommon(LvctlOptions& o, const std::string& command, bool needsSerial) {
    // The refusals are made in this order, and each one ends the check by throwing.
    if (needsSerial && o.serial == 0) lvctlRefuse(command + ": -d SERIAL is required");
    if (o.publicServe && command != "serve") lvctlRefuse("--public goes with serve");
    // These checks run before -a forces TCP below, so -t ANET together with -a is refused rather
    // than overridden.
    if (o.direct && o.transport == LvctlOptions::Transport::ANET)
        lvctlRefuse("-a names a TCP/IP device, not a served one");
    if (o.noNetworking && o.transport == LvctlOptions::Transport::ANET)
        lvctlRefuse("--direct cannot reach a served device (-t ANET)");
    // This applies only when -r is given, since two zero serials are not a clash.
    if (o.routerSerial != 0 && o.routerSerial == o.serial)
        lvctlRefuse("-r names the router, -d a module behind it: not the same device");
    if (o.direct) o.transport = LvctlOptions::Transport::TCP;
}

// Any Transport other than USB or TCP reaches the return after the switch and maps to LINK_ANET.
linkType lvctlLinkType(LvctlOptions::Transport transport) {
    switch (transport) {
        case LvctlOptions::Transport::USB:
            return LINK_USB;
        case LvctlOptions::Transport::TCP:
            return LINK_TCPIP;
        case LvctlOptions::Transport::ANET:
            break;
    }
    return LINK_ANET;
}
