/*
 * Answers get requests for sample readings one, two or four bytes wide, taken from a monotonic
 * millisecond clock so that successive reads differ. widthOf is the single option table used by
 * sampleWidth, sampleSubindexes, hasUEI and handle. Subindexed options add 1000 ms per subindex
 * step.
 */
#include "SampleEntity.h"

#include <chrono>

namespace sim {

namespace {

int widthOf(uint8_t option) {
    // Options 1/5, 2/6 and 3/7 share a width. Any other option gives 0, which every caller treats
    // as an invalid option.
    switch (option) {
        case 1:
        case 5:
            return 1;
        case 2:
        case 6:
            return 2;
        case 3:
        case 7:
            return 4;
        default:
            return 0;
    }
}

// Milliseconds of a monotonic clock: a value that moves on by itself.
uint32_t nowMs() {
    using namespace std::chrono;
    return uint32_t(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

}  // namespace

int SampleEntity::sampleWidth(uint8_t option) const {
    return widthOf(option);
}

int SampleEntity::sampleSubindexes(uint8_t option) const {
    // Option 4 is at least 5 in no case, and option 8 has no width, so both give 0.
    return option >= 5 && widthOf(option) ? kSubindexes : 0;
}

uint8_t SampleEntity::hasUEI(uint8_t option, uint8_t index, uint8_t flags) const {
    if (index != 0) return aErrIndexRange;
    if (!widthOf(option)) return aErrInvalidOption;
    return (flags & 0x80) ? uint8_t(aErrPermission) : uint8_t(0);
}

void SampleEntity::handle(Context& c, const Packet& in) {
    UeiRequest r;
    if (!UeiRequest::parse(in, r)) return;
    if (r.index() != 0) return replyUEIError(c, r, aErrIndexRange);
    int width = widthOf(r.option());
    if (!width) return replyUEIError(c, r, aErrInvalidOption);
    if (!r.isGet()) return replyUEIError(c, r, aErrPermission);
    bool sub = sampleSubindexes(r.option()) > 0;
    // A subindexed option needs exactly one value byte, the subindex. A plain option needs none.
    if (r.value.size() != (sub ? 1u : 0u)) return replyUEIError(c, r, aErrSize);
    if (sub && r.value[0] >= kSubindexes) return replyUEIError(c, r, aErrIndexRange);
    // Example: subindex 2 at clock 5000 gives 7000. The sum wraps at 32 bits.
    uint32_t v = nowMs() + (sub ? 1000u * r.value[0] : 0u);
    std::vector<uint8_t> value;
    // Narrow widths keep only the low bits, so 0x12345 is sent as 0x45 or 0x2345.
    if (width == 1) value = {uint8_t(v)};
    if (width == 2) putBE16(value, uint16_t(v));
    if (width == 4) putBE32(value, v);
    replyUEI(c, r, value);
}

}  // namespace sim
