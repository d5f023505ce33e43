/*
 * Tracks the stream keys each client has turned on, per module address, so that one client's
 * stream-off does not stop a stream another client still watches. offer looks only at 7-byte set
 * packets of the stream class. An on is recorded and passed through. An off erases the sender's
 * covered keys, and it is either passed through or, when other clients still watch, answered right
 * here. forget drops a departed client's keys and returns off packets for the keys that no other
 * client holds.
 */
#include "aServer_StreamShares.h"

#include "aServer_Frames.h"
#include "aUEI.h"

namespace {

constexpr uint8_t kStreamClass = 0x5D;
constexpr uint8_t kOn = 1;
constexpr uint8_t kOff = 2;

}  // namespace

// The top byte must match exactly, and each lower byte of off is a wildcard when it is 0xFF. For
// example, off 0x01FF0203 covers on 0x01070203 but not 0x02070203 or 0x01070204.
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
    // A set without the get bit is a client's request, while the device's answer to a set carries
    // both bits.
    if (!(option & aUEI_OPTION_SET) || (option & aUEI_OPTION_GET)) return false;
    const uint32_t key = aUEI_RetrieveInt(&packet.data[3]);
    const uint8_t address = packet.address;
    if ((option & aUEI_OPTION_MASK) == kOn) {
        std::set<uint64_t>& own = keys_[identity];
        // Keys sit in a set, so repeats count once; past kMaxKeysPerClient keys, further ons go
        // unrecorded but are still passed through.
        if (own.size() < kMaxKeysPerClient) own.insert(uint64_t(address) << 32 | key);
        return false;
    }
    if ((option & aUEI_OPTION_MASK) != kOff) return false;
    auto mine = keys_.find(identity);
    if (mine != keys_.end()) {
        for (auto it = mine->second.begin(); it != mine->second.end();) {
            const bool covered =
                uint8_t(*it >> 32) == address && aServer_StreamKeyCovers(key, uint32_t(*it));
            it = covered ? mine->second.erase(it) : std::next(it);
        }
        if (mine->second.empty()) keys_.erase(mine);
    }
    // False lets the off go on; true means *answer holds the reply the device gives to a set.
    if (!watchedByOthers(identity, address, key)) return false;
    // The device's answer to a set: option with both request bits, the bare
    // index.
    const uint8_t data[3] = {kStreamClass, uint8_t(aUEI_OPTION_GET | aUEI_OPTION_SET | kOff),
                             uint8_t(packet.data[2] & aUEI_INDEX_MASK)};
    *answer = aServer_MakePacket(packet.address, sizeof data, data);
    return true;
}

bool aServerStreamShares::watchedByOthers(const std::string& identity, uint8_t address,
                                          uint32_t off) const {
    for (const auto& [other, keys] : keys_) {
        if (other == identity) continue;
        for (uint64_t on : keys)
            if (uint8_t(on >> 32) == address && aServer_StreamKeyCovers(off, uint32_t(on)))
                return true;
    }
    return false;
}

std::vector<aPacket> aServerStreamShares::forget(const std::string& identity) {
    std::vector<aPacket> offs;
    auto mine = keys_.find(identity);
    if (mine == keys_.end()) return offs;
    const std::set<uint64_t> keys = std::move(mine->second);
    keys_.erase(mine);
    for (uint64_t entry : keys) {
        const uint8_t address = uint8_t(entry >> 32);
        const uint32_t key = uint32_t(entry);
        if (watchedByOthers(identity, address, key)) continue;
        // Built like a client's off, with the key's bytes from high to low in data[3] to data[6],
        // where offer reads a key from.
        const uint8_t data[7] = {kStreamClass,       uint8_t(aUEI_OPTION_SET | kOff),
                                 aUEI_SPEC_REQUEST,  uint8_t(key >> 24),
                                 uint8_t(key >> 16), uint8_t(key >> 8),
                                 uint8_t(key)};
        offs.push_back(aServer_MakePacket(address, sizeof data, data));
    }
    return offs;
}

size_t aServerStreamShares::keyCount(const std::string& identity) const {
    auto it = keys_.find(identity);
    return it == keys_.end() ? 0 : it->second.size();
}
