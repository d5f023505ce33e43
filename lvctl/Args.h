// The command line of lvctl: the device, its transport, one command and its
// operands.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct LvctlArgs {
    uint32_t serial = 0;
    enum class Transport { USB, TCP } transport = Transport::USB;
    // A direct TCP address (-a HOST:PORT): no discovery.
    bool direct = false;
    uint32_t ipAddress = 0;  // network byte order
    uint16_t ipPort = 0;

    std::string command;  // watch, slot, factory
    std::string action;   // slot: capacity|size|read|write; factory: read|write
    unsigned store = 0, slot = 0, index = 0;
    std::string file;

    // watch
    unsigned watchClass = 3;  // the system entity
    unsigned watchIndex = 0;
    unsigned watchOption = 0xFF;  // every option of the entity
    uint64_t count = 0;           // 0: no limit
    double seconds = 0;           // 0: no limit
};

// Parses argv; false with a one-line message in `error` (or "help").
bool parseLvctlArgs(const std::vector<std::string>& argv, LvctlArgs& out, std::string& error);
const char* lvctlUsage();
