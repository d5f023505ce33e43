// The command line of lvctl: the device, its transport, one command and its
// operands.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct LvctlArgs {
    uint32_t serial = 0;  // 0: none given (list only)
    // ANET: a device served by another process's network server.
    enum class Transport { USB, TCP, ANET } transport = Transport::USB;
    bool transportGiven = false;
    // A direct TCP address (-a HOST:PORT): no discovery.
    bool direct = false;
    uint32_t ipAddress = 0;  // network byte order
    uint16_t ipPort = 0;
    // --direct: info talks to the device itself, not through a local server.
    bool noNetworking = false;
    // --interface: the interface (network byte order) that discovery of
    // served devices uses (beacons instead of loopback multicast) and that
    // serve --public binds; 0 when not given.
    uint32_t networkInterface = 0;
    // --public: serve binds a network interface and answers beacons.
    bool publicServe = false;

    std::string command;  // list, info, serve, watch, slot, factory
    std::string action;   // slot: capacity|size|read|write; factory: read|write
    unsigned store = 0, slot = 0, index = 0;
    std::string file;

    // watch
    unsigned watchClass = 3;  // the system entity
    unsigned watchIndex = 0;
    unsigned watchOption = 0xFF;  // every option of the entity
    uint64_t count = 0;           // 0: no limit
    double seconds = 0;           // 0: no limit (watch, serve)
};

// Parses argv; false with a one-line message in `error` (or "help").
bool parseLvctlArgs(const std::vector<std::string>& argv, LvctlArgs& out, std::string& error);
// The whole usage (--help) and its first line (after a usage error).
const char* lvctlUsage();
const char* lvctlUsageLine();
