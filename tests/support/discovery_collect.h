// Test helpers for discovery: dotted addresses in network byte order and a
// callback that collects every specifier found.
#pragma once

#include <arpa/inet.h>

#include <cstdint>
#include <vector>

#include "Lumivance2/common/aDefs.h"

// The dotted address as stored in a linkSpec (network byte order).
inline uint32_t ipv4(const char* dotted) {
    in_addr a{};
    inet_pton(AF_INET, dotted, &a);
    return a.s_addr;
}

// Every specifier the search reported, up to stopAfter (the callback then
// asks the search to stop).
struct Collected {
    std::vector<linkSpec> specs;
    size_t stopAfter = 1000;
};

inline bool collect(const linkSpec* spec, bool* counted, void* reference) {
    auto* c = static_cast<Collected*>(reference);
    c->specs.push_back(*spec);
    *counted = true;
    return c->specs.size() < c->stopAfter;
}
