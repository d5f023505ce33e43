// EntityClass: UEI get, set and call exchanges for one entity of a module.
#include "Entity.h"

#include <cstring>
#include <type_traits>

#include "Link.h"
#include "Module.h"

namespace Morvanex {
namespace Lumivance {

namespace {

constexpr unsigned long kReplyWaitMs = 1000;
// Marks a message whose reply has not set a value type yet.
constexpr ueiType kNoReplyType = 0xFFFFFFFFu;

// The device's error code of an error reply; a reply that claims an error
// but carries no code is still a failure.
aErr errorReplyCode(const uei& message) {
    return message.value.byteVal != 0 ? static_cast<aErr>(message.value.byteVal) : aErrUnknown;
}

bool isErrorReply(const uei& message) {
    return (message.specifier & aUEI_SPEC_ERROR) != 0;
}

// Zeroes the whole uei, so module, option, specifier, size and value.raw all start at 0 and only
// the type is set. The getUEI* wrappers rely on this zeroing when they fill in just the subindex
// byte.
uei makeMessage(ueiType type) {
    uei message;
    std::memset(&message, 0, sizeof message);
    message.type = type;
    return message;
}

// State of the byte-run reply filter. It begins with the uei message that
// the link's receiveUEI hands to the filter as its state.
struct BytesState {
    // Must stay the first member. sUEIBytesFilter receives &message and casts it back to the whole
    // BytesState, which holds only because the struct is standard layout and this is its first
    // member.
    uei message;
    unsigned char module;
    unsigned char command;
    unsigned char option;
    unsigned char index;
    // Cursor into the caller's buffer, moved past each accepted chunk.
    unsigned char* write;
    // Sequence number of the next chunk to accept. It starts at 0 and wraps after 127.
    unsigned char expected;
    bool more;
    size_t bufferLength;
    // The caller's running byte count. It also bounds the copy against bufferLength, and it keeps
    // the partial count when a later chunk fails.
    size_t* unloaded;
    // Result of the last packet the filter took. getUEIBytes returns it when it is not aErrNone.
    aErr error;
};

// Accepts the next chunk of a byte run (or an error reply) and copies its
// payload into the caller's buffer. A chunk with another sequence number
// stays queued.
uint8_t sUEIBytesFilter(const aPacket* packet, void* reference) {
    BytesState* s = reinterpret_cast<BytesState*>(static_cast<uei*>(reference));
    // Returning 0 leaves the packet queued for other readers. Anything shorter than 3 bytes cannot
    // carry the command, option and specifier.
    if (!aVALIDPACKET(packet) || packet->address != s->module || packet->length <= 2) return 0;
    const uint8_t* d = packet->data;
    if (d[0] != s->command || d[1] != s->option || (d[2] & aUEI_INDEX_MASK) != s->index) return 0;
    // An error reply ends the run: the packet is consumed, and its code comes from d[3], or is
    // aErrUnknown when absent or 0.
    if (d[2] & aUEI_SPEC_ERROR) {
        s->error = packet->length > 3 && d[3] != 0 ? static_cast<aErr>(d[3]) : aErrUnknown;
        return 1;
    }
    if (packet->length < 4) return 0;  // no sequence byte: not a chunk
    // An out-of-order chunk stays queued, so it can still match once `expected` reaches its
    // number.
    if (aUEI_getBytesSequence(packet) != s->expected) return 0;
    // Four bytes of every chunk are not payload. For example, a packet of length 12 copies 8 bytes
    // starting at d[3].
    size_t payload = packet->length - 4u;
    // The check runs before the copy. With bufferLength 10, 8 bytes already unloaded and a payload
    // of 4, 12 > 10 gives aErrMemory, and the 8 bytes stay in the buffer.
    if (*s->unloaded + payload > s->bufferLength) {
        s->error = aErrMemory;
        return 1;
    }
    std::memcpy(s->write, &d[3], payload);
    s->write += payload;
    *s->unloaded += payload;
    // When this flag clears, getUEIBytes stops its receive loop.
    s->more = aUEI_getBytesContinue(packet) != 0;
    s->error = aErrNone;
    return 1;
}

}  // namespace

// Holds the entity's address: module, command (the entity class) and index, all set by init. Until
// init gives a module, link() is null and every exchange returns aErrResource.
struct EntityClass::impl {
    explicit impl(EntityClass& o) : owner(o) {}
    EntityClass& owner;
    Module* module = nullptr;
    unsigned char command = 0;
    unsigned char index = 0;

