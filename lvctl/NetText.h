// Texts of link types and addresses, as lvctl shows them.
#pragma once

#include <cstdint>
#include <string>

#include "Lumivance2/common/aDefs.h"

// "USB", "TCP", "SERIAL" or "ANET".
const char* lvctlTransportName(linkType type);
// An IPv4 address in network byte order as A.B.C.D.
std::string lvctlDotted(uint32_t networkOrder);
