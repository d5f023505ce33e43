// What the network server's tests may watch from outside (aServer_ZeroMQ.h).
#pragma once

#include <cstddef>

struct aServer;

// The clients currently listed for stream batches, as the broker last saw
// them (0 for none).
size_t aServer_StreamingClientCount(aServer* server);
// True when the discovery responder is a beacon (public mode), false for the
// loopback multicast responder.
bool aServer_IsBeaconMode(aServer* server);
