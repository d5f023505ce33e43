#include "aServer_Sync.h"

#include "aLink.h"
#include "aTime.h"

namespace {

// Each answer wait is cut into slices of this length so that a stopping
// server is not held up for a whole answer wait.
constexpr unsigned long kSliceMs = 50;

uint8_t sAcceptAll(const aPacket*, void*) {
    return 1;
}

// The next packet from the device within aSERVER_ANSWER_WAIT_MS, or nullptr
// (also when asked to stop).
aPacket* sAwaitAnswer(int32_t linkId, aServerStopProc stop, void* reference) {
    const uint64_t start = aTime_GetMSTicks();
    for (;;) {
        const uint64_t elapsed = aTime_GetMSTicks() - start;
        if (elapsed >= aSERVER_ANSWER_WAIT_MS) return nullptr;
        const uint64_t left = aSERVER_ANSWER_WAIT_MS - elapsed;
        if (aPacket* packet = aLink_AwaitPacket(linkId, left < kSliceMs ? left : kSliceMs))
            return packet;
        if (aLink_GetStatus(linkId) == LINK_STATUS_INVALID) return nullptr;
        if (stop && stop(reference)) return nullptr;
    }
}

}  // namespace

aServerReply aServer_Exchange(int32_t deviceLinkId, const aServerRequest& request,
                              aServerStopProc stop, void* reference) {
    aServerReply reply;
    reply.id = request.id;
    if (request.packets.empty()) return reply;

    aLink_DrainPackets(deviceLinkId, sAcceptAll, nullptr);
    for (const aPacket& packet : request.packets)
        if (aLink_PutPacket(deviceLinkId, &packet) != aErrNone) return reply;
    if (!aServer_NeedsAnswer(request.packets.back())) return reply;

    while (reply.answers.size() < aSERVER_MAX_ANSWERS) {
        aPacket* answer = sAwaitAnswer(deviceLinkId, stop, reference);
        if (!answer) break;
        reply.answers.push_back(*answer);
        aPacket_Destroy(&answer);
        if (!aServer_ContinuesByteRun(reply.answers.back())) break;
    }
    return reply;
}
