/*
 * Simulates one module. Each host packet goes either to a module behind this one or to the entity
 * registered under the packet's first data byte, after forced errors from the config have had
 * their turn. The settings start from the config and are copied into saved_ at construction, at a
 * factory reset and on save. streamSamples reuses each entity's own get handling, so a sample
 * carries the value that a get would answer at that moment.
 */
#include "Module.h"

#include <algorithm>
#include <cstdio>

#include "EventLog.h"

namespace sim {

Module::Module(const ModuleConfig& config, EventLog& log)
    : config_(config), log_(log), address_(config.address) {
    settings_.routerAddress = config.address;
    settings_.name = config.name;
    // The heartbeat is rounded up to units of 100 ms and capped at 255: 1000 gives 10, 150 gives
    // 2, 30000 gives 255, and 0 stays 0 (no heartbeats).
    settings_.heartbeatInterval = uint8_t(std::min(255u, (config.heartbeatMs + 99) / 100));
    saved_ = settings_;
    installStandardEntities(*this);
}

Module::~Module() = default;

std::string Module::serialText() const {
    char b[16];
    // Eight upper-case hex digits, zero-padded: serial 0x1A gives "0000001A".
    std::snprintf(b, sizeof b, "%08X", config_.serial);
    return b;
}

uint32_t Module::packedVersion() const {
    return packVersion(config_.versionMajor, config_.versionMinor, config_.versionPatch);
}

void Module::registerEntity(uint8_t command, std::unique_ptr<Entity> entity) {
    // A second registration for the same command replaces the first entity, and the first one is
    // destroyed.
    entities_[command] = std::move(entity);
}

Entity* Module::entity(uint8_t command) const {
    auto it = entities_.find(command);
    return it == entities_.end() ? nullptr : it->second.get();
}

// Links both ways: the router finds the module by its address, and both the module's current and
// saved router address point here. A second module at the same address replaces the first in
// behind_.
void Module::attach(Module* behind) {
    behind_[behind->address()] = behind;
    behind->router_ = this;
    behind->settings_.routerAddress = address_;
    behind->saved_.routerAddress = address_;
}

Module* Module::behindAt(uint8_t address) const {
    auto it = behind_.find(address);
    return it == behind_.end() ? nullptr : it->second;
}

bool Module::serves(uint8_t address) const {
    return address == address_ || behindAt(address) != nullptr;
}

// Hands out the pending delay once and clears it to -1, so each request is taken a single time. A
// result of -1 means no reboot is pending.
int Module::takeRebootRequest() {
    int r = rebootRequestMs_;
    rebootRequestMs_ = -1;
    return r;
}

void Module::factoryReset() {
    Settings fresh;
    // Unlike the constructor, the router address is taken from an attached router, so a module
    // behind a router still points at it after the reset.
    fresh.routerAddress = router_ ? router_->address() : address_;
    fresh.name = config_.name;
    fresh.heartbeatInterval = uint8_t(std::min(255u, (config_.heartbeatMs + 99) / 100));
    settings_ = fresh;
    saved_ = fresh;
}

unsigned Module::heartbeatMs() const {
    // The inverse of the constructor's rounding: an interval of 10 gives 1000 ms.
    return unsigned(settings_.heartbeatInterval) * 100;
}

void Module::dispatch(const Packet& in, std::vector<Packet>& out) {
    // A packet for another address is forwarded only to a module attached here, which then handles
    // it as its own. Any other address is dropped without a log entry.
    if (in.address != address_) {
        Module* m = behindAt(in.address);
        if (m) {
            log_.write("routed", JsonObject()
                                     .str("router", serialText())
                                     .str("serial", m->serialText())
                                     .num("address", in.address));
            m->dispatch(in, out);
        }
        return;
    }
    if (in.data.empty()) return;  // handled by the link layer (address query)
    // Forced errors are checked before the entity lookup, so they also apply to classes that have
    // no entity. The first matching entry wins, and the request gets no other reply.
    UeiRequest forced;
    if (isUEICommand(in.data[0]) && UeiRequest::parse(in, forced)) {
        for (const ModuleConfig::ForcedError& f : config_.forcedErrors) {
            if (f.command == forced.command && f.option == forced.option()) {
                Context c{*this, out, log_};
                replyUEIError(c, forced, aErr(f.code));
                return;
            }
        }
    }
    Entity* e = entity(in.data[0]);
    if (!e) {
        UeiRequest r;
        // Unknown UEI classes get an error reply; unknown raw commands are ignored.
        if (isUEICommand(in.data[0]) && UeiRequest::parse(in, r) && (r.optionByte & 0xC0)) {
            Context c{*this, out, log_};
            replyUEIError(c, r, aErrInvalidEntity);
        } else {
            log_.write("ignored", JsonObject()
                                      .str("serial", serialText())
                                      .num("address", in.address)
                                      .str("data", hex(in.data.data(), in.data.size())));
        }
        return;
    }
    Context c{*this, out, log_};
    e->handle(c, in);
}

}  // namespace sim

