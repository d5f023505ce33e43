// The options every lvctl command shares: the device, how it is reached, and
// the network choices (given before or after the command name).
#pragma once

#include <cstdint>
#include <string>

#include "Lumivance2/common/aDefs.h"

namespace CLI {
class App;
}

struct LvctlOptions {
    uint32_t serial = 0;  // 0: none given (list only)
    // ANET: a device served by another process's network server.
    enum class Transport { USB, TCP, ANET } transport = Transport::USB;
    bool transportGiven = false;
    // A direct TCP address (-a HOST:PORT): no discovery.
    bool direct = false;
    uint32_t ipAddress = 0;  // network byte order
    uint16_t ipPort = 0;
    // --direct: talk to the device itself, not through a local server.
    bool noNetworking = false;
    // --interface: the interface (network byte order) that discovery of
    // served devices uses (beacons instead of loopback multicast) and that
    // serve --public binds; 0 when not given.
    uint32_t networkInterface = 0;
    // --public: serve binds a network interface and answers beacons.
    bool publicServe = false;
    // -r: the router module whose network the device of -d is on (0: none);
    // -t and -a then name how the router is reached.
    uint32_t routerSerial = 0;
    // --insecure: serve and reach served devices with the open protocol (no
    // authentication, no encryption), with a warning each time.
    bool insecure = false;
    // --server-key: the certificate file of the server to reach (loopback too).
    std::string serverCertificate;
};

// Adds -d, -r, -t, -a, --direct, --interface and --public to `app`, filling `o`.
void add_common_options(CLI::App* app, LvctlOptions& o);
// Adds --insecure and --server-key.
void add_security_options(CLI::App* app, LvctlOptions& o);

// The checks every command makes of the shared options, `command` being its
// name, done once the whole command line is read; settles the transport of
// -a. Throws CLI::ValidationError (a bad command line).
void lvctlCheckCommon(LvctlOptions& o, const std::string& command, bool needsSerial = true);
// Throws CLI::ValidationError with `text`.
[[noreturn]] void lvctlRefuse(const std::string& text);

// The transport of -t as a link type.
linkType lvctlLinkType(LvctlOptions::Transport transport);

// Accepts a number of seconds above 0 and up to a year (--seconds).
std::string lvctlCheckSeconds(const std::string& text);
