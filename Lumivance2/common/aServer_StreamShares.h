// The device's streams shared by the network server's clients, apart from
// sockets: which client keeps which stream on. A stream is turned on and off
// with a UEI set of class 0x5D (option 1 on, option 2 off) carrying a 32-bit
// key: module address, class, option and index, one byte each, 0xFF meaning
// any in the last three. The device keeps one set of streams for all
// clients, so a client turning its watch off must not turn off what another
// client still watches: such a request is answered here, as the device would
// answer it, and never reaches the device.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "aPacket.h"

class aServerStreamShares {
  public:
    static constexpr size_t kMaxKeysPerClient = 64;

    // A packet from a client. True when it is a stream-off request whose
    // streams another client still watches: *answer is the answer the client
    // gets instead of the device's.
    bool offer(const std::string& identity, const aPacket& packet, aPacket* answer);
    // The client is gone: its streams are no longer its. Returns the
    // stream-off requests for those of its streams that no other client
    // watches (the server sends them in its own name).
    std::vector<aPacket> forget(const std::string& identity);
    size_t keyCount(const std::string& identity) const;

  private:
    // True when a client other than `identity` watches a stream that turning
    // off `off` would stop.
    bool watchedByOthers(const std::string& identity, uint8_t address, uint32_t off) const;
    // Per client: the module address it sent each stream-on to (bits 32 to
    // 39) and the stream's key.
    std::map<std::string, std::set<uint64_t>> keys_;
};

// True when turning off `off` turns off the stream `on` (same module, each of
// class, option and index equal or 0xFF in `off`).
bool aServer_StreamKeyCovers(uint32_t off, uint32_t on);
