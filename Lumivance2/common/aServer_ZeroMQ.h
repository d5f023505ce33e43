// Network server: shares one device link with any number of network clients
// (aStream_ZeroMQClient.h) in this process, in other processes and, when not
// limited to the loopback interface, on other hosts.
//
// Clients connect a DEALER socket to the server's frontend ROUTER and send one
// frame per packet: byte 0 module address, byte 1 data length n (at most 28),
// then the n data bytes. Answers come back as the same frames; stream batches
// are several such packets back to back in one frame. Requests from all
// clients reach the device one at a time, in the order the server received
// them, and each client gets the answers to its own requests.
//
// The server answers discovery: by loopback multicast when it is limited to
// the loopback interface, by beacons otherwise. Until a model is set it stays
// silent.
#pragma once

#include <cstdint>

#include "aError.h"

struct aServer;

// A server for the device link with that id, or nullptr when no link has the
// id or its type is not USB, TCP/IP or serial. interface: IPv4 address in
// network byte order (0 means 127.0.0.1). Nothing runs until aServer_Start.
aServer* aServer_Create(uint32_t deviceLinkId, uint32_t interface, bool localOnly);
// Before the start: serve the open protocol (no authentication, no
// encryption) instead of CURVE with the user's keys (aKeys.h), for peers that
// cannot authenticate. aErrParam for none or a started server.
aErr aServer_SetOpenProtocol(aServer* server, bool openProtocol);
// Binds the frontend, starts the worker threads and the discovery responder,
// takes over the device link's user packet filter slot for stream packets and
// drops what the device link had queued. Unless told to serve the open
// protocol, only clients with the user's own or an authorized certificate get
// through the handshake. aErrParam for none, aErrResource when any of that
// fails, also when the keys cannot be had (nothing is then left running).
aErr aServer_Start(aServer* server);
// Stops every worker, closes every socket, frees the server and sets *server
// to nullptr. aErrParam for none.
aErr aServer_Destroy(aServer** server);
// The frontend port and the interface actually bound (network byte order).
aErr aServer_GetPort(aServer* server, uint16_t* port);
aErr aServer_GetInterface(aServer* server, uint32_t* interface);
// The device's module address and model, put into the specifier the server
// announces. A model of 0 keeps discovery unanswered.
aErr aServer_SetModuleAddress(aServer* server, uint8_t moduleAddress);
aErr aServer_SetModel(aServer* server, uint8_t model);
// Forgets every request still waiting for its answers.
aErr aServer_FlushFIFO(aServer* server);

// The served device: being served; lost and being looked for again (not
// announced, requests refused at once); or gone: not found again within the
// server's limit (the server then only refuses requests).
enum {
    aSERVER_DEVICE_SERVING = 0,
    aSERVER_DEVICE_LOST = 1,
    aSERVER_DEVICE_GONE = 2,
};
// The served device's state; gone for none.
int aServer_GetDeviceState(aServer* server);
