// The pure steps of the recovery flows: how an LPC image is cut into flash
// chunks, and how loader blocks are split into address and data.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "app/RecoverySteps.h"
#include "firmware/BirdFile.h"
#include "firmware/BirdWriter.h"

namespace {

// One chunking case: a block's flash address and length, and the chunks expected from it.
struct ChunkCase {
    uint32_t address;
    uint32_t length;
    // Expected (length, copy length, first sector, last sector) per chunk.
    std::vector<std::vector<uint32_t>> chunks;
};

TEST(LpcFlashChunks, CutsImagesIntoCopyableChunks) {
    // Copy lengths are rounded up. 13 and 256 bytes copy as 256, 257 as 512, and a 1808-byte tail
    // as 4096. At 0x7FD00 the 600 bytes split into 512 and 88, and the 88 are copied as 256.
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
        // Near the end of flash a copy size that stays inside is taken.
        {0x7FD00, 600, {{512, 512, 29, 29}, {88, 256, 29, 29}}},
        {0x7F000, 1808, {{1808, 4096, 29, 29}}},
    };
    // Each chunk must start where the previous one ended and copy a multiple of 4 bytes, and the
    // lengths must add up to the block length. A length of 0 gives no chunks.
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

// Round-trips a writer through its built bytes into a parsed file.
BirdFile fileFrom(const BirdWriter& w) {
    const std::vector<uint8_t> bytes = w.Build();
    return BirdFile(bytes.data(), bytes.size());
}

// Reads a little-endian word, the layout in which Image stores the vector table.
uint32_t le32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// An image for flash address 0: a vector table (stack top, reset vector)
// and a filler pattern.
std::vector<uint8_t> Image(size_t length, uint32_t sp = 0x10008000, uint32_t reset = 0x1C1) {
    std::vector<uint8_t> v(length);
    for (size_t i = 0; i < length; ++i) v[i] = uint8_t(i * 7 + 3);
    // The stack and reset words take the first 8 bytes, little-endian. An image shorter than 8
    // bytes keeps only the filler.
    for (int i = 0; i < 4 && length >= 8; ++i) {
        v[size_t(i)] = uint8_t(sp >> (8 * i));
        v[size_t(4 + i)] = uint8_t(reset >> (8 * i));
    }
    return v;
}

TEST(LpcRecoveryPlan, WritesTheVectorTableLastWithItsChecksum) {
    BirdWriter w;
    w.AddImage(BLOCK_FIRMWARE, 0x10000, Image(4096));
    // The block at 0 is added second. Its 8192 bytes split into chunks at 0 and 0x1000, and the
    // chunk at 0, which holds the table, is moved behind all others.
    w.AddImage(BLOCK_FIRMWARE, 0, Image(8192, 0x2007C100, 0x1001));
    const BirdFile file = fileFrom(w);
    LpcRecoveryPlan plan;
    std::string problem;
    ASSERT_TRUE(_lpc_recovery_plan(file, plan, problem)) << problem;
    std::vector<uint32_t> order;
    for (const LpcFlashChunk& c : plan.chunks) order.push_back(c.flashAddress);
    EXPECT_EQ(order, (std::vector<uint32_t>{0x10000, 0x1000, 0}));
    EXPECT_EQ(plan.totalBytes, 4096u + 8192u);
    EXPECT_EQ(plan.resetHandler, 0x1001u);
    EXPECT_EQ(plan.lastSector, 16);
    // After patching, the first eight words of the staged chunk add up to 0 modulo 2^32.
    ASSERT_TRUE(plan.checksumPatched);
    const uint8_t* vectors = plan.chunks.back().staged.data();
    uint32_t sum = 0;
    for (int i = 0; i < 8; ++i) sum += le32(vectors + 4 * i);
    EXPECT_EQ(sum, 0u);
    // Apart from word 7 the staged bytes are the image.
    const std::vector<uint8_t> image = Image(8192, 0x2007C100, 0x1001);
    // Word 7 is the only one patched, so bytes 32 to 4095 of the staged chunk equal the image.
    EXPECT_TRUE(std::equal(image.begin() + 32, image.begin() + 4096, vectors + 32));

    // An image whose checksum already holds is sent as it is.
    BirdWriter again;
    std::vector<uint8_t> patched = image;
    // Copying the patched table into the image gives a sum that already holds, so the plan stages
    // it unchanged.
    std::copy(vectors, vectors + 32, patched.begin());
    again.AddImage(BLOCK_FIRMWARE, 0, patched);
    ASSERT_TRUE(_lpc_recovery_plan(fileFrom(again), plan, problem)) << problem;
    EXPECT_FALSE(plan.checksumPatched);
    EXPECT_TRUE(
        std::equal(patched.begin(), patched.begin() + 4096, plan.chunks.back().staged.begin()));
}

TEST(LpcRecoveryPlan, OnlyTheVectorTableChunkWaitsForTheEnd) {
    // The first sector split: the vector table alone, code from 0x100 on
    // into sector 1. Both touch sector 0; only the table is copied last.
    BirdWriter w;
    w.AddImage(BLOCK_FIRMWARE, 0, Image(256));
    w.AddImage(BLOCK_FIRMWARE, 0x100, std::vector<uint8_t>(5000, 0x5A));
    LpcRecoveryPlan plan;
    std::string problem;
    ASSERT_TRUE(_lpc_recovery_plan(fileFrom(w), plan, problem)) << problem;
    std::vector<uint32_t> order;
    for (const LpcFlashChunk& c : plan.chunks) order.push_back(c.flashAddress);
    // The 5000 bytes at 0x100 go as 4096 at 0x100 and 904 at 0x1100. The 256-byte table at 0 comes
    // last even though the first code chunk also touches sector 0.
    EXPECT_EQ(order, (std::vector<uint32_t>{0x100, 0x1100, 0}));
}

TEST(LpcRecoveryPlan, PaddingNeverCoversTheNextBlock) {
    // 600 bytes at 0 would be copied as 1024 and pad over the block at
    // 0x300; the copies stop where that block starts.
    BirdWriter w;
    w.AddImage(BLOCK_FIRMWARE, 0, Image(600));
    w.AddImage(BLOCK_FIRMWARE, 0x300, std::vector<uint8_t>(100, 0x5A));
    LpcRecoveryPlan plan;
    std::string problem;
    ASSERT_TRUE(_lpc_recovery_plan(fileFrom(w), plan, problem)) << problem;
    uint32_t written = 0;
    for (const LpcFlashChunk& c : plan.chunks) {
        SCOPED_TRACE("chunk at " + std::to_string(c.flashAddress));
        // Block 1 is the 600-byte block at 0. None of its copies may end past 0x300, where the
        // next block starts.
        if (c.block == 1) {
            EXPECT_LE(c.flashAddress + c.copyLength, 0x300u);
        }
        written += c.length;
    }
    // 600 + 100 bytes are written in all, and the chunk at address 0 still comes last.
    EXPECT_EQ(written, 700u);
    EXPECT_EQ(plan.chunks.back().flashAddress, 0u);
}

TEST(LpcRecoveryPlan, ReadsTheCodeReadProtectionWord) {
    const struct {
        uint32_t word;
        const char* level;
    } cases[] = {
        {0x12345678, "CRP1"},   {0x87654321, "CRP2"},  {0x43218765, "CRP3"},
        {0x4E697370, "NO_ISP"}, {0x12345679, nullptr}, {0xFFFFFFFF, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.word);
        std::vector<uint8_t> image = Image(0x400);
        // The protection word sits little-endian at offset 0x2FC of the image at 0.
        for (int i = 0; i < 4; ++i) image[0x2FC + i] = uint8_t(c.word >> (8 * i));
        BirdWriter w;
        w.AddImage(BLOCK_FIRMWARE, 0, image);
        LpcRecoveryPlan plan;
        std::string problem;
        ASSERT_TRUE(_lpc_recovery_plan(fileFrom(w), plan, problem)) << problem;
        EXPECT_EQ(plan.codeReadProtection, c.word);
        const char* level = _lpc_crp_level(plan.codeReadProtection);
        EXPECT_EQ(level ? std::string(level) : "", c.level ? std::string(c.level) : "");
    }
    // An image that ends before 0x2FC leaves the word erased.
    BirdWriter shortImage;
    shortImage.AddImage(BLOCK_FIRMWARE, 0, Image(256, 0x10008000, 0xC1));
    LpcRecoveryPlan plan;
    std::string problem;
    ASSERT_TRUE(_lpc_recovery_plan(fileFrom(shortImage), plan, problem)) << problem;
    // A 256-byte image ends before 0x2FC, so the word reads as erased flash, 0xFFFFFFFF.
    EXPECT_EQ(plan.codeReadProtection, 0xFFFFFFFFu);
}

TEST(LpcRecoveryPlan, RefusesImagesThatCannotRunOnTheChip) {
    struct Case {
        const char* name;
        std::vector<std::pair<uint32_t, std::vector<uint8_t>>> blocks;
        const char* problem;
    };
    const std::vector<uint8_t> code(1024, 0x5A);
    // Every case fails with a problem text containing the expected phrase and leaves no chunks.
    // The reset vector cases use 0x1C0, which is even, and 0x2001, which lies past the 4096-byte
    // image.
    const Case cases[] = {
        {"no firmware", {{0x1000, {1, 2, 3, 4}}}, "no firmware to write"},
        {"not on a 256-byte boundary", {{0, Image(4096)}, {0x1080, code}}, "256-byte boundary"},
        {"past the last sector", {{0, Image(4096)}, {0x7FF00, code}}, "past the last flash sector"},
        {"larger than flash", {{0, Image(0x80000 + 256)}}, "past the last flash sector"},
        {"beyond flash", {{0, Image(4096)}, {0x90000, code}}, "past the last flash sector"},
        {"overlapping blocks", {{0, Image(4096)}, {0x800, code}}, "overlap"},
        {"no vector table", {{0x1000, code}}, "no firmware block at flash address 0"},
        {"vector table cut short", {{0, Image(16)}}, "too short for a vector table"},
        {"stack pointer off RAM", {{0, Image(4096, 0x18110A03)}}, "initial stack pointer"},
        {"stack pointer not aligned", {{0, Image(4096, 0x10007FFE)}}, "initial stack pointer"},
        {"ARM reset vector", {{0, Image(4096, 0x10008000, 0x1C0)}}, "reset vector"},
        {"reset vector off the image", {{0, Image(4096, 0x10008000, 0x2001)}}, "reset vector"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BirdWriter w;
        for (const auto& b : c.blocks) w.AddImage(BLOCK_FIRMWARE, b.first, b.second);
        LpcRecoveryPlan plan;
        std::string problem;
        EXPECT_FALSE(_lpc_recovery_plan(fileFrom(w), plan, problem));
        EXPECT_NE(problem.find(c.problem), std::string::npos) << problem;
        EXPECT_TRUE(plan.chunks.empty());
    }
}

// Only loader blocks are taken, in file order, each split into its address and the bytes after it.
// An empty loader block keeps its address and has no data.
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
    // The raw 3-byte block is too short to hold a 4-byte address. A file with only firmware blocks
    // is refused too. Both leave a problem text and no blocks.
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
