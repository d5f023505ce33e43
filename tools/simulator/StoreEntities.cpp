/*
 * Implements slot storage (slots opened by handle, then read or written in chunks) and factory
 * data (transfers by index spread over several packets), and persists both to a text state file.
 * loadStoreState runs lazily on the first store or factory packet. saveStoreState rewrites the
 * file after a write handle closes or a factory write completes. storeFault lets a module
 * misbehave: "silent", "open-error", "short-read" or "checksum".
 */
#include "StoreEntities.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "EventLog.h"
#include "Module.h"

namespace sim {

namespace {

// The module's store misbehaviour, if any (store-fault=).
bool fault(const Context& c, const char* kind) {
    return c.module.config().storeFault == kind;
}

std::string toHex(const std::vector<uint8_t>& b) {
    // Two uppercase hex digits per byte.
    static const char digits[] = "0123456789ABCDEF";
    std::string s;
    for (uint8_t x : b) {
        s.push_back(digits[x >> 4]);
        s.push_back(digits[x & 15]);
    }
    return s;
}

bool fromHex(const std::string& s, std::vector<uint8_t>& out) {
    // An odd length or a bad pair fails the whole string. An empty string gives no bytes and
    // succeeds.
    if (s.size() % 2) return false;
    out.clear();
    for (size_t i = 0; i < s.size(); i += 2) {
        unsigned v;
        if (std::sscanf(s.c_str() + i, "%2x", &v) != 1) return false;
        out.push_back(uint8_t(v));
    }
    return true;
}

}  // namespace

void loadStoreState(Module& module) {
    auto* slots = dynamic_cast<StoreSlotEntity*>(module.entity(StoreSlotEntity::kCommand));
    auto* factory = dynamic_cast<FactoryDataEntity*>(module.entity(FactoryDataEntity::kCommand));
    if (!slots || slots->stateLoaded) return;
    // Set before the path check, so loading runs at most once per module even without a state
    // file.
    slots->stateLoaded = true;
    const std::string& path = module.config().stateFile;
    if (path.empty()) return;
    // If the file cannot be opened, getline fails at once and nothing is loaded.
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string kind, hex;
        unsigned a = 0, b = 0;
        std::vector<uint8_t> bytes;
        words >> kind;
        // Lines of unknown kind, or with a store or index out of range, are skipped. Slot numbers
        // are not checked against storeSlots here.
        if (kind == "slot" && slots && (words >> a >> b) && a < StoreSlotEntity::kStores) {
            words >> hex;
            if (fromHex(hex, bytes)) slots->setSlot(uint8_t(a), uint8_t(b), bytes);
        } else if (kind == "factory" && factory && (words >> a) &&
                   a < FactoryDataEntity::kIndexes) {
            words >> hex;
            if (fromHex(hex, bytes)) factory->setData(a, bytes);
        }
    }
}

void saveStoreState(Module& module, EventLog& log) {
    const std::string& path = module.config().stateFile;
    if (path.empty()) return;
    auto* slots = dynamic_cast<StoreSlotEntity*>(module.entity(StoreSlotEntity::kCommand));
    auto* factory = dynamic_cast<FactoryDataEntity*>(module.entity(FactoryDataEntity::kCommand));
    // Written to a temporary file and then renamed over the real one. On a write failure the
    // temporary file is removed and the old file stays. Empty slots are not written.
    std::string tmp = path + ".tmp";
    {
        std::ofstream out(tmp, std::ios::trunc);
        if (slots)
            for (const auto& [key, bytes] : slots->slots())
                if (!bytes.empty())
                    out << "slot " << int(key.first) << ' ' << int(key.second) << ' '
                        << toHex(bytes) << '\n';
        if (factory)
            for (size_t i = 0; i < FactoryDataEntity::kIndexes; ++i)
                if (!factory->data()[i].empty())
                    out << "factory " << i << ' ' << toHex(factory->data()[i]) << '\n';
        out.flush();
        if (!out) {
            log.write("ignored", JsonObject()
                                     .str("serial", module.serialText())
                                     .str("reason", "cannot write state file")
                                     .str("data", path));
            std::remove(tmp.c_str());
            return;
        }
    }
    std::rename(tmp.c_str(), path.c_str());
}

