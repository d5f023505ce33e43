/*
 * Answers UEI get and set requests for a module's system options from a fixed table of option
 * numbers, each with a kind (byte, 32-bit int, byte run or call) and flags for whether get and set
 * are allowed. handle parses the request, checks the index, then that the option exists, then the
 * permission, and passes it to get or set; hasUEI applies the same checks without a packet and
 * sampleWidth gives the reply width of readable options. get replies from the module's settings,
 * its config or fixed values. set writes settings or runs module actions, and gathers byte-run
 * options over several requests in collector_ and collecting_, which persist between calls.
 */
#include "SystemEntity.h"

#include "EventLog.h"
#include "Module.h"

namespace sim {

namespace {
using K = SystemEntity::Kind;
// Entries read as number, kind, get allowed, set allowed: call options such as 10 (save) are
// set-only, and read-only options such as 1 never reach set's switch.
const SystemEntity::Option kOptions[] = {
    {1, K::Byte, true, false},   // module address
    {2, K::Byte, true, true},    // router address
    {3, K::Byte, true, true},    // heartbeat interval (100 ms units)
    {4, K::Byte, true, true},    // LED
    {6, K::Byte, true, true},    // boot slot
    {7, K::Int, true, false},    // firmware version (packed)
    {8, K::Byte, true, false},   // model
    {9, K::Int, true, false},    // serial number
    {10, K::Call, false, true},  // save
    {11, K::Call, false, true},  // reset
    {12, K::Int, true, false},   // input voltage
    {13, K::Byte, true, false},  // hardware offset
    {14, K::Byte, true, false},  // base address
    {15, K::Byte, true, true},   // software offset
    {16, K::Byte, true, false},  // router address setting
    {20, K::Byte, false, true},  // route to me
    {21, K::Int, true, false},   // input current
    {22, K::Int, true, false},   // uptime
    {23, K::Int, true, false},   // maximum temperature
    {24, K::Call, false, true},  // log events
    {25, K::Int, true, false},   // unregulated voltage
    {26, K::Int, true, false},   // unregulated current
    {27, K::Int, true, false},   // temperature
    {28, K::Int, true, false},   // minimum temperature
    {29, K::Byte, true, false},  // input power source
    {30, K::Byte, true, true},   // input power behaviour
    {31, K::Bytes, true, true},  // input power behaviour config (32-bit words)
    {32, K::Bytes, true, true},  // name
    {33, K::Int, true, false},   // power limit
    {34, K::Int, true, true},    // power limit maximum
    {35, K::Int, true, false},   // power limit state
    {37, K::Call, false, true},  // reset to factory defaults
    {38, K::Byte, true, true},   // link interface
    {39, K::Int, true, false},   // unique identifier, indexes 0..3
    {40, K::Int, true, false},   // hardware version
    {41, K::Int, true, false},   // errors
    {42, K::Byte, true, true},   // LED maximum brightness
    {43, K::Int, true, false},   // build
    {45, K::Int, true, false},   // protocol features
};
// Longest name accepted by a set of option 32, in bytes.
constexpr size_t kMaxName = 32;
constexpr uint8_t kUniqueIdentifier = 39;

// Options answer at index 0 only, except the four words of the unique identifier.
bool indexInRange(uint8_t option, uint8_t index) {
    // Example: option 39 at index 2 passes and at index 4 fails; option 1 at index 1 fails.
    return index == 0 || (option == kUniqueIdentifier && index < 4);
}
constexpr size_t kMaxPowerConfig = 64;

// Wraps putBE32 so a 32-bit value can be handed straight to replyUEI as a byte vector.
std::vector<uint8_t> be32(uint32_t v) {
    std::vector<uint8_t> o;
    putBE32(o, v);
    return o;
}
}  // namespace

// Linear search of the table; numbers missing from it, such as 5 or 44, give null.
const SystemEntity::Option* SystemEntity::find(uint8_t option) {
    for (const Option& o : kOptions)
        if (o.number == option) return &o;
    return nullptr;
}

// Checks in the same order as handle, so both report the same error: an unknown option at a
// nonzero index gives an index error, not an invalid option. Flag 0x40 tests get permission and
// 0x80 set permission.
uint8_t SystemEntity::hasUEI(uint8_t option, uint8_t index, uint8_t flags) const {
    const Option* o = find(option);
    if (!o) return index != 0 ? aErrIndexRange : aErrInvalidOption;
    if (!indexInRange(option, index)) return aErrIndexRange;
    if ((flags & 0x40) && !o->get) return aErrPermission;
    if ((flags & 0x80) && !o->set) return aErrPermission;
    return aErrNone;
}

// Byte options sample 1 byte and Int options 4; byte runs, calls and set-only options give 0.
int SystemEntity::sampleWidth(uint8_t option) const {
    const Option* o = find(option);
    if (!o || !o->get) return 0;
    return o->kind == Kind::Byte ? 1 : o->kind == Kind::Int ? 4 : 0;
}

// A request that fails to parse gets no reply; one that is neither get nor set gets a parameter
// error before any option lookup.
void SystemEntity::handle(Context& c, const Packet& in) {
    UeiRequest r;
    if (!UeiRequest::parse(in, r)) return;  // too short to answer
    if (!r.isGet() && !r.isSet()) {
        replyUEIError(c, r, aErrParam);
        return;
    }
    const Option* o = find(r.option());
    if (!indexInRange(r.option(), r.index()) || (!o && r.index() != 0)) {
        replyUEIError(c, r, aErrIndexRange);
        return;
    }
    if (!o) {
        replyUEIError(c, r, aErrInvalidOption);
        return;
    }
    if ((r.isGet() && !o->get) || (r.isSet() && !o->set)) {
        replyUEIError(c, r, aErrPermission);
        return;
    }
    if (r.isGet())
        get(c, r, *o);
    else
        set(c, r, *o);
}

// The two lambdas send one byte or a four-byte word; every case returns through them or through a
// byte-run or error reply.
void SystemEntity::get(Context& c, const UeiRequest& r, const Option& o) {
    Module& m = c.module;
    const Module::Settings& s = m.settings();
    auto byte = [&](uint8_t v) { replyUEI(c, r, {v}); };
    auto word = [&](uint32_t v) { replyUEI(c, r, be32(v)); };
    switch (o.number) {
        case 1:
            return byte(m.address());
        case 2:
            return byte(s.routerAddress);
        case 3:
            return byte(s.heartbeatInterval);
        case 4:
            return byte(s.led);
        case 6:
            return byte(s.bootSlot);
        case 7:
            return word(m.packedVersion());
        case 8:
            return byte(m.config().model);
        case 9:
            return word(m.config().serial);
        case 12:
            // Sensor options answer fixed values; the module's state does not change them.
            return word(5000000);  // microvolts
        case 13:
            return byte(0);
        case 14:
            return byte(m.config().address);
        case 15:
            return byte(s.softwareOffset);
        case 16:
            return byte(s.routerAddress);
        case 21:
            return word(250000);  // microamps
        case 22:
            return word(uint32_t(secondsSinceStart()));
        case 23:
            // Signed readings go through int32_t first, so a negative value such as -5000000 at
            // option 28 reaches the reply as its two's-complement 32-bit pattern.
            return word(uint32_t(int32_t(45000000)));  // micro-degrees C
        case 25:
            return word(uint32_t(int32_t(5100000)));
        case 26:
            return word(uint32_t(int32_t(300000)));
        case 27:
            return word(uint32_t(int32_t(35000000)));
        case 28:
            return word(uint32_t(int32_t(-5000000)));
        case 29:
            return byte(1);
        case 30:
            return byte(s.inputPowerBehavior);
        case 31:
            return replyUEIBytes(c, r, s.inputPowerBehaviorConfig);
        case 32:
            return replyUEIBytes(c, r, std::vector<uint8_t>(s.name.begin(), s.name.end()));
        case 33:
            return word(15000);
        case 34:
            return word(s.powerLimitMax);
        case 35:
            return word(0);
        case 38:
            return byte(s.linkInterface);
        case kUniqueIdentifier: {
            // The word comes as a subindex: the request's one-byte value.
            const uint8_t word_index = r.value.size() == 1 ? r.value[0] : r.index();
            // handle checked only the request index; the value byte is not checked there, so a
            // subindex of 4 or more is rejected here.
            if (word_index >= 4) return replyUEIError(c, r, aErrIndexRange);
            return word(m.config().uid[word_index]);
        }
        case 40:
            return word(0x00010000);
        case 41:
            return word(0);
        case 42:
            return byte(s.ledMaxBrightness);
        case 43:
            return word(m.config().build);
        case 45:
            return word(m.config().features);
        default:
            return replyUEIError(c, r, aErrInvalidOption);
    }
}

// Every accepted set replies with an empty value; refused ones get an error reply and leave the
// settings as they were.
void SystemEntity::set(Context& c, const UeiRequest& r, const Option& o) {
    Module& m = c.module;
    Module::Settings& s = m.settings();
    if (o.kind == Kind::Bytes) {
        // Chunks of one option must follow each other; a chunk for the other byte-run option
        // throws away what was gathered so far.
        if (collecting_ != o.number) {
            collector_.clear();
            collecting_ = o.number;
        }
        ByteRunCollector::Result res = collector_.add(r.value);
        if (res == ByteRunCollector::kMore) return;  // the reply follows the last chunk
        // Cleared before any error reply, so the next chunk of either option starts a fresh run.
        collecting_ = 0;
        if (res == ByteRunCollector::kError) return replyUEIError(c, r, aErrPacket);
        const std::vector<uint8_t>& b = collector_.bytes();
        if (o.number == 32) {
            if (b.size() > kMaxName) return replyUEIError(c, r, aErrSize);
            s.name.assign(b.begin(), b.end());
        } else {
            // Example: 12 bytes (three words) are stored, while 10 bytes or 68 bytes get a size
            // error.
            if (b.size() % 4 != 0 || b.size() > kMaxPowerConfig)
                return replyUEIError(c, r, aErrSize);
            s.inputPowerBehaviorConfig = b;
        }
        collector_.clear();
        return replyUEI(c, r, {});
    }
    // Call options must come with an empty value; for example a set of option 34 needs exactly 4
    // bytes and one of option 2 exactly 1.
    size_t want = o.kind == Kind::Byte ? 1 : o.kind == Kind::Int ? 4 : 0;
    if (r.value.size() != want) return replyUEIError(c, r, aErrSize);
    // Int values are read separately, so v8 stays 0 for them.
    uint8_t v8 = want == 1 ? r.value[0] : 0;
    switch (o.number) {
        case 2:
            s.routerAddress = v8;
            break;
        case 3:
            s.heartbeatInterval = v8;
            break;
        case 4:
            s.led = v8;
            break;
        case 6:
            // Only slots 0 and 1 are accepted.
            if (v8 > 1) return replyUEIError(c, r, aErrRange);
            s.bootSlot = v8;
            break;
        case 10:
            m.saveSettings();
            break;
        case 11:
            // Answer first; the link drops once the reply is out.
            replyUEI(c, r, {});
            m.requestReboot(m.config().rebootMs);
            return;
        case 15:
            s.softwareOffset = v8;
            break;
        case 20:
            s.routeToMe = v8 != 0;
            break;
        case 24:
            break;
        case 30:
            s.inputPowerBehavior = v8;
            break;
        case 34:
            s.powerLimitMax = getBE32(r.value.data());
            break;
        case 37:
            m.factoryReset();
            break;
        case 38:
            s.linkInterface = v8;
            break;
        case 42:
            s.ledMaxBrightness = v8;
            break;
        default:
            return replyUEIError(c, r, aErrInvalidOption);
    }
    // Reached by every accepted case except reset, which has already answered.
    replyUEI(c, r, {});
}

}  // namespace sim
