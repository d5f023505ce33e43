// What the kernel knows about a TCP connection.
#pragma once

#include <cstdint>

// Bytes received on the connected TCP socket fd so far (0 when unknown).
uint64_t aTcpInfo_BytesReceived(int fd);
