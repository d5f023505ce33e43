// The pure steps of the recovery flows: how an LPC image is cut into flash
// chunks, and how loader blocks are split into address and data.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/RecoverySteps.h"
#include "firmware/BirdFile.h"
#include "firmware/BirdWriter.h"

namespace {

struct ChunkCase {
    uint32_t address;
    uint32_t length;
    // Expected (length, copy length, first sector, last sector) per chunk.
    std::vector<std::vector<uint32_t>> chunks;
};

TEST(LpcFlashChunks, CutsImagesIntoCopyableChunks) {
    const ChunkCase cases[] = {
        // 10000 bytes at 0: two whole chunks and a tail copied as 4096.
        {0, 10000, {{4096, 4096, 0, 0}, {4096, 4096, 1, 1}, {1808, 4096, 2, 2}}},
        // A tail that is not a whole number of words is sent padded.
        {0x2000, 13, {{13, 256, 2, 2}}},
        {0x2000, 256, {{256, 256, 2, 2}}},
        {0x2000, 257, {{257, 512, 2, 2}}},
        // Chunks crossing from the 4 KiB sectors into the 32 KiB ones.
        {0xF000, 8192, {{4096, 4096, 15, 15}, {4096, 4096, 16, 16}}},
        // A block that starts mid-sector: the copy covers two sectors.
        {0x0F00, 4096, {{4096, 4096, 0, 1}}},
        {0x1000, 0, {}},
    };
    for (const ChunkCase& c : cases) {
        SCOPED_TRACE("address " + std::to_string(c.address) + " length " +
                     std::to_string(c.length));
        const std::vector<LpcFlashChunk> got = _lpc_flash_chunks(c.address, c.length);
        ASSERT_EQ(got.size(), c.chunks.size());
        uint32_t offset = 0;
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].offset, offset);
            EXPECT_EQ(got[i].flashAddress, c.address + offset);
            EXPECT_EQ(got[i].length, c.chunks[i][0]);
            EXPECT_EQ(got[i].copyLength, c.chunks[i][1]);
            EXPECT_EQ(got[i].firstSector, int(c.chunks[i][2]));
            EXPECT_EQ(got[i].lastSector, int(c.chunks[i][3]));
            EXPECT_EQ(got[i].copyLength % 4, 0u);
            offset += got[i].length;
        }
        EXPECT_EQ(offset, c.length);
    }
}

BirdFile fileFrom(const BirdWriter& w) {
    const std::vector<uint8_t> bytes = w.Build();
    return BirdFile(bytes.data(), bytes.size());
}

TEST(RecoveryLoaderBlocks, SplitsAddressFromDataInFileOrder) {
    BirdWriter w;
    w.AddImage(BLOCK_LOADER, 0x20000000, {1, 2, 3});
    w.AddImage(BLOCK_FIRMWARE, 0x1000, {9, 9, 9, 9});
    w.AddImage(BLOCK_LOADER, 0x20001000, {});
    const BirdFile file = fileFrom(w);
    std::vector<RecoveryLoaderBlock> blocks;
    std::string problem;
    ASSERT_TRUE(_recovery_loader_blocks(file, blocks, problem)) << problem;
    ASSERT_EQ(blocks.size(), 2u);
    EXPECT_EQ(blocks[0].address, 0x20000000u);
    EXPECT_EQ(blocks[0].data, (std::vector<uint8_t>{1, 2, 3}));
    EXPECT_EQ(blocks[1].address, 0x20001000u);
    EXPECT_TRUE(blocks[1].data.empty());
}

TEST(RecoveryLoaderBlocks, RefusesFilesItCannotLoad) {
    BirdWriter shortBlock;
    shortBlock.AddImage(BLOCK_LOADER, 0x20000000, {1, 2});
    shortBlock.AddRaw(BLOCK_LOADER, {0x20, 0x00, 0x00});
    BirdWriter none;
    none.AddImage(BLOCK_FIRMWARE, 0x1000, {1, 2, 3, 4});
    for (const BirdWriter* w : {&shortBlock, &none}) {
        const BirdFile file = fileFrom(*w);
        std::vector<RecoveryLoaderBlock> blocks;
        std::string problem;
        EXPECT_FALSE(_recovery_loader_blocks(file, blocks, problem));
        EXPECT_FALSE(problem.empty());
        EXPECT_TRUE(blocks.empty());
    }
}

}  // namespace
