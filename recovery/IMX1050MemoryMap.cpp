#include "IMX1050MemoryMap.h"

namespace IMX1050 {

namespace {

// RAM the serial download writes to.
const MemoryRegion kRam[] = {
    {"ITCM", 0x00000000, 0x00080000},
    {"DTCM", 0x20000000, 0x20080000},
    {"OCRAM", 0x20200000, 0x20280000},
};
// The rest of the map that a load address may name by mistake: the boot
// ROM, external flash through FlexSPI (read-only to the bus), and SDRAM
// through SEMC (usable only after a DCD sets up its controller, which
// recovery does not send).
const MemoryRegion kOther[] = {
    {"boot ROM", 0x00200000, 0x00218000},
    {"FlexSPI flash", 0x60000000, 0x70000000},
    {"SEMC SDRAM", 0x80000000, 0xE0000000},
};

}  // namespace

const MemoryRegion* ramRegionOf(uint32_t address, uint64_t length) {
    for (const MemoryRegion& r : kRam)
        if (address >= r.start && uint64_t(address) + length <= r.end) return &r;
    return nullptr;
}

const MemoryRegion* regionAt(uint32_t address) {
    for (const MemoryRegion& r : kRam)
        if (address >= r.start && address < r.end) return &r;
    for (const MemoryRegion& r : kOther)
        if (address >= r.start && address < r.end) return &r;
    return nullptr;
}

}  // namespace IMX1050
