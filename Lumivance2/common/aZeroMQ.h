// Process-wide set-up of the messaging library, shared by the network server,
// the network client and beacon discovery, and the security and limits that
// every server frontend and every client socket gets.
#pragma once

#include <cstdint>
#include <string>

// Prepares CZMQ once per process, before its first use: CZMQ installs no
// SIGINT/SIGTERM handler of its own (the application keeps its signal
// handling), and its global context is made here, on one thread, instead of
// racing between the first threads that open sockets. Safe to call from any
// thread, any number of times.
void aZeroMQ_Init(void);

// A peer that has not finished its handshake within this time is dropped.
constexpr int aZMQ_HANDSHAKE_MS = 2000;
// Largest frame on the wire that a server frontend takes: a packet frame, or a
// handshake command, with the encryption's overhead. Bigger ones disconnect
// their sender.
constexpr int aZMQ_SERVER_MAX_FRAME = 512;
// Largest frame that a client takes: a stream batch with that overhead.
constexpr int aZMQ_CLIENT_MAX_FRAME = 8192;

// Makes a server frontend (a libzmq socket, not yet bound) a CURVE server
// with the user's key pair that admits only the user's own and the authorized
// clients (aKeys.h, aZapHandler.h), or, with openProtocol, a plain one. Either way it gets
// the handshake interval and the frame limit. false with a one-line reason
// when the keys cannot be had (the socket is then unusable for serving).
// A true result with CURVE holds the process's authenticator until
// aZeroMQ_ReleaseServer.
bool aZeroMQ_PrepareServer(void* socket, bool openProtocol, std::string* reason);
void aZeroMQ_ReleaseServer(void);

// A client socket (not yet connected) with the limits and, when serverKey is
// given, CURVE with the user's key pair expecting that server key (Z85);
// nullptr: the plain protocol. false with a one-line reason.
bool aZeroMQ_PrepareClientFor(void* socket, const std::string* serverKey, std::string* reason);
