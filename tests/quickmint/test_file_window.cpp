// The ten-sector window of the quickmint build on its own volume (clusters
// of eight sectors): every window spans two clusters.
#include <gtest/gtest.h>

#include <vector>

#include "chain.h"
#include "fat16.h"
#include "file.h"
#include "test_support.h"
#include "volume.h"

using namespace fat16;
using namespace fat16::test;

namespace {

class QuickWindow : public ::testing::Test {
protected:
    void SetUp() override {
        format_and_mount(image);
        ASSERT_EQ(v.sectors_per_cluster, 8);
    }
    TestVolume image;
    VolumeState& v = image.v;
};

TEST_F(QuickWindow, TestFileOfFourWritesFillsClustersTwoToFive) {
    ASSERT_EQ(file_create(v, "test.txt"), FS_OK);
    TestFile slot;
    ASSERT_EQ(slot.open(v, "test.txt"), FS_OK);
    const std::vector<std::uint8_t> data = pattern_bytes(16384);
    for (std::uint32_t i = 0; i < 4; ++i) {
        image.reset_counts();
        ASSERT_EQ(file_write(slot, data.data() + i * 4096, 4096), 4096u);
        if (i == 0) {
            // One cluster: the write-back stops after the eighth piece, as
            // the ninth would start at the end of the file.
            EXPECT_EQ(fat_next_cluster(v, 2), FAT_END_OF_CHAIN);
            EXPECT_EQ(fat_next_cluster(v, 3), FAT_FREE);
            EXPECT_EQ(image.writes_of(cluster_to_sector(v, 2) + 7), 2u);  // cleared, then data
            EXPECT_EQ(image.writes_of(cluster_to_sector(v, 3)), 0u);
        }
    }
    EXPECT_EQ(fat_next_cluster(v, 2), 3u);
    EXPECT_EQ(fat_next_cluster(v, 3), 4u);
    EXPECT_EQ(fat_next_cluster(v, 4), 5u);
    EXPECT_EQ(fat_next_cluster(v, 5), FAT_END_OF_CHAIN);
    EXPECT_EQ(fat_next_cluster(v, 6), FAT_FREE);
    const std::uint8_t* entry = image.sector(slot.entry_sector) + slot.entry_offset;
    EXPECT_EQ(entry[26] | entry[27] << 8, 2);
    EXPECT_EQ(entry[28] | entry[29] << 8 | entry[30] << 16 | entry[31] << 24, 16384);
    EXPECT_TRUE(std::equal(data.begin(), data.end(), image.sector(cluster_to_sector(v, 2))));

    // Seek to 6000 loads the window that starts at 5120.
    ASSERT_EQ(file_seek(slot, 6000, 0), FS_OK);
    EXPECT_EQ(slot.window_sector, 10u);
    std::uint8_t got[10] = {};
    EXPECT_EQ(file_read(slot, got, 10), 10u);
    EXPECT_TRUE(std::equal(got, got + 10, data.begin() + 6000));
}

// A window whose later pieces lie past the chain: the pieces inside it are
// read, the load succeeds, and the rest of the window reads as zeros.
TEST_F(QuickWindow, LoadPastTheChainReadsWhatLiesInside) {
    ASSERT_EQ(file_create(v, "A.BIN"), FS_OK);
    TestFile slot;
    slot.open(v, "A.BIN");
    const std::vector<std::uint8_t> data = pattern_bytes(3 * 4096);
    ASSERT_EQ(file_write(slot, data.data(), 3 * 4096), 3 * 4096u);  // clusters at indexes 0..2
    ASSERT_EQ(file_close(slot), FS_OK);
    TestFile again;
    again.open(v, "A.BIN");
    image.reset_counts();
    ASSERT_EQ(file_seek(again, 2 * 5120, 0), FS_OK);  // pieces 0..3 in index 2, 4..9 past the chain
    EXPECT_EQ(again.window_sector, 20u);
    // Two table reads to reach index 2, four data pieces, one table read
    // to find the end.
    EXPECT_EQ(image.total_reads(), 7u);
    EXPECT_TRUE(std::equal(data.begin() + 2 * 5120, data.end(), again.window.begin()));
    EXPECT_TRUE(std::all_of(again.window.begin() + 2048, again.window.end(),
                            [](std::uint8_t b) { return b == 0; }));
}

// A load walks on from the cluster where the last load stopped, and from
// the first cluster only when its window lies before that one.
TEST_F(QuickWindow, EveryLoadWalksOnFromTheLastOne) {
    ASSERT_EQ(file_create(v, "A.BIN"), FS_OK);
    TestFile slot;
    slot.open(v, "A.BIN");
    const std::vector<std::uint8_t> data = pattern_bytes(8 * 4096);
    ASSERT_EQ(file_write(slot, data.data(), 8 * 4096), 8 * 4096u);
    std::uint32_t last_index = 0;  // the write left its walk past every window below
    for (std::uint32_t window = 0; window < 6; ++window) {
        image.reset_counts();
        ASSERT_EQ(file_seek(slot, static_cast<std::int32_t>(window * 5120), 0), FS_OK);
        const std::uint32_t first_index = window * 10 / 8;
        const std::uint32_t crossings = (window * 10 % 8 + 10 - 1) / 8;  // clusters entered within the window
        EXPECT_EQ(image.total_reads(), first_index - last_index + crossings + 10) << "window " << window;
        last_index = first_index;
    }
}

}  // namespace
