// IPv4 addresses as the link core keeps them (32 bits in network byte order)
// and as dotted text, for endpoints, file names and messages.
#pragma once

#include <cstdint>
#include <string>

// "a.b.c.d" of an address in network byte order.
std::string aIPv4_ToText(uint32_t address);
// The address (network byte order) of dotted text; 0 for anything else.
uint32_t aIPv4_FromText(const char* text);
