/*
 * Probes a server the way a client would, without using the device. With usable local keys it
 * tries one DEALER handshake per key this user expects from that server; otherwise it reads the
 * server's greeting to learn its mechanism. aKeys supplies the keys, aZeroMQ prepares the socket
 * and aHandshake_Connect judges the handshake.
 */
#include "aHandshakeProbe.h"

#include <czmq.h>

#include <string>
#include <vector>

#include "aIPv4.h"
#include "aKeys.h"
#include "aZeroMQ.h"
#include "aZmtpGreeting.h"

namespace {

// One handshake, expecting serverKey (nullptr: the plain protocol).
aHandshakeOutcome sTry(const std::string& endpoint, const std::string* serverKey, int waitMs) {
    zsock_t* socket = zsock_new(ZMQ_DEALER);
    if (!socket) return aHANDSHAKE_NO_ANSWER;
    zsock_set_linger(socket, 0);
    // Linger 0 lets the socket be destroyed at once after the probe; immediate keeps frames from
    // queueing on a connection that is not complete.
    zsock_set_immediate(socket, 1);
    // NO_KEYS stands when preparing the socket with our keys fails.
    aHandshakeOutcome outcome = aHANDSHAKE_NO_KEYS;
    std::string reason;
    if (aZeroMQ_PrepareClientFor(zsock_resolve(socket), serverKey, &reason))
        outcome = aHandshake_Connect(zsock_resolve(socket), endpoint, waitMs, serverKey != nullptr);
    zsock_destroy(&socket);
    return outcome;
}

}  // namespace

aHandshakeProbeResult aHandshake_Probe(uint32_t address, uint16_t port, bool openProtocol,
                                       int waitMs) {
    aZeroMQ_Init();
    const std::string endpoint = "tcp://" + aIPv4_ToText(address) + ":" + std::to_string(port);
    aHandshakeProbeResult result;
    std::vector<std::string> keys;
    std::string reason;
    if (!openProtocol && aKeys_Local(nullptr, &reason) &&
        aKeys_ServerKeys(address, &keys, &reason)) {
        for (const std::string& key : keys) {
            result.outcome = sTry(endpoint, &key, waitMs);
            // Only SERVER_KEY moves on to the next expected key; any other outcome is final.
            if (result.outcome != aHANDSHAKE_SERVER_KEY) break;
        }
        // OPEN_MISMATCH after a CURVE try shows an open server; NO_ANSWER and NO_KEYS leave
        // secured at -1; every other outcome shows CURVE.
        if (result.outcome == aHANDSHAKE_OPEN_MISMATCH)
            result.secured = 0;
        else if (result.outcome != aHANDSHAKE_NO_ANSWER && result.outcome != aHANDSHAKE_NO_KEYS)
            result.secured = 1;
        return result;
    }
    // Without keys of ours: the server's greeting tells whether it is secured.
    const std::string mechanism = aZmtpGreeting_Mechanism(address, port, waitMs);
    // An unknown or empty mechanism leaves the defaults, NO_ANSWER and -1.
    if (mechanism == "NULL") {
        result.secured = 0;
        result.outcome = openProtocol ? aHANDSHAKE_DONE : aHANDSHAKE_OPEN_MISMATCH;
    } else if (mechanism == "CURVE") {
        result.secured = 1;
        result.outcome = openProtocol ? aHANDSHAKE_OPEN_MISMATCH : aHANDSHAKE_NO_KEYS;
        result.detail = reason;
    }
    return result;
}
