// Private state of a Link, shared by the sources that implement it (the
// connection and UEI exchanges, the streams, the bulk transfers).
#pragma once

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "Link.h"
#include "LinkStreams.h"
#include "Lumivance2/common/aFile.h"
#include "Lumivance2/common/aLink.h"
#include "Lumivance2/common/aLogger.h"

namespace Morvanex {
namespace Lumivance {

namespace linkdetail {

constexpr unsigned long kReplyWaitMs = 1000;

// Module addresses are even and not 0.
bool badModule(unsigned char module);
// Queues one packet of `length` data bytes to `module`.
aErr putPacket(int32_t id, unsigned char module, const uint8_t* data, size_t length);
// Accepts the reply to a UEI message and copies its value into the message,
// which carries the option and bare index expected back.
uint8_t sUEIFilter(const aPacket* packet, void* reference);

// Replies of the bulk transfers that came after their wait, or are still
// owed by the device: one entry per kind of exchange (module, command byte
// and what names the slot, handle or index), with the number of requests
// left unanswered and how long the device is given to answer them late.
class LateReplies {
  public:
    struct Key {
        uint8_t module;
        uint8_t command;
        uint16_t name;
        bool operator==(const Key& o) const {
            return module == o.module && command == o.command && name == o.name;
        }
    };
    // One more request of this kind went unanswered.
    void owe(const Key& key, uint64_t deadline);
    // Requests of this kind still unanswered, and until when a late reply
    // is waited for (0: none owed).
    unsigned owed(const Key& key, uint64_t* deadline);
    // A late reply arrived: one request less is owed. False when none was.
    bool settle(const Key& key);
    void countDropped() { dropped_.fetch_add(1, std::memory_order_relaxed); }
    uint64_t dropped() const { return dropped_.load(std::memory_order_relaxed); }

  private:
    struct Owed {
        Key key;
        unsigned count;
        uint64_t deadline;
    };
    std::mutex lock_;  // guards owed_
    std::vector<Owed> owed_;
    std::atomic<uint64_t> dropped_{0};
};

}  // namespace linkdetail

struct Link::impl {
    explicit impl(Link& o, const char* n) : owner(o) {
        if (n) name.assign(n, strnlen(n, kMaxName));
    }

    static constexpr size_t kMaxName = 1024;

    Link& owner;
    std::atomic<int32_t> linkId{0};
    aLogger* logger = nullptr;
    int32_t loggerLinkId = 0;
    aNetConfig config;
    std::string name;
    linkSpec* specifier = nullptr;
    bool created = false;          // the last linkCreateHelper called a creation function
    mutable std::mutex stateLock;  // guards specifier, config and logger
    LinkStreams streams;
    linkdetail::LateReplies late;             // of the store-slot and factory-data exchanges
    std::atomic<bool> streamFilterOn{false};  // this object's stream filter is on the link

    bool connected() const {
        int32_t id = linkId.load();
        return id != 0 && aLink_GetStatus(id) == LINK_STATUS_RUNNING;
    }

    aErr connectHelper();
    aErr linkCreateHelper(linkSpec& spec);
    aErr waitForLink(int maxPolls);
    aErr discoveryAndConnectHelper(linkType type, unsigned int serialNumber, unsigned char model);
    aErr awaitUEI(uei* message, aPacketFilter filter);
    static aErr readDebugBuffer(aFile* file, int32_t linkId);
    // Under the registration lock: starts the worker and installs the
    // stream filter.
    aErr installStreamFilter();
    // Under the registration lock: removes the filter from link `id`, clears
    // the stream map (its registrations go to `retired`, the queue position
    // to `queued`) and asks the worker to stop. The caller retires them
    // once the lock is released.
    void removeStreamFilter(int32_t id, RetiredRegistrations& retired, uint64_t& queued);
    // Everything of the streams for a disconnect: the filter off link `id`,
    // the registrations retired, the worker ended (outside every lock).
    void stopStreams(int32_t id);
};

}  // namespace Lumivance
}  // namespace Morvanex
