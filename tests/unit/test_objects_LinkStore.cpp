// Store slots and factory data: capacity and size replies, load and unload
// through open, chunked transfer and close, checksum and error replies, a
// short buffer, and the chunked factory-data runs closed by their totals;
// against a scripted device at the far end of an in-memory stream pair.
#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <vector>

#include "Link.h"
#include "test_objects_peer.h"

using namespace Morvanex::Lumivance;
using objtest::Bytes;
using objtest::pkt;
using objtest::ScriptedPeer;

namespace {

constexpr uint8_t kAddr = 0x04;
constexpr uint8_t kStore = 1;
constexpr uint8_t kSlot = 2;
constexpr uint8_t kHandle = 9;

Bytes slotReq(Bytes tail) {
    Bytes d{4};
    d.insert(d.end(), tail.begin(), tail.end());
    return pkt(kAddr, d);
}
Bytes slotRep(Bytes tail) {
    return slotReq(std::move(tail));  // replies come from the module's address too
}

Bytes pattern(size_t n) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = uint8_t(i * 7 + 3);
    return b;
}

uint8_t sum(const Bytes& b, size_t from, size_t n) {
    uint8_t s = 0;
    for (size_t i = 0; i < n; ++i) s = uint8_t(s + b[from + i]);
    return s;
}

class StoreTest : public ::testing::Test {
  protected:
    void SetUp() override {
        aStream* s = peer.startMemory();
        ASSERT_NE(s, nullptr);
        ASSERT_EQ(link.connectStream(s), aErrNone);
    }
    void TearDown() override {
        EXPECT_TRUE(peer.waitScriptDone(100));
        link.disconnect();
        peer.stop();
        for (const std::string& f : peer.failures()) ADD_FAILURE() << f;
    }
    // A load first asks for the slot's capacity.
    void expectCapacity(size_t n = 1024) {
        peer.expect(slotReq({1, kStore, kSlot}),
                    {slotRep({1, kStore, kSlot, uint8_t(n >> 8), uint8_t(n)})});
    }
    // The capacity, the open for writing, each chunk answered with its sum,
    // and the close.
    void expectLoad(const Bytes& data) {
        expectCapacity();
        peer.expect(slotReq({4, kStore, kSlot}), {slotRep({4, kStore, kSlot, kHandle})});
        for (size_t off = 0; off < data.size(); off += 25) {
            size_t n = std::min<size_t>(25, data.size() - off);
            Bytes req{7, kHandle};
            req.insert(req.end(), data.begin() + off, data.begin() + off + n);
            peer.expect(slotReq(req), {slotRep({7, kHandle, sum(data, off, n)})});
        }
        peer.expect(slotReq({8, kHandle}), {slotRep({8, kHandle, 0})});
    }
    // Size, open for reading, reads of up to 25 bytes, close.
    void expectUnload(const Bytes& data, size_t reads) {
        peer.expect(slotReq({2, kStore, kSlot}),
                    {slotRep({2, kStore, kSlot, uint8_t(data.size() >> 8), uint8_t(data.size())})});
        peer.expect(slotReq({3, kStore, kSlot}), {slotRep({3, kStore, kSlot, kHandle})});
        for (size_t i = 0; i < reads; ++i) {
            size_t off = i * 25;
            size_t n = std::min<size_t>(25, data.size() - off);
            Bytes rep{6, kHandle};
            rep.insert(rep.end(), data.begin() + off, data.begin() + off + n);
            peer.expect(slotReq({6, kHandle}), {slotRep(rep)});
        }
        peer.expect(slotReq({8, kHandle}), {slotRep({8, kHandle, 0})});
    }
    ScriptedPeer peer{kAddr};
    Link link{"store"};
};

}  // namespace

TEST_F(StoreTest, CapacityAndSizeByReply) {
    struct Case {
        const char* what;
        std::vector<Bytes> reply;
        aErr result;
        size_t value;
    } cases[] = {
        {"a number", {slotRep({0, kStore, kSlot, 0x04, 0x00})}, aErrNone, 1024},
        {"an error reply", {slotRep({0x80, kStore, kSlot, aErrIndexRange})}, aErrIndexRange, 77},
        {"a reply of 5 bytes", {slotRep({0, kStore, kSlot, 0x04})}, aErrUnknown, 77},
        {"no reply", {}, aErrTimeout, 77},
    };
    for (uint8_t sub : {1, 2}) {
        for (const Case& c : cases) {
            std::vector<Bytes> reply = c.reply;
            for (Bytes& r : reply) r[3] = uint8_t(r[3] | sub);  // sub-command, error bit kept
            peer.expect(slotReq({sub, kStore, kSlot}), reply);
            size_t value = 77;
            aErr err = sub == 1 ? link.storeSlotCapacity(kAddr, kStore, kSlot, &value)
                                : link.storeSlotSize(kAddr, kStore, kSlot, &value);
            EXPECT_EQ(err, c.result) << c.what << " sub " << int(sub);
            EXPECT_EQ(value, c.value) << c.what << " sub " << int(sub);
        }
    }
    EXPECT_EQ(link.storeSlotSize(kAddr, kStore, kSlot, nullptr), aErrParam);
}

