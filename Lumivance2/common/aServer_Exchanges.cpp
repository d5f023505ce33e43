/*
 * Matches device answers to requests by key, because the protocol carries no request id. sent
 * opens one entry per key with a deadline. answer appends matching packets and ends the request,
 * unless a byte-run chunk keeps it open. expire ends overdue requests and holds their keys for
 * kLateAnswerMs, so late answers are counted instead of matched. A key that is open or held makes
 * sent fail a new request with that key at once.
 */
#include "aServer_Exchanges.h"

#include "aLink.h"
#include "aServer_Pools.h"
#include "aUEI.h"

// The reply keeps the request's id so the broker can route it and free the request's place.
aServerReply aServer_FailedReply(const aServerRequest& request) {
    aServerReply reply;
    reply.id = request.id;
    if (!request.packets.empty() && aServer_WaitsForUEIAnswer(request.packets.back()))
        reply.answers.push_back(aServer_ErrorAnswer(request.packets.back(), aErrConnection));
    return reply;
}

uint64_t aServer_AnswerWaitMs(const aServerRequest& request) {
    // A byte write: each chunk holds command, option, index, its bytes and a
    // sequence byte.
    size_t bytes = 0;
    // Only multi-packet requests are byte writes. For example, 5 chunks of 255 bytes carry 5 × 251
    // = 1255 bytes, over kLongWriteBytes, so the wait is kLongWriteWaitMs; 3 such chunks give 753
    // bytes and kAnswerWaitMs.
    if (request.packets.size() > 1)
        for (const aPacket& chunk : request.packets)
            if (chunk.length > 4) bytes += chunk.length - 4u;
    return bytes > aServerExchanges::kLongWriteBytes ? aServerExchanges::kLongWriteWaitMs
                                                     : aServerExchanges::kAnswerWaitMs;
}

void aServerExchanges::sent(const aServerRequest& request, uint64_t nowMs,
                            std::vector<aServerReply>* done) {
    aServerKey key;
    // A request that needs no answer gets an empty reply at once and is never opened.
    if (request.packets.empty() || !aServer_RequestKey(request.packets.back(), &key)) {
        aServerReply reply;
        reply.id = request.id;
        done->push_back(std::move(reply));
        return;
    }
    if (holds(key)) {
        done->push_back(aServer_FailedReply(request));
        return;
    }
    Open& entry = open_[key];
    entry.reply.id = request.id;
    entry.last = request.packets.back();
    entry.deadline = nowMs + aServer_AnswerWaitMs(request);
}

void aServerExchanges::answer(const aPacket& packet, uint64_t nowMs,
                              std::vector<aServerReply>* done) {
    aServerKey key;
    auto it = aServer_AnswerKey(packet, &key) ? open_.find(key) : open_.end();
    if (it == open_.end()) {
        if (held_.count(key))
            ++late_;
        else
            ++unmatched_;
        return;
    }
    Open& entry = it->second;
    entry.reply.answers.push_back(packet);
    // Each continuing chunk restarts the wait with kAnswerWaitMs, never the long wait. After
    // aSERVER_MAX_ANSWERS answers the request ends even if more chunks would follow.
    if (aServer_ContinuesByteRun(packet) && entry.reply.answers.size() < aSERVER_MAX_ANSWERS) {
        entry.deadline = nowMs + kAnswerWaitMs;
        return;
    }
    done->push_back(std::move(entry.reply));
    open_.erase(it);
}

void aServerExchanges::expire(uint64_t nowMs, std::vector<aServerReply>* done,
                              std::vector<uint8_t>* silent) {
    // Holds are freed before overdue requests are handled, so a key held by this same call lasts
    // the full kLateAnswerMs.
    for (auto it = held_.begin(); it != held_.end();)
        it = it->second <= nowMs ? held_.erase(it) : std::next(it);
    for (auto it = open_.begin(); it != open_.end();) {
        if (it->second.deadline > nowMs) {
            ++it;
            continue;
        }
        // Only requests with no answer at all report their address, not byte runs cut short.
        if (silent && it->second.reply.answers.empty()) silent->push_back(it->second.last.address);
        done->push_back(std::move(it->second.reply));
        held_[it->first] = nowMs + kLateAnswerMs;
        it = open_.erase(it);
    }
}

void aServerExchanges::failAll(std::vector<aServerReply>* done) {
    for (auto& [key, entry] : open_) {
        (void)key;
        // Answers already collected (part of a byte run) go to the client
        // with the error after them, so it sees the run cut short.
        if (aServer_WaitsForUEIAnswer(entry.last))
            entry.reply.answers.push_back(aServer_ErrorAnswer(entry.last, aErrConnection));
        done->push_back(std::move(entry.reply));
    }
    open_.clear();
    held_.clear();
}

// 0 means nothing is pending. A real deadline is never 0, because each is nowMs plus a positive
// wait.
uint64_t aServerExchanges::nextDeadline() const {
    uint64_t next = 0;
    for (const auto& entry : open_)
        if (next == 0 || entry.second.deadline < next) next = entry.second.deadline;
    for (const auto& entry : held_)
        if (next == 0 || entry.second < next) next = entry.second;
    return next;
}
