// Store slots and factory data: capacity and size replies, load and unload
// through open, chunked transfer and close, checksum and error replies, a
// short buffer, and the chunked factory-data runs closed by their totals;
// against a scripted device at the far end of an in-memory stream pair.
#include <gtest/gtest.h>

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
    // The open for writing, each chunk answered with its sum, and the close.
    void expectLoad(const Bytes& data) {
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
    peer.expect(slotReq({4, kStore, kSlot}), {slotRep({0x84, kStore, kSlot, aErrBusy})});
    EXPECT_EQ(link.loadStoreSlot(kAddr, kStore, kSlot, data.data(), data.size()), aErrMedia);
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
    peer.expect(slotReq({4, kStore, kSlot}), {slotRep({4, kStore, kSlot, kHandle})});
    peer.expect(slotReq({7, kHandle, one[0]}), {slotRep({7, kHandle, one[0]})});
    peer.expect(slotReq({8, kHandle}), {slotRep({0x88, kHandle, aErrWrite})});
    EXPECT_EQ(link.loadStoreSlot(kAddr, kStore, kSlot, one.data(), 1), aErrWrite);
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
    EXPECT_EQ(link.getFactoryData(kAddr, 3, back.data(), back.size(), &unloaded),
              aErrIndexRange);
    peer.expect(pkt(kAddr, {0x5E, 0x53, 1, 2}), {pkt(kAddr, {0x5E, 0x03})});
    peer.expect(pkt(kAddr, {0x5E, 0x20, 0, 2}), {pkt(kAddr, {0x5E, 0x80, aErrSize})});
    EXPECT_EQ(link.setFactoryData(kAddr, 3, Bytes{1, 2}.data(), 2), aErrSize);
    // A chunk reply that is not exactly 2 bytes.
    peer.expect(pkt(kAddr, {0x5E, 0x53, 1, 2}), {pkt(kAddr, {0x5E, 0x03, 0})});
    EXPECT_EQ(link.setFactoryData(kAddr, 3, Bytes{1, 2}.data(), 2), aErrSize);
    EXPECT_EQ(link.setFactoryData(kAddr, 16, Bytes{1}.data(), 1), aErrParam);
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
