// Links that involve a local network server: client links to a server, and
// the wrapping of a device link in a server that this process then reaches
// as one more client.
#include "aLink.h"
#include "aLinkManagerInternal.h"
#include "aServer_ZeroMQ.h"
#include "aStream.h"
#include "aStream_ZeroMQClient.h"
#include "aTime.h"

namespace {

constexpr int kConfigureAttempts = 5;
constexpr unsigned long kConfigureRetryMs = 10;

// Destroys a server recorded in a device link's entry when that link goes.
void sDestroyServer(void* server) {
    aServer* s = static_cast<aServer*>(server);
    aServer_Destroy(&s);
}

int32_t sCreateClient(uint32_t ipAddress, uint16_t port, aClientSecurity security) {
    int32_t id = sCreate2(ipAddress, port, sNextClientNumber(), LINK_ANET);
    if (!id) return 0;
    if (aLinkEntry* entry = sLookupEntryByID(id)) entry->clientSecurity = security;
    aStream* stream = nullptr;
    if (aStream_CreateClientWith(ipAddress, port, security, &stream) != aErrNone) {
        aLink_Destroy(&id);
        return 0;
    }
    // The link record holds the stream from here, also when its preparation
    // fails: destroying the link releases it.
    if (aLink_Init(id, stream) != id) {
        aLink_Destroy(&id);
        return 0;
    }
    if (aLink_Start(id) != aErrNone) {
        aLink_Destroy(&id);
        return 0;
    }
    // Counted, and so open to sharing, only once started: a new user never
    // gets a half-made link.
    sChangeUseCount(sLookupEntryByID(id), 1);
    return id;
}

}  // namespace

int32_t aLink_CreateClient(uint32_t ipAddress, uint16_t port, int32_t existingId) {
    return aLink_CreateClientWith(ipAddress, port, existingId, false);
}

int32_t aLink_CreateClientWith(uint32_t ipAddress, uint16_t port, int32_t existingId,
                               bool openProtocol) {
    // Looking the link up and counting the new user is one locked step, so
    // a link that its last user is taking down is never revived.
    if (existingId != 0) return sShareEntryByID(existingId);
    return sCreateClient(ipAddress, port, openProtocol ? aCLIENT_OPEN : aCLIENT_CURVE);
}

int32_t aLink_CreateServer(int32_t deviceLinkId, uint16_t* port, uint32_t* networkInterface,
                           bool localOnly) {
    return aLink_CreateServerWith(deviceLinkId, port, networkInterface, localOnly, false);
}

int32_t aLink_CreateServerWith(int32_t deviceLinkId, uint16_t* port, uint32_t* networkInterface,
                               bool localOnly, bool openProtocol) {
    if (deviceLinkId == 0 || !port || !networkInterface) return 0;
    if (!sLookupEntryByID(deviceLinkId)) return 0;
    aServer* server =
        aServer_Create(static_cast<uint32_t>(deviceLinkId), *networkInterface, localOnly);
    if (!server) return 0;
    aServer_SetOpenProtocol(server, openProtocol);
    // From here the device link owns the server: destroying it destroys the
    // server, also after a failure below.
    if (sSetServer(deviceLinkId, server, sDestroyServer) != aErrNone) {
        aServer_Destroy(&server);
        return 0;
    }
    uint16_t serverPort = 0;
    uint32_t serverInterface = 0;
    if (aServer_Start(server) != aErrNone || aServer_GetPort(server, &serverPort) != aErrNone ||
        aServer_GetInterface(server, &serverInterface) != aErrNone) {
        return 0;
    }
    // The process's own client expects its own key wherever the server binds.
    int32_t clientId = sCreateClient(serverInterface, serverPort,
                                     openProtocol ? aCLIENT_OPEN : aCLIENT_OWN_SERVER);
    if (!clientId) return 0;
    // The client link carries the device link: releasing it releases that.
    sSetDeviceLinkId(clientId, deviceLinkId);

    aErr err = aErrNotReady;
    for (int attempt = 0; attempt < kConfigureAttempts && err != aErrNone; ++attempt) {
        if (attempt > 0) aTime_MSSleep(kConfigureRetryMs);
        err = _aLink_ConfigureServerDetails(clientId, server);
    }
    if (err != aErrNone) {
        // The caller keeps its user of the device link and decides about it
        // (the server goes with the device link).
        sSetDeviceLinkId(clientId, 0);
        aLink_Destroy(&clientId);
        return 0;
    }
    *port = serverPort;
    *networkInterface = serverInterface;
    return clientId;
}

aErr _aLink_ConfigureServerDetails(int32_t id, aServer* server) {
    if (!server) return aErrParam;
    uint8_t address = 0;
    aErr err = _aLink_GetModuleAddress(id, &address);
    if (err != aErrNone) address = 0;
    aServer_SetModuleAddress(server, address);
    if (err == aErrNone) {
        uint8_t model = 0;
        err = _aLink_GetModel(id, address, &model);
        aServer_SetModel(server, err == aErrNone ? model : 0);
    }
    if (err != aErrNone) aServer_FlushFIFO(server);
    return err;
}

int aLink_GetServedDeviceState(int32_t clientLinkId) {
    aLinkEntry* client = sLookupEntryByID(clientLinkId);
    if (!client || client->deviceLinkId == 0) return -1;
    aLinkEntry* device = sLookupEntryByID(client->deviceLinkId);
    void* server = device ? sGetServer(device) : nullptr;
    if (!server) return -1;
    return aServer_GetDeviceState(static_cast<aServer*>(server));
}
