// The stream machinery one Link holds: the map of registrations and latest
// samples under its lock, the callback queue filled by the link's reader
// thread, and the worker thread that runs the callbacks in arrival order.
//
// Lifetime of callbacks:
// - A registration (its callback and reference) is retired when it is
//   disabled, replaced by a new callback for the same key, or removed by a
//   disconnect. Once the call that retired it returns, none of its callbacks
//   runs or will run: from an ordinary thread the call first waits until the
//   worker has run every invocation queued before it (nothing is lost); from
//   inside a callback, where that wait is impossible, its queued invocations
//   are skipped instead.
// - The worker is started, stopped and joined without holding the stream
//   lock or the registration lock, so a callback may register, enable or
//   disable streams on its own link, or disconnect it.
// - Destroying the Link (or its Module) from inside one of its callbacks is
//   allowed: the link is released at once, queued invocations are skipped and
//   the worker ends by itself when that callback returns.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "Link.h"
#include "StreamQueue.h"

namespace Morvanex {
namespace Lumivance {

// One registration's callback and reference, shared by the stream entry and
// by every queued invocation of it.
struct StreamRegistration {
    StreamRegistration(StreamCallback cb, void* ref) : callback(std::move(cb)), reference(ref) {}
    const StreamCallback callback;
    void* const reference;
    std::atomic<bool> active{true};  // cleared when retired: queued calls are skipped
};

struct StreamEntry {
    uint64_t key = 0;
    bool fresh = false;
    std::shared_ptr<StreamRegistration> registration;  // none: a cached value only
    uint32_t value = 0;
};

// One queued callback invocation with its own copy of the packet.
struct asyncPacket {
    std::shared_ptr<StreamRegistration> registration;
    aPacket packet{};
};

using RetiredRegistrations = std::vector<std::shared_ptr<StreamRegistration>>;

class LinkStreams {
  public:
    static constexpr uint16_t kQueueSlots = 500;

    LinkStreams();
    ~LinkStreams();
    LinkStreams(const LinkStreams&) = delete;
    LinkStreams& operator=(const LinkStreams&) = delete;

    // Starts the worker unless it runs (a worker asked to stop that has not
    // ended yet is kept). Called under `control`. False when no thread can
    // be made.
    bool startWorker();
    // Asks the worker to end once it has run what is queued; never waits.
    void requestStop();
    // Called with no lock held, after the registrations were taken out of the
    // map (the queue position `queued` read under the stream lock): makes
    // sure none of them runs again, and joins a worker that was asked to
    // stop. On the worker thread itself nothing is waited for.
    void retire(const RetiredRegistrations& retired, uint64_t queued);
    // Reader thread: queues one invocation of the entry's callback, or counts
    // a drop when the queue is full. Never blocks on the worker.
    void queueAsyncCallback(const StreamEntry& entry, const aPacket* packet);
    // Reader thread: the whole filter's work on one stream packet.
    void take(const aPacket* packet, STREAM_PACKET type);
    // Under `lock`: removes entries and collects their registrations.
    void eraseLocked(uint64_t key, RetiredRegistrations& retired);
    void clearLocked(RetiredRegistrations& retired);
    // Under `lock`: invocations queued so far (for retire).
    uint64_t queuedLocked() const;
    bool onWorkerThread() const;

    std::mutex lock;                      // the stream lock: guards map
    std::map<uint64_t, StreamEntry> map;  // by stream key
    std::mutex control;                   // serialises registrations and filter changes
    std::atomic<uint64_t> drops{0};

    struct Worker;

  private:
    // Joins the worker when it was asked to stop and has ended (or ends).
    void joinStopped();

    std::shared_ptr<Worker> w_;  // shared with the worker thread
    std::thread thread_;         // guarded by the worker's lock
};

}  // namespace Lumivance
}  // namespace Morvanex
