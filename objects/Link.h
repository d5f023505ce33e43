// Link: the object through which everything above the link core talks to one
// device. It owns a copy of the device's link specifier, creates and destroys
// the engine link from it, and offers request/reply operations on top of the
// engine's packet queues: raw command packets, UEI messages, the module
// address query and the packet log.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "Lumivance2/common/aDefs.h"
#include "Lumivance2/common/aError.h"
#include "Lumivance2/common/aPacket.h"
#include "Lumivance2/common/aUEI.h"

struct aStream;

namespace Morvanex {
namespace Lumivance {

// The loopback interface 127.0.0.1 as an address held in network byte order
// (bytes 127, 0, 0, 1 in memory), whatever the host's byte order.
uint32_t aNetLoopbackInterface();

// Networking configuration of one link.
struct aNetConfig {
    // Share a real transport through a local network server and talk to the
    // device as a client of it; allow links of the aNet types.
    bool enabled = true;
    // discoverAndConnect retries once with the other transport family.
    bool fallback = true;
    // The server binds to loopback only (announced by loopback multicast).
    bool localOnly = true;
    // Frontend port of the server; 0 lets it choose. Written back on connect.
    uint16_t port = 0;
    // Interface (network byte order) for the server and for network discovery.
    uint32_t networkInterface = aNetLoopbackInterface();
    // Serve and reach servers with the open protocol (no authentication, no
    // encryption), for peers that cannot authenticate; a warning goes to
    // standard error each time. Off: CURVE with the user's keys.
    bool insecure = false;
};

// Link status reported when no engine link is held.
constexpr int kLinkStatusNoLink = 8;

// Fields of a stream key (getStreamKeyElement).
enum STREAM_KEY {
    STREAM_KEY_MODULE = 0,
    STREAM_KEY_COMMAND = 1,
    STREAM_KEY_OPTION = 2,
    STREAM_KEY_INDEX = 3,
    STREAM_KEY_SUBINDEX = 4,
};

// Kinds of stream packet, by the type byte (data[3]) of a sample.
enum STREAM_PACKET {
    STREAM_PACKET_NONE = 0,
    STREAM_PACKET_BYTE = 1,
    STREAM_PACKET_SHORT = 2,
    STREAM_PACKET_INT = 3,
    STREAM_PACKET_BYTES = 4,  // a byte run: passed to callbacks, no sample value
    STREAM_PACKET_BYTE_SUBINDEX = 5,
    STREAM_PACKET_SHORT_SUBINDEX = 6,
    STREAM_PACKET_INT_SUBINDEX = 7,
};

// A key field of 0xFF in a registration means "any".
constexpr unsigned char kStreamAny = 0xFF;

// Called on the link's stream worker, one call at a time in arrival order,
// with the stream packet and the registration's reference. The result is not
// used.
//
// Lifetime: once a disable (or a replacement of the callback, or a
// disconnect) returns, no call of the old registration runs or will run, so
// its reference may be freed. Called from another thread, the disable first
// lets the calls already queued for it run; called from inside a callback,
// those queued calls are skipped. A callback may register, enable or disable
// streams of its own link and disconnect it; none of these deadlocks. It may
// also destroy its own Link (or the Module that owns it): the link is
// released at once and the worker ends by itself when the callback returns.
using StreamCallback = std::function<uint8_t(const aPacket*, void*)>;

class Link {
  public:
    Link(linkSpec spec, const char* name);
    explicit Link(const char* name);
    ~Link();
    Link(const Link&) = delete;
    Link& operator=(const Link&) = delete;

    // Identity and configuration.
    const char* getName() const;
    aErr getLinkSpecifier(linkSpec* out) const;
    aErr setLinkSpecifier(linkSpec spec);
    aErr getConfig(aNetConfig* out) const;
    aErr setConfig(aNetConfig config);

    // Connection.
    aErr connect();
    aErr discoverAndConnect(linkType type, unsigned int serialNumber, unsigned char model);
    aErr connectThroughLinkModule(Link& other);
    // Connects over a byte stream that the caller made (an in-process peer);
    // the engine link owns the stream from then on, also when this fails.
    aErr connectStream(aStream* stream);
    bool isConnected() const;
    int getStatus() const;
    // When this object shares its device through its own network server:
    // the served device's state (aSERVER_DEVICE_SERVING, _LOST while it is
    // looked for again, _GONE when it did not come back); -1 otherwise.
    int getServedDeviceState() const;
    aErr disconnect();
    aErr reset();
    aErr enablePooledPackets(bool enable);

    // Asks the device for its module address (0 when none answers).
    aErr getModuleAddress(unsigned char* address);

    // Raw command packets: data bytes are command then `length` bytes.
    aErr sendPacket(unsigned char module, unsigned char command, unsigned char length,
                    const unsigned char* data);
    // `*length` is the number of leading bytes of `match` to compare on entry
    // and the reply's data length on return; `data` gets the reply's bytes.
    aErr receivePacket(unsigned char module, const unsigned char* match, unsigned char* length,
                       unsigned char* data);
    // The same with its own wait (milliseconds) instead of the usual second.
    aErr receivePacket(unsigned char module, const unsigned char* match, unsigned char* length,
                       unsigned char* data, unsigned long waitMs);

