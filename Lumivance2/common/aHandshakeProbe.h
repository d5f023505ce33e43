// What this user finds at a served device's server without using the
// device: whether the server is secured and whether it would admit us.
#pragma once

#include <cstdint>
#include <string>

#include "aHandshake.h"

struct aHandshakeProbeResult {
    int secured = -1;  // 1 CURVE, 0 the open protocol, -1 not known (no answer)
    // DONE when a client of ours would be admitted; else why not
    // (NO_KEYS: no keys of ours, or no certificate for that server).
    aHandshakeOutcome outcome = aHANDSHAKE_NO_ANSWER;
    std::string detail;  // for NO_KEYS: why (a key refused, no certificate, ...)
};

// Makes one CURVE handshake (per expected key) with the server at address
// (IPv4, network byte order) and port as a client would; with openProtocol,
// or when our keys cannot be used, reads the server's greeting instead (an
// open server admits everyone). Each waits at most waitMs.
aHandshakeProbeResult aHandshake_Probe(uint32_t address, uint16_t port, bool openProtocol,
                                       int waitMs);
