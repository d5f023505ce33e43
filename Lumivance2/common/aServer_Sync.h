// The network server's sync worker step, apart from its sockets: one request
// against the device link, start to end. Requests reach the device one at a
// time, so the device link's queues serve exactly one client's request.
#pragma once

#include <cstdint>

#include "aServer_Frames.h"

// How long the sync worker waits for each answer from the device.
#define aSERVER_ANSWER_WAIT_MS 2000

// Asked between short waits; true abandons the request (the server stops).
typedef bool (*aServerStopProc)(void* reference);

// Runs one request on the device link deviceLinkId:
// 1. drops every packet still queued from the device, so that a late answer
//    to an earlier request (after its wait ran out) never passes for the
//    answer to this one;
// 2. queues the request's packets (they go out back to back);
// 3. when the last packet needs an answer, collects answers, waiting up to
//    aSERVER_ANSWER_WAIT_MS for each, while the last one taken continues a
//    byte run (at most aSERVER_MAX_ANSWERS).
// The reply carries the request's id and no answers when none came, a packet
// could not be queued, or the request needs none.
aServerReply aServer_Exchange(int32_t deviceLinkId, const aServerRequest& request,
                              aServerStopProc stop, void* reference);
