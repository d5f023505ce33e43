// The link engine over in-memory streams: synchronisation, loss of alignment,
// heartbeats, the user filter, pooled writes, stopping with packets queued,
// and the callers' packet operations.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <mutex>
#include <string>
#include <thread>

#include "aLink.h"
#include "aLinkManagerInternal.h"
#include "aPacket.h"
#include "test_common_aLink_peer.h"

namespace {

uint8_t matchAll(const aPacket*, void*) {
    return 1;
}

uint8_t matchCommand(const aPacket* packet, void* reference) {
    return packet->length > 0 && packet->data[0] == *static_cast<uint8_t*>(reference);
}

aPacket* makePacket(const Bytes& wire) {
    return aPacket_CreateWithData(wire[0], wire[1], wire.data() + 2);
}

aErr putWire(int32_t id, const Bytes& wire) {
    aPacket* packet = makePacket(wire);
    aErr err = aLink_PutPacket(id, packet);
    aPacket_Destroy(&packet);
    return err;
}

// A write-recording transport: every write operation is kept with its size.
// Reads report "not ready" after a short sleep, like a silent device. While
// `refusing`, every write takes refuseMs and fails (a device that refuses its
// OUT transfers); the refused bytes are kept apart.
//
// With `holds`, the transport can keep bytes back as a TCP socket does: a
// write with "more" (op 'M') stays pending until a plain write ('W') or a push
// ('P') sends it, so bytes that reach `bytes` were sent. The write with "more"
// numbered failMore (from 0) fails instead ('F') and keeps nothing.
struct Recorder {
    std::mutex mutex;
    std::vector<size_t> writes;
    Bytes bytes;
    std::vector<Bytes> refused;
    std::atomic<unsigned> writeDelayMs{0};
    std::atomic<bool> refusing{false};
    unsigned refuseMs = 500;
    aErr refusal = aErrWrite;  // what a refused write returns
    bool holds = false;
    int failMore = -1;
    std::string ops;
    Bytes pending;

    static aErr get(uint8_t*, void*) {
        aTime_MSSleep(5);
        return aErrNotReady;
    }
    static aErr put(const uint8_t* in, void* reference) { return write(in, 1, reference); }
    static aErr write(const uint8_t* data, size_t length, void* reference) {
        Recorder* self = static_cast<Recorder*>(reference);
        if (self->refusing) {
            aTime_MSSleep(self->refuseMs);
            std::lock_guard<std::mutex> lock(self->mutex);
            self->refused.emplace_back(data, data + length);
            return self->refusal;
        }
        if (self->writeDelayMs) aTime_MSSleep(self->writeDelayMs);
        std::lock_guard<std::mutex> lock(self->mutex);
        self->ops += 'W';
        self->sendPending();
        self->writes.push_back(length);
        self->bytes.insert(self->bytes.end(), data, data + length);
        return aErrNone;
    }
    static aErr writeMore(const uint8_t* data, size_t length, void* reference) {
        Recorder* self = static_cast<Recorder*>(reference);
        if (self->writeDelayMs) aTime_MSSleep(self->writeDelayMs);
        std::lock_guard<std::mutex> lock(self->mutex);
        if (self->failMore >= 0 && self->failMore-- == 0) {
            self->ops += 'F';
            self->refused.emplace_back(data, data + length);
            return aErrWrite;
        }
        self->ops += 'M';
        self->pending.insert(self->pending.end(), data, data + length);
        return aErrNone;
    }
    static aErr push(void* reference) {
        Recorder* self = static_cast<Recorder*>(reference);
        std::lock_guard<std::mutex> lock(self->mutex);
        self->ops += 'P';
        self->sendPending();
        return aErrNone;
    }
    static aErr remove(void*) { return aErrNone; }  // the test owns the recorder

    void sendPending() {  // under the lock
        bytes.insert(bytes.end(), pending.begin(), pending.end());
        pending.clear();
    }

    aStream* stream() {
        aStream* s = aStream_Create(get, put, write, remove, this);
        if (s && holds) aStream_SetMoreProcs(s, writeMore, push);
        return s;
    }

    size_t size() {
        std::lock_guard<std::mutex> lock(mutex);
        return bytes.size();
    }
    bool waitForBytes(size_t count, unsigned timeoutMs = 5000) {
        const uint64_t start = aTime_GetMSTicks();
        while (size() < count && aTime_GetMSTicks() - start < timeoutMs) aTime_MSSleep(2);
        return size() >= count;
    }
};

// A prepared but not yet started link over `stream` with one user.
int32_t preparedLink(aStream* stream) {
    int32_t id = sCreate(0xFFFFFFFFu, 0, LINK_INVALID);
    EXPECT_EQ(id, aLink_Init(id, stream));
    sChangeUseCount(sLookupEntryByID(id), 1);
    return id;
}

Bytes packetOf30(uint8_t tag) {
    Bytes wire = {0x06, 28};
    for (uint8_t i = 0; i < 28; ++i) wire.push_back(static_cast<uint8_t>(tag + i));
    return wire;
}

}  // namespace

TEST(aLinkEngine, StartRoutesAndStopRoutesBackOff) {
    LinkPeer peer;
    peer.open(20, true);
    EXPECT_EQ(Bytes({0xAF, 1, 1}), peer.readPacket());
    EXPECT_EQ(LINK_STATUS_RUNNING, aLink_GetStatus(peer.id));
    EXPECT_EQ(aErrNone, aLink_Start(peer.id)) << "starting a running link is a no-op";

    int32_t id = peer.id;
    EXPECT_EQ(aErrNone, aLink_Destroy(&peer.id));
    EXPECT_EQ(0, peer.id);
    EXPECT_EQ(Bytes({0xAF, 1, 0}), peer.readPacket());
    EXPECT_EQ(LINK_STATUS_INVALID, aLink_GetStatus(id));
}

