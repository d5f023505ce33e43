// A measurement entity (class 10) whose options stream every sample type:
// options 1, 2 and 3 are a byte, a 16-bit and a 32-bit value; options 5, 6
// and 7 are the same widths with four subindexes each (a get carries the
// subindex as a one-byte value). Values follow the module's clock, so
// successive samples differ.
#pragma once

#include "Entity.h"

namespace sim {

class SampleEntity : public Entity {
  public:
    static constexpr uint8_t kCommand = 10;
    static constexpr int kSubindexes = 4;

    void handle(Context& c, const Packet& in) override;
    uint8_t hasUEI(uint8_t option, uint8_t index, uint8_t flags) const override;
    int sampleWidth(uint8_t option) const override;
    int sampleSubindexes(uint8_t option) const override;
};

}  // namespace sim