    // UEI messages.
    aErr sendUEI(uei message);
    aErr sendUEI(uei message, unsigned char subindex);
    aErr receiveUEI(unsigned char module, unsigned char command, unsigned char option,
                    unsigned char specifier, uei* message);
    aErr receiveUEI(unsigned char module, unsigned char command, unsigned char option,
                    unsigned char specifier, uei* message, aPacketFilter filter);
    aErr dropMatchingUEIPackets(unsigned char module, unsigned char command, unsigned char option,
                                unsigned char specifier);
    // Removes every queued packet from `module` whose leading data bytes are
    // the `length` bytes of `match` (replies that came after their wait).
    aErr dropPackets(unsigned char module, const unsigned char* match, unsigned char length);

    // Packet log written by a logger thread into `path`.
    aErr enablePacketLog(const char* path);
    aErr disablePacketLog();

    // ---- Streams ------------------------------------------------------------
    struct StreamStatusEntry {
        uint64_t key;
        uint32_t value;
    };

    // Enables or disables streaming of an entity option on the device
    // (0xFF = any command, option or index) and keeps or drops the callback.
    aErr enableStream(unsigned char module, unsigned char command, unsigned char option,
                      unsigned char index, bool enable);
    aErr registerStreamCallback(unsigned char module, unsigned char command, unsigned char option,
                                unsigned char index, bool enable, StreamCallback callback,
                                void* reference);
    // The latest sample of an exact key: aErrNone when not read before,
    // aErrStreamStale when already read (the value is still given),
    // aErrNotFound when there is none.
    aErr getStreamValue(unsigned char module, unsigned char command, unsigned char option,
                        unsigned char index, unsigned char subindex, unsigned int* value);
    // Lists the sampled values whose keys match the filter (0xFF = any);
    // aErrSize when more match than `entryCount` (the first ones are given).
    aErr getStreamStatus(unsigned char module, unsigned char command, unsigned char option,
                         unsigned char index, unsigned char subindex, StreamStatusEntry* entries,
                         size_t entryCount, size_t* count);
    // Keys in the stream map that match the filter (each field equal, or the
    // filter field 0xFF).
    std::vector<uint64_t> filterActiveStreamKeys(unsigned char module, unsigned char command,
                                                 unsigned char option, unsigned char index,
                                                 unsigned char subindex, bool lock);
    // Asks the device whether it streams anything (1) or not (0).
    aErr isLinkStreaming(unsigned char module, unsigned char* status);
    // Samples dropped because the callback queue was full, since construction.
    uint64_t getStreamDropCount() const;

    static uint64_t createStreamKey(unsigned char module, unsigned char command,
                                    unsigned char option, unsigned char index,
                                    unsigned char subindex);
    static unsigned char getStreamKeyElement(uint64_t key, STREAM_KEY element);
    static bool isStreamPacket(const aPacket* packet);
    static bool getStreamPacketType(const aPacket* packet, STREAM_PACKET* type);
    static bool isStreamSample(const aPacket* packet);
    static bool isSubindexType(STREAM_PACKET type);
    static aErr getStreamSample(const aPacket* packet, unsigned long* timestamp,
                                unsigned int* value, unsigned char* subindex);
    static void getTimestampParts(unsigned long timestamp, unsigned int* upper,
                                  unsigned int* lower);
    // The reader thread's filter: takes every stream packet (1), leaves the
    // rest (0). `reference` is the link's impl.
    static uint8_t linkStreamFilter(const aPacket* packet, void* reference);

    // ---- Store slots and factory data ---------------------------------------
    aErr loadStoreSlot(unsigned char module, unsigned char store, unsigned char slot,
                       const unsigned char* data, size_t length);
    aErr unloadStoreSlot(unsigned char module, unsigned char store, unsigned char slot,
                         unsigned char* buffer, size_t bufferLength, size_t* unloaded);
    aErr storeSlotSize(unsigned char module, unsigned char store, unsigned char slot, size_t* size);
    aErr storeSlotCapacity(unsigned char module, unsigned char store, unsigned char slot,
                           size_t* capacity);
    aErr getFactoryData(unsigned char module, unsigned char index, unsigned char* buffer,
                        size_t bufferLength, size_t* unloaded);
    aErr setFactoryData(unsigned char module, unsigned char index, const unsigned char* data,
                        size_t length);
    // Replies of these transfers that arrived after their wait (or before
    // their request) and were dropped, since construction.
    uint64_t getLateReplyCount() const;

    struct impl;

  private:
    impl* m_pImpl;
};

// True for the four link types reached through a network server.
bool isANET(linkType type);
// True when discoverAndConnect is to retry with the other transport family.
bool _fallbackHelper(aErr result, linkType type, bool fallback);

}  // namespace Lumivance
}  // namespace Morvanex