TEST(aLinkEngine, UnknownIdsAreRejected) {
    const int32_t unknown = 99999;
    EXPECT_EQ(LINK_STATUS_INVALID, aLink_GetStatus(unknown));
    aPacket* packet = makePacket({0x06, 0});
    EXPECT_EQ(aErrParam, aLink_PutPacket(unknown, packet));
    aPacket_Destroy(&packet);
    EXPECT_EQ(aErrNotFound, aLink_ForceRoute(unknown, 1));
    EXPECT_EQ(aErrParam, aLink_Start(unknown));
    EXPECT_EQ(aErrParam, aLink_Sync(unknown));
    EXPECT_EQ(aErrParam, aLink_InstallUserPacketFilter(unknown, matchAll, nullptr));
    EXPECT_EQ(aErrParam, aLink_EnablePooledPackets(unknown, true));
    EXPECT_EQ(aErrParam, aLink_Stop(nullptr));
    EXPECT_EQ(nullptr, aLink_GetPacket(unknown));
    EXPECT_EQ(nullptr, aLink_AwaitPacket(unknown, 10));
    EXPECT_EQ(nullptr, aLink_GetFirst(unknown, matchAll, nullptr));
    EXPECT_EQ(nullptr, aLink_AwaitFirst(unknown, matchAll, nullptr, 10));
    EXPECT_EQ(0u, aLink_DrainPackets(unknown, matchAll, nullptr));
    int32_t id = unknown;
    EXPECT_EQ(aErrParam, aLink_Destroy(&id));
    EXPECT_EQ(0, id);
    EXPECT_EQ(0, aLink_Init(unknown, nullptr));
}

TEST(aLinkEngine, LinkWithoutStreamIsInvalidAndCannotStart) {
    int32_t id = sCreate(0xFFFFFFFFu, 0, LINK_INVALID);
    ASSERT_NE(0, id);
    EXPECT_EQ(aErrParam, aLink_ForceRoute(id, 1)) << "entry whose record is not prepared";
    EXPECT_EQ(id, aLink_Init(id, nullptr));
    EXPECT_EQ(LINK_STATUS_INVALID, aLink_GetStatus(id));
    EXPECT_EQ(aErrParam, aLink_Start(id));
    EXPECT_EQ(aErrNotReady, aLink_Sync(id)) << "a link that is not running cannot sync";
    EXPECT_EQ(LINK_STATUS_INVALID, aLink_GetStatus(id));
    EXPECT_EQ(aErrNone, aLink_Destroy(&id));
}

// A byte with an odd address loses alignment: six 0xAD queries go out, the
// answers 06 00 06 00 resynchronise, and later answers are ordinary packets.
TEST(aLinkSync, OddAddressResynchronisesAndLaterAnswersAreQueued) {
    LinkPeer peer;
    peer.open(500);
    peer.send({0x05});
    peer.expectSyncRequests(6);
    EXPECT_EQ(LINK_STATUS_SYNCING, aLink_GetStatus(peer.id));

    peer.send({0x06, 0x00, 0x06, 0x00});
    ASSERT_TRUE(waitForStatus(peer.id, LINK_STATUS_RUNNING));
    peer.send({0x06, 0x00});
    EXPECT_EQ(Bytes({0x06, 0x00}), wireOf(aLink_AwaitPacket(peer.id, 2000)));
}

// Answers that break the pattern A, 0, A, 0 either restart at once (a first
// byte that is 0 or odd, or any byte after a break) or park the machine until
// the next byte restarts it. The pair waits 1 s per silent read, so the
// reader's own restart on silence stays out of the way.
TEST(aLinkSync, BrokenAnswerPatternsRestartSynchronisation) {
    struct Case {
        Bytes answer;
        bool restartsAtOnce;
    };
    const Case cases[] = {
        {{0x00}, true},
        {{0x07}, true},
        {{0x06, 0x01}, false},
        {{0x06, 0x00, 0x08}, false},
        {{0x06, 0x00, 0x08, 0x00}, true},
        {{0x06, 0x00, 0x06, 0x01}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.answer));
        LinkPeer peer;
        peer.open(1000);
        peer.send({0x05});
        peer.expectSyncRequests(6);
        peer.send(c.answer);
        if (!c.restartsAtOnce) {
            EXPECT_TRUE(peer.silent(100));
            EXPECT_EQ(LINK_STATUS_SYNCING, aLink_GetStatus(peer.id));
            peer.send({0x06});  // any byte starts a new synchronisation
        }
        peer.expectSyncRequests(6);
        peer.send({0x06, 0x00, 0x06, 0x00});
        EXPECT_TRUE(waitForStatus(peer.id, LINK_STATUS_RUNNING));
    }
}

// A device that streams while out of step: every byte would restart the
// synchronisation, but restarts are paced (one burst of six 0xAD queries per
// 100 ms at most), and the link still synchronises once the device answers.
TEST(aLinkSync, StreamOutOfStepIsAnsweredAtAPacedRate) {
    LinkPeer peer;
    peer.open(500);
    const uint64_t start = aTime_GetMSTicks();
    peer.send({0x05});
    for (int i = 0; i < 4; ++i) peer.send(Bytes(500, 0x01));  // 0 or odd: each restarts
    int queries = 0;
    while (aTime_GetMSTicks() - start < 600) {
        Bytes packet = peer.readPacket(1000);  // a silent read takes 500 ms
        if (packet == Bytes({0xAD, 0})) ++queries;
    }
    const uint64_t elapsed = aTime_GetMSTicks() - start;
    EXPECT_GE(queries, 6);
    EXPECT_LE(queries, int(6 * (elapsed / 100 + 2))) << "in " << elapsed << " ms";

    // The next burst comes from the silent reads; answering it synchronises.
    peer.expectSyncRequests(6);
    peer.send({0x06, 0x00, 0x06, 0x00});
    EXPECT_TRUE(waitForStatus(peer.id, LINK_STATUS_RUNNING));
}

