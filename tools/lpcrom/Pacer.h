// Paces bytes as a UART line at a given speed would: ten bit times per byte
// (start bit, eight data bits, stop bit), one byte after the other. A byte
// queued at time t while the line is idle is due at t + one byte time.
#pragma once

#include <cstdint>
#include <deque>
#include <string>

namespace lpcrom {

class Pacer {
  public:
    // baud 0: no pacing, every byte is due when it is queued.
    explicit Pacer(uint32_t baud = 0) { setBaud(baud); }
    void setBaud(uint32_t baud);

    // Queues bytes at time nowNs (a monotonic clock in nanoseconds).
    void push(const std::string& bytes, uint64_t nowNs);
    // The bytes due at nowNs, in order, taken off the queue.
    std::string takeDue(uint64_t nowNs);
    // The next byte if it is due at nowNs, with the time it was due.
    bool takeNext(uint64_t nowNs, char& byte, uint64_t& dueNs);
    // The far end's flow control: bytes not yet on the line at `atNs` wait
    // until resume(), and then follow one another from that time on.
    void pause(uint64_t atNs);
    void resume(uint64_t atNs);
    bool paused() const { return paused_; }
    // When the next byte is due; UINT64_MAX when nothing is queued.
    uint64_t nextDueNs() const;
    bool empty() const { return queue_.empty(); }
    // When the last queued byte is due (0: nothing queued).
    uint64_t lastDueNs() const { return queue_.empty() ? 0 : queue_.back().dueNs; }
    size_t size() const { return queue_.size(); }

  private:
    struct Entry {
        uint64_t dueNs;
        char byte;
    };
    uint64_t byteNs_ = 0;
    uint64_t lineFreeNs_ = 0;  // when the line has sent the last queued byte
    std::deque<Entry> queue_;
    bool paused_ = false;
    uint64_t pausedAt_ = 0;
};

}  // namespace lpcrom
