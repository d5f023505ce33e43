#include "aServer_StreamShares.h"

#include "aServer_Frames.h"
#include "aUEI.h"

namespace {

constexpr uint8_t kStreamClass = 0x5D;
constexpr uint8_t kOn = 1;
constexpr uint8_t kOff = 2;

}  // namespace

bool aServer_StreamKeyCovers(uint32_t off, uint32_t on) {
    if ((off >> 24) != (on >> 24)) return false;
    for (int shift = 0; shift < 24; shift += 8) {
        const uint32_t field = (off >> shift) & 0xFF;
        if (field != 0xFF && field != ((on >> shift) & 0xFF)) return false;
    }
    return true;
}

bool aServerStreamShares::offer(const std::string& identity, const aPacket& packet,
                                aPacket* answer) {
    if (packet.length != 7 || packet.data[0] != kStreamClass) return false;
    const uint8_t option = packet.data[1];
    if (!(option & aUEI_OPTION_SET) || (option & aUEI_OPTION_GET)) return false;
    const uint32_t key = aUEI_RetrieveInt(&packet.data[3]);
    if ((option & aUEI_OPTION_MASK) == kOn) {
        std::set<uint32_t>& own = keys_[identity];
        if (own.size() < kMaxKeysPerClient) own.insert(key);
        return false;
    }
    if ((option & aUEI_OPTION_MASK) != kOff) return false;
    auto mine = keys_.find(identity);
    if (mine != keys_.end()) {
        for (auto it = mine->second.begin(); it != mine->second.end();)
            it = aServer_StreamKeyCovers(key, *it) ? mine->second.erase(it) : std::next(it);
        if (mine->second.empty()) keys_.erase(mine);
    }
    for (const auto& [other, keys] : keys_) {
        (void)other;
        for (uint32_t on : keys) {
            if (!aServer_StreamKeyCovers(key, on)) continue;
            // The device's answer to a set: option with both request bits,
            // the bare index.
            const uint8_t data[3] = {kStreamClass, uint8_t(aUEI_OPTION_GET | aUEI_OPTION_SET | kOff),
                                     uint8_t(packet.data[2] & aUEI_INDEX_MASK)};
            *answer = aServer_MakePacket(packet.address, sizeof data, data);
            return true;
        }
    }
    return false;
}

size_t aServerStreamShares::keyCount(const std::string& identity) const {
    auto it = keys_.find(identity);
    return it == keys_.end() ? 0 : it->second.size();
}
