// Link: connection management and request/reply exchanges over the engine
// link's packet queues.
#include "Link.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "LinkImpl.h"
#include "Lumivance2/common/aDebug.h"
#include "Lumivance2/common/aKeys.h"
#include "Lumivance2/common/aLink.h"
#include "Lumivance2/common/aLogger.h"
#include "Lumivance2/common/aPacketDebug.h"
#include "Lumivance2/common/aStream.h"
#include "Lumivance2/common/aTime.h"
#include "Lumivance2/common/discover.h"

namespace Morvanex {
namespace Lumivance {

namespace {

// Held for the whole of every link creation: no two links of this process
// are created at the same time, so two creations for one device cannot both
// miss the other's registry entry.
std::mutex linkCreateHelperSerializer;

// Used by awaitUEI when an outgoing byte run is longer than kLargePayload: a 1500-byte run waits
// 4000 ms for its reply instead of kReplyWaitMs.
constexpr unsigned long kLargeReplyWaitMs = 4000;
constexpr uint64_t kLargePayload = 1000;
// sendPacket puts the command in the first data byte, so the caller's data is capped at one byte
// less than a packet holds and length + 1 always fits.
constexpr unsigned char kMaxCommandData = aPACKET_MAXDATA - 1;  // command byte + 27
// Each byte-run packet is n + 4 bytes long. A 50-byte run goes out as three packets carrying 24,
// 24 and 2 bytes.
constexpr size_t kBytesChunk = 24;  // command, option, specifier, 24 bytes, sequence
// Together with kLinkPollMs, waitForLink waits at most about 200 × 10 ms = 2 s for a link to reach
// the running state.
constexpr int kLinkPolls = 200;
constexpr unsigned long kLinkPollMs = 10;
// readDebugBuffer passes this as the buffer size, and the read writes back how many bytes it
// actually returned.
constexpr unsigned kLogReadBuffer = 64;
// Sleep after an empty or failed log read, so the logger's loop does not spin.
constexpr unsigned long kLogIdleMs = 5;

// Bit 0x1 of the debug flags gates every printf trace in this file.
bool debugOn() {
    return aDebug_IsOn(0x1);
}

// Accepts the first packet with no data bytes: the answer to a 0xAD query.
uint8_t MatchMagic(const aPacket* packet, void*) {
    return aVALIDPACKET(packet) && packet->length == 0;
}

// Match bytes for sCommandFilter. A length of 0 accepts any valid packet, and match may then be
// null.
struct CommandMatch {
    const unsigned char* match;
    unsigned char length;
};

// Accepts the first packet whose leading data bytes equal the match.
uint8_t sCommandFilter(const aPacket* packet, void* reference) {
    const CommandMatch* m = static_cast<const CommandMatch*>(reference);
    // Packets shorter than the match are rejected before memcmp, so it never reads past the
    // packet's data. With match {0x12, 0x05}, length 2 accepts any data that begins 0x12 0x05.
    if (!aVALIDPACKET(packet) || packet->length < m->length) return 0;
    return m->length == 0 || std::memcmp(packet->data, m->match, m->length) == 0;
}

// Enumeration callback of discovery by model: takes the first device whose
// model matches (any model for 0).
bool cbModelCallback(const linkSpec* spec, bool* counted, void* reference) {
    // Returning true keeps the enumeration going past a non-matching model. On a match the whole
    // spec is copied into the caller's linkSpec and false stops at this first device. Only then is
    // *counted set, which is how discoveryAndConnectHelper learns that something was taken.
    linkSpec* wanted = static_cast<linkSpec*>(reference);
    if (wanted->model != 0 && spec->model != wanted->model) return true;
    *wanted = *spec;
    *counted = true;
    return false;
}

// One line on standard error for every use of the open protocol.
void warnOpenProtocol(const char* what, const linkSpec& spec) {
    // The buffer starts as "?" and is passed to the conversion with its size.
    char address[32] = "?";
    aDiscovery_ConvertIPv4Interface(spec.t.ip.ipAddress, address, sizeof address);
    std::fprintf(stderr,
                 "warning: %s %08X at %s:%u with the open protocol: not authenticated, not "
                 "encrypted; anyone who reaches it can control the device\n",
                 what, spec.serialNumber, address, static_cast<unsigned>(spec.t.ip.ipPort));
}

}  // namespace

namespace linkdetail {

// Rejects address 0 and every odd address: 2 passes, while 3 and 0 give aErrPacket. Every send,
// receive and drain checks this before touching the link.
bool badModule(unsigned char module) {
    return module == 0 || (module & 1) != 0;
}

// Accepts the reply to a UEI message and copies its value into the message.
// The message carries the option and bare index expected back.
uint8_t sUEIFilter(const aPacket* packet, void* reference) {
    uei* message = static_cast<uei*>(reference);
    // The reply must come from the module in the message and carry more than the three header
    // bytes: command, option and specifier.
    if (!aVALIDPACKET(packet) || packet->address != message->module || packet->length <= 2)
        return 0;
    const uint8_t* d = packet->data;
    // Only the specifier bits under aUEI_INDEX_MASK are compared. Other bits the reply sets, such
    // as the error flag, do not stop it from matching.
    if (d[0] != message->command || d[1] != message->option ||
        (d[2] & aUEI_INDEX_MASK) != message->specifier)
        return 0;
    if (d[2] & aUEI_SPEC_ERROR) {
        // Error reply: the first value byte is the device's error code. The
        // message now holds a byte, so a byte-run pointer is not half-kept.
        message->specifier = d[2];
        message->value.raw = 0;
        message->value.byteVal = packet->length > 3 ? d[3] : 0;
        message->type = UEI_TYPE_BYTE;
        return 1;
    }
    // The reply's length decides its type: 3 is void, 4 a byte, 5 a short and 7 an int. Any other
    // length, such as 6 or a byte-run chunk, is still accepted and consumed, but the message keeps
    // its previous value and type.
    switch (packet->length) {
        case 3:
            message->type = UEI_TYPE_VOID;
            break;
        case 4:
            // raw is zeroed first so a narrower member leaves no stale bytes from an earlier,
            // wider value.
            message->value.raw = 0;
            message->value.byteVal = d[3];
            message->type = UEI_TYPE_BYTE;
            break;
        case 5:
            message->value.raw = 0;
            message->value.shortVal = aUEI_RetrieveShort(&d[3]);
            message->type = UEI_TYPE_SHORT;
            break;
        case 7:
            message->value.raw = 0;
            message->value.intVal = aUEI_RetrieveInt(&d[3]);
            message->type = UEI_TYPE_INT;
            break;
        default:
            break;  // accepted, message unchanged
    }
    return 1;
}

// Wraps the data in a packet addressed to module and puts it on the link. The local packet is
// destroyed whether or not the put succeeded.
aErr putPacket(int32_t id, unsigned char module, const uint8_t* data, size_t length) {
    // An empty payload still hands a non-null pointer to packet creation, together with length 0.
    static const uint8_t none[1] = {0};
    aPacket* packet = aPacket_CreateWithData(module, length, length ? data : none);
    if (!packet) return aErrResource;
    aErr err = aLink_PutPacket(id, packet);
    aPacket_Destroy(&packet);
    return err;
}

}  // namespace linkdetail

using namespace linkdetail;

uint32_t aNetLoopbackInterface() {
    const uint8_t bytes[4] = {127, 0, 0, 1};
    uint32_t value;
    std::memcpy(&value, bytes, sizeof value);
    return value;
}

// Relies on the aNet link types being contiguous from LINK_ANET through LINK_ANET_SERIAL.
bool isANET(linkType type) {
    return type >= LINK_ANET && type <= LINK_ANET_SERIAL;
}

// Retry only when fallback is enabled, the failure is not-found, initialization or connection, and
// the type is USB, TCP/IP or any aNet type. Serial links never fall back.
bool _fallbackHelper(aErr result, linkType type, bool fallback) {
    if (!fallback) return false;
    if (result != aErrNotFound && result != aErrInitialization && result != aErrConnection)
        return false;
    return type == LINK_USB || type == LINK_TCPIP || isANET(type);
}

// created reports whether linkCreateHelper made a creation call. connectThroughLinkModule reads it
// afterwards.
aErr Link::impl::connectHelper() {
    created = false;
    linkSpec copy;
    {
        std::lock_guard<std::mutex> g(stateLock);
        if (!specifier) return aErrConfiguration;
        copy = *specifier;
    }
    aErr err = linkCreateHelper(copy);
    if (err != aErrNone) return err;
    // Creation reported no error but produced no id, for example after a failed server wrap.
    if (linkId.load() == 0) return aErrConnection;
    return waitForLink(kLinkPolls);
}

aErr Link::impl::linkCreateHelper(linkSpec& spec) {
    // Held until this function returns. connectStream takes the same mutex around its own
    // creation.
    std::lock_guard<std::mutex> serial(linkCreateHelperSerializer);
    created = false;
    aNetConfig cfg;
    {
        std::lock_guard<std::mutex> g(stateLock);
        // Works from a snapshot of the config. setConfig is refused while connected, but the
        // snapshot keeps the lock short.
        cfg = config;
    }
    switch (spec.type) {
        case LINK_USB:
            linkId = aLink_CreateUSB(spec.serialNumber);
            break;
        case LINK_TCPIP:
            linkId = aLink_CreateTCPIP(spec.serialNumber, spec.t.ip.ipAddress,
                                       static_cast<uint16_t>(spec.t.ip.ipPort));
            break;
        case LINK_SERIAL: {
            // portName may fill all LINKSPEC_PORTNAME_SIZE bytes without a terminator, so it is
            // copied and terminated here.
            char port[LINKSPEC_PORTNAME_SIZE + 1];
            std::memcpy(port, spec.t.serial.portName, LINKSPEC_PORTNAME_SIZE);
            port[LINKSPEC_PORTNAME_SIZE] = '\0';
            linkId = aLink_CreateSerial(spec.serialNumber, port, spec.t.serial.baudRate);
            break;
        }
        // aNet links return from inside the switch: they are already a client of a server and are
        // never wrapped in a local server below.
        case LINK_ANET:
        case LINK_ANET_USB:
        case LINK_ANET_TCPIP:
        case LINK_ANET_SERIAL:
            if (!cfg.enabled) return aErrConfiguration;  // aNet links need networking
            // A client of a network server; with a link id already held (taken
            // over from another object) one more user of that link.
            if (cfg.insecure) warnOpenProtocol("reaching", spec);
            // The id passed in is non-zero only when connectThroughLinkModule put a borrowed id in
            // linkId. The new client link then replaces it.
            linkId =
                aLink_CreateClientWith(spec.t.ip.ipAddress, static_cast<uint16_t>(spec.t.ip.ipPort),
                                       linkId.load(), cfg.insecure);
            created = true;
            return aErrNone;
        default:
            return aErrMode;
    }
    // Set even if the creation call returned id 0. The caller's id check catches that case.
    created = true;
    // With networking off, the device link is kept as the object's link.
    if (!cfg.enabled || linkId.load() == 0) return aErrNone;

    // Share the device: wrap its link in a local server and talk to the device
    // as one of the server's clients. The client link carries the device link.
    int32_t device = linkId.load();
    std::string reason;
    if (!cfg.insecure && !aKeys_Local(nullptr, &reason)) {
        // Without keys nobody could be admitted: the device is used directly.
        aKeys_WarnOnce(reason + "; the device is used unshared");
        return aErrNone;
    }
    // port and networkInterface are passed in and out: the server may choose them. The chosen
    // values are written back to config at the end.
    uint16_t port = cfg.port;
    uint32_t networkInterface = cfg.networkInterface;
    const int32_t client =
        aLink_CreateServerWith(device, &port, &networkInterface, cfg.localOnly, cfg.insecure);
    // The server could not be made. The device link is destroyed and linkId cleared, so
    // connectHelper reports aErrConnection even though this returns aErrNone.
    if (client == 0) {
        aLink_Destroy(&device);
        linkId = 0;
        if (debugOn()) std::printf("Failed to create server\n");
        return aErrNone;
    }
    // From here the object holds only the client id. The device link is reached through the
    // server.
    linkId = client;
    if (cfg.insecure) {
        // The warning names the served interface and port, not the device's own address.
        linkSpec served = spec;
        served.t.ip.ipAddress = networkInterface;
        served.t.ip.ipPort = port;
        warnOpenProtocol("serving", served);
    }
    // Where the server is: modules behind a router connect to it from here.
    std::lock_guard<std::mutex> g(stateLock);
    config.port = port;
    config.networkInterface = networkInterface;
    return aErrNone;
}

// Transitional states are polled every kLinkPollMs, up to maxPolls times. Stopping gives aErrBusy,
// error states give aErrConnection, and any status not listed gives aErrDuplicate.
aErr Link::impl::waitForLink(int maxPolls) {
    int32_t id = linkId.load();
    switch (aLink_GetStatus(id)) {
        case LINK_STATUS_STOPPED:
        case LINK_STATUS_INITIALIZING:
        case LINK_STATUS_SYNCING:
            for (int i = 0; i < maxPolls && aLink_GetStatus(id) != LINK_STATUS_RUNNING; ++i)
                aTime_MSSleep(kLinkPollMs);
            return aLink_GetStatus(id) == LINK_STATUS_RUNNING ? aErrNone : aErrConnection;
        case LINK_STATUS_RUNNING:
            return aErrNone;
        case LINK_STATUS_STOPPING:
            return aErrBusy;
        case LINK_STATUS_INVALID:
        case LINK_STATUS_IO_ERROR:
        case LINK_STATUS_PACKET_ERROR:
            return aErrConnection;
        default:
            return aErrDuplicate;
    }
}

aErr Link::impl::discoveryAndConnectHelper(linkType type, unsigned int serialNumber,
                                           unsigned char model) {
    uint32_t iface;
    {
        std::lock_guard<std::mutex> g(stateLock);
        iface = config.networkInterface;
    }
    linkSpec* found = nullptr;
    // A non-zero serial number selects one device. Otherwise the first device of the given model
    // is taken, with model 0 meaning any.
    if (serialNumber != 0) {
        found = aDiscovery_FindModule(type, serialNumber, iface);
    } else {
        found = aLinkSpec_Create(type);
        if (!found) return aErrMemory;
        found->model = model;
        // A zero count means no device matched, so the blank spec is released and the search ends
        // as not found.
        if (aDiscovery_EnumerateModules(type, cbModelCallback, found, iface) == 0)
            aLinkSpec_Destroy(&found);
    }
    if (!found) return aErrNotFound;
    // setLinkSpecifier stores its own copy, so the discovery result is freed right after. It
    // refuses with aErrBusy if this object is already connected.
    aErr err = owner.setLinkSpecifier(*found);
    aLinkSpec_Destroy(&found);
    if (err != aErrNone) return err;
    return owner.connect();
}

// The same message is both the match criteria and the destination: the filter copies the reply's
// value into it. The returned packet is then only destroyed.
aErr Link::impl::awaitUEI(uei* message, aPacketFilter filter) {
    unsigned long wait = kReplyWaitMs;
    // Only byte runs over kLargePayload bytes get the longer wait. Every other message waits
    // kReplyWaitMs.
    if (message->type == UEI_TYPE_BYTES && message->size > kLargePayload) {
        wait = kLargeReplyWaitMs;
        if (debugOn()) std::printf("receiveUEI - Expanding timeout for large payload: %lu\n", wait);
    }
    aPacket* reply = aLink_AwaitFirst(linkId.load(), filter, message, wait);
    if (!reply) return aErrTimeout;
    aPacket_Destroy(&reply);
    return aErrNone;
}

// Prints one log entry per line as "<length> <direction> <bytes>". A sent 0x12 0x05 0x00 prints as
// "3 > 0x12 0x5 0x0 ". Text entries print as characters and get the "<" mark.
aErr Link::impl::readDebugBuffer(aFile* file, int32_t linkId) {
    int type = 0;
    unsigned length = kLogReadBuffer;
    uint8_t buffer[kLogReadBuffer];
    aErr err = aLink_PacketDebug_Read(linkId, &type, &length, buffer);
    if (err != aErrNone) {
        // Nothing logged, no log, or the link is gone: wait instead of spinning.
        aTime_MSSleep(kLogIdleMs);
        return err;
    }
    aFile_Printf(file, "%d %s ", static_cast<int>(length), type == aPACKETLOG_SENT ? ">" : "<");
    for (unsigned i = 0; i < length; ++i) {
        if (type == aPACKETLOG_TEXT)
            aFile_Printf(file, "%c", buffer[i]);
        else
            aFile_Printf(file, "0x%X ", buffer[i]);
    }
    aFile_Printf(file, "\r\n");
    return aErrNone;
}

// ---- Construction and identity --------------------------------------------

Link::Link(linkSpec spec, const char* name) : m_pImpl(new impl(*this, name)) {
    // No link exists yet, so this cannot be refused as busy. If the copy fails, no specifier is
    // stored and connect later returns aErrConfiguration.
    setLinkSpecifier(spec);
}

Link::Link(const char* name) : m_pImpl(new impl(*this, name)) {}

// The logger goes first because it reads the link's log. Then the link is closed, and only after
// that is the specifier freed.
Link::~Link() {
    aLogger_Destroy(&m_pImpl->logger);
    disconnect();
    aLinkSpec_Destroy(&m_pImpl->specifier);
    delete m_pImpl;
}

const char* Link::getName() const {
    return m_pImpl->name.c_str();
}

aErr Link::getLinkSpecifier(linkSpec* out) const {
    std::lock_guard<std::mutex> g(m_pImpl->stateLock);
    // A missing specifier is reported as aErrNotFound before out is checked.
    if (!m_pImpl->specifier) return aErrNotFound;
    if (!out) return aErrParam;
    *out = *m_pImpl->specifier;
    return aErrNone;
}

aErr Link::setLinkSpecifier(linkSpec spec) {
    // The specifier cannot change under a live link. The copy is made before stateLock is taken,
    // and any old specifier is freed under the lock.
    if (isConnected()) return aErrBusy;
    linkSpec* copy = aLinkSpec_Copy(spec);
    if (!copy) return aErrMemory;
    std::lock_guard<std::mutex> g(m_pImpl->stateLock);
    if (m_pImpl->specifier) aLinkSpec_Destroy(&m_pImpl->specifier);
    m_pImpl->specifier = copy;
    return aErrNone;
}

aErr Link::getConfig(aNetConfig* out) const {
    if (!out) return aErrParam;
    std::lock_guard<std::mutex> g(m_pImpl->stateLock);
    *out = m_pImpl->config;
    return aErrNone;
}

aErr Link::setConfig(aNetConfig config) {
    // Refused while connected, with aErrMode rather than the aErrBusy that setLinkSpecifier uses.
    if (isConnected()) return aErrMode;
    std::lock_guard<std::mutex> g(m_pImpl->stateLock);
    m_pImpl->config = config;
    return aErrNone;
}

// ---- Connection -------------------------------------------------------------

aErr Link::connect() {
    // Any held id blocks a new connection, including one borrowed from another Link.
    if (m_pImpl->linkId.load() != 0) return aErrConnection;
    return m_pImpl->connectHelper();
}

aErr Link::discoverAndConnect(linkType type, unsigned int serialNumber, unsigned char model) {
    aErr err = m_pImpl->discoveryAndConnectHelper(type, serialNumber, model);
    aNetConfig cfg;
    getConfig(&cfg);
    // The config is read after the first attempt fails. aNet types retry over USB, and USB or
    // TCP/IP retry over aNet, with the same serial number and model.
    if (_fallbackHelper(err, type, cfg.fallback)) {
        linkType other =
            isANET(type) ? static_cast<linkType>(LINK_USB) : static_cast<linkType>(LINK_ANET);
        if (debugOn())
            std::printf("Executing Fallback - old type: %d - new type: %d\n",
                        static_cast<int>(type), static_cast<int>(other));
        err = m_pImpl->discoveryAndConnectHelper(other, serialNumber, model);
    }
    return err;
}

aErr Link::connectThroughLinkModule(Link& other) {
    // Borrows the other object's link id. For aNet specifiers linkCreateHelper passes it on as the
    // link to use, while other types overwrite it with a new link.
    int32_t otherId = other.m_pImpl->linkId.load();
    if (otherId == 0) return aErrInitialization;
    if (m_pImpl->linkId.load() != 0) return aErrConnection;
    m_pImpl->linkId = otherId;
    aErr err = m_pImpl->connectHelper();
    // created stays false when connectHelper fails before creating, for example with no specifier.
    if (!m_pImpl->created) {
        // No creation took a user of the shared link: drop the borrowed id so
        // that disconnecting cannot release the other object's user.
        m_pImpl->linkId = 0;
    }
    return err;
}

aErr Link::connectStream(aStream* stream) {
    if (m_pImpl->linkId.load() != 0) {
        // The stream is destroyed when refused. Otherwise it is handed to aLink_Create.
        aStream_Destroy(&stream);
        return aErrConnection;
    }
    {
        // Same serializer as linkCreateHelper, so stream links are not created alongside other
        // creations.
        std::lock_guard<std::mutex> serial(linkCreateHelperSerializer);
        m_pImpl->linkId = aLink_Create(stream);
    }
    if (m_pImpl->linkId.load() == 0) return aErrConnection;
    return m_pImpl->waitForLink(kLinkPolls);
}

bool Link::isConnected() const {
    return m_pImpl->connected();
}

int Link::getStatus() const {
    int32_t id = m_pImpl->linkId.load();
    // kLinkStatusNoLink when no link id is held. Otherwise the link's own status value.
    if (id == 0) return kLinkStatusNoLink;
    return aLink_GetStatus(id);
}

int Link::getServedDeviceState() const {
    const int32_t id = m_pImpl->linkId.load();
    // -1 when no link id is held.
    return id == 0 ? -1 : aLink_GetServedDeviceState(id);
}

aErr Link::disconnect() {
    // Taken first, so that a stream callback registering meanwhile finds no
    // link. The stream filter holds a reference to this object: take it off
    // the link (and end the worker) before the link goes.
    int32_t id = m_pImpl->linkId.exchange(0);
    // Called even with id 0, so streams are stopped on every disconnect.
    m_pImpl->stopStreams(id);
    // The packet logger reads the link's log: stop it before the log goes
    // with the link. Enabling the log again starts it anew.
    {
        std::lock_guard<std::mutex> g(m_pImpl->stateLock);
        if (m_pImpl->logger) aLogger_Disable(m_pImpl->logger);
    }
    // Nothing was connected. Streams and the logger are still stopped above.
    if (id == 0) return aErrNone;
    const aErr err = aLink_Destroy(&id);
    // aErrBusy: called on the link's own thread, which cannot end its link;
    // the link is left connected and stays this object's (its streams are
    // already off: register them again to get them back).
    if (err == aErrBusy) {
        m_pImpl->linkId.store(id);
        return aErrBusy;
    }
    return aErrNone;
}

aErr Link::reset() {
    int32_t id = m_pImpl->linkId.load();
    // Always reports success; the result of the link reset is not passed back.
    if (id != 0) aLink_Reset(id);
    return aErrNone;
}

aErr Link::enablePooledPackets(bool enable) {
    // Uses whatever id is held, 0 included, and returns the link layer's result.
    return aLink_EnablePooledPackets(m_pImpl->linkId.load(), enable);
}

// ---- Module address ---------------------------------------------------------

aErr Link::getModuleAddress(unsigned char* address) {
    if (!address) return aErrParam;
    *address = 0;
    if (!isConnected()) return aErrNotReady;
    int32_t id = m_pImpl->linkId.load();
    if (debugOn()) std::printf("getModuleAddress\n");
    // An empty packet to aLINK_SYNC_ADDRESS asks for the address. The reply with no data carries
    // the module's address in its header. Every failure maps to aErrNotReady with *address left at
    // 0.
    if (putPacket(id, aLINK_SYNC_ADDRESS, nullptr, 0) != aErrNone) return aErrNotReady;
    if (debugOn()) std::printf("getModuleAddress wait\n");
    aPacket* reply = aLink_AwaitFirst(id, MatchMagic, nullptr, kReplyWaitMs);
    if (!reply) return aErrNotReady;
    *address = reply->address;
    aPacket_Destroy(&reply);
    return aErrNone;
}

// ---- Raw command packets ----------------------------------------------------

aErr Link::sendPacket(unsigned char module, unsigned char command, unsigned char length,
                      const unsigned char* data) {
    if (!isConnected()) return aErrConnection;
    if (length > kMaxCommandData) return aErrParam;
    if (badModule(module)) return aErrPacket;
    if (length > 0 && !data) return aErrParam;
    uint8_t bytes[aPACKET_MAXDATA];
    bytes[0] = command;
    // A 3-byte payload becomes a 4-byte packet whose first byte is the command.
    if (length) std::memcpy(&bytes[1], data, length);
    return putPacket(m_pImpl->linkId.load(), module, bytes, length + 1u);
}

aErr Link::receivePacket(unsigned char module, const unsigned char* match, unsigned char* length,
                         unsigned char* data) {
    return receivePacket(module, match, length, data, kReplyWaitMs);
}

aErr Link::receivePacket(unsigned char module, const unsigned char* match, unsigned char* length,
                         unsigned char* data, unsigned long waitMs) {
    if (!isConnected()) return aErrConnection;
    if (badModule(module)) return aErrPacket;
    // On entry *length is the match length; on return it is the reply's data length. data receives
    // the whole reply, so it needs room for aPACKET_MAXDATA bytes.
    if (!length || !data || (*length > 0 && !match) || *length > aPACKET_MAXDATA) return aErrParam;
    CommandMatch m{match, *length};
    aPacket* reply = aLink_AwaitFirst(m_pImpl->linkId.load(), sCommandFilter, &m, waitMs);
    if (!reply) return aErrTimeout;
    *length = reply->length;
    std::memcpy(data, reply->data, reply->length);
    aPacket_Destroy(&reply);
    return aErrNone;
}

// ---- UEI messages -----------------------------------------------------------

aErr Link::sendUEI(uei message) {
    if (!isConnected()) return aErrConnection;
    if (badModule(message.module)) return aErrPacket;
    int32_t id = m_pImpl->linkId.load();
    uint8_t d[aPACKET_MAXDATA] = {message.command, message.option, message.specifier};
    switch (message.type) {
        case UEI_TYPE_VOID:
            return putPacket(id, message.module, d, 3);
        case UEI_TYPE_BYTE:
            d[3] = message.value.byteVal;
            return putPacket(id, message.module, d, 4);
        case UEI_TYPE_SHORT:
            aUEI_StoreShort(&d[3], message.value.shortVal);
            return putPacket(id, message.module, d, 5);
        case UEI_TYPE_INT:
            aUEI_StoreInt(&d[3], message.value.intVal);
            return putPacket(id, message.module, d, 7);
        case UEI_TYPE_BYTES:
            break;
        default:
            return aErrParam;
    }
    // A byte run is sent as chunks of up to kBytesChunk bytes. A size of 0 still sends one packet
    // with no bytes and sequence 0.
    if (message.size > 0 && !message.value.bytes) return aErrParam;
    aErr err = aErrNone;
    uint64_t offset = 0;
    unsigned chunk = 0;
    do {
        size_t n = static_cast<size_t>(message.size - offset < kBytesChunk ? message.size - offset
                                                                           : kBytesChunk);
        bool more = offset + n < message.size;
        if (n) std::memcpy(&d[3], message.value.bytes + offset, n);
        // The sequence byte holds the chunk number modulo 128, with aUEI_BYTES_CONTINUE on every
        // chunk but the last. For 50 bytes the sequence bytes are 0|CONTINUE, 1|CONTINUE and then
        // 2.
        d[3 + n] = static_cast<uint8_t>((chunk % 128) | (more ? aUEI_BYTES_CONTINUE : 0));
        err = putPacket(id, message.module, d, n + 4);
        offset += n;
        ++chunk;
    } while (err == aErrNone && offset < message.size);
    return err;
}

aErr Link::sendUEI(uei message, unsigned char subindex) {
    if (!isConnected()) return aErrConnection;
    if (badModule(message.module)) return aErrPacket;
    // The subindex takes byte 3, so values start at byte 4 and each length is one more than in the
    // unindexed layout.
    uint8_t d[aPACKET_MAXDATA] = {message.command, message.option, message.specifier, subindex};
    size_t length;
    switch (message.type) {
        case UEI_TYPE_VOID:
            length = 4;
            break;
        case UEI_TYPE_BYTE:
            d[4] = message.value.byteVal;
            length = 5;
            break;
        case UEI_TYPE_SHORT:
            aUEI_StoreShort(&d[4], message.value.shortVal);
            length = 6;
            break;
        case UEI_TYPE_INT:
            aUEI_StoreInt(&d[4], message.value.intVal);
            length = 8;
            break;
        default:
            return aErrParam;  // a byte run has no subindexed layout
    }
    return putPacket(m_pImpl->linkId.load(), message.module, d, length);
}

aErr Link::receiveUEI(unsigned char module, unsigned char command, unsigned char option,
                      unsigned char specifier, uei* message) {
    return receiveUEI(module, command, option, specifier, message, sUEIFilter);
}

// command, option and specifier are not read here. The message must already hold the module,
// command, option and index the filter expects.
aErr Link::receiveUEI(unsigned char module, unsigned char, unsigned char, unsigned char,
                      uei* message, aPacketFilter filter) {
    if (!isConnected()) return aErrConnection;
    if (badModule(module)) return aErrPacket;
    if (!message || !filter) return aErrParam;
    return m_pImpl->awaitUEI(message, filter);
}

aErr Link::dropMatchingUEIPackets(unsigned char module, unsigned char command, unsigned char option,
                                  unsigned char specifier) {
    if (!isConnected()) return aErrConnection;
    if (badModule(module)) return aErrPacket;
    // The message is zeroed so the filter compares only the fields set here. Values it copies into
    // this local message are discarded.
    uei message{};
    message.module = module;
    message.command = command;
    message.option = option;
    message.specifier = specifier;
    aLink_DrainPackets(m_pImpl->linkId.load(), sUEIFilter, &message);
    return aErrNone;
}

namespace {

// Adds a source-address check to a CommandMatch for draining one module's packets.
struct AddressedMatch {
    unsigned char module;
    CommandMatch match;
};

uint8_t sAddressedCommandFilter(const aPacket* packet, void* reference) {
    const AddressedMatch* m = static_cast<const AddressedMatch*>(reference);
    if (!aVALIDPACKET(packet) || packet->address != m->module) return 0;
    // The cast only adapts to the filter's void* reference; sCommandFilter reads the match as
    // const.
    return sCommandFilter(packet, const_cast<CommandMatch*>(&m->match));
}

}  // namespace

aErr Link::dropPackets(unsigned char module, const unsigned char* match, unsigned char length) {
    if (!isConnected()) return aErrConnection;
    if (badModule(module)) return aErrPacket;
    // Same rules as receivePacket: a match is needed only when length is non-zero, and it may not
    // exceed a packet's data size.
    if ((length > 0 && !match) || length > aPACKET_MAXDATA) return aErrParam;
    AddressedMatch m{module, CommandMatch{match, length}};
    aLink_DrainPackets(m_pImpl->linkId.load(), sAddressedCommandFilter, &m);
    return aErrNone;
}

// ---- Packet log -------------------------------------------------------------

aErr Link::enablePacketLog(const char* path) {
    int32_t id = m_pImpl->linkId.load();
    if (id == 0) return aErrConfiguration;
    aErr err = aLink_PacketDebug_Enable(id);
    if (err != aErrNone) return err;
    std::lock_guard<std::mutex> g(m_pImpl->stateLock);
    // The logger reads from one link id, so a logger left from an earlier connection is replaced.
    if (m_pImpl->logger && m_pImpl->loggerLinkId != id) {
        // The logger drains one link id; after a reconnect it follows the new one.
        aLogger_Destroy(&m_pImpl->logger);
    }
    if (!m_pImpl->logger) {
        m_pImpl->logger = aLogger_Create(id, impl::readDebugBuffer, path);
        m_pImpl->loggerLinkId = id;
    }
    // If no logger could be created, device-side logging stays on and the call still reports
    // success.
    if (!m_pImpl->logger) return aErrNone;
    err = aLogger_Enable(m_pImpl->logger);
    if (err == aErrNone) {
        static const uint8_t start[] = "START";
        // Marks the start of the log. sizeof includes the terminating NUL, so 6 bytes are written.
        aLink_PacketDebug_Write(id, aPACKETLOG_TEXT, sizeof start, start);
    }
    return err;
}

aErr Link::disablePacketLog() {
    int32_t id = m_pImpl->linkId.load();
    if (id == 0) return aErrConfiguration;
    // Device-side logging is turned off first, then the logger is stopped under stateLock.
    aLink_PacketDebug_Disable(id);
    std::lock_guard<std::mutex> g(m_pImpl->stateLock);
    return m_pImpl->logger ? aLogger_Disable(m_pImpl->logger) : aErrNone;
}

}  // namespace Lumivance
}  // namespace Morvanex