// A stray byte right after the queries went out restarts the machine without
// new queries; the answers already on their way still synchronise.
TEST(aLinkSync, EarlyRestartStillTakesTheAnswersInFlight) {
    LinkPeer peer;
    peer.open(1000);
    peer.send({0x05});
    peer.expectSyncRequests(6);
    peer.send({0x00, 0x06, 0x00, 0x06, 0x00});
    EXPECT_TRUE(waitForStatus(peer.id, LINK_STATUS_RUNNING, 500));
    EXPECT_TRUE(peer.silent(50)) << "no new queries";
}

TEST(aLinkSync, ExplicitSyncWithAnsweringDeviceThenTraffic) {
    LinkPeer peer;
    peer.open(20);
    std::atomic<bool> stop{false};
    std::thread device([&] {
        // Answers every 0xAD query with its module address 6, for at most 5 s.
        const uint64_t start = aTime_GetMSTicks();
        while (!stop && aTime_GetMSTicks() - start < 5000) {
            Bytes packet = peer.readPacket(50);
            if (packet == Bytes({0xAD, 0})) peer.send({0x06, 0x00});
        }
    });
    EXPECT_EQ(aErrNone, aLink_Sync(peer.id));
    EXPECT_EQ(LINK_STATUS_RUNNING, aLink_GetStatus(peer.id));
    stop = true;
    device.join();

    uint8_t command = 0x42;
    peer.send({0x06, 0x01, 0x42});
    EXPECT_EQ(Bytes({0x06, 0x01, 0x42}),
              wireOf(aLink_AwaitFirst(peer.id, matchCommand, &command, 2000)));
}

TEST(aLinkSync, ExplicitSyncWithSilentDeviceTimesOut) {
    LinkPeer peer;
    peer.open(20);
    EXPECT_EQ(aErrNotReady, aLink_Sync(peer.id));
    EXPECT_EQ(LINK_STATUS_SYNCING, aLink_GetStatus(peer.id));
}

TEST(aLinkSync, ReadFailureSetsIoErrorThenResynchronises) {
    LinkPeer peer;
    peer.open(20);
    ASSERT_EQ(aErrNone, aStream_MemoryFailNextRead(peer.linkEnd, aErrIO));
    EXPECT_TRUE(waitForStatus(peer.id, LINK_STATUS_IO_ERROR));
    peer.expectSyncRequests(6);
    peer.send({0x08, 0x00, 0x08, 0x00});
    EXPECT_TRUE(waitForStatus(peer.id, LINK_STATUS_RUNNING));
}

TEST(aLinkHeartbeat, AnsweredWithValuePlusTwoAndNeverQueued) {
    LinkPeer peer;
    peer.open();
    const uint8_t values[][2] = {{0, 2}, {1, 3}, {7, 9}, {0xFF, 0x01}};
    for (const auto& v : values) {
        peer.send({0x04, 0x02, 0x00, v[0]});
        EXPECT_EQ(Bytes({0x04, 0x02, 0x00, v[1]}), peer.readPacket()) << int(v[0]);
    }
    // Not a heartbeat (data[0] is not 0): queued, and the first packet seen.
    peer.send({0x04, 0x02, 0x01, 0x01});
    EXPECT_EQ(Bytes({0x04, 0x02, 0x01, 0x01}), wireOf(aLink_AwaitPacket(peer.id, 2000)));
    EXPECT_EQ(nullptr, aLink_GetPacket(peer.id));
}

struct FilterState {
    std::atomic<int> calls{0};
    uint8_t verdict = 1;
};

uint8_t countingFilter(const aPacket*, void* reference) {
    FilterState* state = static_cast<FilterState*>(reference);
    ++state->calls;
    return state->verdict;
}

TEST(aLinkUserFilter, VerdictOneConsumesEverythingOthersPass) {
    for (uint8_t verdict : {uint8_t(1), uint8_t(0), uint8_t(2)}) {
        SCOPED_TRACE(int(verdict));
        LinkPeer peer;
        peer.open();
        FilterState state;
        state.verdict = verdict;
        ASSERT_EQ(aErrNone, aLink_InstallUserPacketFilter(peer.id, countingFilter, &state));
        peer.send({0x06, 0x01, 0x33});
        peer.send({0x04, 0x02, 0x00, 0x00});
        if (verdict == 1) {
            EXPECT_EQ(nullptr, aLink_AwaitPacket(peer.id, 300));
            EXPECT_TRUE(peer.silent(100)) << "a consumed heartbeat is not answered";
        } else {
            EXPECT_EQ(Bytes({0x06, 0x01, 0x33}), wireOf(aLink_AwaitPacket(peer.id, 2000)));
            EXPECT_EQ(Bytes({0x04, 0x02, 0x00, 0x02}), peer.readPacket());
        }
        EXPECT_EQ(2, state.calls.load());

        // Removed: never called again, packets and heartbeats flow normally.
        ASSERT_EQ(aErrNone, aLink_InstallUserPacketFilter(peer.id, nullptr, &state));
        peer.send({0x06, 0x01, 0x34});
        peer.send({0x04, 0x02, 0x00, 0x01});
        EXPECT_EQ(Bytes({0x06, 0x01, 0x34}), wireOf(aLink_AwaitPacket(peer.id, 2000)));
        EXPECT_EQ(Bytes({0x04, 0x02, 0x00, 0x03}), peer.readPacket());
        EXPECT_EQ(2, state.calls.load());
    }
}

