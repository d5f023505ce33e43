// LocklessQueue_SPSC: a fixed ring for exactly one producer thread and one
// consumer thread, neither of which ever blocks or takes a lock. One slot is
// always left empty, so a ring of `capacity` slots holds capacity - 1 entries.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace Morvanex {
namespace Lumivance {

template <typename T>
class LocklessQueue_SPSC {
  public:
    explicit LocklessQueue_SPSC(uint16_t capacity) : slots_(capacity < 2 ? 2 : capacity) {}
    LocklessQueue_SPSC(const LocklessQueue_SPSC&) = delete;
    LocklessQueue_SPSC& operator=(const LocklessQueue_SPSC&) = delete;

    size_t capacity() const { return slots_.size(); }

    // Producer only. False when the ring is full (the value is not taken).
    bool push(const T& value) {
        // The producer is the only writer of write_: its own index needs no
        // ordering. read_ is acquired so that the consumer's last copy out of
        // the slot we are about to reuse is complete before we overwrite it.
        uint16_t w = write_.load(std::memory_order_relaxed);
        uint16_t next = advance(w);
        if (next == read_.load(std::memory_order_acquire)) return false;
        slots_[next] = value;
        // Publishes the slot's contents together with the new index.
        write_.store(next, std::memory_order_release);
        return true;
    }

    // Consumer only. False when the ring is empty.
    bool pop(T& out) {
        uint16_t r = read_.load(std::memory_order_relaxed);
        // Acquire pairs with the producer's release: the slot is fully written.
        if (r == write_.load(std::memory_order_acquire)) return false;
        uint16_t next = advance(r);
        out = std::move(slots_[next]);
        slots_[next] = T();  // let go of what the entry holds now, not at reuse
        // Release hands the slot back only after the copy out is done.
        read_.store(next, std::memory_order_release);
        return true;
    }

    // Either side; a snapshot that may be stale by the time it is used.
    bool empty() const {
        return read_.load(std::memory_order_acquire) == write_.load(std::memory_order_acquire);
    }

  private:
    uint16_t advance(uint16_t i) const {
        return static_cast<uint16_t>(i + 1u == slots_.size() ? 0u : i + 1u);
    }

    std::vector<T> slots_;
    std::atomic<uint16_t> write_{0};
    std::atomic<uint16_t> read_{0};
};

}  // namespace Lumivance
}  // namespace Morvanex
