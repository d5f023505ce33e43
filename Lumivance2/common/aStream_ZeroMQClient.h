// Network client stream: an aStream whose far end is a network server's
// frontend (aServer_ZeroMQ.h). Each write becomes one frame to the server; the
// frames the server sends back (answers, stream batches) are read as one
// continuous run of bytes. The link's writer and reader use the socket to the
// server directly, one at a time; the stream has no thread of its own.
#pragma once

#include <cstdint>

#include "aError.h"

struct aStream;

// Connects to the server at address (IPv4, network byte order) and port.
// aErrParam for a null stream (otherwise *stream is cleared first); aErrMemory
// when a socket cannot be made; aErrConnection when a connect fails;
// aErrResource when the stream object cannot be made. On failure nothing is
// left behind.
// The connection is secured with CURVE: creation waits for the handshake
// (trying each key that aKeys_ServerKeys gives for the address) and fails
// with aErrConnection when no server answers, the server does not prove an
// expected key or refuses ours (aHandshake_LastRefusal then tells which),
// with aErrPermission when the keys or the server's certificate cannot be
// had (aHandshake_LastRefusal then gives the reason).
aErr aStream_CreateClient(uint32_t address, uint16_t port, aStream** stream);
// How a client secures its connection to the server.
enum aClientSecurity : uint8_t {
    aCLIENT_CURVE = 0,       // CURVE, expecting a key aKeys_ServerKeys gives for the address
    aCLIENT_OPEN = 1,        // the plain protocol, for servers that serve it
    aCLIENT_OWN_SERVER = 2,  // CURVE to this process's own server: the user's own key
};
aErr aStream_CreateClientWith(uint32_t address, uint16_t port, aClientSecurity security,
                              aStream** stream);