// A filter owned by one user of a link: consumes the packets whose first
// data byte is `command` (or, with takeAll, every packet).
struct Owner {
    uint8_t command = 0;
    std::atomic<int> calls{0};
    static uint8_t filter(const aPacket* packet, void* reference) {
        Owner* self = static_cast<Owner*>(reference);
        ++self->calls;
        return packet->length > 0 && packet->data[0] == self->command;
    }
    static uint8_t takeAll(const aPacket*, void* reference) {
        ++static_cast<Owner*>(reference)->calls;
        return 1;
    }
};

// Sends a packet of one data byte and, when it should get through the
// filters, checks that it is queued. Packets are handled in order, so once a
// later packet is queued every filter call for this one has happened.
void sendThrough(LinkPeer& peer, uint8_t command, bool consumed) {
    peer.send({0x06, 0x01, command});
    peer.send({0x06, 0x01, 0xEE});  // no owner's command
    Bytes first = wireOf(aLink_AwaitPacket(peer.id, 2000));
    if (!consumed) {
        EXPECT_EQ(Bytes({0x06, 0x01, command}), first);
        first = wireOf(aLink_AwaitPacket(peer.id, 2000));
    }
    EXPECT_EQ(Bytes({0x06, 0x01, 0xEE}), first) << "command " << int(command);
}

// Each user's filter is its own: in install order, the first that consumes
// a packet wins; installing again replaces only that owner's filter, in its
// place; removing takes only that owner's filter away; at most
// aLINK_MAX_USER_FILTERS owners.
TEST(aLinkUserFilter, ChainOfOwnedFilters) {
    LinkPeer peer;
    peer.open();
    Owner a, b;
    a.command = 0x10;
    b.command = 0x20;
    ASSERT_EQ(aErrNone, aLink_InstallUserPacketFilter(peer.id, Owner::filter, &a));
    ASSERT_EQ(aErrNone, aLink_InstallUserPacketFilter(peer.id, Owner::filter, &b));

    sendThrough(peer, 0x10, true);
    EXPECT_EQ(2, a.calls.load());  // 0x10 and 0xEE
    EXPECT_EQ(1, b.calls.load()) << "0x10 was consumed before b";
    sendThrough(peer, 0x20, true);
    sendThrough(peer, 0x30, false);
    EXPECT_EQ(6, a.calls.load());
    EXPECT_EQ(5, b.calls.load());

    // Removing an owner that has no filter changes nothing; removing b
    // leaves a.
    Owner stranger;
    EXPECT_EQ(aErrNone, aLink_InstallUserPacketFilter(peer.id, nullptr, &stranger));
    ASSERT_EQ(aErrNone, aLink_InstallUserPacketFilter(peer.id, nullptr, &b));
    sendThrough(peer, 0x20, false);
    sendThrough(peer, 0x10, true);
    EXPECT_EQ(5, b.calls.load()) << "a removed filter is never called again";

    // Up to the limit: a, then seven more owners; the next one is refused,
    // but an installed owner may still replace its filter.
    Owner more[aLINK_MAX_USER_FILTERS];
    for (int i = 0; i < aLINK_MAX_USER_FILTERS - 1; ++i) {
        more[i].command = static_cast<uint8_t>(0x40 + i);
        ASSERT_EQ(aErrNone, aLink_InstallUserPacketFilter(peer.id, Owner::filter, &more[i]));
    }
    Owner& last = more[aLINK_MAX_USER_FILTERS - 1];
    EXPECT_EQ(aErrResource, aLink_InstallUserPacketFilter(peer.id, Owner::filter, &last));
    sendThrough(peer, 0x46, true);
    EXPECT_EQ(0, last.calls.load());
    // a's filter replaced by one that takes everything, in a's (first)
    // place: no filter after it sees a packet.
    ASSERT_EQ(aErrNone, aLink_InstallUserPacketFilter(peer.id, Owner::takeAll, &a));
    const int seenByA = a.calls.load();
    const int seenByNext = more[0].calls.load();
    peer.send({0x06, 0x01, 0x40});
    for (int i = 0; i < 1000 && a.calls.load() == seenByA; ++i) aTime_MSSleep(2);
    EXPECT_EQ(seenByA + 1, a.calls.load());
    ASSERT_EQ(aErrNone, aLink_InstallUserPacketFilter(peer.id, nullptr, &a));
    EXPECT_EQ(seenByNext, more[0].calls.load());
    sendThrough(peer, 0x40, true);  // more[0] is first now
    EXPECT_EQ(seenByA + 1, a.calls.load());
}

// A filter that tries to end or reset its own link from the reader thread.
struct SelfDestroyingFilter {
    int32_t id = 0;
    std::atomic<bool> ran{false};
    aErr destroyed = aErrUnknown;
    aErr reset = aErrUnknown;
    aErr removed = aErrUnknown;
    int32_t idAfter = -1;

