#include "aServer_Exchanges.h"

#include "aLink.h"
#include "aServer_Pools.h"

namespace {

// The answer comes from the request's module and repeats its command byte.
// The module-address query (no data, to the sync address) is answered with
// no data from the module's own address.
bool sBelongsTo(const aPacket& answer, const aPacket& request) {
    if (request.address == aLINK_SYNC_ADDRESS && request.length == 0) return answer.length == 0;
    if (answer.address != request.address) return false;
    if (request.length == 0) return true;
    return answer.length > 0 && answer.data[0] == request.data[0];
}

}  // namespace

aServerReply aServer_FailedReply(const aServerRequest& request) {
    aServerReply reply;
    reply.id = request.id;
    if (!request.packets.empty() && aServer_WaitsForUEIAnswer(request.packets.back()))
        reply.answers.push_back(aServer_ErrorAnswer(request.packets.back(), aErrConnection));
    return reply;
}

void aServerExchanges::sent(const aServerRequest& request, uint64_t nowMs,
                            std::vector<aServerReply>* done) {
    if (request.packets.empty() || !aServer_NeedsAnswer(request.packets.back())) {
        aServerReply reply;
        reply.id = request.id;
        done->push_back(std::move(reply));
        return;
    }
    Open entry;
    entry.reply.id = request.id;
    entry.last = request.packets.back();
    entry.deadline = nowMs + kAnswerWaitMs;
    open_.push_back(std::move(entry));
}

void aServerExchanges::answer(const aPacket& packet, uint64_t nowMs,
                              std::vector<aServerReply>* done) {
    for (auto it = open_.begin(); it != open_.end(); ++it) {
        if (!sBelongsTo(packet, it->last)) continue;
        it->reply.answers.push_back(packet);
        if (aServer_ContinuesByteRun(packet) && it->reply.answers.size() < aSERVER_MAX_ANSWERS) {
            it->deadline = nowMs + kAnswerWaitMs;
            return;
        }
        done->push_back(std::move(it->reply));
        open_.erase(it);
        return;
    }
    ++unmatched_;
}

void aServerExchanges::expire(uint64_t nowMs, std::vector<aServerReply>* done) {
    for (auto it = open_.begin(); it != open_.end();) {
        if (it->deadline > nowMs) {
            ++it;
            continue;
        }
        done->push_back(std::move(it->reply));
        it = open_.erase(it);
    }
}

void aServerExchanges::failAll(std::vector<aServerReply>* done) {
    for (Open& entry : open_) {
        // Answers already collected (part of a byte run) go to the client
        // with the error after them, so it sees the run cut short.
        if (aServer_WaitsForUEIAnswer(entry.last))
            entry.reply.answers.push_back(aServer_ErrorAnswer(entry.last, aErrConnection));
        done->push_back(std::move(entry.reply));
    }
    open_.clear();
}

uint64_t aServerExchanges::nextDeadline() const {
    uint64_t next = 0;
    for (const Open& entry : open_)
        if (next == 0 || entry.deadline < next) next = entry.deadline;
    return next;
}
