// Process-wide set-up of the messaging library, shared by the network server,
// the network client and beacon discovery.
#pragma once

// Prepares CZMQ once per process, before its first use: CZMQ installs no
// SIGINT/SIGTERM handler of its own (the application keeps its signal
// handling), and its global context is made here, on one thread, instead of
// racing between the first threads that open sockets. Safe to call from any
// thread, any number of times.
void aZeroMQ_Init(void);