namespace sim {

// Each key is kept once; adding the same key again has no effect.
void Module::addStream(uint32_t key) {
    for (uint32_t k : streams_)
        if (k == key) return;
    streams_.push_back(key);
}

// Matches byte by byte, and 0xFF in the key matches any value. Key 0x02FFFFFF removes every stream
// of address 2, and 0x0215FF03 removes every option of command 0x15 at index 3.
void Module::removeStreams(uint32_t key) {
    auto matches = [key](uint32_t k) {
        for (int shift = 0; shift < 32; shift += 8) {
            uint8_t want = uint8_t(key >> shift), have = uint8_t(k >> shift);
            if (want != 0xFF && want != have) return false;
        }
        return true;
    };
    streams_.erase(std::remove_if(streams_.begin(), streams_.end(), matches), streams_.end());
}

// For each key, the address and command are resolved to an entity. An option wildcard expands to
// 0..63, options with width 0 are skipped, and each subindex (or a single pass when there are
// none) runs a get and wraps its value in a sample. Keys without a module or entity yield nothing.
std::vector<Packet> Module::streamSamples(uint64_t micros) {
    std::vector<Packet> out;
    for (uint32_t key : streams_) {
        uint8_t address = uint8_t(key >> 24), command = uint8_t(key >> 16);
        uint8_t option = uint8_t(key >> 8), index = uint8_t(key);
        Module* m = address == address_ ? this : behindAt(address);
        Entity* e = m ? m->entity(command) : nullptr;
        if (!e) continue;
        // An index wildcard samples index 0 only.
        if (index == 0xFF) index = 0;
        for (int opt = option == 0xFF ? 0 : option; opt <= (option == 0xFF ? 63 : option); ++opt) {
            int width = e->sampleWidth(uint8_t(opt));
            if (width == 0) continue;
            int subs = e->sampleSubindexes(uint8_t(opt));
            for (int sub = 0; sub < std::max(subs, 1); ++sub) {
                // The value is what a get (with the subindex) would answer now.
                Packet get;
                get.address = m->address();
                get.data = {command, uint8_t(0x40 | opt), uint8_t(0x20 | index)};
                if (subs) get.data.push_back(uint8_t(sub));
                std::vector<Packet> reply;
                Context c{*m, reply, log_};
                e->handle(c, get);
                // A reply is used only when exactly one packet arrives with 3 header bytes plus
                // width value bytes and bit 7 of its third byte clear. For example, width 2 needs
                // 5 data bytes.
                if (reply.size() != 1 || reply[0].data.size() != size_t(3 + width) ||
                    (reply[0].data[2] & 0x80))
                    continue;
                // The type is 1, 2 or 3 for values of 1, 2 or 4 bytes, plus 4 when subindexes are
                // present, which gives types 5 to 7 with a subindex byte.
                uint8_t type = width == 1 ? 1 : width == 2 ? 2 : 3;
                Packet s;
                s.address = m->address();
                s.data = {command, uint8_t(opt), uint8_t(index | 0x40), uint8_t(type + (subs ? 4 : 0))};
                if (subs) s.data.push_back(uint8_t(sub));
                // The timestamp goes out as a 64-bit big-endian count of microseconds, high word
                // first. The value bytes copied from the reply follow, then a trailing zero byte.
                putBE32(s.data, uint32_t(micros >> 32));
                putBE32(s.data, uint32_t(micros));
                s.data.insert(s.data.end(), reply[0].data.begin() + 3, reply[0].data.end());
                s.data.push_back(0);
                out.push_back(std::move(s));
            }
        }
    }
    return out;
}

}  // namespace sim