    static uint8_t filter(const aPacket*, void* reference) {
        SelfDestroyingFilter* self = static_cast<SelfDestroyingFilter*>(reference);
        if (self->ran) return 0;
        int32_t id = self->id;
        self->destroyed = aLink_Destroy(&id);
        self->idAfter = id;
        self->reset = aLink_Reset(self->id);
        self->removed = aLink_InstallUserPacketFilter(self->id, nullptr, self);
        self->ran = true;
        return 0;
    }
    bool waitRan() {
        const uint64_t start = aTime_GetMSTicks();
        while (!ran && aTime_GetMSTicks() - start < 2000) aTime_MSSleep(2);
        return ran;
    }
};

// The link's own reader (and writer) cannot tear the link down: it would
// have to wait for itself. Destroying its last user and resetting are
// refused with aErrBusy and change nothing; releasing one of several users
// is fine. A filter cannot change the filters either (it holds their lock).
TEST(aLinkUserFilter, CannotTearDownItsOwnLink) {
    LinkPeer peer;
    peer.open();
    SelfDestroyingFilter self;
    self.id = peer.id;
    ASSERT_EQ(aErrNone,
              aLink_InstallUserPacketFilter(peer.id, SelfDestroyingFilter::filter, &self));
    peer.send({0x06, 0x01, 0x51});
    ASSERT_TRUE(self.waitRan());
    EXPECT_EQ(aErrBusy, self.destroyed);
    EXPECT_EQ(peer.id, self.idAfter) << "the caller still holds its user";
    EXPECT_EQ(aErrBusy, self.reset);
    EXPECT_EQ(aErrBusy, self.removed) << "the filter would wait for its own reader";
    EXPECT_EQ(Bytes({0x06, 0x01, 0x51}), wireOf(aLink_AwaitPacket(peer.id, 2000)));
    EXPECT_EQ(LINK_STATUS_RUNNING, aLink_GetStatus(peer.id));

    // With a second user, the filter may release one.
    sChangeUseCount(sLookupEntryByID(peer.id), 1);
    self.ran = false;
    peer.send({0x06, 0x01, 0x52});
    ASSERT_TRUE(self.waitRan());
    EXPECT_EQ(aErrNone, self.destroyed);
    EXPECT_EQ(0, self.idAfter);
    EXPECT_EQ(aErrBusy, self.reset);
    EXPECT_EQ(Bytes({0x06, 0x01, 0x52}), wireOf(aLink_AwaitPacket(peer.id, 2000)));
    EXPECT_EQ(1, sGetUseCount(sLookupEntryByID(peer.id)));
}

// The same from the writer thread: a transport whose write tries to end its
// own link.
TEST(aLinkStop, WriterCannotTearDownItsOwnLink) {
    struct SelfDestroyingStream {
        int32_t id = 0;
        std::atomic<int> writes{0};
        aErr destroyed = aErrUnknown;
        aErr reset = aErrUnknown;
        static aErr get(uint8_t*, void*) {
            aTime_MSSleep(5);
            return aErrNotReady;
        }
        static aErr write(const uint8_t*, size_t, void* reference) {
            SelfDestroyingStream* self = static_cast<SelfDestroyingStream*>(reference);
            if (self->writes == 0 && self->id != 0) {
                int32_t id = self->id;
                self->destroyed = aLink_Destroy(&id);
                self->reset = aLink_Reset(self->id);
            }
            if (self->id != 0) ++self->writes;
            return aErrNone;
        }
        static aErr put(const uint8_t* in, void* reference) { return write(in, 1, reference); }
        static aErr remove(void*) { return aErrNone; }
    } transport;
    int32_t id = preparedLink(aStream_Create(SelfDestroyingStream::get, SelfDestroyingStream::put,
                                             SelfDestroyingStream::write,
                                             SelfDestroyingStream::remove, &transport));
    ASSERT_NE(0, id);
    transport.id = id;
    ASSERT_EQ(aErrNone, aLink_Start(id));
    const uint64_t start = aTime_GetMSTicks();
    while (transport.writes == 0 && aTime_GetMSTicks() - start < 2000) aTime_MSSleep(2);
    ASSERT_GT(transport.writes.load(), 0);
    EXPECT_EQ(aErrBusy, transport.destroyed);
    EXPECT_EQ(aErrBusy, transport.reset);
    EXPECT_EQ(LINK_STATUS_RUNNING, aLink_GetStatus(id));
    EXPECT_EQ(aErrNone, aLink_Destroy(&id));
}

// 200 packets of 30 bytes queued before the writer wakes: pooled, they go out
// as 136 packets (4080 bytes) and then the other 64; unpooled, one write each.
TEST(aLinkPooling, QueuedPacketsSplitAt4066Bytes) {
    for (bool pooled : {true, false}) {
        SCOPED_TRACE(pooled ? "pooled" : "single");
        Recorder recorder;
        int32_t id = preparedLink(recorder.stream());
        ASSERT_NE(0, id);
        ASSERT_EQ(aErrNone, aLink_EnablePooledPackets(id, pooled));
        Bytes expected;
        for (int i = 0; i < 200; ++i) {
            Bytes wire = packetOf30(static_cast<uint8_t>(i));
            ASSERT_EQ(aErrNone, putWire(id, wire));
            expected.insert(expected.end(), wire.begin(), wire.end());
        }
        ASSERT_EQ(aErrNone, aLink_Start(id));
        ASSERT_TRUE(recorder.waitForBytes(6000 + 3));
        aLink_Destroy(&id);

        std::lock_guard<std::mutex> lock(recorder.mutex);
        EXPECT_TRUE(std::equal(expected.begin(), expected.end(), recorder.bytes.begin()));
        if (pooled) {
            ASSERT_GE(recorder.writes.size(), 2u);
            EXPECT_EQ(4080u, recorder.writes[0]);
            // The route packet queued by the start may join the second write.
            EXPECT_TRUE(recorder.writes[1] == 1920u || recorder.writes[1] == 1923u)
                << recorder.writes[1];
        } else {
            ASSERT_GE(recorder.writes.size(), 200u);
            for (size_t i = 0; i < 200; ++i) ASSERT_EQ(30u, recorder.writes[i]) << i;
        }
    }
}

