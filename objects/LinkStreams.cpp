// Link streams: registrations with the device (command 0x5D), the reader
// thread's filter that takes every stream packet, the latest sample of each
// streamed value, and the worker that runs user callbacks in arrival order.
#include "LinkStreams.h"

#include <system_error>

#include "LinkImpl.h"
#include "Lumivance2/common/aUEI.h"

namespace Morvanex {
namespace Lumivance {

using namespace linkdetail;

namespace {

constexpr unsigned char kStreamCommand = 0x5D;
constexpr unsigned char kStreamStatusOption = 1;
constexpr unsigned char kStreamEnableOption = 1;
constexpr unsigned char kStreamDisableOption = 2;

// The fifteen wildcard masks: every non-empty combination of the index (bit
// 0 of the combination number), option (bit 1), command (bit 2) and
// subindex (bit 3) fields set to 0xFF; the module field never is.
struct WildcardMasks {
    uint64_t mask[15];
    WildcardMasks() {
        for (unsigned i = 0; i < 15; ++i) {
            unsigned combo = i + 1;
            uint64_t m = 0;
            if (combo & 1) m |= 0xFFull;
            if (combo & 2) m |= 0xFF00ull;
            if (combo & 4) m |= 0xFF0000ull;
            if (combo & 8) m |= 0xFF00000000ull;
            mask[i] = m;
        }
    }
};
const WildcardMasks kMasks;

// Data length of a sample of each type (index = type); 0 for none.
constexpr unsigned char kSampleLength[8] = {0, 14, 15, 17, 0, 15, 16, 18};

bool keyMatches(uint64_t key, uint64_t filter) {
    for (int e = 0; e < 5; ++e) {
        auto f = Link::getStreamKeyElement(filter, static_cast<STREAM_KEY>(e));
        if (f != kStreamAny && f != Link::getStreamKeyElement(key, static_cast<STREAM_KEY>(e)))
            return false;
    }
    return true;
}

bool keyHasAny(uint64_t key) {
    for (int e = 1; e < 5; ++e)
        if (Link::getStreamKeyElement(key, static_cast<STREAM_KEY>(e)) == kStreamAny) return true;
    return false;
}

uint8_t anyStreamPacket(const aPacket* packet, void*) {
    return Link::isStreamPacket(packet);
}

}  // namespace

// ---- Worker and queue -------------------------------------------------------

// The worker's state, shared with its thread so that a worker whose Link was
// destroyed from inside a callback can still finish by itself.
struct LinkStreams::Worker {
    LocklessQueue_SPSC<asyncPacket> queue{kQueueSlots};
    std::mutex lock;                   // stop, exited and the thread object
    std::condition_variable wake;      // the idle worker waits here
    std::condition_variable progress;  // retire() and joins wait here
    std::atomic<bool> sleeping{false};
    std::atomic<int> waiters{0};
    std::atomic<uint64_t> pushed{0};    // invocations queued (reader thread, under the stream lock)
    std::atomic<uint64_t> done{0};      // invocations run or skipped (worker)
    std::atomic<std::thread::id> id{};  // the running worker's thread, none when ended
    bool stop = false;
    bool exited = true;

