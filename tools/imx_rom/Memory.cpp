/*
 * Keeps the written bytes as non-overlapping regions keyed by start address. write() folds a new
 * span into every region it overlaps or touches. Reads find the region starting at or below the
 * address and answer 0 outside all regions.
 */
#include "Memory.h"

#include <algorithm>
#include <iterator>

namespace imxrom {

void Memory::write(uint32_t address, const std::vector<uint8_t>& bytes) {
    if (bytes.empty()) return;
    uint64_t lo = address, hi = uint64_t(address) + bytes.size();
    // Regions that overlap or touch [lo, hi) become one.
    auto it = regions_.upper_bound(lo);
    if (it != regions_.begin()) {
        auto prev = std::prev(it);
        // A region ending exactly at lo touches the new span and is pulled in too: 16 bytes at
        // 0x100 and a write at 0x110 become one region at 0x100.
        if (prev->first + prev->second.size() >= lo) it = prev;
    }
    uint64_t start = lo, end = hi;
    auto first = it;
    // Regions starting at hi also touch and are merged; the loop stops at the first one that
    // starts beyond hi.
    for (; it != regions_.end() && it->first <= hi; ++it) {
        start = std::min(start, it->first);
        end = std::max(end, it->first + it->second.size());
    }
    std::vector<uint8_t> merged(size_t(end - start), 0);
    for (auto j = first; j != it; ++j)
        std::copy(j->second.begin(), j->second.end(), merged.begin() + long(j->first - start));
    // The new bytes are copied last, so they replace old bytes where the spans overlap.
    std::copy(bytes.begin(), bytes.end(), merged.begin() + long(lo - start));
    regions_.erase(first, it);
    regions_[start] = std::move(merged);
}

bool Memory::contains(uint32_t address) const {
    auto it = regions_.upper_bound(address);
    if (it == regions_.begin()) return false;
    --it;
    return address < it->first + it->second.size();
}

uint8_t Memory::read(uint32_t address) const {
    auto it = regions_.upper_bound(address);
    if (it == regions_.begin()) return 0;
    --it;
    return address < it->first + it->second.size() ? it->second[address - it->first] : 0;
}

}  // namespace imxrom