    Link* link() const { return module ? module->getLink() : nullptr; }

    // The get exchange. With `expected` other than kNoReplyType the reply
    // must carry a value of that type (aErrSize otherwise).
    aErr get(unsigned char option, uei* message, ueiType expected);
    aErr set(unsigned char option, uei* message, bool withSubindex, unsigned char subindex);
};

// First tries the link's stream cache. Only when that gives aErrNone or aErrStreamStale is the
// value returned without a request; any other result falls through to a request and reply exchange
// with the device.
aErr EntityClass::impl::get(unsigned char option, uei* message, ueiType expected) {
    Link* l = link();
    if (!l) return aErrResource;
    if (!message) return aErrParam;
    // A streamed value answers without a request: fresh or already read.
    unsigned char subindex = message->type == UEI_TYPE_BYTE ? message->value.byteVal : 0;
    unsigned int streamed = 0;
    aErr cached = l->getStreamValue(module->getModuleAddress(), command, option, index, subindex,
                                    &streamed);
    if (cached == aErrNone || cached == aErrStreamStale) {
        message->value.raw = 0;
        // The streamed value is narrowed to the expected type. For example, 0x1234 read as BYTE
        // gives 0x34. INT and kNoReplyType both take the default.
        switch (expected) {
            case UEI_TYPE_BYTE:
                message->value.byteVal = static_cast<uint8_t>(streamed);
                message->type = UEI_TYPE_BYTE;
                break;
            case UEI_TYPE_SHORT:
                message->value.shortVal = static_cast<uint16_t>(streamed);
                message->type = UEI_TYPE_SHORT;
                break;
            default:
                message->value.intVal = streamed;
                message->type = UEI_TYPE_INT;
                break;
        }
        // aErrStreamStale comes back with the value filled in. Callers copy the value on both
        // codes.
        return cached;
    }
    message->module = module->getModuleAddress();
    message->command = command;
    message->option = option | aUEI_OPTION_GET;
    message->specifier = index | aUEI_SPEC_REQUEST;
    // The request flags on option and specifier are only for the send. They are stripped again
    // below, so that receiveUEI matches the reply's option and specifier.
    aErr err = l->sendUEI(*message);
    if (err != aErrNone) return err;
    message->option = option;
    message->specifier = index;
    if (expected != kNoReplyType) {
        // A reply of an unexpected length leaves the message as it is; make
        // that visible instead of reading the request's value back.
        message->value.raw = 0;
        // A reply that sets no type then fails the check below with aErrSize, instead of passing
        // the request's subindex byte off as the value.
        message->type = kNoReplyType;
    }
    err = l->receiveUEI(message->module, message->command, message->option, message->specifier,
                        message);
    if (err != aErrNone) return err;
    if (isErrorReply(*message)) return errorReplyCode(*message);
    if (expected != kNoReplyType && message->type != expected) return aErrSize;
    return aErrNone;
}

// Sends the value, with the subindex overload when asked, and waits for the device's
// acknowledgement, which overwrites *message. An error reply becomes its code, and a value carried
// by the acknowledgement is not checked.
aErr EntityClass::impl::set(unsigned char option, uei* message, bool withSubindex,
                            unsigned char subindex) {
    Link* l = link();
    if (!l) return aErrResource;
    if (!message) return aErrParam;
    message->module = module->getModuleAddress();
    message->command = command;
    message->option = option | aUEI_OPTION_SET;
    message->specifier = index | aUEI_SPEC_REQUEST;
    aErr err = withSubindex ? l->sendUEI(*message, subindex) : l->sendUEI(*message);
    if (err != aErrNone) return err;
    // The acknowledgement is matched with both GET and SET flags on the option and without the
    // request flag on the specifier.
    message->option = option | aUEI_OPTION_GET | aUEI_OPTION_SET;
    message->specifier = index;
    err = l->receiveUEI(message->module, message->command, message->option, message->specifier,
                        message);
    if (err != aErrNone) return err;
    if (isErrorReply(*message)) return errorReplyCode(*message);
    return aErrNone;
}

EntityClass::EntityClass() : m_pImpl(new impl(*this)) {}

EntityClass::~EntityClass() {
    delete m_pImpl;
}

// Only stores the address and never validates it, so calling it again retargets the entity. It
// always returns aErrNone.
aErr EntityClass::init(Module* module, unsigned char command, unsigned char index) {
    m_pImpl->module = module;
    m_pImpl->command = command;
    m_pImpl->index = index;
    return aErrNone;
}

unsigned char EntityClass::getIndex() const {
    return m_pImpl->index;
}

unsigned char EntityClass::getCommand() const {
    return m_pImpl->command;
}

Module* EntityClass::getModule() const {
    return m_pImpl->module;
}

// A raw packet to this entity's module over its link. The entity's command and index are not
// added.
aErr EntityClass::sendPacket(unsigned char command, unsigned char length,
                             const unsigned char* data) {
    Link* l = m_pImpl->link();
    if (!l) return aErrResource;
    return l->sendPacket(m_pImpl->module->getModuleAddress(), command, length, data);
}

aErr EntityClass::receivePacket(const unsigned char* match, unsigned char* length,
                                unsigned char* data) {
    Link* l = m_pImpl->link();
    if (!l) return aErrResource;
    return l->receivePacket(m_pImpl->module->getModuleAddress(), match, length, data);
}

// No type check: the reply's type and value are left in *message as they come. The message's type
// also picks the cached subindex, as in impl::get.
aErr EntityClass::getUEI(unsigned char option, uei* message) {
    return m_pImpl->get(option, message, kNoReplyType);
}

aErr EntityClass::setUEI(unsigned char option, uei* message) {
    return m_pImpl->set(option, message, false, 0);
}

aErr EntityClass::setUEI(unsigned char option, unsigned char subindex, uei* message) {
    return m_pImpl->set(option, message, true, subindex);
}

// A set carrying no value, for options that act rather than store.
aErr EntityClass::callUEI(unsigned char option) {
    uei message = makeMessage(UEI_TYPE_VOID);
    return setUEI(option, &message);
}

aErr EntityClass::setUEI8(unsigned char option, unsigned char value) {
    uei message = makeMessage(UEI_TYPE_BYTE);
    message.value.byteVal = value;
    return setUEI(option, &message);
}

aErr EntityClass::setUEI8(unsigned char option, unsigned char subindex, unsigned char value) {
    uei message = makeMessage(UEI_TYPE_BYTE);
    message.value.byteVal = value;
    return setUEI(option, subindex, &message);
}

aErr EntityClass::setUEI16(unsigned char option, unsigned short value) {
    uei message = makeMessage(UEI_TYPE_SHORT);
    message.value.shortVal = value;
    return setUEI(option, &message);
}

aErr EntityClass::setUEI16(unsigned char option, unsigned char subindex, unsigned short value) {
    uei message = makeMessage(UEI_TYPE_SHORT);
    message.value.shortVal = value;
    return setUEI(option, subindex, &message);
}

aErr EntityClass::setUEI32(unsigned char option, unsigned int value) {
    uei message = makeMessage(UEI_TYPE_INT);
    message.value.intVal = value;
    return setUEI(option, &message);
}

aErr EntityClass::setUEI32(unsigned char option, unsigned char subindex, unsigned int value) {
    uei message = makeMessage(UEI_TYPE_INT);
    message.value.intVal = value;
    return setUEI(option, subindex, &message);
}

// The VOID message makes the stream-cache lookup use subindex 0.
aErr EntityClass::getUEI8(unsigned char option, unsigned char* value) {
    if (!value) return aErrParam;
    uei message = makeMessage(UEI_TYPE_VOID);
    aErr err = m_pImpl->get(option, &message, UEI_TYPE_BYTE);
    if (err == aErrNone || err == aErrStreamStale) *value = message.value.byteVal;
    return err;
}

aErr EntityClass::getUEI8(unsigned char option, unsigned char subindex, unsigned char* value) {
    if (!value) return aErrParam;
    uei message = makeMessage(UEI_TYPE_BYTE);
    message.value.byteVal = subindex;
    aErr err = m_pImpl->get(option, &message, UEI_TYPE_BYTE);
    if (err == aErrNone || err == aErrStreamStale) *value = message.value.byteVal;
    return err;
}

aErr EntityClass::getUEI16(unsigned char option, unsigned short* value) {
    if (!value) return aErrParam;
    uei message = makeMessage(UEI_TYPE_VOID);
    aErr err = m_pImpl->get(option, &message, UEI_TYPE_SHORT);
    if (err == aErrNone || err == aErrStreamStale) *value = message.value.shortVal;
    return err;
}

aErr EntityClass::getUEI16(unsigned char option, unsigned char subindex, unsigned short* value) {
    if (!value) return aErrParam;
    uei message = makeMessage(UEI_TYPE_BYTE);
    message.value.byteVal = subindex;
    aErr err = m_pImpl->get(option, &message, UEI_TYPE_SHORT);
    if (err == aErrNone || err == aErrStreamStale) *value = message.value.shortVal;
    return err;
}

aErr EntityClass::getUEI32(unsigned char option, unsigned int* value) {
    if (!value) return aErrParam;
    uei message = makeMessage(UEI_TYPE_VOID);
    aErr err = m_pImpl->get(option, &message, UEI_TYPE_INT);
    if (err == aErrNone || err == aErrStreamStale) *value = message.value.intVal;
    return err;
}

aErr EntityClass::getUEI32(unsigned char option, unsigned char subindex, unsigned int* value) {
    if (!value) return aErrParam;
    uei message = makeMessage(UEI_TYPE_BYTE);
    message.value.byteVal = subindex;
    aErr err = m_pImpl->get(option, &message, UEI_TYPE_INT);
    if (err == aErrNone || err == aErrStreamStale) *value = message.value.intVal;
    return err;
}

// Null data is accepted only with length 0. setUEI only reads the bytes, which is what makes the
// const_cast hold.
aErr EntityClass::setUEIBytes(unsigned char option, const unsigned char* data, size_t length) {
    if (length > 0 && !data) return aErrParam;
    uei message = makeMessage(UEI_TYPE_BYTES);
    message.value.bytes = const_cast<uint8_t*>(data);  // only read when sending
    message.size = length;
    return setUEI(option, &message);
}

// Sends one GET request, then collects the byte run chunk by chunk through sUEIBytesFilter into
// `buffer`. *unloaded counts the bytes received, including those received before a failure.
aErr EntityClass::getUEIBytes(unsigned char option, unsigned char* buffer, size_t bufferLength,
                              size_t* unloaded) {
    if (!buffer || !unloaded || bufferLength == 0) return aErrParam;
    *unloaded = 0;
    Link* l = m_pImpl->link();
    if (!l) return aErrResource;
    uei request = makeMessage(UEI_TYPE_VOID);
    request.module = m_pImpl->module->getModuleAddress();
    request.command = m_pImpl->command;
    request.option = option | aUEI_OPTION_GET;
    request.specifier = m_pImpl->index | aUEI_SPEC_REQUEST;
    aErr err = l->sendUEI(request);
    if (err != aErrNone) return err;

    BytesState state{makeMessage(UEI_TYPE_VOID),
                     request.module,
                     m_pImpl->command,
                     option,
                     m_pImpl->index,
                     buffer,
                     0,
                     false,
                     bufferLength,
                     unloaded,
                     aErrNone};
    static_assert(std::is_standard_layout<BytesState>::value, "filter state starts with a uei");
    // Every chunk but the last carries at least one byte, so a well-formed run
    // never needs more chunks than the buffer has bytes, plus the last.
    for (size_t chunks = 0; chunks <= bufferLength; ++chunks) {
        err = l->receiveUEI(request.module, request.command, option, m_pImpl->index, &state.message,
                            sUEIBytesFilter);
        if (err != aErrNone) return err;
        if (state.error != aErrNone) return state.error;
        if (!state.more) return aErrNone;
        // Wraps as the filter expects: after chunk 127 the next accepted number is 0.
        state.expected = static_cast<unsigned char>((state.expected + 1) % 128);
    }
    return aErrPacket;
}

unsigned char EntityClass::getUEIBytesSequence(const aPacket* packet) {
    return aUEI_getBytesSequence(packet);
}

unsigned char EntityClass::getUEIBytesContinue(const aPacket* packet) {
    return aUEI_getBytesContinue(packet);
}

// Turns a byte count into a count of units. With 12 bytes and a unit of 4, *count becomes 3; with
// 10 bytes the result is aErrMemory and *count is unchanged.
aErr EntityClass::getUEIBytesCheck(size_t* count, size_t unitSize) {
    if (!count || unitSize == 0) return aErrParam;
    if (*count % unitSize != 0) return aErrMemory;
    *count /= unitSize;
    return aErrNone;
}

// Sends nothing: it waits for a message that matches the option as given, narrowed to 8 bits, with
// no flags added. The third parameter is unused, and a reply that is not INT gives aErrSize.
aErr EntityClass::awaitUEI32Val(unsigned int option, unsigned int* value, unsigned int) {
    if (!value) return aErrParam;
    Link* l = m_pImpl->link();
    if (!l) return aErrResource;
    uei message = makeMessage(kNoReplyType);
    message.module = m_pImpl->module->getModuleAddress();
    message.command = m_pImpl->command;
    message.option = static_cast<unsigned char>(option);
    message.specifier = m_pImpl->index;
    aErr err =
        l->receiveUEI(message.module, message.command, message.option, message.specifier, &message);
    if (err != aErrNone) return err;
    if (isErrorReply(message)) return errorReplyCode(message);
    if (message.type != UEI_TYPE_INT) return aErrSize;
    *value = message.value.intVal;
    return aErrNone;
}

// Drops queued packets that match this entity and option, so that stale replies cannot answer a
// later exchange.
aErr EntityClass::drainUEI(unsigned char option) {
    Link* l = m_pImpl->link();
    if (!l) return aErrResource;
    return l->dropMatchingUEIPackets(m_pImpl->module->getModuleAddress(), m_pImpl->command, option,
                                     m_pImpl->index);
}

namespace {

aErr storeRequest(Module* module, unsigned char command, unsigned char index,
                  unsigned char storeOption) {
    EntityClass store;
    store.init(module, kStoreEntityClass, 0);
    // The store entity 0 gets command and index packed into one value. For example, command 3 and
    // index 2 give 0x0302. Option 0 saves, 1 resets to factory defaults and 2 loads, as the three
    // callers below pass.
    return store.setUEI32(storeOption, (static_cast<unsigned int>(command) << 8) | index);
}

}  // namespace

aErr EntityClass::saveEntityToStore() {
    return storeRequest(m_pImpl->module, m_pImpl->command, m_pImpl->index, 0);
}

aErr EntityClass::resetEntityToFactoryDefaults() {
    return storeRequest(m_pImpl->module, m_pImpl->command, m_pImpl->index, 1);
}

aErr EntityClass::loadEntityFromStore() {
    return storeRequest(m_pImpl->module, m_pImpl->command, m_pImpl->index, 2);
}

// ---- Streams ----------------------------------------------------------------

aErr EntityClass::setStreamEnabled(unsigned char enabled) {
    Link* l = m_pImpl->link();
    if (!l) return aErrResource;
    // kStreamAny covers every option of the entity, and any nonzero `enabled` turns streaming on.
    return l->enableStream(m_pImpl->module->getModuleAddress(), m_pImpl->command, kStreamAny,
                           m_pImpl->index, enabled != 0);
}

aErr EntityClass::registerOptionCallback(unsigned char option, bool enable,
                                         StreamCallback callback, void* reference) {
    Link* l = m_pImpl->link();
    if (!l) return aErrResource;
    return l->registerStreamCallback(m_pImpl->module->getModuleAddress(), m_pImpl->command,
                                     option, m_pImpl->index, enable, std::move(callback),
                                     reference);
}

aErr EntityClass::getStreamStatus(Link::StreamStatusEntry* entries, size_t entryCount,
                                  size_t* count) {
    Link* l = m_pImpl->link();
    if (!l) return aErrResource;
    // kStreamAny for both option and subindex asks for every stream of this entity. *count
    // receives the number of entries reported.
    return l->getStreamStatus(m_pImpl->module->getModuleAddress(), m_pImpl->command, kStreamAny,
                              m_pImpl->index, kStreamAny, entries, entryCount, count);
}

}  // namespace Lumivance
}  // namespace Morvanex