TEST_F(StoreTest, LoadAndUnloadRoundTripsOfSeveralSizes) {
    for (size_t n : {1u, 25u, 26u, 60u, 300u}) {
        Bytes data = pattern(n);
        expectLoad(data);
        EXPECT_EQ(link.loadStoreSlot(kAddr, kStore, kSlot, data.data(), data.size()), aErrNone)
            << n;
        expectUnload(data, (n + 24) / 25);
        Bytes back(n + 5, 0xEE);
        size_t unloaded = 0;
        EXPECT_EQ(link.unloadStoreSlot(kAddr, kStore, kSlot, back.data(), back.size(), &unloaded),
                  aErrNone)
            << n;
        EXPECT_EQ(unloaded, n);
        EXPECT_EQ(Bytes(back.begin(), back.begin() + n), data);
        ASSERT_TRUE(peer.waitScriptDone(100));
    }
}

TEST_F(StoreTest, UnloadIntoAShortBufferIsAnOverrun) {
    Bytes data = pattern(30);
    expectUnload(data, 1);
    Bytes back(10);
    size_t unloaded = 0;
    EXPECT_EQ(link.unloadStoreSlot(kAddr, kStore, kSlot, back.data(), back.size(), &unloaded),
              aErrOverrun);
    EXPECT_EQ(unloaded, 10u);
    EXPECT_EQ(back, Bytes(data.begin(), data.begin() + 10));
}

TEST_F(StoreTest, WrongChecksumFailsAndStillCloses) {
    Bytes data = pattern(60);
    expectCapacity();
    peer.expect(slotReq({4, kStore, kSlot}), {slotRep({4, kStore, kSlot, kHandle})});
    Bytes req{7, kHandle};
    req.insert(req.end(), data.begin(), data.begin() + 25);
    peer.expect(slotReq(req), {slotRep({7, kHandle, uint8_t(sum(data, 0, 25) + 1)})});
    peer.expect(slotReq({8, kHandle}), {slotRep({8, kHandle, 0})});
    EXPECT_EQ(link.loadStoreSlot(kAddr, kStore, kSlot, data.data(), data.size()), aErrIO);
}

TEST_F(StoreTest, OpenFailuresAreMediaErrors) {
    Bytes data = pattern(5);
    Bytes buffer(10);
    size_t unloaded = 0;
    // An error reply to the open, and a reply without a handle.
    expectCapacity();
    peer.expect(slotReq({4, kStore, kSlot}), {slotRep({0x84, kStore, kSlot, aErrBusy})});
    EXPECT_EQ(link.loadStoreSlot(kAddr, kStore, kSlot, data.data(), data.size()), aErrMedia);
    expectCapacity();
    peer.expect(slotReq({4, kStore, kSlot}), {slotRep({4, kStore, kSlot})});
    EXPECT_EQ(link.loadStoreSlot(kAddr, kStore, kSlot, data.data(), data.size()), aErrMedia);
    peer.expect(slotReq({2, kStore, kSlot}), {slotRep({2, kStore, kSlot, 0, 5})});
    peer.expect(slotReq({3, kStore, kSlot}), {slotRep({0x83, kStore, kSlot, aErrMode})});
    EXPECT_EQ(link.unloadStoreSlot(kAddr, kStore, kSlot, buffer.data(), 10, &unloaded), aErrMedia);
    EXPECT_EQ(link.loadStoreSlot(kAddr, kStore, kSlot, nullptr, 1), aErrParam);
}

