// The link registry: ids, lookups, extraction and use counts.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "aLinkManagerInternal.h"

namespace {

// The id of the first entry this process makes, recorded before any test runs.
int32_t gFirstId = 0;

class FirstEntry : public testing::Environment {
  public:
    void SetUp() override { gFirstId = sCreate(0x1111, 0, LINK_USB); }
};
testing::Environment* const gEnvironment = testing::AddGlobalTestEnvironment(new FirstEntry);

// Extracts the entry by id and frees it; an id that is not registered gives nullptr and nothing
// happens, so releasing an id twice is harmless. The link is deleted before sFreeEntry, which
// takes the entry pointer by address.
void release(int32_t id) {
    aLinkEntry* entry = sExtractEntry(id);
    if (entry) {
        delete entry->link;
        sFreeEntry(&entry);
    }
}

}  // namespace

// Ids count up from 1 and are not handed out again. For example, if a and b are 2 and 3, releasing
// 2 still gives c = 4. Id 0 never names a link.
TEST(aLinkRegistry, IdsStartAtOneAndAreNeverReused) {
    EXPECT_EQ(1, gFirstId);
    const int32_t a = sCreate(0x2222, 0, LINK_USB);
    const int32_t b = sCreate(0x3333, 0, LINK_USB);
    EXPECT_EQ(a + 1, b);
    release(a);
    const int32_t c = sCreate(0x4444, 0, LINK_USB);
    EXPECT_EQ(b + 1, c);
    EXPECT_EQ(nullptr, sLookupEntryByID(a));
    aLinkEntry* entry = sLookupEntryByID(c);
    ASSERT_NE(nullptr, entry);
    EXPECT_EQ(c, entry->link->id);
    EXPECT_EQ(entry->link, sGetLink(c));
    EXPECT_EQ(nullptr, sGetLink(0));
    release(b);
    release(c);
}

// All three entries share identifier 0xABCD. A lookup by identifier and type returns the newest
// matching entry. A USB entry made with sCreate has address and port 0, so the trident (0xABCD, 0,
// 0) finds usbNew rather than the TCP/IP entry.
TEST(aLinkRegistry, LookupsFindNewestFirstByTypeAndTrident) {
    const int32_t usbOld = sCreate(0xABCD, 0, LINK_USB);
    const int32_t tcp = sCreate2(0xABCD, 0x0100007F, 9000, LINK_TCPIP);
    const int32_t usbNew = sCreate(0xABCD, 0, LINK_USB);

    EXPECT_EQ(usbNew, sLookupEntryByIdentifier(0xABCD, LINK_USB)->id);
    EXPECT_EQ(tcp, sLookupEntryByIdentifier(0xABCD, LINK_TCPIP)->id);
    EXPECT_EQ(nullptr, sLookupEntryByIdentifier(0xABCD, LINK_SERIAL));
    EXPECT_EQ(tcp, sLookupEntryByTrident(0xABCD, 0x0100007F, 9000)->id);
    EXPECT_EQ(usbNew, sLookupEntryByTrident(0xABCD, 0, 0)->id);
    EXPECT_EQ(nullptr, sLookupEntryByTrident(0xABCD, 0x0100007F, 9001));

    release(usbNew);
    EXPECT_EQ(usbOld, sLookupEntryByIdentifier(0xABCD, LINK_USB)->id);
    EXPECT_EQ(nullptr, sExtractEntry(usbNew)) << "already taken out";
    release(usbOld);
    release(tcp);
}

// sChangeUseCount returns the count after the change: 0 becomes 1, then 2, then 1. Setters given
// an unregistered id return aErrParam.
TEST(aLinkRegistry, UseCountsServerAndDeviceLinkRecords) {
    const int32_t id = sCreate(0x5555, 0, LINK_USB);
    aLinkEntry* entry = sLookupEntryByID(id);
    ASSERT_NE(nullptr, entry);
    EXPECT_EQ(0, sGetUseCount(entry));
    EXPECT_EQ(1, sChangeUseCount(entry, 1));
    EXPECT_EQ(2, sChangeUseCount(entry, 1));
    EXPECT_EQ(1, sChangeUseCount(entry, -1));

    int server = 0;
    EXPECT_EQ(aErrNone, sSetServer(id, &server, nullptr));
    EXPECT_EQ(&server, sGetServer(entry));
    EXPECT_EQ(aErrNone, sSetDeviceLinkId(id, 42));
    EXPECT_EQ(42, entry->deviceLinkId);
    EXPECT_EQ(aErrParam, sSetServer(99999, &server, nullptr));
    EXPECT_EQ(aErrParam, sSetDeviceLinkId(99999, 1));
    release(id);
}

