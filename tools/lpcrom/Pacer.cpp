#include "Pacer.h"

#include <algorithm>

namespace lpcrom {

void Pacer::setBaud(uint32_t baud) {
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
    while (!queue_.empty() && queue_.front().dueNs <= nowNs) {
        out += queue_.front().byte;
        queue_.pop_front();
    }
    return out;
}

uint64_t Pacer::nextDueNs() const {
    return queue_.empty() ? UINT64_MAX : queue_.front().dueNs;
}

}  // namespace lpcrom
