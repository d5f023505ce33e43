// The i.MX RT1050's memory map as the ROM's serial download sees it: the
// RAM a WRITE_FILE can fill. FlexRAM (512 KiB) is shared out between ITCM,
// DTCM and OCRAM by fuses, so each bank is taken at its largest.
#pragma once

#include <cstdint>

namespace IMX1050 {

struct MemoryRegion {
    const char* name;
    uint32_t start;
    uint32_t end;  // one past the last byte
};

// The region that holds all of [address, address + length); nullptr when
// the range lies outside the RAM the ROM writes to, or crosses a bank edge.
const MemoryRegion* ramRegionOf(uint32_t address, uint64_t length);

// Every region of the map, RAM or not, for messages: the one holding
// `address`, or nullptr.
const MemoryRegion* regionAt(uint32_t address);

}  // namespace IMX1050
