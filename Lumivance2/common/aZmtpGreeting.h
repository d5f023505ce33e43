// Which security mechanism a ZeroMQ server speaks, read from the greeting it
// sends every peer, without starting a handshake of either kind. A client
// dropped at its handshake learns from it whether the server serves the open
// protocol (NULL) or CURVE with a key other than the one expected; the
// server sees only a peer that went away before its greeting was complete.
#pragma once

#include <cstdint>
#include <string>

// The mechanism name ("NULL", "CURVE", ...) that the server at address (IPv4,
// network byte order) and port announces, waiting at most waitMs in all;
// "" when none was read (no server, no ZMTP 3 server, time up).
std::string aZmtpGreeting_Mechanism(uint32_t address, uint16_t port, int waitMs);
