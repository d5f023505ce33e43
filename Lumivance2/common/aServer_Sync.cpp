#include "aServer_Sync.h"

#include "aLink.h"
#include "aServer_Pools.h"
#include "aTime.h"
#include "aUEI.h"

namespace {

// Each answer wait is cut into slices of this length so that a stopping
// server is not held up for a whole answer wait.
constexpr unsigned long kSliceMs = 50;

uint8_t sAcceptAll(const aPacket*, void*) {
    return 1;
}

// True while the device link can carry packets.
bool sLinkUp(int32_t linkId) {
    const int32_t status = aLink_GetStatus(linkId);
    return status == LINK_STATUS_RUNNING || status == LINK_STATUS_SYNCING;
}

// The next packet from the device within aSERVER_ANSWER_WAIT_MS, or nullptr
// (also when asked to stop, or when the device link is lost).
aPacket* sAwaitAnswer(int32_t linkId, aServerStopProc stop, void* reference) {
    const uint64_t start = aTime_GetMSTicks();
    for (;;) {
        const uint64_t elapsed = aTime_GetMSTicks() - start;
        if (elapsed >= aSERVER_ANSWER_WAIT_MS) return nullptr;
        const uint64_t left = aSERVER_ANSWER_WAIT_MS - elapsed;
        if (aPacket* packet = aLink_AwaitPacket(linkId, left < kSliceMs ? left : kSliceMs))
            return packet;
        if (!sLinkUp(linkId)) return nullptr;
        if (stop && stop(reference)) return nullptr;
    }
}

}  // namespace

aServerReply aServer_Exchange(int32_t deviceLinkId, const aServerRequest& request,
                              aServerStopProc stop, void* reference) {
    aServerReply reply;
    reply.id = request.id;
    if (request.packets.empty()) return reply;

    const aPacket& last = request.packets.back();
    // A request that cannot reach the device is answered with an error when
    // its client waits for an answer, never left half-sent in silence.
    auto failed = [&]() {
        if (aServer_NeedsAnswer(last) && aUEI_isUEIPayload(&last) &&
            (last.data[1] & (aUEI_OPTION_GET | aUEI_OPTION_SET)))
            reply.answers.push_back(aServer_ErrorAnswer(last, aErrConnection));
        return reply;
    };
    if (!sLinkUp(deviceLinkId)) return failed();
    aLink_DrainPackets(deviceLinkId, sAcceptAll, nullptr);
    for (const aPacket& packet : request.packets)
        if (aLink_PutPacket(deviceLinkId, &packet) != aErrNone) return failed();
    if (!aServer_NeedsAnswer(last)) return reply;

    while (reply.answers.size() < aSERVER_MAX_ANSWERS) {
        aPacket* answer = sAwaitAnswer(deviceLinkId, stop, reference);
        if (!answer) break;
        reply.answers.push_back(*answer);
        aPacket_Destroy(&answer);
        if (!aServer_ContinuesByteRun(reply.answers.back())) break;
    }
    if (reply.answers.empty() && !sLinkUp(deviceLinkId)) return failed();
    return reply;
}
