// Connection cap of a server frontend: watches the frontend's connections
// (a libzmq socket monitor) and cuts every connection from a remote address
// that already holds aSERVER_MAX_PER_ADDRESS of them, so that one host cannot
// take the process's descriptors with connections that never finish their
// handshake (libzmq drops those only after the handshake interval). Loopback
// peers are local users, whose connections the handshake interval bounds.
// Handshakes that fail for their protocol go to aZap_ReportFailedHandshake.
#pragma once

#include <cstddef>
#include <cstdint>

#include "aError.h"

constexpr size_t aSERVER_MAX_PER_ADDRESS = 64;

struct aServerGuard;

// Starts watching `frontend` (a bound libzmq socket, before any other thread
// uses it) whose port is `port`. nullptr when the monitor cannot be set up
// (the server then runs without the cap).
aServerGuard* aServerGuard_Start(void* frontend, uint16_t port);
// Stops the watch of `frontend` and sets *guard to nullptr; before the
// frontend is closed, by the thread that owns the frontend then (libzmq's
// I/O thread would wait for ever on a monitor that nobody reads).
void aServerGuard_Stop(aServerGuard** guard, void* frontend);
// Connections cut so far.
size_t aServerGuard_Refused(const aServerGuard* guard);
