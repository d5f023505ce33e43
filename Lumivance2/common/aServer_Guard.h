// Connection cap and message bound of a server frontend. It watches the
// frontend's connections (a libzmq socket monitor) and cuts
// - every connection from a remote address that already holds
//   aSERVER_MAX_PER_ADDRESS of them, and every loopback connection of a local
//   user (the uid owning the peer socket) who already holds
//   aSERVER_MAX_PER_LOCAL_USER, so that neither a host nor a local process
//   can take the process's descriptors or memory with connections that never
//   finish their handshake (libzmq drops those only after the handshake
//   interval);
// - every connection that has sent more than aSERVER_MAX_UNDELIVERED_BYTES
//   since its last whole message reached the broker: libzmq keeps the frames
//   of a multipart message until its last one arrives, so a peer (also an
//   admitted one) sending an endless message would grow the server without
//   bound. The broker tells the guard of each message it takes
//   (aServerGuard_Delivered); the kernel's count of bytes received on the
//   connection tells what came since.
// Handshakes that fail for their protocol go to aZap_ReportFailedHandshake.
#pragma once

#include <cstddef>
#include <cstdint>

#include "aError.h"

constexpr size_t aSERVER_MAX_PER_ADDRESS = 64;
constexpr size_t aSERVER_MAX_PER_LOCAL_USER = 64;
constexpr uint64_t aSERVER_MAX_UNDELIVERED_BYTES = 1u << 20;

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
// A whole message from the connection with descriptor fd (libzmq's
// ZMQ_SRCFD) reached the broker. Any thread; guard may be nullptr.
void aServerGuard_Delivered(aServerGuard* guard, int fd);
// Cuts the connection fd of this frontend (a message that breaks the frame
// rules). Any thread; guard may be nullptr.
void aServerGuard_Cut(aServerGuard* guard, int fd);
