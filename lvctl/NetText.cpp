/*
 * Turns link types and network-order IPv4 addresses into the text lvctl prints.
 */
#include "NetText.h"

#include "Lumivance2/common/discover.h"

const char* lvctlTransportName(linkType type) {
    if (type == LINK_USB) return "USB";
    if (type == LINK_TCPIP) return "TCP";
    if (type == LINK_SERIAL) return "SERIAL";
    return "ANET";
}

std::string lvctlDotted(uint32_t networkOrder) {
    char text[32];
    // A failed conversion (a zero return) prints as 0.0.0.0.
    if (aDiscovery_ConvertIPv4Interface(networkOrder, text, sizeof text) == 0) return "0.0.0.0";
    return text;
}