// The packets of a UEI byte run of `size` bytes as a sender makes them: 24
// bytes each behind command, option and specifier, then a sequence byte with
// bit 7 set on every chunk but the last.
std::vector<Bytes> byteRun(size_t size) {
    std::vector<Bytes> packets;
    size_t offset = 0;
    for (unsigned chunk = 0; offset < size; ++chunk) {
        const size_t n = size - offset < 24 ? size - offset : 24;
        Bytes wire = {0x06, static_cast<uint8_t>(n + 4), 0x21, 0x0C, 0x80};
        for (size_t i = 0; i < n; ++i) wire.push_back(static_cast<uint8_t>((offset + i) * 7));
        offset += n;
        wire.push_back(static_cast<uint8_t>((chunk % 128) | (offset < size ? 0x80 : 0)));
        packets.push_back(wire);
    }
    return packets;
}

// A byte run far longer than the outgoing queue (a device may grant 65535
// bytes, 2731 packets) to a device that takes about one packet per
// millisecond: every put succeeds and every packet arrives, in order.
TEST(aLinkDeepQueue, LongByteRunsArriveWhole) {
    struct Case {
        size_t size;
        bool pooled;
    };
    for (const Case c : {Case{32768, false}, Case{65535, false}, Case{65535, true}}) {
        SCOPED_TRACE(std::to_string(c.size) + (c.pooled ? " pooled" : " single"));
        Recorder recorder;
        recorder.writeDelayMs = 1;
        int32_t id = preparedLink(recorder.stream());
        ASSERT_NE(0, id);
        ASSERT_EQ(aErrNone, aLink_EnablePooledPackets(id, c.pooled));
        ASSERT_EQ(aErrNone, aLink_Start(id));
        Bytes expected = {0xAF, 1, 1};
        const std::vector<Bytes> run = byteRun(c.size);
        ASSERT_GT(run.size(), 1000u * (c.size / 32768));
        for (const Bytes& wire : run) {
            ASSERT_EQ(aErrNone, putWire(id, wire));
            expected.insert(expected.end(), wire.begin(), wire.end());
        }
        EXPECT_TRUE(recorder.waitForBytes(expected.size(), 20000));
        EXPECT_EQ(0u, aLink_GetDroppedCount(id));
        ASSERT_EQ(aErrNone, aLink_Destroy(&id));
        std::lock_guard<std::mutex> lock(recorder.mutex);
        ASSERT_EQ(expected.size() + 3, recorder.bytes.size());
        EXPECT_TRUE(std::equal(expected.begin(), expected.end(), recorder.bytes.begin()));
    }
}

// Received packets that nobody takes: the incoming queue keeps its bound and
// counts what it drops.
TEST(aLinkDeepQueue, IncomingOverflowIsCounted) {
    LinkPeer peer;
    peer.open();
    Bytes burst;
    for (int i = 0; i < 1001; ++i) burst.insert(burst.end(), {0x06, 0x01, 0x42});
    peer.send(burst);
    const uint64_t start = aTime_GetMSTicks();
    while (aLink_GetDroppedCount(peer.id) == 0 && aTime_GetMSTicks() - start < 5000)
        aTime_MSSleep(2);
    EXPECT_EQ(1001u, aLink_GetDroppedCount(peer.id));
    EXPECT_EQ(0u, aLink_GetDroppedCount(99999));
    peer.send({0x06, 0x01, 0x43});
    EXPECT_EQ(Bytes({0x06, 0x01, 0x43}), wireOf(aLink_AwaitPacket(peer.id, 2000)));
}

// A device that refuses every OUT transfer, each refusal taking 500 ms, with
// a full outgoing queue: the stop still returns within a few seconds, and
// the last write it attempts is the route packet with value 0.
TEST(aLinkStop, RefusingDeviceCannotHoldTheStop) {
    Recorder recorder;
    int32_t id = preparedLink(recorder.stream());
    ASSERT_EQ(aErrNone, aLink_Start(id));
    ASSERT_TRUE(recorder.waitForBytes(3));  // the start's route packet
    recorder.refusing = true;
    for (int i = 0; i < 1000; ++i) {
        const aErr err = putWire(id, {0x06, 2, 0x10, static_cast<uint8_t>(i)});
        ASSERT_TRUE(err == aErrNone || err == aErrOverrun) << err;
    }
    const uint64_t start = aTime_GetMSTicks();
    auto stopped = std::async(std::launch::async, [&] { return aLink_Destroy(&id); });
    const bool inTime = stopped.wait_for(std::chrono::seconds(8)) == std::future_status::ready;
    recorder.refusing = false;  // an unbounded stop ends quickly from here on
    EXPECT_TRUE(inTime) << "the stop waited for the whole queue";
    stopped.get();
    EXPECT_LT(aTime_GetMSTicks() - start, 4000u);
    std::lock_guard<std::mutex> lock(recorder.mutex);
    ASSERT_FALSE(recorder.refused.empty());
    EXPECT_EQ(Bytes({0xAF, 1, 0}), recorder.refused.back());
}