void StoreSlotEntity::handle(Context& c, const Packet& in) {
    const std::vector<uint8_t>& d = in.data;
    if (d.size() < 3) return;
    if (fault(c, "silent")) return;
    loadStoreState(c.module);
    const ModuleConfig& cfg = c.module.config();
    uint8_t sub = d[1];
    // The error reply carries sub|0x80, byte 2 and, for subs up to 4, the slot byte (0 if absent),
    // then the code.
    auto error = [&](aErr e) {
        std::vector<uint8_t> r{4, uint8_t(sub | 0x80), d[2]};
        if (sub <= 4) r.push_back(d.size() > 3 ? d[3] : 0);
        r.push_back(uint8_t(e));
        c.reply(std::move(r));
    };
    // Subs 1 to 4 address (store, slot): 1 gives capacity, 2 the current size, 3 opens for reading
    // and 4 opens for writing.
    if (sub >= 1 && sub <= 4) {
        if (d.size() != 4) return error(aErrShortCommand);
        uint8_t store = d[2], s = d[3];
        if (store >= kStores || s >= cfg.storeSlots) return error(aErrIndexRange);
        std::vector<uint8_t> r{4, sub, store, s};
        if (sub == 1) {
            putBE16(r, uint16_t(cfg.slotCapacity));
            return c.reply(std::move(r));
        }
        if (sub == 2) {
            putBE16(r, uint16_t(slot(store, s).size()));
            return c.reply(std::move(r));
        }
        if (fault(c, "open-error")) return error(aErrPermission);
        for (const auto& [h, o] : open_)
            if (o.store == store && o.slot == s) return error(aErrBusy);
        if (open_.size() >= 8) return error(aErrResource);
        while (nextHandle_ == 255 || open_.count(nextHandle_)) ++nextHandle_;
        uint8_t handle = nextHandle_++;
        open_[handle] = Open{store, s, sub == 4, 0};
        if (sub == 4) slot(store, s).clear();  // a load replaces the contents
        r.push_back(handle);
        return c.reply(std::move(r));
    }
    if (sub < 6 || sub > 8) return error(aErrParam);
    auto it = open_.find(d[2]);
    if (it == open_.end()) return error(aErrNotFound);
    Open& o = it->second;
    std::vector<uint8_t>& bytes = slot(o.store, o.slot);
    if (sub == 6) {
        if (o.write) return error(aErrMode);
        if (fault(c, "short-read")) return c.reply({4, 6, d[2]});  // no bytes at all
        // Up to 25 bytes from the handle's position. Example: 60 bytes read as 25, 25, 10, then a
        // reply with no data.
        size_t n = std::min<size_t>(25, bytes.size() - o.pos);
        std::vector<uint8_t> r{4, 6, d[2]};
        r.insert(r.end(), bytes.begin() + long(o.pos), bytes.begin() + long(o.pos + n));
        o.pos += n;
        return c.reply(std::move(r));
    }
    if (sub == 7) {
        if (!o.write) return error(aErrMode);
        // A chunk holds 1 to 25 bytes and must fit slotCapacity. The reply carries the chunk's
        // byte sum modulo 256.
        size_t n = d.size() - 3;
        if (n == 0 || n > 25) return error(aErrSize);
        if (bytes.size() + n > cfg.slotCapacity) return error(aErrOverrun);
        uint8_t sum = 0;
        for (size_t i = 3; i < d.size(); ++i) sum = uint8_t(sum + d[i]);
        bytes.insert(bytes.end(), d.begin() + 3, d.end());
        if (fault(c, "checksum")) sum = uint8_t(sum + 1);
        return c.reply({4, 7, d[2], sum});
    }
    // Only closing a write handle rewrites the state file.
    bool wrote = o.write;
    open_.erase(it);
    if (wrote) saveStoreState(c.module, c.log);
    c.reply({4, 8, d[2], 0});
}

void FactoryDataEntity::handle(Context& c, const Packet& in) {
    const std::vector<uint8_t>& d = in.data;
    if (d.size() < 2) return;
    if (fault(c, "silent")) return;
    loadStoreState(c.module);
    // The high nibble holds flags and the low nibble the index. Exactly 0x20 ends a transfer with
    // a 16-bit total.
    uint8_t flags = d[1] & 0xF0;
    uint8_t index = d[1] & 0x0F;
    auto error = [&](uint8_t idx, aErr e) { c.reply({0x5E, uint8_t(idx | 0x80), uint8_t(e)}); };
    if (d[1] == 0x20) {  // end of a transfer, with the total
        // A transfer must be in progress. index_ is reset before the total is checked, so a
        // mismatch aborts the transfer.
        if (d.size() != 4 || index_ < 0) return error(0, aErrParam);
        size_t total = getBE16(&d[2]);
        bool writing = writing_;
        // The total must equal the bytes received when writing, or the bytes sent when reading.
        size_t done = writing ? incoming_.size() : pos_;
        int idx = index_;
        index_ = -1;
        if (total != done) return error(0, aErrSize);
        if (writing) {
            // Written bytes are staged and replace the stored data only on a matching end.
            data_[size_t(idx)] = incoming_;
            saveStoreState(c.module, c.log);
        }
        return c.reply({0x5E, 0});
    }
    // 0x40 starts a transfer and 0x10 makes it a write. A continuation must repeat the same index
    // and direction.
    bool first = flags & 0x40;
    bool write = flags & 0x10;
    if (first) {
        index_ = index;
        writing_ = write;
        pos_ = 0;
        incoming_.clear();
    } else if (index_ != index || writing_ != write) {
        return error(index, aErrParam);  // a continuation without a start
    }
    if (write) {
        size_t n = d.size() - 2;
        // Overflow past kMaxBytes aborts the whole transfer.
        if (incoming_.size() + n > kMaxBytes) {
            index_ = -1;
            return error(index, aErrOverrun);
        }
        incoming_.insert(incoming_.end(), d.begin() + 2, d.end());
        return c.reply({0x5E, index});
    }
    const std::vector<uint8_t>& bytes = data_[index];
    // Reads go out in chunks of up to 26 bytes from pos_.
    size_t n = std::min<size_t>(26, bytes.size() - pos_);
    std::vector<uint8_t> r{0x5E, index};
    r.insert(r.end(), bytes.begin() + long(pos_), bytes.begin() + long(pos_ + n));
    pos_ += n;
    c.reply(std::move(r));
}

}  // namespace sim