    static void run(std::shared_ptr<Worker> w);
};

void LinkStreams::Worker::run(std::shared_ptr<Worker> w) {
    w->id.store(std::this_thread::get_id());
    asyncPacket item;
    for (;;) {
        while (w->queue.pop(item)) {
            StreamRegistration* r = item.registration.get();
            if (r && r->active.load(std::memory_order_acquire) && r->callback)
                r->callback(&item.packet, r->reference);
            item = asyncPacket();
            // Pairs with the waiter's increment: either it sees this count or
            // we see it waiting and wake it.
            w->done.fetch_add(1);
            if (w->waiters.load() > 0) {
                std::lock_guard<std::mutex> g(w->lock);
                w->progress.notify_all();
            }
        }
        std::unique_lock<std::mutex> g(w->lock);
        if (!w->queue.empty()) continue;
        // What was queued before the stop has run: only now may the worker end.
        if (w->stop) {
            w->id.store(std::thread::id());
            w->exited = true;
            w->progress.notify_all();
            return;
        }
        // Announce the sleep, then look at the queue once more. The fence
        // pairs with the one in queueAsyncCallback: either the reader sees
        // `sleeping` and wakes us (it takes the lock, which we hold until
        // the wait begins), or the predicate sees its entry.
        w->sleeping.store(true, std::memory_order_relaxed);
        std::atomic_thread_fence(std::memory_order_seq_cst);
        w->wake.wait(g, [&w] { return !w->queue.empty() || w->stop; });
        w->sleeping.store(false, std::memory_order_relaxed);
    }
}

LinkStreams::LinkStreams() : w_(std::make_shared<Worker>()) {}

LinkStreams::~LinkStreams() {
    RetiredRegistrations all;
    {
        std::lock_guard<std::mutex> g(lock);
        clearLocked(all);
    }
    for (auto& r : all) r->active.store(false, std::memory_order_release);
    requestStop();
    if (onWorkerThread()) {
        // Destroyed from one of its own callbacks: the worker skips what is
        // queued and ends when that callback returns, holding only its state.
        std::lock_guard<std::mutex> g(w_->lock);
        if (thread_.joinable()) thread_.detach();
        return;
    }
    joinStopped();
}

bool LinkStreams::onWorkerThread() const {
    return w_->id.load() == std::this_thread::get_id();
}

bool LinkStreams::startWorker() {
    std::thread ended;
    bool running = true;
    {
        std::lock_guard<std::mutex> g(w_->lock);
        if (thread_.joinable() && !w_->exited) {
            w_->stop = false;  // asked to stop but still running: keep it
            return true;
        }
        ended = std::move(thread_);
        w_->stop = false;
        w_->exited = false;
        try {
            thread_ = std::thread(Worker::run, w_);
        } catch (const std::system_error&) {
            w_->exited = true;
            running = false;
        }
    }
    // A worker that has left its loop holds no lock: this join is immediate.
    if (ended.joinable()) ended.join();
    return running;
}

void LinkStreams::requestStop() {
    std::lock_guard<std::mutex> g(w_->lock);
    if (w_->exited) return;
    w_->stop = true;
    w_->wake.notify_one();
}

void LinkStreams::joinStopped() {
    if (onWorkerThread()) return;
    std::thread ended;
    {
        std::unique_lock<std::mutex> g(w_->lock);
        // A worker revived meanwhile (stop cleared) is not ours to join.
        w_->progress.wait(g, [this] { return w_->exited || !w_->stop; });
        if (w_->exited) ended = std::move(thread_);
    }
    if (ended.joinable()) ended.join();
}

void LinkStreams::retire(const RetiredRegistrations& retired, uint64_t queued) {
    if (!onWorkerThread()) {
        if (!retired.empty()) {
            // Everything queued up to the removal runs first; after it no
            // invocation of these registrations is queued or running.
            w_->waiters.fetch_add(1);
            {
                std::unique_lock<std::mutex> g(w_->lock);
                w_->progress.wait(
                    g, [this, queued] { return w_->done.load() >= queued || w_->exited; });
            }
            w_->waiters.fetch_sub(1);
        }
        for (auto& r : retired) r->active.store(false, std::memory_order_release);
        joinStopped();
        return;
    }
    // From inside a callback the worker cannot wait for itself: what is
    // still queued for these registrations is skipped.
    for (auto& r : retired) r->active.store(false, std::memory_order_release);
}

void LinkStreams::eraseLocked(uint64_t key, RetiredRegistrations& retired) {
    auto it = map.find(key);
    if (it == map.end()) return;
    if (it->second.registration) retired.push_back(it->second.registration);
    map.erase(it);
}

void LinkStreams::clearLocked(RetiredRegistrations& retired) {
    for (auto& kv : map)
        if (kv.second.registration) retired.push_back(kv.second.registration);
    map.clear();
}

uint64_t LinkStreams::queuedLocked() const {
    return w_->pushed.load(std::memory_order_relaxed);
}

void LinkStreams::queueAsyncCallback(const StreamEntry& entry, const aPacket* packet) {
    if (!entry.registration) return;
    asyncPacket item;
    item.registration = entry.registration;
    item.packet = *packet;
    Worker& w = *w_;
    if (!w.queue.push(item)) {
        drops.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    w.pushed.fetch_add(1, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (w.sleeping.load(std::memory_order_relaxed)) {
        // Taking the lock orders the notify after the worker's wait began or
        // before its predicate check; either way it sees the entry.
        std::lock_guard<std::mutex> g(w.lock);
        w.wake.notify_one();
    }
}

void LinkStreams::take(const aPacket* packet, STREAM_PACKET type) {
    const uint8_t* d = packet->data;
    unsigned char subindex = Link::isSubindexType(type) ? d[4] : 0;
    uint64_t key = Link::createStreamKey(packet->address, d[0], d[1] & aUEI_OPTION_MASK,
                                         d[2] & aUEI_INDEX_MASK, subindex);
    unsigned int value = 0;
    bool sample = Link::getStreamSample(packet, nullptr, &value, nullptr) == aErrNone;

    std::lock_guard<std::mutex> g(lock);
    auto exact = map.find(key);
    if (exact != map.end()) {
        queueAsyncCallback(exact->second, packet);
        if (sample) {
            exact->second.value = value;
            exact->second.fresh = true;
        }
    }
    bool wildcard = false;
    for (uint64_t mask : kMasks.mask) {
        auto it = map.find(key | mask);
        if (it == map.end() || (key | mask) == key) continue;
        wildcard = true;
        queueAsyncCallback(it->second, packet);
    }
    if (exact == map.end() && wildcard && sample) {
        StreamEntry e;
        e.key = key;
        e.value = value;
        e.fresh = true;
        map.emplace(key, std::move(e));
    }
}

uint8_t Link::linkStreamFilter(const aPacket* packet, void* reference) {
    STREAM_PACKET type;
    if (!getStreamPacketType(packet, &type)) return 0;
    static_cast<Link::impl*>(reference)->streams.take(packet, type);
    return 1;
}

aErr Link::impl::installStreamFilter() {
    int32_t id = linkId.load();
    if (id == 0) return aErrConnection;
    // The worker runs before the filter can queue anything for it.
    if (!streams.startWorker()) return aErrResource;
    aErr err = aLink_InstallUserPacketFilter(id, Link::linkStreamFilter, this);
    if (err != aErrNone) return err;
    streamFilterOn = true;
    return aErrNone;
}

void Link::impl::removeStreamFilter(int32_t id, RetiredRegistrations& retired, uint64_t& queued) {
    if (streamFilterOn && id != 0) {
        // Once this returns the filter is not running and not called again.
        aLink_InstallUserPacketFilter(id, nullptr, this);
        // Samples that were in flight when the device stopped must not wait
        // in the reply queue, where a get would take one for its answer.
        aLink_DrainPackets(id, anyStreamPacket, nullptr);
    }
    streamFilterOn = false;
    {
        std::lock_guard<std::mutex> g(streams.lock);
        streams.clearLocked(retired);
        queued = streams.queuedLocked();
    }
    streams.requestStop();
}

void Link::impl::stopStreams(int32_t id) {
    RetiredRegistrations retired;
    uint64_t queued = 0;
    {
        std::lock_guard<std::mutex> control(streams.control);
        removeStreamFilter(id, retired, queued);
    }
    streams.retire(retired, queued);
}

// ---- Keys and sample decoding -------------------------------------------------

uint64_t Link::createStreamKey(unsigned char module, unsigned char command, unsigned char option,
                               unsigned char index, unsigned char subindex) {
    return (uint64_t(subindex) << 32) | (uint64_t(module) << 24) | (uint64_t(command) << 16) |
           (uint64_t(option) << 8) | uint64_t(index);
}

unsigned char Link::getStreamKeyElement(uint64_t key, STREAM_KEY element) {
    switch (element) {
        case STREAM_KEY_MODULE:
            return static_cast<unsigned char>(key >> 24);
        case STREAM_KEY_COMMAND:
            return static_cast<unsigned char>(key >> 16);
        case STREAM_KEY_OPTION:
            return static_cast<unsigned char>(key >> 8);
        case STREAM_KEY_INDEX:
            return static_cast<unsigned char>(key);
        case STREAM_KEY_SUBINDEX:
            return static_cast<unsigned char>(key >> 32);
    }
    return 0;
}

bool Link::isStreamPacket(const aPacket* packet) {
    return aUEI_isStreamPacket(packet);
}

bool Link::getStreamPacketType(const aPacket* packet, STREAM_PACKET* type) {
    STREAM_PACKET t = STREAM_PACKET_NONE;
    bool ok = false;
    if (isStreamPacket(packet)) {
        if (packet->data[packet->length - 1] != 0) {
            t = STREAM_PACKET_BYTES;  // a byte-run chunk: sequence or continue set
            ok = true;
        } else if (packet->data[3] >= 1 && packet->data[3] <= 7) {
            t = static_cast<STREAM_PACKET>(packet->data[3]);
            ok = true;
        }
    }
    if (type) *type = t;
    return ok;
}

bool Link::isStreamSample(const aPacket* packet) {
    STREAM_PACKET t;
    if (!getStreamPacketType(packet, &t) || t == STREAM_PACKET_BYTES) return false;
    return packet->length == kSampleLength[t];
}

bool Link::isSubindexType(STREAM_PACKET type) {
    return type >= STREAM_PACKET_BYTE_SUBINDEX && type <= STREAM_PACKET_INT_SUBINDEX;
}

aErr Link::getStreamSample(const aPacket* packet, unsigned long* timestamp, unsigned int* value,
                           unsigned char* subindex) {
    STREAM_PACKET t;
    if (!getStreamPacketType(packet, &t)) return aErrPacket;
    if (t == STREAM_PACKET_BYTES) return aErrSize;
    if (!isStreamSample(packet)) return aErrPacket;
    const uint8_t* d = packet->data;
    bool sub = isSubindexType(t);
    const uint8_t* stamp = d + (sub ? 5 : 4);
    const uint8_t* v = stamp + 8;
    if (timestamp)
        *timestamp = (static_cast<unsigned long>(aUEI_RetrieveInt(stamp)) << 32) |
                     aUEI_RetrieveInt(stamp + 4);
    if (subindex) *subindex = sub ? d[4] : 0;
    if (value) {
        switch (t) {
            case STREAM_PACKET_BYTE:
            case STREAM_PACKET_BYTE_SUBINDEX:
                *value = v[0];
                break;
            case STREAM_PACKET_SHORT:
            case STREAM_PACKET_SHORT_SUBINDEX:
                *value = aUEI_RetrieveShort(v);
                break;
            default:
                *value = aUEI_RetrieveInt(v);
                break;
        }
    }
    return aErrNone;
}

void Link::getTimestampParts(unsigned long timestamp, unsigned int* upper, unsigned int* lower) {
    uint64_t t = timestamp;
    if (upper) *upper = static_cast<unsigned int>(t >> 32);
    if (lower) *lower = static_cast<unsigned int>(t & 0xFFFFFFFFu);
}

// ---- Registration -------------------------------------------------------------

namespace {

// Tells the device to start or stop the streams of a key and awaits its answer.
aErr tellDevice(Link& link, unsigned char module, uint64_t key, bool enable) {
    uei m;
    std::memset(&m, 0, sizeof m);
    m.module = module;
    m.command = kStreamCommand;
    m.option = static_cast<unsigned char>(aUEI_OPTION_SET |
                                          (enable ? kStreamEnableOption : kStreamDisableOption));
    m.specifier = aUEI_SPEC_REQUEST;
    m.type = UEI_TYPE_INT;
    m.value.intVal = static_cast<uint32_t>(key & 0xFFFFFFFFu);
    aErr err = link.sendUEI(m);
    if (err != aErrNone) return err;
    m.option = static_cast<unsigned char>(m.option | aUEI_OPTION_GET);
    m.specifier = 0;
    err = link.receiveUEI(module, m.command, m.option, m.specifier, &m);
    if (err != aErrNone) return err;
    if (m.specifier & aUEI_SPEC_ERROR)
        return m.value.byteVal ? static_cast<aErr>(m.value.byteVal) : aErrUnknown;
    return aErrNone;
}

}  // namespace

aErr Link::enableStream(unsigned char module, unsigned char command, unsigned char option,
                        unsigned char index, bool enable) {
    return registerStreamCallback(module, command, option, index, enable, StreamCallback(),
                                  nullptr);
}

aErr Link::registerStreamCallback(unsigned char module, unsigned char command, unsigned char option,
                                  unsigned char index, bool enable, StreamCallback callback,
                                  void* reference) {
    if ((module & 1) || module == kStreamAny) return aErrParam;
    impl& p = *m_pImpl;
    LinkStreams& s = p.streams;
    uint64_t key = createStreamKey(module, command, option, index, kStreamAny);
    // Registrations taken out here are retired after the registration lock
    // is released: waiting for the worker under it could deadlock with a
    // callback that registers.
    RetiredRegistrations retired;
    uint64_t queued = 0;
    aErr err;
    {
        std::lock_guard<std::mutex> control(s.control);
        auto removeMatching = [&] {
            std::lock_guard<std::mutex> g(s.lock);
            for (uint64_t k :
                 filterActiveStreamKeys(module, command, option, index, kStreamAny, false))
                s.eraseLocked(k, retired);
            queued = s.queuedLocked();
            return s.map.empty();
        };
        if (!enable) {
            // The device stops first, while the filter still takes its
            // samples; only then may the filter go, or late samples would sit
            // in the reply queue (and could crowd out this very answer).
            err = tellDevice(*this, module, key, false);
            if (removeMatching() && p.streamFilterOn)
                p.removeStreamFilter(p.linkId, retired, queued);
        } else {
            {
                std::lock_guard<std::mutex> g(s.lock);
                StreamEntry& e = s.map[key];
                if (e.registration) retired.push_back(e.registration);  // replaced
                e.key = key;
                e.registration =
                    callback ? std::make_shared<StreamRegistration>(std::move(callback), reference)
                             : nullptr;
                queued = s.queuedLocked();
            }
            err = p.installStreamFilter();
            if (err == aErrNone) err = tellDevice(*this, module, key, true);
            if (err != aErrNone && removeMatching())
                p.removeStreamFilter(p.linkId, retired, queued);
        }
    }
    s.retire(retired, queued);
    return err;
}

std::vector<uint64_t> Link::filterActiveStreamKeys(unsigned char module, unsigned char command,
                                                   unsigned char option, unsigned char index,
                                                   unsigned char subindex, bool lock) {
    LinkStreams& s = m_pImpl->streams;
    std::unique_lock<std::mutex> g(s.lock, std::defer_lock);
    if (lock) g.lock();
    uint64_t filter = createStreamKey(module, command, option, index, subindex);
    std::vector<uint64_t> keys;
    for (const auto& kv : s.map)
        if (keyMatches(kv.first, filter)) keys.push_back(kv.first);
    return keys;
}

// ---- Values and status --------------------------------------------------------

aErr Link::getStreamValue(unsigned char module, unsigned char command, unsigned char option,
                          unsigned char index, unsigned char subindex, unsigned int* value) {
    LinkStreams& s = m_pImpl->streams;
    std::lock_guard<std::mutex> g(s.lock);
    auto it = s.map.find(createStreamKey(module, command, option, index, subindex));
    if (it == s.map.end()) return aErrNotFound;
    if (value) *value = it->second.value;
    if (!it->second.fresh) return aErrStreamStale;
    it->second.fresh = false;
    return aErrNone;
}

aErr Link::getStreamStatus(unsigned char module, unsigned char command, unsigned char option,
                           unsigned char index, unsigned char subindex, StreamStatusEntry* entries,
                           size_t entryCount, size_t* count) {
    if (!isConnected()) return aErrConnection;
    if (!entries || !count || entryCount == 0) return aErrParam;
    LinkStreams& s = m_pImpl->streams;
    uint64_t filter = createStreamKey(module, command, option, index, subindex);
    size_t n = 0;
    bool more = false;
    std::lock_guard<std::mutex> g(s.lock);
    for (const auto& kv : s.map) {
        if (keyHasAny(kv.first) || !keyMatches(kv.first, filter)) continue;
        if (n == entryCount) {
            more = true;
            break;
        }
        entries[n].key = kv.first;
        entries[n].value = kv.second.value;
        ++n;
    }
    *count = n;
    return more ? aErrSize : aErrNone;
}

aErr Link::isLinkStreaming(unsigned char module, unsigned char* status) {
    if (!status) return aErrParam;
    uei m;
    std::memset(&m, 0, sizeof m);
    m.module = module;
    m.command = kStreamCommand;
    m.option = aUEI_OPTION_GET | kStreamStatusOption;
    m.specifier = aUEI_SPEC_REQUEST;
    m.type = UEI_TYPE_VOID;
    aErr err = sendUEI(m);
    if (err != aErrNone) return err;
    m.option = kStreamStatusOption;
    m.specifier = 0;
    err = receiveUEI(module, m.command, m.option, m.specifier, &m);
    if (err != aErrNone) return err;
    if (m.specifier & aUEI_SPEC_ERROR)
        return m.value.byteVal ? static_cast<aErr>(m.value.byteVal) : aErrUnknown;
    *status = m.value.byteVal;
    return aErrNone;
}

uint64_t Link::getStreamDropCount() const {
    return m_pImpl->streams.drops.load(std::memory_order_relaxed);
}

}  // namespace Lumivance
}  // namespace Morvanex