// Sharing counts only links that have users (one being made or taken down
// has none); releasing counts down and takes the entry out with its last user.
TEST(aLinkRegistry, ShareAndReleaseCountInOneStep) {
    const int32_t id = sCreate(0x6666, 0, LINK_USB);
    aLinkEntry* extracted0 = nullptr;
    EXPECT_EQ(0, sShareEntryByIdentifier(0x6666, LINK_USB, true)) << "not yet counted";
    EXPECT_EQ(0, sShareEntryByID(id)) << "not yet counted";
    // The use count goes from 0 to 1 here. Each successful share below adds one: 95 makes it 2 and
    // 100 makes it 3. The mismatched type at 96 and the refused share at 99 add nothing.
    sChangeUseCount(sLookupEntryByID(id), 1);
    EXPECT_EQ(id, sShareEntryByIdentifier(0x6666, LINK_USB, true));
    EXPECT_EQ(0, sShareEntryByIdentifier(0x6666, LINK_TCPIP, true));
    int server = 0;
    ASSERT_EQ(aErrNone, sSetServer(id, &server, nullptr));
    // Once a server is set, sharing with the flag true returns -1. Sharing with the flag false
    // still counts the entry.
    EXPECT_EQ(-1, sShareEntryByIdentifier(0x6666, LINK_USB, true));
    EXPECT_EQ(id, sShareEntryByIdentifier(0x6666, LINK_USB, false));
    EXPECT_EQ(3, sGetUseCount(sLookupEntryByID(id)));
    EXPECT_EQ(id, sShareEntryByID(id));  // by id, served or not
    EXPECT_EQ(0, sShareEntryByID(id + 1000));
    // The share by id at 102 raised the count to 4, so this release brings it back to 3.
    ASSERT_EQ(aErrNone, sReleaseEntry(id, &extracted0));

    // Starts as a non-null sentinel, so the loop proves that sReleaseEntry writes nullptr while
    // users remain.
    aLinkEntry* extracted = reinterpret_cast<aLinkEntry*>(0x1);
    // The count goes from 3 to 2, then 2 to 1; the release at 112 takes it to 0 and hands the
    // entry out.
    for (int remaining = 2; remaining > 0; --remaining) {
        EXPECT_EQ(aErrNone, sReleaseEntry(id, &extracted));
        EXPECT_EQ(nullptr, extracted);
        EXPECT_EQ(remaining, sGetUseCount(sLookupEntryByID(id)));
    }
    EXPECT_EQ(aErrNone, sReleaseEntry(id, &extracted));
    ASSERT_NE(nullptr, extracted);
    EXPECT_EQ(id, extracted->id);
    aLinkEntry* first = extracted;
    EXPECT_EQ(nullptr, sLookupEntryByID(id));
    EXPECT_EQ(0, sShareEntryByIdentifier(0x6666, LINK_USB, false));
    // An unregistered id also clears the out pointer, as the check at 119 shows.
    EXPECT_EQ(aErrParam, sReleaseEntry(id, &extracted));
    EXPECT_EQ(nullptr, extracted);

    // A half-made entry, never counted, goes with its first release.
    const int32_t halfMade = sCreate(0x6667, 0, LINK_USB);
    aLinkEntry* second = nullptr;
    EXPECT_EQ(aErrNone, sReleaseEntry(halfMade, &second));
    EXPECT_NE(nullptr, second);
    // Extracted entries now belong to the test and are freed the same way release does it.
    for (aLinkEntry* entry : {first, second}) {
        delete entry->link;
        sFreeEntry(&entry);
    }
}

TEST(aLinkRegistry, ConcurrentCreationGivesDistinctIds) {
    std::vector<int32_t> ids(4 * 50);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        // Each thread writes only its own slice, t*50 to t*50+49, so the shared vector needs no
        // lock.
        threads.emplace_back([&ids, t] {
            for (int i = 0; i < 50; ++i) ids[t * 50 + i] = sCreate(0x7000 + t, i, LINK_SERIAL);
        });
    }
    for (auto& thread : threads) thread.join();
    std::vector<int32_t> sorted = ids;
    std::sort(sorted.begin(), sorted.end());
    // After sorting, a pair of equal neighbours would mean a duplicate id. The count of zeros then
    // checks that every creation got an id.
    EXPECT_EQ(sorted.end(), std::adjacent_find(sorted.begin(), sorted.end()));
    EXPECT_EQ(0, std::count(ids.begin(), ids.end(), 0));
    for (int32_t id : ids) release(id);
}

// Each call returns the previous value plus one.
TEST(aLinkRegistry, ClientNumbersCountUp) {
    const uint32_t first = sNextClientNumber();
    EXPECT_EQ(first + 1, sNextClientNumber());
}