// A write that fails drops its packet and the link goes on; a write that says
// the far end is gone (a vanished server, a closed device) takes the link out
// of the running status, so callers see the loss.
TEST(aLinkEngine, WriteToAGoneFarEndLeavesTheRunningStatus) {
    const struct {
        aErr refusal;
        bool stillRunning;
    } cases[] = {{aErrWrite, true}, {aErrConnection, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.refusal);
        Recorder recorder;
        recorder.refuseMs = 1;
        recorder.refusal = c.refusal;
        int32_t id = preparedLink(recorder.stream());
        ASSERT_EQ(aErrNone, aLink_Start(id));
        ASSERT_TRUE(recorder.waitForBytes(3));
        recorder.refusing = true;
        ASSERT_EQ(aErrNone, putWire(id, {0x06, 2, 0x10, 0x01}));
        const uint64_t start = aTime_GetMSTicks();
        while (aLink_GetStatus(id) == LINK_STATUS_RUNNING && aTime_GetMSTicks() - start < 500)
            aTime_MSSleep(2);
        EXPECT_EQ(c.stillRunning, aLink_GetStatus(id) == LINK_STATUS_RUNNING);
        EXPECT_EQ(aErrNone, aLink_Destroy(&id));
    }
}

// Stopping while the writer is behind: every queued packet still goes out,
// in order, followed by the route packet with value 0.
// With a transport that holds writes back, the drain leaves nothing held.
TEST(aLinkStop, PacketsQueuedAtStopReachTheDevice) {
    for (bool holds : {false, true}) {
        SCOPED_TRACE(holds ? "holding transport" : "plain transport");
        Recorder recorder;
        recorder.writeDelayMs = 3;
        recorder.holds = holds;
        int32_t id = preparedLink(recorder.stream());
        ASSERT_EQ(aErrNone, aLink_Start(id));
        Bytes expected = {0xAF, 1, 1};
        for (int i = 0; i < 50; ++i) {
            Bytes wire = {0x06, 2, 0x10, static_cast<uint8_t>(i)};
            ASSERT_EQ(aErrNone, putWire(id, wire));
            expected.insert(expected.end(), wire.begin(), wire.end());
        }
        ASSERT_EQ(aErrNone, aLink_Destroy(&id));
        expected.insert(expected.end(), {0xAF, 1, 0});
        std::lock_guard<std::mutex> lock(recorder.mutex);
        EXPECT_EQ(expected, recorder.bytes);
        EXPECT_TRUE(recorder.pending.empty());
        if (holds) {
            EXPECT_NE(std::string::npos, recorder.ops.find("MM")) << recorder.ops;
        }
    }
}

// Unpooled packets that are queued together go out as runs: each write but a
// run's last says "more follows". A run ends with a plain write, holds at
// most a pool's worth of packets, and a lone packet is not held at all;
// after a failed write what was held is pushed at once.
TEST(aLinkHold, RunsEndWithNothingHeld) {
    Recorder recorder;
    recorder.holds = true;
    int32_t id = preparedLink(recorder.stream());
    ASSERT_NE(0, id);
    Bytes expected;
    for (int i = 0; i < 200; ++i) {
        Bytes wire = packetOf30(static_cast<uint8_t>(i));
        ASSERT_EQ(aErrNone, putWire(id, wire));
        expected.insert(expected.end(), wire.begin(), wire.end());
    }
    ASSERT_EQ(aErrNone, aLink_Start(id));
    // Only sent bytes count: a run left held would never arrive.
    ASSERT_TRUE(recorder.waitForBytes(6000 + 3));
    const Bytes lone = packetOf30(0x80);
    ASSERT_EQ(aErrNone, putWire(id, lone));
    ASSERT_TRUE(recorder.waitForBytes(6000 + 3 + 30));
    {
        std::lock_guard<std::mutex> lock(recorder.mutex);
        EXPECT_TRUE(std::equal(expected.begin(), expected.end(), recorder.bytes.begin()));
        EXPECT_TRUE(std::equal(lone.begin(), lone.end(), recorder.bytes.end() - 30));
        EXPECT_TRUE(recorder.pending.empty());
        size_t run = 0, longest = 0, ends = 0;
        for (char op : recorder.ops) {
            run = op == 'M' ? run + 1 : 0;
            longest = std::max(longest, run);
            ends += op != 'M';
        }
        EXPECT_EQ(135u, longest) << "one pool holds 136 packets of 30 bytes";
        EXPECT_LE(ends, 4u) << recorder.ops;
        EXPECT_EQ('W', recorder.ops.back()) << "the lone packet: " << recorder.ops;
    }
    ASSERT_EQ(aErrNone, aLink_Destroy(&id));

    Recorder failing;
    failing.holds = true;
    failing.failMore = 5;
    id = preparedLink(failing.stream());
    ASSERT_NE(0, id);
    expected.clear();
    for (int i = 0; i < 20; ++i) {
        Bytes wire = packetOf30(static_cast<uint8_t>(i));
        ASSERT_EQ(aErrNone, putWire(id, wire));
        if (i != 5) expected.insert(expected.end(), wire.begin(), wire.end());
    }
    ASSERT_EQ(aErrNone, aLink_Start(id));
    ASSERT_TRUE(failing.waitForBytes(19 * 30 + 3));
    ASSERT_EQ(aErrNone, aLink_Destroy(&id));
    std::lock_guard<std::mutex> lock(failing.mutex);
    EXPECT_EQ(0u, failing.ops.find("MMMMMFP")) << failing.ops;
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), failing.bytes.begin()));
    EXPECT_TRUE(failing.pending.empty());
}

