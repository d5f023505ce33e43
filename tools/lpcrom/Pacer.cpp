/*
 * Schedules bytes as a line would send them. push stamps each byte with the time the line finishes
 * it, takeNext and takeDue hand out bytes whose time has come, and pause and resume hold back and
 * re-time the rest. Due times never decrease along the queue, so only the front needs checking.
 */
#include "Pacer.h"

#include <algorithm>

namespace lpcrom {

void Pacer::setBaud(uint32_t baud) {
    // At 115200 baud a byte takes 10e9/115200 = 86805 ns. Bytes already queued keep their times.
    byteNs_ = baud ? 10ull * 1000000000ull / baud : 0;
}

void Pacer::push(const std::string& bytes, uint64_t nowNs) {
    for (char c : bytes) {
        lineFreeNs_ = std::max(lineFreeNs_, nowNs) + byteNs_;
        queue_.push_back({lineFreeNs_, c});
    }
}

std::string Pacer::takeDue(uint64_t nowNs) {
    std::string out;
    char byte = 0;
    uint64_t due = 0;
    while (takeNext(nowNs, byte, due)) out += byte;
    return out;
}

bool Pacer::takeNext(uint64_t nowNs, char& byte, uint64_t& dueNs) {
    const uint64_t limit = paused_ ? std::min(nowNs, pausedAt_) : nowNs;
    if (queue_.empty() || queue_.front().dueNs > limit) return false;
    byte = queue_.front().byte;
    dueNs = queue_.front().dueNs;
    queue_.pop_front();
    return true;
}

void Pacer::pause(uint64_t atNs) {
    if (paused_) return;
    paused_ = true;
    pausedAt_ = atNs;
}

void Pacer::resume(uint64_t atNs) {
    if (!paused_) return;
    paused_ = false;
    uint64_t t = std::max(atNs, pausedAt_);
    for (Entry& e : queue_) {
        if (e.dueNs <= pausedAt_) continue;
        // Held bytes follow each other from the resume time. Paused at 1000, resumed at 5000, at
        // 100 ns a byte, bytes due 1100 and 1200 become 5100 and 5200.
        t = std::max(t + byteNs_, e.dueNs);
        e.dueNs = t;
    }
    lineFreeNs_ = std::max(lineFreeNs_, t);
}

uint64_t Pacer::nextDueNs() const {
    if (queue_.empty()) return UINT64_MAX;
    if (paused_ && queue_.front().dueNs > pausedAt_) return UINT64_MAX;
    return queue_.front().dueNs;
}

}  // namespace lpcrom
