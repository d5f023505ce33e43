// RAM as the ROM's loads left it: written regions only, merged where they
// touch or overlap. Reads of bytes never written give 0.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

namespace imxrom {

class Memory {
  public:
    void write(uint32_t address, const std::vector<uint8_t>& bytes);
    uint8_t read(uint32_t address) const;
    // True when the byte at `address` was written.
    bool contains(uint32_t address) const;
    // Start address -> bytes, in address order.
    const std::map<uint64_t, std::vector<uint8_t>>& regions() const { return regions_; }

  private:
    std::map<uint64_t, std::vector<uint8_t>> regions_;
};

}  // namespace imxrom
