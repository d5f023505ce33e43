// Written RAM of the ROM stand-in: regions merge where they touch or overlap,
// later writes win, unwritten bytes read 0.
#include <gtest/gtest.h>

#include "Memory.h"

using imxrom::Memory;

TEST(ImxMemory, RegionsMergeWhereTheyTouchOrOverlap) {
    Memory m;
    m.write(0x1000, {1, 2, 3, 4});
    m.write(0x1008, {9, 9});
    EXPECT_EQ(2u, m.regions().size());
    m.write(0x1004, {5, 6, 7, 8});  // touches both sides
    ASSERT_EQ(1u, m.regions().size());
    EXPECT_EQ((std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 9}), m.regions().at(0x1000));
    m.write(0x0FFE, {0xA, 0xB, 0xC});  // overlaps the start; the new bytes win
    ASSERT_EQ(1u, m.regions().size());
    EXPECT_EQ((std::vector<uint8_t>{0xA, 0xB, 0xC, 2, 3, 4, 5, 6, 7, 8, 9, 9}), m.regions().at(0x0FFE));
    m.write(0x0F00, std::vector<uint8_t>(0x200, 0xEE));  // covers everything
    ASSERT_EQ(1u, m.regions().size());
    EXPECT_EQ(0x200u, m.regions().at(0x0F00).size());
    m.write(0x2000, {});
    EXPECT_EQ(1u, m.regions().size());
}

TEST(ImxMemory, ContainsAndReadFollowTheRegions) {
    Memory m;
    m.write(0xFFFFFFFC, {1, 2, 3, 4});  // up to the top of the address space
    m.write(0x20000000, {7});
    EXPECT_TRUE(m.contains(0xFFFFFFFF));
    EXPECT_EQ(4, m.read(0xFFFFFFFF));
    EXPECT_FALSE(m.contains(0xFFFFFFFB));
    EXPECT_TRUE(m.contains(0x20000000));
    EXPECT_FALSE(m.contains(0x20000001));
    EXPECT_FALSE(m.contains(0));
    EXPECT_EQ(0, m.read(0x20000001));
    EXPECT_EQ(7, m.read(0x20000000));
}
