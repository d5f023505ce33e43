/*
 * Converts IPv4 addresses between network-order integers and dotted text; a null or unparsable
 * text yields 0.
 */
#include <arpa/inet.h>

#include "aIPv4.h"

std::string aIPv4_ToText(uint32_t address) {
    char text[INET_ADDRSTRLEN] = {};
    in_addr a{};
    a.s_addr = address;
    inet_ntop(AF_INET, &a, text, sizeof text);
    return text;
}

uint32_t aIPv4_FromText(const char* text) {
    in_addr address{};
    return text && inet_pton(AF_INET, text, &address) == 1 ? address.s_addr : 0;
}
