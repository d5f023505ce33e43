// Private state of a Link, shared by the sources that implement it (the
// connection and UEI exchanges, the streams, the bulk transfers).
#pragma once

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>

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