TEST_F(StoreTest, ErrorRepliesMidTransferAndOnClose) {
    Bytes data = pattern(30);
    // A write chunk refused by the device: its code, and the slot is closed.
    expectCapacity();
    peer.expect(slotReq({4, kStore, kSlot}), {slotRep({4, kStore, kSlot, kHandle})});
    Bytes req{7, kHandle};
    req.insert(req.end(), data.begin(), data.begin() + 25);
    peer.expect(slotReq(req), {slotRep({0x87, kHandle, aErrPermission})});
    peer.expect(slotReq({8, kHandle}), {slotRep({8, kHandle, 0})});
    EXPECT_EQ(link.loadStoreSlot(kAddr, kStore, kSlot, data.data(), data.size()), aErrPermission);
    // An empty read reply (3 data bytes) is not taken as a reply at all: the
    // read times out instead of looping on replies that bring nothing.
    peer.expect(slotReq({2, kStore, kSlot}), {slotRep({2, kStore, kSlot, 0, 30})});
    peer.expect(slotReq({3, kStore, kSlot}), {slotRep({3, kStore, kSlot, kHandle})});
    peer.expect(slotReq({6, kHandle}), {slotRep({6, kHandle})});
    peer.expect(slotReq({8, kHandle}), {slotRep({8, kHandle, 0})});
    Bytes back(40);
    size_t unloaded = 0;
    EXPECT_EQ(link.unloadStoreSlot(kAddr, kStore, kSlot, back.data(), back.size(), &unloaded),
              aErrTimeout);
    // A close error reply, and a close answered with the wrong length.
    Bytes one = pattern(1);
    expectCapacity();
    peer.expect(slotReq({4, kStore, kSlot}), {slotRep({4, kStore, kSlot, kHandle})});
    peer.expect(slotReq({7, kHandle, one[0]}), {slotRep({7, kHandle, one[0]})});
    peer.expect(slotReq({8, kHandle}), {slotRep({0x88, kHandle, aErrWrite})});
    EXPECT_EQ(link.loadStoreSlot(kAddr, kStore, kSlot, one.data(), 1), aErrWrite);
    expectCapacity();
    peer.expect(slotReq({4, kStore, kSlot}), {slotRep({4, kStore, kSlot, kHandle})});
    peer.expect(slotReq({7, kHandle, one[0]}), {slotRep({7, kHandle, one[0]})});
    peer.expect(slotReq({8, kHandle}), {slotRep({8, kHandle, 0, 0})});
    EXPECT_EQ(link.loadStoreSlot(kAddr, kStore, kSlot, one.data(), 1), aErrIO);
}

TEST_F(StoreTest, FactoryDataRunsAndTheirTotals) {
    // Write 30 bytes: 26 with the first and write flags, 4 with the write
    // flag, then the end request with the total.
    Bytes data = pattern(30);
    Bytes first{0x5E, 0x53};
    first.insert(first.end(), data.begin(), data.begin() + 26);
    Bytes second{0x5E, 0x13};
    second.insert(second.end(), data.begin() + 26, data.end());
    peer.expect(pkt(kAddr, first), {pkt(kAddr, {0x5E, 0x03})});
    peer.expect(pkt(kAddr, second), {pkt(kAddr, {0x5E, 0x03})});
    peer.expect(pkt(kAddr, {0x5E, 0x20, 0, 30}), {pkt(kAddr, {0x5E, 0x00})});
    EXPECT_EQ(link.setFactoryData(kAddr, 3, data.data(), data.size()), aErrNone);

    // Read it back: a full reply of 26 bytes, a short one of 4, the end.
    Bytes full{0x5E, 0x03};
    full.insert(full.end(), data.begin(), data.begin() + 26);
    Bytes rest{0x5E, 0x03};
    rest.insert(rest.end(), data.begin() + 26, data.end());
    peer.expect(pkt(kAddr, {0x5E, 0x43}), {pkt(kAddr, full)});
    peer.expect(pkt(kAddr, {0x5E, 0x03}), {pkt(kAddr, rest)});
    peer.expect(pkt(kAddr, {0x5E, 0x20, 0, 30}), {pkt(kAddr, {0x5E, 0x00})});
    Bytes back(64);
    size_t unloaded = 0;
    EXPECT_EQ(link.getFactoryData(kAddr, 3, back.data(), back.size(), &unloaded), aErrNone);
    EXPECT_EQ(unloaded, 30u);
    EXPECT_EQ(Bytes(back.begin(), back.begin() + 30), data);

    // The buffer must be larger than the data.
    peer.expect(pkt(kAddr, {0x5E, 0x43}), {pkt(kAddr, full)});
    EXPECT_EQ(link.getFactoryData(kAddr, 3, back.data(), 26, &unloaded), aErrOverrun);
    // Error replies: to a chunk, and to the end request.
    peer.expect(pkt(kAddr, {0x5E, 0x43}), {pkt(kAddr, {0x5E, 0x83, aErrIndexRange})});
    EXPECT_EQ(link.getFactoryData(kAddr, 3, back.data(), back.size(), &unloaded), aErrIndexRange);
    peer.expect(pkt(kAddr, {0x5E, 0x53, 1, 2}), {pkt(kAddr, {0x5E, 0x03})});
    peer.expect(pkt(kAddr, {0x5E, 0x20, 0, 2}), {pkt(kAddr, {0x5E, 0x80, aErrSize})});
    EXPECT_EQ(link.setFactoryData(kAddr, 3, Bytes{1, 2}.data(), 2), aErrSize);
    // A chunk reply that is not exactly 2 bytes.
    peer.expect(pkt(kAddr, {0x5E, 0x53, 1, 2}), {pkt(kAddr, {0x5E, 0x03, 0})});
    EXPECT_EQ(link.setFactoryData(kAddr, 3, Bytes{1, 2}.data(), 2), aErrSize);
    EXPECT_EQ(link.setFactoryData(kAddr, 16, Bytes{1}.data(), 1), aErrParam);
}

