// Link streams: keys and sample decoding, registrations told to the device,
// the filter that takes stream packets before any reply wait, wildcard
// registrations, the latest-value cache, callbacks on the worker in arrival
// order, a full callback queue, and the order of the last disable; against a
// scripted device at the far end of an in-memory stream pair.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "Entity.h"
#include "Link.h"
#include "Lumivance2/common/aLink.h"
#include "Module.h"
#include "test_objects_peer.h"

using namespace Morvanex::Lumivance;
using objtest::Bytes;
using objtest::pkt;
using objtest::ScriptedPeer;

namespace {

constexpr uint8_t kAddr = 0x06;
constexpr uint64_t kStamp = 0x0102030405060708ull;

// Data bytes of a sample of `type`: command, option, index | 0x40, type,
// [subindex], 64-bit time, value, 0.
Bytes sampleData(uint8_t command, uint8_t option, uint8_t index, uint8_t type, uint8_t subindex,
                 uint64_t stamp, uint32_t value) {
    Bytes d{command, option, uint8_t(index | 0x40), type};
    if (type >= 5) d.push_back(subindex);
    for (int i = 7; i >= 0; --i) d.push_back(uint8_t(stamp >> (8 * i)));
    int width = (type & 3) == 1 ? 1 : (type & 3) == 2 ? 2 : 4;
    for (int i = width - 1; i >= 0; --i) d.push_back(uint8_t(value >> (8 * i)));
    d.push_back(0);
    return d;
}

aPacket* packetOf(const Bytes& d, uint8_t address = kAddr) {
    return aPacket_CreateWithData(address, d.size(), d.data());
}

Bytes streamRequest(uint8_t option, uint8_t module, uint8_t command, uint8_t opt, uint8_t index) {
    return pkt(module, {0x5D, option, 0x20, module, command, opt, index});
}
Bytes streamReply(uint8_t option) {
    return pkt(kAddr, {0x5D, uint8_t(option | 0x40), 0x00});
}

// Callback that records what it is given.
struct Recorder {
    std::mutex lock;
    std::vector<Bytes> packets;
    std::atomic<size_t> calls{0};
    StreamCallback callback() {
        return [this](const aPacket* p, void* ref) -> uint8_t {
            EXPECT_EQ(ref, this);
            std::lock_guard<std::mutex> g(lock);
            packets.emplace_back(p->data, p->data + p->length);
            ++calls;
            return 0;
        };
    }
    bool waitFor(size_t n, int ms = 3000) {
        for (int i = 0; i < ms && calls.load() < n; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return calls.load() >= n;
    }
};

class StreamTest : public ::testing::Test {
  protected:
    void SetUp() override {
        aStream* s = peer.startMemory();
        ASSERT_NE(s, nullptr);
        ASSERT_EQ(link.connectStream(s), aErrNone);
    }
    void TearDown() override {
        link.disconnect();
        peer.stop();
        for (const std::string& f : peer.failures()) ADD_FAILURE() << f;
    }
    ScriptedPeer peer{kAddr};
    Link link{"streams"};
};

}  // namespace

TEST(StreamKeys, FieldsAndDecodingOfEveryType) {
    uint64_t key = Link::createStreamKey(2, 3, 4, 5, 6);
    EXPECT_EQ(key, 0x602030405ull);
    EXPECT_EQ(Link::getStreamKeyElement(key, STREAM_KEY_SUBINDEX), 6);
    EXPECT_EQ(Link::getStreamKeyElement(key, STREAM_KEY_MODULE), 2);
    EXPECT_EQ(Link::getStreamKeyElement(key, STREAM_KEY_COMMAND), 3);
    EXPECT_EQ(Link::getStreamKeyElement(key, STREAM_KEY_OPTION), 4);
    EXPECT_EQ(Link::getStreamKeyElement(key, STREAM_KEY_INDEX), 5);

    struct Case {
        uint8_t type;
        uint32_t value;
        uint8_t subindex;
        size_t length;
    } cases[] = {{1, 0xAB, 0, 14}, {2, 0xBEEF, 0, 15}, {3, 0xDEADBEEF, 0, 17},
                 {5, 0x7F, 9, 15}, {6, 0x1234, 3, 16}, {7, 0x89ABCDEF, 31, 18}};
    for (const Case& c : cases) {
        Bytes d = sampleData(10, 7, 2, c.type, c.subindex, kStamp, c.value);
        ASSERT_EQ(d.size(), c.length);
        aPacket* p = packetOf(d);
        STREAM_PACKET type;
        EXPECT_TRUE(Link::getStreamPacketType(p, &type));
        EXPECT_EQ(type, c.type);
        EXPECT_EQ(Link::isSubindexType(type), c.type >= 5);
        EXPECT_TRUE(Link::isStreamSample(p));
        unsigned long stamp = 0;
        unsigned int value = 0;
        unsigned char subindex = 0xEE;
        EXPECT_EQ(Link::getStreamSample(p, &stamp, &value, &subindex), aErrNone);
        EXPECT_EQ(stamp, kStamp) << int(c.type);
        EXPECT_EQ(value, c.value) << int(c.type);
        EXPECT_EQ(subindex, c.subindex) << int(c.type);
        aPacket_Destroy(&p);
        // One byte too many: still a stream packet, no longer a sample.
        d.insert(d.end() - 1, 0x00);
        p = packetOf(d);
        EXPECT_FALSE(Link::isStreamSample(p));
        EXPECT_EQ(Link::getStreamSample(p, nullptr, nullptr, nullptr), aErrPacket);
        aPacket_Destroy(&p);
    }
    unsigned upper = 0, lower = 0;
    Link::getTimestampParts(static_cast<unsigned long>(kStamp), &upper, &lower);
    EXPECT_EQ(upper, 0x01020304u);
    EXPECT_EQ(lower, 0x05060708u);

    // A byte-run chunk (last byte not 0) is type 4 and holds no sample.
    aPacket* run = packetOf({10, 7, 0x42, 'a', 'b', 0x81});
    STREAM_PACKET type;
    EXPECT_TRUE(Link::getStreamPacketType(run, &type));
    EXPECT_EQ(type, STREAM_PACKET_BYTES);
    EXPECT_EQ(Link::getStreamSample(run, nullptr, nullptr, nullptr), aErrSize);
    aPacket_Destroy(&run);
    // A get reply (bit 6 of the option) and an unknown type are no stream.
    for (Bytes d : {Bytes{10, 0x47, 0x42, 1, 0, 0}, Bytes{10, 7, 0x42, 9, 0, 0}}) {
        aPacket* p = packetOf(d);
        EXPECT_FALSE(Link::getStreamPacketType(p, &type));
        EXPECT_EQ(type, STREAM_PACKET_NONE);
        aPacket_Destroy(&p);
    }
}

TEST_F(StreamTest, BadModuleIsRefusedWithNothingSent) {
    EXPECT_EQ(link.enableStream(0xFF, 3, 7, 0, true), aErrParam);
    EXPECT_EQ(link.enableStream(3, 3, 7, 0, true), aErrParam);
    EXPECT_TRUE(peer.received().empty());
}

TEST_F(StreamTest, WildcardRegistrationCachesSamplesAndCallsInOrder) {
    // The device answers the enable, then streams options 7 (int), 8 (byte
    // with subindex 2) and 9 (short) of class 3, index 0, and a sample of
    // another class that nothing asked for.
    std::vector<Bytes> burst{streamReply(0x81)};
    for (uint32_t i = 0; i < 20; ++i) burst.push_back(pkt(kAddr, sampleData(3, 7, 0, 3, 0, i, i)));
    burst.push_back(pkt(kAddr, sampleData(3, 8, 0, 5, 2, 99, 0x42)));
    burst.push_back(pkt(kAddr, sampleData(3, 9, 0, 2, 0, 100, 0x1234)));
    burst.push_back(pkt(kAddr, sampleData(11, 1, 0, 1, 0, 101, 5)));
    peer.expect(streamRequest(0x81, kAddr, 3, 0xFF, 0), burst);
    Recorder rec;
    ASSERT_EQ(link.registerStreamCallback(kAddr, 3, 0xFF, 0, true, rec.callback(), &rec), aErrNone);
    ASSERT_TRUE(rec.waitFor(22));
    {
        std::lock_guard<std::mutex> g(rec.lock);
        ASSERT_EQ(rec.packets.size(), 22u);  // not the unasked class 11
        for (uint32_t i = 0; i < 20; ++i) {
            unsigned int v = 0;
            aPacket* p = packetOf(rec.packets[i]);
            EXPECT_EQ(Link::getStreamSample(p, nullptr, &v, nullptr), aErrNone);
            EXPECT_EQ(v, i);
            aPacket_Destroy(&p);
        }
    }
    unsigned int value = 0;
    EXPECT_EQ(link.getStreamValue(kAddr, 3, 7, 0, 0, &value), aErrNone);
    EXPECT_EQ(value, 19u);
    EXPECT_EQ(link.getStreamValue(kAddr, 3, 7, 0, 0, &value), aErrStreamStale);
    EXPECT_EQ(value, 19u);
    EXPECT_EQ(link.getStreamValue(kAddr, 3, 8, 0, 2, &value), aErrNone);
    EXPECT_EQ(value, 0x42u);
    EXPECT_EQ(link.getStreamValue(kAddr, 3, 8, 0, 0, &value), aErrNotFound);
    EXPECT_EQ(link.getStreamValue(kAddr, 11, 1, 0, 0, &value), aErrNotFound);

    Link::StreamStatusEntry entries[4];
    size_t count = 0;
    EXPECT_EQ(link.getStreamStatus(kAddr, 3, 0xFF, 0, 0xFF, entries, 4, &count), aErrNone);
    EXPECT_EQ(count, 3u);  // the three sampled keys, not the registration
    EXPECT_EQ(link.getStreamStatus(kAddr, 3, 0xFF, 0, 0xFF, entries, 1, &count), aErrSize);
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(link.getStreamStatus(kAddr, 3, 0xFF, 0, 0xFF, nullptr, 1, &count), aErrParam);
    EXPECT_EQ(link.getStreamStatus(kAddr, 3, 0xFF, 0, 0xFF, entries, 0, &count), aErrParam);
    EXPECT_EQ(link.getStreamDropCount(), 0u);

    peer.expect(streamRequest(0x82, kAddr, 3, 0xFF, 0), {streamReply(0x82)});
    EXPECT_EQ(link.enableStream(kAddr, 3, 0xFF, 0, false), aErrNone);
    EXPECT_TRUE(link.filterActiveStreamKeys(kAddr, 0xFF, 0xFF, 0xFF, 0xFF, true).empty());
}

TEST_F(StreamTest, FailedEnableLeavesNoEntryAndTheFilterOff) {
    // An error reply, then silence.
    peer.expect(streamRequest(0x81, kAddr, 3, 7, 0), {pkt(kAddr, {0x5D, 0xC1, 0x80, 21})});
    EXPECT_EQ(link.enableStream(kAddr, 3, 7, 0, true), aErrUnimplemented);
    EXPECT_TRUE(link.filterActiveStreamKeys(kAddr, 0xFF, 0xFF, 0xFF, 0xFF, true).empty());
    peer.expect(streamRequest(0x81, kAddr, 3, 7, 0), {});
    EXPECT_EQ(link.enableStream(kAddr, 3, 7, 0, true), aErrTimeout);
    EXPECT_TRUE(link.filterActiveStreamKeys(kAddr, 0xFF, 0xFF, 0xFF, 0xFF, true).empty());
    // With no filter on, a stream packet is an ordinary incoming packet.
    peer.expect(pkt(kAddr, {0x17, 1}), {pkt(kAddr, sampleData(3, 7, 0, 1, 0, 1, 1))});
    ASSERT_EQ(link.sendPacket(kAddr, 0x17, 1, Bytes{1}.data()), aErrNone);
    uint8_t length = 2;
    uint8_t data[28];
    const uint8_t match[2] = {3, 7};
    EXPECT_EQ(link.receivePacket(kAddr, match, &length, data), aErrNone);
    EXPECT_EQ(length, 14);
}

TEST_F(StreamTest, LastDisableTellsTheDeviceFirstAndLateSamplesAreNoReplies) {
    peer.expect(streamRequest(0x81, kAddr, 3, 7, 0),
                {streamReply(0x81), pkt(kAddr, sampleData(3, 7, 0, 3, 0, 1, 111))});
    ASSERT_EQ(link.enableStream(kAddr, 3, 7, 0, true), aErrNone);
    // Samples still come while the device handles the disable; they come
    // before its answer and must not be left for the get below, whose reply
    // has the same command, option and index.
    std::vector<Bytes> late;
    for (uint32_t i = 0; i < 40; ++i) late.push_back(pkt(kAddr, sampleData(3, 7, 0, 3, 0, i, 222)));
    late.push_back(streamReply(0x82));
    peer.expect(streamRequest(0x82, kAddr, 3, 7, 0), late);
    EXPECT_EQ(link.enableStream(kAddr, 3, 7, 0, false), aErrNone);
    peer.expect(pkt(kAddr, {3, 0x47, 0x20}), {pkt(kAddr, {3, 7, 0, 0, 0, 0x01, 0x4D})});
    uei m;
    std::memset(&m, 0, sizeof m);
    m.module = kAddr;
    m.command = 3;
    m.option = 0x47;
    m.specifier = 0x20;
    m.type = UEI_TYPE_VOID;
    ASSERT_EQ(link.sendUEI(m), aErrNone);
    m.option = 7;
    m.specifier = 0;
    ASSERT_EQ(link.receiveUEI(kAddr, 3, 7, 0, &m), aErrNone);
    EXPECT_EQ(m.type, UEI_TYPE_INT);
    EXPECT_EQ(m.value.intVal, 0x14Du);
}

TEST_F(StreamTest, FullQueueDropsAndCountsAndStopRunsWhatIsQueued) {
    // The callback is held until 600 samples have arrived: the ring keeps 499
    // of them (plus the one being run), the rest are counted as drops.
    std::vector<Bytes> burst{streamReply(0x81)};
    for (uint32_t i = 0; i < 600; ++i) burst.push_back(pkt(kAddr, sampleData(3, 7, 0, 3, 0, i, i)));
    peer.expect(streamRequest(0x81, kAddr, 3, 7, 0), burst);
    std::atomic<bool> release{false};
    std::atomic<size_t> calls{0};
    std::atomic<uint32_t> last{0};
    std::atomic<bool> ordered{true};
    StreamCallback cb = [&](const aPacket* p, void*) -> uint8_t {
        for (int i = 0; i < 5000 && !release.load(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        unsigned int v = 0;
        Link::getStreamSample(p, nullptr, &v, nullptr);
        if (calls.load() > 0 && v <= last.load()) ordered = false;
        last = v;
        ++calls;
        return 0;
    };
    ASSERT_EQ(link.registerStreamCallback(kAddr, 3, 7, 0, true, cb, nullptr), aErrNone);
    for (int i = 0; i < 3000 && calls.load() + link.getStreamDropCount() < 600; ++i) {
        if (link.getStreamDropCount() >= 100) release = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    release = true;
    peer.expect(streamRequest(0x82, kAddr, 3, 7, 0), {streamReply(0x82)});
    // The disable ends the worker, which first runs everything queued.
    EXPECT_EQ(link.enableStream(kAddr, 3, 7, 0, false), aErrNone);
    uint64_t drops = link.getStreamDropCount();
    EXPECT_GE(drops, 100u);
    EXPECT_LE(drops, 101u);
    EXPECT_EQ(calls.load() + drops, 600u);
    EXPECT_TRUE(ordered.load());
}

TEST_F(StreamTest, StopRunsCallbacksStillQueued) {
    std::vector<Bytes> burst{streamReply(0x81)};
    for (uint32_t i = 0; i < 60; ++i) burst.push_back(pkt(kAddr, sampleData(3, 7, 0, 1, 0, i, i)));
    peer.expect(streamRequest(0x81, kAddr, 3, 7, 0), burst);
    std::atomic<size_t> calls{0};
    StreamCallback slow = [&](const aPacket*, void*) -> uint8_t {
        std::this_thread::sleep_for(std::chrono::milliseconds(3));
        ++calls;
        return 0;
    };
    ASSERT_EQ(link.registerStreamCallback(kAddr, 3, 7, 0, true, slow, nullptr), aErrNone);
    // Wait until every sample has been taken (the cache holds the last one),
    // then end streaming while most callbacks are still queued.
    unsigned int v = 0;
    for (int i = 0; i < 2000; ++i) {
        aErr e = link.getStreamValue(kAddr, 3, 7, 0, 0, &v);
        if ((e == aErrNone || e == aErrStreamStale) && v == 59) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_EQ(v, 59u);
    EXPECT_LT(calls.load(), 60u);
    peer.expect(streamRequest(0x82, kAddr, 3, 7, 0), {streamReply(0x82)});
    EXPECT_EQ(link.enableStream(kAddr, 3, 7, 0, false), aErrNone);
    EXPECT_EQ(calls.load(), 60u);
}

TEST_F(StreamTest, IsLinkStreamingAsksTheDevice) {
    peer.expect(pkt(kAddr, {0x5D, 0x41, 0x20}), {pkt(kAddr, {0x5D, 0x01, 0x00, 1})});
    unsigned char status = 0;
    EXPECT_EQ(link.isLinkStreaming(kAddr, &status), aErrNone);
    EXPECT_EQ(status, 1);
    peer.expect(pkt(kAddr, {0x5D, 0x41, 0x20}), {pkt(kAddr, {0x5D, 0x01, 0x80, 29})});
    EXPECT_EQ(link.isLinkStreaming(kAddr, &status), aErrInvalidOption);
}

TEST(EntityStreams, GetsAnswerFromTheCacheWithoutAPacket) {
    ScriptedPeer peer(kAddr);
    Module module(kAddr, false, 0);
    aStream* s = peer.startMemory();
    ASSERT_NE(s, nullptr);
    ASSERT_EQ(module.getLink()->connectStream(s), aErrNone);
    EntityClass entity;
    entity.init(&module, 3, 0);
    peer.expect(streamRequest(0x81, kAddr, 3, 0xFF, 0),
                {streamReply(0x81), pkt(kAddr, sampleData(3, 7, 0, 3, 0, 5, 0xCAFE0001)),
                 pkt(kAddr, sampleData(3, 8, 0, 2, 0, 6, 0x0203)),
                 pkt(kAddr, sampleData(3, 9, 0, 5, 4, 7, 0x44))});
    ASSERT_EQ(entity.setStreamEnabled(1), aErrNone);
    Link::StreamStatusEntry entries[4];
    size_t count = 0;
    for (int i = 0; i < 2000 && count < 3; ++i) {
        entity.getStreamStatus(entries, 4, &count);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_EQ(count, 3u);
    size_t sent = peer.received().size();
    unsigned int v32 = 0;
    unsigned short v16 = 0;
    unsigned char v8 = 0;
    EXPECT_EQ(entity.getUEI32(7, &v32), aErrNone);
    EXPECT_EQ(v32, 0xCAFE0001u);
    v32 = 0;
    EXPECT_EQ(entity.getUEI32(7, &v32), aErrStreamStale);
    EXPECT_EQ(v32, 0xCAFE0001u);
    EXPECT_EQ(entity.getUEI16(8, &v16), aErrNone);
    EXPECT_EQ(v16, 0x0203);
    EXPECT_EQ(entity.getUEI8(9, 4, &v8), aErrNone);
    EXPECT_EQ(v8, 0x44);
    EXPECT_EQ(peer.received().size(), sent);  // no packet on the link
    // An option not streamed is asked for.
    peer.expect(pkt(kAddr, {3, 0x4A, 0x20}), {pkt(kAddr, {3, 10, 0, 9})});
    EXPECT_EQ(entity.getUEI8(10, &v8), aErrNone);
    EXPECT_EQ(v8, 9);
    peer.expect(streamRequest(0x82, kAddr, 3, 0xFF, 0), {streamReply(0x82)});
    EXPECT_EQ(entity.setStreamEnabled(0), aErrNone);
    module.disconnect();
    peer.stop();
    for (const std::string& f : peer.failures()) ADD_FAILURE() << f;
}

TEST(EntityStreams, NoModuleIsAResourceError) {
    EntityClass entity;
    size_t count;
    Link::StreamStatusEntry e[1];
    EXPECT_EQ(entity.setStreamEnabled(1), aErrResource);
    EXPECT_EQ(entity.registerOptionCallback(1, true, StreamCallback(), nullptr), aErrResource);
    EXPECT_EQ(entity.getStreamStatus(e, 1, &count), aErrResource);
}

// ---- Callback lifetime ------------------------------------------------------

namespace {

// Runs `fn` on a thread of its own and waits up to `ms` for it. A call that
// does not return is a deadlock: the program ends at once with a message, as
// nothing could unblock it.
template <typename Fn>
void mustReturnWithin(int ms, const char* what, Fn fn) {
    std::atomic<bool> finished{false};
    std::thread t([&] {
        fn();
        finished = true;
    });
    for (int i = 0; i < ms && !finished.load(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (!finished.load()) {
        std::fprintf(stderr, "deadlock: %s did not return in %d ms\n", what, ms);
        std::_Exit(1);
    }
    t.join();
}

// Answers every stream enable or disable of the link (in whatever order
// the threads send them); the first enable of `burstOption` is followed by
// `burst` samples of class 3, that option, index 0.
struct StreamDevice {
    std::atomic<uint8_t> burstOption{7};
    std::atomic<uint32_t> burst{0};
    std::atomic<bool> burstSent{false};
    std::vector<Bytes> operator()(const Bytes& request) {
        if (request.size() < 4 || request[2] != 0x5D) return {};
        std::vector<Bytes> replies{streamReply(request[3])};
        if (request[3] == 0x81 && request.size() == 9 && request[7] == burstOption &&
            !burstSent.exchange(true)) {
            for (uint32_t i = 0; i < burst; ++i)
                replies.push_back(pkt(kAddr, sampleData(3, burstOption, 0, 3, 0, i, i)));
        }
        return replies;
    }
};

}  // namespace

TEST_F(StreamTest, CallbackRegistersWhileAnotherThreadDisablesTheLast) {
    auto device = std::make_shared<StreamDevice>();
    device->burst = 1;
    peer.respondWith([device](const Bytes& r) { return (*device)(r); });
    std::atomic<bool> disabling{false};
    std::atomic<aErr> inner{aErrUnknown};
    std::atomic<int> calls{0};
    StreamCallback reRegister = [&](const aPacket*, void*) -> uint8_t {
        if (calls++ > 0) return 0;
        // Hold until the other thread is inside its disable (and holds the
        // registration lock while the device answers), then register.
        for (int i = 0; i < 3000 && !disabling.load(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        inner = link.enableStream(kAddr, 3, 9, 0, true);
        return 0;
    };
    ASSERT_EQ(link.registerStreamCallback(kAddr, 3, 7, 0, true, reRegister, nullptr), aErrNone);
    for (int i = 0; i < 3000 && calls.load() == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(calls.load(), 1);
    aErr outer = aErrUnknown;
    mustReturnWithin(5000, "disable while a callback registers", [&] {
        disabling = true;
        outer = link.enableStream(kAddr, 3, 7, 0, false);
    });
    EXPECT_EQ(outer, aErrNone);
    EXPECT_EQ(inner.load(), aErrNone);
    // The callback's registration stands, with the filter and worker alive.
    EXPECT_EQ(link.filterActiveStreamKeys(kAddr, 3, 0xFF, 0, 0xFF, true),
              std::vector<uint64_t>{Link::createStreamKey(kAddr, 3, 9, 0, 0xFF)});
    Recorder rec;
    mustReturnWithin(5000, "enable beside a callback's registration", [&] {
        EXPECT_EQ(link.registerStreamCallback(kAddr, 3, 9, 0, true, rec.callback(), &rec),
                  aErrNone);
    });
}

TEST_F(StreamTest, NoCallbackRunsAfterItsDisableReturns) {
    // Two registrations keep the worker running; the device sends 60 samples
    // of the first, whose slow callback still has most of them queued when
    // the first is disabled. The disable returns only after them (nothing is
    // lost), and its context may be freed at once.
    auto device = std::make_shared<StreamDevice>();
    device->burst = 60;
    peer.respondWith([device](const Bytes& r) { return (*device)(r); });
    struct Context {
        std::atomic<bool> freed{false};
        std::atomic<int> calls{0};
        std::atomic<int> afterFree{0};
    } ctx;
    StreamCallback slow = [](const aPacket*, void* ref) -> uint8_t {
        Context* c = static_cast<Context*>(ref);
        if (c->freed.load()) ++c->afterFree;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        ++c->calls;
        return 0;
    };
    Recorder other;
    ASSERT_EQ(link.registerStreamCallback(kAddr, 3, 9, 0, true, other.callback(), &other),
              aErrNone);
    ASSERT_EQ(link.registerStreamCallback(kAddr, 3, 7, 0, true, slow, &ctx), aErrNone);
    unsigned int v = 0;
    for (int i = 0; i < 3000; ++i) {
        aErr e = link.getStreamValue(kAddr, 3, 7, 0, 0, &v);
        if ((e == aErrNone || e == aErrStreamStale) && v == 59) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_EQ(v, 59u);
    EXPECT_LT(ctx.calls.load(), 60);
    ASSERT_EQ(link.enableStream(kAddr, 3, 7, 0, false), aErrNone);
    ctx.freed = true;
    EXPECT_EQ(ctx.calls.load(), 60);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(ctx.afterFree.load(), 0);
    EXPECT_EQ(ctx.calls.load(), 60);
}

TEST_F(StreamTest, CallbackDisablesItsOwnRegistrationAndLaterOnesStillWork) {
    // The first of 30 queued samples disables its own (last) registration:
    // the other 29 are skipped, and the worker, told to stop from inside,
    // is still joined and can be started again.
    auto device = std::make_shared<StreamDevice>();
    device->burst = 30;
    peer.respondWith([device](const Bytes& r) { return (*device)(r); });
    std::atomic<int> calls{0};
    std::atomic<aErr> inner{aErrUnknown};
    StreamCallback selfDisable = [&](const aPacket*, void*) -> uint8_t {
        if (calls++ == 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(30));  // let the rest queue
            inner = link.enableStream(kAddr, 3, 7, 0, false);
        }
        return 0;
    };
    ASSERT_EQ(link.registerStreamCallback(kAddr, 3, 7, 0, true, selfDisable, nullptr), aErrNone);
    for (int i = 0; i < 3000 && inner.load() == aErrUnknown; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(inner.load(), aErrNone);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(calls.load(), 1);
    EXPECT_TRUE(link.filterActiveStreamKeys(kAddr, 0xFF, 0xFF, 0xFF, 0xFF, true).empty());
    device->burstOption = 8;
    device->burst = 5;
    device->burstSent = false;
    Recorder rec;
    mustReturnWithin(5000, "enable after a self-disable", [&] {
        EXPECT_EQ(link.registerStreamCallback(kAddr, 3, 8, 0, true, rec.callback(), &rec),
                  aErrNone);
    });
    EXPECT_TRUE(rec.waitFor(5));
}

TEST_F(StreamTest, CallbackDisconnectsItsLink) {
    auto device = std::make_shared<StreamDevice>();
    device->burst = 20;
    peer.respondWith([device](const Bytes& r) { return (*device)(r); });
    std::atomic<int> calls{0};
    std::atomic<bool> done{false};
    StreamCallback drop = [&](const aPacket*, void*) -> uint8_t {
        if (calls++ == 0) {
            link.disconnect();
            done = true;
        }
        return 0;
    };
    // The device streams right after it answers the enable, so the first
    // callback may disconnect the link before the registration has taken
    // that answer: the registration then reports the lost connection.
    const aErr registered = link.registerStreamCallback(kAddr, 3, 7, 0, true, drop, nullptr);
    const int callsAtReturn = calls.load();
    ASSERT_TRUE(registered == aErrNone || (registered == aErrConnection && done.load()))
        << registered;
    for (int i = 0; i < 3000 && !done.load(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(done.load());
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (registered == aErrNone) {
        EXPECT_EQ(calls.load(), 1);
    } else {
        // The failed registration took its entry back from this thread: as
        // any removal from another thread, it let the calls already queued
        // run first, and none runs after it returned.
        EXPECT_EQ(calls.load(), callsAtReturn);
    }
    EXPECT_FALSE(link.isConnected());
    EXPECT_EQ(link.enableStream(kAddr, 3, 7, 0, true), aErrConnection);
}

TEST(StreamLifetime, ModuleAndLinkDestroyedFromTheirOwnCallback) {
    for (bool viaModule : {true, false}) {
        SCOPED_TRACE(viaModule ? "module" : "link");
        ScriptedPeer peer(kAddr);
        auto device = std::make_shared<StreamDevice>();
        device->burst = 50;
        peer.respondWith([device](const Bytes& r) { return (*device)(r); });
        Module* module = viaModule ? new Module(kAddr, false, 0) : nullptr;
        Link* link = viaModule ? module->getLink() : new Link("own");
        aStream* s = peer.startMemory();
        ASSERT_NE(s, nullptr);
        ASSERT_EQ(link->connectStream(s), aErrNone);
        std::atomic<int> calls{0};
        std::atomic<bool> destroyed{false};
        StreamCallback destroy = [&](const aPacket*, void*) -> uint8_t {
            if (calls++ == 0) {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                if (viaModule)
                    delete module;
                else
                    delete link;
                destroyed = true;
            }
            return 0;
        };
        ASSERT_EQ(link->registerStreamCallback(kAddr, 3, 7, 0, true, destroy, nullptr), aErrNone);
        for (int i = 0; i < 3000 && !destroyed.load(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ASSERT_TRUE(destroyed.load());
        // The worker ends by itself once the callback has returned; nothing
        // of the destroyed object runs after it.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_EQ(calls.load(), 1);
        peer.stop();
        for (const std::string& f : peer.failures()) ADD_FAILURE() << f;
    }
}
