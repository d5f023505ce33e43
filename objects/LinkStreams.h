// The stream machinery one Link holds: the map of registrations and latest
// samples under its lock, the callback queue filled by the link's reader
// thread, and the worker thread that runs the callbacks in arrival order.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "Link.h"
#include "StreamQueue.h"

namespace Morvanex {
namespace Lumivance {

struct StreamEntry {
    uint64_t key = 0;
    bool fresh = false;
    // Shared with queued invocations, so queuing one costs no allocation.
    std::shared_ptr<const StreamCallback> callback;
    void* reference = nullptr;
    uint32_t value = 0;
};

// One queued callback invocation with its own copy of the packet.
struct asyncPacket {
    std::shared_ptr<const StreamCallback> callback;
    void* reference = nullptr;
    aPacket packet{};
};

class LinkStreams {
  public:
    static constexpr uint16_t kQueueSlots = 500;

    LinkStreams() = default;
    ~LinkStreams() { stopWorker(); }
    LinkStreams(const LinkStreams&) = delete;
    LinkStreams& operator=(const LinkStreams&) = delete;

    // Starts the worker unless it runs.
    void startWorker();
    // Lets the worker run what is queued, then ends and joins it.
    void stopWorker();
    // Reader thread: queues one invocation of the entry's callback, or counts
    // a drop when the queue is full. Never blocks on the worker.
    void queueAsyncCallback(const StreamEntry& entry, const aPacket* packet);
    // Reader thread: the whole filter's work on one stream packet.
    void take(const aPacket* packet, STREAM_PACKET type);

    std::mutex lock;                        // the stream lock: guards map
    std::map<uint64_t, StreamEntry> map;    // by stream key
    std::mutex control;                     // serialises registrations and filter changes
    std::atomic<uint64_t> drops{0};

  private:
    void asyncWork();

    LocklessQueue_SPSC<asyncPacket> queue_{kQueueSlots};
    std::thread worker_;
    // Wake-up of the idle worker. The queue stays lock-free for the reader:
    // it takes wakeLock_ only when the worker said it is about to sleep.
    std::mutex wakeLock_;
    std::condition_variable wake_;
    std::atomic<bool> sleeping_{false};
    std::atomic<bool> stop_{false};
};

}  // namespace Lumivance
}  // namespace Morvanex
