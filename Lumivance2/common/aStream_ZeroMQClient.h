// Network client stream: an aStream whose far end is a network server's
// frontend (aServer_ZeroMQ.h). Each write becomes one frame to the server; the
// frames the server sends back (answers, stream batches) are read as one
// continuous run of bytes. A small broker thread is the only user of the
// socket to the server.
#pragma once

#include <cstdint>

#include "aError.h"

struct aStream;

// Connects to the server at address (IPv4, network byte order) and port.
// aErrParam for a null stream (otherwise *stream is cleared first); aErrMemory
// when a socket cannot be made; aErrConnection when a connect fails;
// aErrResource when the stream object cannot be made. On failure nothing is
// left behind.
aErr aStream_CreateClient(uint32_t address, uint16_t port, aStream** stream);