TEST_F(StoreTest, LateReadReplyIsNeverTheNextTransfersData) {
    // The first unload's read is not answered in time; its answer ("OLD!")
    // comes later, at one of several points of the next unload of the same
    // slot, which gets the same handle. The next unload returns "NEW!".
    const Bytes oldData{'O', 'L', 'D', '!'};
    const Bytes newData{'N', 'E', 'W', '!'};
    Bytes late = slotRep({6, kHandle, 'O', 'L', 'D', '!'});
    struct Case {
        const char* what;
        int lateWith;  // 0 the close, 1 the next size, 2 the next open, 3 the next read
    } cases[] = {{"before the close's reply", 0},
                 {"before the next size reply", 1},
                 {"before the next open's reply", 2},
                 {"before the next read's reply", 3}};
    uint64_t lateSeen = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto with = [&](int point, Bytes reply) {
            std::vector<Bytes> r;
            if (point == c.lateWith) r.push_back(late);
            r.push_back(std::move(reply));
            return r;
        };
        peer.expect(slotReq({2, kStore, kSlot}), {slotRep({2, kStore, kSlot, 0, 4})});
        peer.expect(slotReq({3, kStore, kSlot}), {slotRep({3, kStore, kSlot, kHandle})});
        peer.expect(slotReq({6, kHandle}), {});
        peer.expect(slotReq({8, kHandle}), with(0, slotRep({8, kHandle, 0})));
        Bytes back(8, 0);
        size_t unloaded = 0;
        EXPECT_EQ(link.unloadStoreSlot(kAddr, kStore, kSlot, back.data(), back.size(), &unloaded),
                  aErrTimeout);

        peer.expect(slotReq({2, kStore, kSlot}), with(1, slotRep({2, kStore, kSlot, 0, 4})));
        peer.expect(slotReq({3, kStore, kSlot}), with(2, slotRep({3, kStore, kSlot, kHandle})));
        peer.expect(slotReq({6, kHandle}), with(3, slotRep({6, kHandle, 'N', 'E', 'W', '!'})));
        peer.expect(slotReq({8, kHandle}), {slotRep({8, kHandle, 0})});
        std::fill(back.begin(), back.end(), 0);
        aErr err = link.unloadStoreSlot(kAddr, kStore, kSlot, back.data(), back.size(), &unloaded);
        EXPECT_EQ(err, aErrNone);
        EXPECT_NE(Bytes(back.begin(), back.begin() + 4), oldData);
        if (err == aErrNone) {
            EXPECT_EQ(Bytes(back.begin(), back.begin() + 4), newData);
        }
        ASSERT_TRUE(peer.waitScriptDone(2000));
        EXPECT_EQ(link.getLateReplyCount(), ++lateSeen);  // counted and dropped
    }
}

TEST_F(StoreTest, OpenAnsweredLateIsClosed) {
    // The open gets no answer within its wait; the device's late answer
    // (handle 5) comes with the next request, and that slot is closed before
    // the next open goes out.
    Bytes data = pattern(3);
    expectCapacity();
    peer.expect(slotReq({4, kStore, kSlot}), {});
    EXPECT_EQ(link.loadStoreSlot(kAddr, kStore, kSlot, data.data(), data.size()), aErrMedia);
    peer.expect(slotReq({1, kStore, kSlot}),
                {slotRep({4, kStore, kSlot, 5}), slotRep({1, kStore, kSlot, 4, 0})});
    peer.expect(slotReq({8, 5}), {slotRep({8, 5, 0})});
    peer.expect(slotReq({4, kStore, kSlot}), {slotRep({4, kStore, kSlot, kHandle})});
    peer.expect(slotReq({7, kHandle, data[0], data[1], data[2]}),
                {slotRep({7, kHandle, sum(data, 0, 3)})});
    peer.expect(slotReq({8, kHandle}), {slotRep({8, kHandle, 0})});
    EXPECT_EQ(link.loadStoreSlot(kAddr, kStore, kSlot, data.data(), data.size()), aErrNone);
}