TEST(aLinkAwaitFirst, PicksMatchingPacketAndLeavesOthers) {
    LinkPeer peer;
    peer.open();
    peer.send({0x06, 0x01, 0x10});
    peer.send({0x06, 0x01, 0x20});
    peer.send({0x06, 0x01, 0x30});
    uint8_t command = 0x30;  // the last one: all three are queued once it is found
    EXPECT_EQ(Bytes({0x06, 0x01, 0x30}),
              wireOf(aLink_AwaitFirst(peer.id, matchCommand, &command, 2000)));
    command = 0x77;
    EXPECT_EQ(nullptr, aLink_GetFirst(peer.id, matchCommand, &command));
    command = 0x20;
    EXPECT_EQ(Bytes({0x06, 0x01, 0x20}), wireOf(aLink_GetFirst(peer.id, matchCommand, &command)));
    EXPECT_EQ(Bytes({0x06, 0x01, 0x10}), wireOf(aLink_GetPacket(peer.id)));

    peer.send({0x06, 0x01, 0x10});
    peer.send({0x06, 0x01, 0x20});
    peer.send({0x06, 0x01, 0x30});
    command = 0x30;
    EXPECT_EQ(Bytes({0x06, 0x01, 0x30}),
              wireOf(aLink_AwaitFirst(peer.id, matchCommand, &command, 2000)));
    EXPECT_EQ(2u, aLink_DrainPackets(peer.id, matchAll, nullptr));
    EXPECT_EQ(nullptr, aLink_GetPacket(peer.id));
}

TEST(aLinkAwaitFirst, ReturnsAtOnceWhenNotRunning) {
    // Syncing: the device lost alignment.
    LinkPeer peer;
    peer.open(500);
    peer.send({0x05});
    peer.expectSyncRequests(6);
    const uint64_t start = aTime_GetMSTicks();
    EXPECT_EQ(nullptr, aLink_AwaitFirst(peer.id, matchAll, nullptr, 5000));
    EXPECT_LT(aTime_GetMSTicks() - start, 2500u) << "must not wait for the time-out";

    // Prepared but never started.
    Recorder recorder;
    int32_t id = preparedLink(recorder.stream());
    EXPECT_EQ(LINK_STATUS_STOPPED, aLink_GetStatus(id));
    const uint64_t again = aTime_GetMSTicks();
    EXPECT_EQ(nullptr, aLink_AwaitFirst(id, matchAll, nullptr, 5000));
    EXPECT_LT(aTime_GetMSTicks() - again, 2500u);
    aLink_Destroy(&id);
}

uint8_t matchNone(const aPacket*, void*) {
    return 0;
}

// A caller waiting for a packet while another thread destroys the link: the
// wait ends at once with nothing and never reads the freed link (ASan).
TEST(aLinkAwaitFirst, DestroyDuringTheWaitEndsIt) {
    for (int round = 0; round < 10; ++round) {
        SCOPED_TRACE(round);
        LinkPeer peer;
        peer.open();
        const int32_t id = peer.id;
        auto waited = std::async(std::launch::async, [id] {
            const uint64_t start = aTime_GetMSTicks();
            aPacket* packet = aLink_AwaitFirst(id, matchNone, nullptr, 5000);
            aPacket_Destroy(&packet);
            return aTime_GetMSTicks() - start;
        });
        aTime_MSSleep(round % 3);  // the destroy lands before or during the wait
        ASSERT_EQ(aErrNone, aLink_Destroy(&peer.id));
        EXPECT_LT(waited.get(), 2500u) << "the wait must end with the link";
    }
}

TEST(aLinkEngine, PacketsFlowBothWaysAndPutCopies) {
    LinkPeer peer;
    peer.open();
    aPacket* packet = makePacket({0x08, 0x03, 1, 2, 3});
    ASSERT_EQ(aErrNone, aLink_PutPacket(peer.id, packet));
    aPacket_Destroy(&packet);  // the link queued its own copy
    EXPECT_EQ(Bytes({0x08, 0x03, 1, 2, 3}), peer.readPacket());

    Bytes full = packetOf30(0x40);
    peer.send(full);
    EXPECT_EQ(full, wireOf(aLink_AwaitPacket(peer.id, 2000)));

    EXPECT_EQ(aErrNone, aLink_ForceRoute(peer.id, 7));
    EXPECT_EQ(Bytes({0xAF, 1, 7}), peer.readPacket());
}

// A device that closes its end: reads end in failures, the link reports an
// I/O error and keeps trying; destroying it still ends both threads.
TEST(aLinkEngine, DeviceGoneLeavesLinkInErrorUntilDestroyed) {
    LinkPeer peer;
    peer.open();
    aStream_Destroy(&peer.device);
    EXPECT_TRUE(waitForStatus(peer.id, LINK_STATUS_IO_ERROR));
    EXPECT_EQ(nullptr, aLink_AwaitFirst(peer.id, matchAll, nullptr, 1000));
    EXPECT_EQ(aErrNone, aLink_Destroy(&peer.id));
}

// A transport that never waits: the reader naps between empty reads, and
// packets and heartbeats still get through after a quiet spell.
TEST(aLinkEngine, TransportThatNeverWaitsStillCarriesTraffic) {
    LinkPeer peer;
    peer.open(0);
    aTime_MSSleep(200);
    peer.send({0x04, 0x02, 0x00, 0x01});
    EXPECT_EQ(Bytes({0x04, 0x02, 0x00, 0x03}), peer.readPacket());
    aTime_MSSleep(200);
    peer.send({0x06, 0x01, 0x42});
    EXPECT_EQ(Bytes({0x06, 0x01, 0x42}), wireOf(aLink_AwaitPacket(peer.id, 2000)));
    EXPECT_EQ(LINK_STATUS_RUNNING, aLink_GetStatus(peer.id));
}
