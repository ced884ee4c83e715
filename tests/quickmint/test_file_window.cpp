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
    image.reset_counts();
    const std::uint64_t calls_before = image.device().write_calls;
    for (std::uint32_t i = 0; i < 4; ++i) ASSERT_EQ(file_write(slot, data.data() + i * 4096, 4096), 4096u);
    ASSERT_EQ(file_close(slot), FS_OK);
    // Each window stored in one run across the two clusters it spans, each
    // sector once (a file's cluster is not cleared first), then the table in
    // both copies and the entry.
    for (std::uint32_t s = cluster_to_sector(v, 2); s < cluster_to_sector(v, 6); ++s) {
        EXPECT_EQ(image.writes_of(s), 1u) << s;
    }
    EXPECT_EQ(image.device().write_calls - calls_before, 4u + 2u + 1u);
    EXPECT_EQ(fat_next_cluster(v, 2), 3u);
    EXPECT_EQ(fat_next_cluster(v, 3), 4u);
    EXPECT_EQ(fat_next_cluster(v, 4), 5u);
    EXPECT_EQ(fat_next_cluster(v, 5), FAT_END_OF_CHAIN);
    EXPECT_EQ(fat_next_cluster(v, 6), FAT_FREE);
    const std::uint8_t* entry = image.sector(slot.entry_sector) + slot.entry_offset;
    EXPECT_EQ(entry[26] | entry[27] << 8, 2);
    EXPECT_EQ(entry[28] | entry[29] << 8 | entry[30] << 16 | entry[31] << 24, 16384);
    EXPECT_TRUE(std::equal(data.begin(), data.end(), image.sector(cluster_to_sector(v, 2))));

    // A lone read at 6000 after a seek loads only the sector it touches.
    ASSERT_EQ(slot.open(v, "test.txt"), FS_OK);
    ASSERT_EQ(file_seek(slot, 6000, 0), FS_OK);
    std::uint8_t got[10] = {};
    image.reset_counts();
    EXPECT_EQ(file_read(slot, got, 10), 10u);
    EXPECT_EQ(slot.window_sector, 11u);
    EXPECT_EQ(slot.window_pieces, 1u);
    EXPECT_EQ(image.total_reads(), 1u);
    EXPECT_TRUE(std::equal(got, got + 10, data.begin() + 6000));
}

// Reads that run on past the window read ahead a whole window; where its
// later pieces lie past the end of the file, the pieces inside it are read
// in one run, the rest are zeros and read nothing.
TEST_F(QuickWindow, LoadPastTheEndReadsWhatLiesInside) {
    ASSERT_EQ(file_create(v, "A.BIN"), FS_OK);
    TestFile slot;
    slot.open(v, "A.BIN");
    const std::vector<std::uint8_t> data = pattern_bytes(3 * 4096);
    ASSERT_EQ(file_write(slot, data.data(), 3 * 4096), 3 * 4096u);  // clusters at indexes 0..2
    ASSERT_EQ(file_close(slot), FS_OK);
    TestFile again;
    again.open(v, "A.BIN");
    ASSERT_EQ(file_seek(again, 2 * 5120 - 1, 0), FS_OK);
    std::uint8_t byte = 0;
    ASSERT_EQ(file_read(again, &byte, 1), 1u);  // the last byte of sector 19: that sector alone
    EXPECT_EQ(again.window_pieces, 1u);
    image.reset_counts();
    const std::uint64_t calls_before = image.device().read_calls;
    // On to sector 20: the window grows in place to its ten pieces, sectors
    // 20..23 in the file, 24..28 past its end.
    ASSERT_EQ(file_read(again, &byte, 1), 1u);
    EXPECT_EQ(again.window_sector, 19u);
    EXPECT_EQ(again.window_pieces, 10u);
    // The four pieces in one run; the walk to their cluster was the seek's.
    EXPECT_EQ(image.total_reads(), 4u);
    EXPECT_EQ(image.device().read_calls - calls_before, 1u);
    EXPECT_TRUE(std::equal(data.begin() + 19 * 512, data.end(), again.window.begin()));
    EXPECT_TRUE(std::all_of(again.window.begin() + 5 * 512, again.window.end(),
                            [](std::uint8_t b) { return b == 0; }));
}

// Windows loaded in turn read the table sector once between them all, and
// each window in one run: its clusters follow each other.
TEST_F(QuickWindow, WindowsInTurnReadTheTableOnce) {
    ASSERT_EQ(file_create(v, "A.BIN"), FS_OK);
    TestFile slot;
    slot.open(v, "A.BIN");
    const std::vector<std::uint8_t> data = pattern_bytes(8 * 4096);
    ASSERT_EQ(file_write(slot, data.data(), 8 * 4096), 8 * 4096u);
    ASSERT_EQ(file_close(slot), FS_OK);
    ASSERT_EQ(slot.open(v, "A.BIN"), FS_OK);
    image.reset_counts();
    const std::uint64_t calls_before = image.device().read_calls;
    for (const std::uint32_t window : {0u, 3u, 1u, 5u, 2u, 4u}) {
        ASSERT_EQ(file_seek(slot, static_cast<std::int32_t>(window * 5120), 0), FS_OK);
        std::uint8_t byte = 0;
        ASSERT_EQ(file_read(slot, &byte, 1), 1u);
        EXPECT_EQ(byte, data[window * 5120]) << "window " << window;
    }
    const std::uint32_t table = v.fat1_start;
    EXPECT_EQ(image.reads_of(table), 1u);
    EXPECT_EQ(image.device().read_calls - calls_before, 1u + 6u);
}

}  // namespace