TEST_F(StoreTest, LoadLengthIsCheckedBeforeAnythingIsWritten) {
    Bytes big(0x10000, 1);
    EXPECT_EQ(link.loadStoreSlot(kAddr, kStore, kSlot, big.data(), big.size()), aErrParam);
    // 41 bytes for a slot of 40: only the capacity is asked.
    expectCapacity(40);
    EXPECT_EQ(link.loadStoreSlot(kAddr, kStore, kSlot, big.data(), 41), aErrOverrun);
    ASSERT_TRUE(peer.waitScriptDone(100));
    EXPECT_EQ(peer.received().size(), 1u);
    // A write reply with the error bit is an error whatever its length.
    expectCapacity();
    peer.expect(slotReq({4, kStore, kSlot}), {slotRep({4, kStore, kSlot, kHandle})});
    peer.expect(slotReq({7, kHandle, 1}), {slotRep({0x87, kHandle, aErrRange, 0})});
    peer.expect(slotReq({8, kHandle}), {slotRep({8, kHandle, 0})});
    EXPECT_EQ(link.loadStoreSlot(kAddr, kStore, kSlot, big.data(), 1), aErrRange);
}

TEST_F(StoreTest, FactoryErrorRepliesOfEveryLengthAreErrors) {
    struct Case {
        Bytes endReply;
        aErr result;
    } cases[] = {{{0x5E, 0x80}, aErrUnknown},
                 {{0x5E, 0x80, aErrSize}, aErrSize},
                 {{0x5E, 0x80, aErrRange, 0}, aErrRange},
                 {{0x5E, 0x80, aErrBusy, 1, 2, 3}, aErrBusy}};
    for (const Case& c : cases) {
        peer.expect(pkt(kAddr, {0x5E, 0x53, 1, 2}), {pkt(kAddr, {0x5E, 0x03})});
        peer.expect(pkt(kAddr, {0x5E, 0x20, 0, 2}), {pkt(kAddr, c.endReply)});
        EXPECT_EQ(link.setFactoryData(kAddr, 3, Bytes{1, 2}.data(), 2), c.result)
            << c.endReply.size() << " bytes";
        peer.expect(pkt(kAddr, {0x5E, 0x43}), {pkt(kAddr, {0x5E, 0x03, 9})});
        peer.expect(pkt(kAddr, {0x5E, 0x20, 0, 1}), {pkt(kAddr, c.endReply)});
        Bytes back(8);
        size_t unloaded = 99;
        EXPECT_EQ(link.getFactoryData(kAddr, 3, back.data(), back.size(), &unloaded), c.result)
            << c.endReply.size() << " bytes";
        EXPECT_EQ(unloaded, 99u);
    }
}

TEST_F(StoreTest, FactoryReadBeyondSixteenBitsIsRefusedNotCut) {
    // Full replies without end: past 65535 bytes the end request's total
    // would not fit; the read fails instead of sending a cut total.
    Bytes full(28, 0xA5);
    full[0] = 0x5E;
    full[1] = 0x03;
    peer.respondWith([&](const Bytes& r) -> std::vector<Bytes> {
        if (r.size() == 4 && r[2] == 0x5E && (r[3] & 0x0F) == 3) return {pkt(kAddr, full)};
        return {};
    });
    Bytes back(0x10000 + 64);
    size_t unloaded = 0;
    EXPECT_EQ(link.getFactoryData(kAddr, 3, back.data(), back.size(), &unloaded), aErrSize);
    for (const Bytes& r : peer.received()) EXPECT_NE(r[3], 0x20) << "end request sent";
}

TEST(StoreUnconnected, RefusesWithConnectionOrParam) {
    Link link("idle");
    size_t n = 0;
    uint8_t b[4] = {};
    EXPECT_EQ(link.storeSlotCapacity(kAddr, 0, 0, nullptr), aErrConnection);
    EXPECT_EQ(link.storeSlotSize(kAddr, 0, 0, nullptr), aErrParam);
    EXPECT_EQ(link.loadStoreSlot(kAddr, 0, 0, b, 4), aErrConnection);
    EXPECT_EQ(link.unloadStoreSlot(kAddr, 0, 0, b, 4, &n), aErrConnection);
    EXPECT_EQ(link.getFactoryData(kAddr, 0, b, 4, &n), aErrConnection);
    EXPECT_EQ(link.setFactoryData(kAddr, 0, b, 4), aErrConnection);
}
