// The one-sector window: what each load and write-back costs, how the file
// gets its first cluster and grows, and the two position caches.
#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "chain.h"
#include "fat16.h"
#include "file.h"
#include "test_support.h"
#include "volume.h"

using namespace fat16;
using namespace fat16::test;

namespace {

class FileWindow : public ::testing::Test {
protected:
    void SetUp() override {
        format_and_mount(image);
        cluster_bytes = v.sectors_per_cluster * SECTOR_SIZE;
    }

    void create_and_open(TestFile& file, const char* path) {
        EXPECT_EQ(file_create(v, path), FS_OK);
        file.open(v, path);
    }

    const std::uint8_t* entry(const FileState& slot) {
        return image.sector(slot.entry_sector) + slot.entry_offset;
    }
    std::uint32_t entry_size(const FileState& slot) {
        const std::uint8_t* e = entry(slot);
        return e[28] | e[29] << 8 | e[30] << 16 | std::uint32_t{e[31]} << 24;
    }

    // Table reads since the last reset (the first copy of the table).
    std::uint32_t table_reads() {
        std::uint32_t n = 0;
        for (std::uint32_t s = v.fat1_start; s < v.fat1_start + v.sectors_per_fat; ++s) {
            n += image.reads_of(s);
        }
        return n;
    }

    TestVolume image;
    VolumeState& v = image.v;
    std::uint32_t cluster_bytes = 0;
};

TEST_F(FileWindow, LoadInsideTheWindowDoesNoIo) {
    const std::vector<std::uint8_t> data = pattern_bytes(2000);
    TestFile slot;
    create_and_open(slot, "A.BIN");
    ASSERT_EQ(file_write(slot, data.data(), 2000), 2000u);
    ASSERT_EQ(file_seek(slot, 600, 0), FS_OK);
    image.reset_counts();
    slot.dirty = 1;  // even a dirty window is not written back
    slot.position = 1000;
    EXPECT_EQ(file_load_window(slot), FS_OK);
    EXPECT_EQ(image.total_reads() + image.total_writes(), 0u);
    slot.dirty = 0;
    std::uint8_t byte = 0;
    EXPECT_EQ(file_read(slot, &byte, 1), 1u);
    EXPECT_EQ(byte, data[1000]);
    EXPECT_EQ(image.total_reads() + image.total_writes(), 0u);
}

// The first write-back of a new file: the lowest free cluster, recorded in
// the entry; the data in the cluster's first sector; the size written last.
TEST_F(FileWindow, FirstWriteBackGivesTheFileItsFirstCluster) {
    const std::vector<std::uint8_t> data = pattern_bytes(100);
    TestFile slot;
    create_and_open(slot, "A.BIN");
    image.reset_counts();
    ASSERT_EQ(file_write(slot, data.data(), 100), 100u);
    EXPECT_EQ(slot.first_cluster, 2u);
    EXPECT_EQ(fat_next_cluster(v, 2), FAT_END_OF_CHAIN);
    EXPECT_EQ(entry(slot)[26], 2);
    EXPECT_EQ(entry(slot)[27], 0);
    EXPECT_EQ(entry_size(slot), 100u);
    EXPECT_TRUE(std::equal(data.begin(), data.end(), image.sector(cluster_to_sector(v, 2))));
    // Entry written twice: its first cluster, then its size.
    EXPECT_EQ(image.writes_of(slot.entry_sector), 2u);
    EXPECT_EQ(image.writes_of(cluster_to_sector(v, 2)), 2u);  // cleared, then the data
    EXPECT_EQ(slot.dirty, 0);
}

TEST_F(FileWindow, WriteBackWithUnchangedSizeDoesNotWriteTheEntry) {
    const std::vector<std::uint8_t> data = pattern_bytes(1000);
    TestFile slot;
    create_and_open(slot, "A.BIN");
    ASSERT_EQ(file_write(slot, data.data(), 1000), 1000u);
    ASSERT_EQ(file_seek(slot, 10, 0), FS_OK);
    image.reset_counts();
    ASSERT_EQ(file_write(slot, data.data(), 20), 20u);
    EXPECT_EQ(image.reads_of(slot.entry_sector), 1u);
    EXPECT_EQ(image.writes_of(slot.entry_sector), 0u);
    EXPECT_EQ(image.total_writes(), 1u);  // the window alone
}

// A window just past the chain's end loads nothing; its write-back adds
// exactly one cleared cluster and writes the window to its first sector.
TEST_F(FileWindow, WindowPastTheChainGrowsItByOneCluster) {
    const std::vector<std::uint8_t> data = pattern_bytes(cluster_bytes + 10);
    TestFile slot;
    create_and_open(slot, "A.BIN");
    ASSERT_EQ(file_write(slot, data.data(), cluster_bytes), cluster_bytes);
    image.reset_counts();
    ASSERT_EQ(file_seek(slot, 0, 2), FS_OK);  // loads the window at the end
    EXPECT_EQ(table_reads(), 1u);
    EXPECT_EQ(image.total_reads(), 1u);  // the end of the chain, no data
    ASSERT_EQ(file_write(slot, data.data() + cluster_bytes, 10), 10u);
    EXPECT_EQ(fat_next_cluster(v, 2), 3u);
    EXPECT_EQ(fat_next_cluster(v, 3), FAT_END_OF_CHAIN);
    EXPECT_EQ(fat_next_cluster(v, 4), FAT_FREE);
    const std::uint32_t first = cluster_to_sector(v, 3);
    EXPECT_TRUE(std::equal(data.begin() + cluster_bytes, data.end(), image.sector(first)));
    EXPECT_EQ(image.writes_of(first), 2u);
    for (std::uint32_t s = first + 1; s < first + v.sectors_per_cluster; ++s) {
        EXPECT_EQ(image.writes_of(s), 1u);
        EXPECT_EQ(image.sector(s)[0], 0);
    }
    EXPECT_EQ(entry_size(slot), cluster_bytes + 10);
}

TEST_F(FileWindow, BytesWrittenReadBackInTheSameOpening) {
    const std::vector<std::uint8_t> data = pattern_bytes(3000);
    TestFile slot;
    create_and_open(slot, "A.BIN");
    ASSERT_EQ(file_write(slot, data.data(), 3000), 3000u);
    ASSERT_EQ(file_seek(slot, 0, 0), FS_OK);
    std::vector<std::uint8_t> got(3000);
    EXPECT_EQ(file_read(slot, got.data(), 3000), 3000u);
    EXPECT_EQ(got, data);
}

// With the load cache at chain index 2, a load in the cluster at index 3
// costs one table read, one at index 2 none, and one at index 1 restarts at
// the first cluster: one table read.
TEST_F(FileWindow, LoadCacheCostsOneTableReadPerClusterForward) {
    const std::vector<std::uint8_t> data = pattern_bytes(5 * cluster_bytes);
    TestFile slot;
    create_and_open(slot, "A.BIN");
    ASSERT_EQ(file_write(slot, data.data(), 5 * cluster_bytes), 5 * cluster_bytes);
    ASSERT_EQ(file_close(slot), FS_OK);
    struct Case {
        std::uint32_t index;
        std::uint32_t table_reads;
    };
    for (const Case c : {Case{3, 1}, Case{2, 0}, Case{1, 1}, Case{0, 0}, Case{4, 2}}) {
        TestFile s;
        s.open(v, "A.BIN");
        ASSERT_EQ(file_seek(s, static_cast<std::int32_t>(2 * cluster_bytes), 0), FS_OK);
        ASSERT_EQ(s.spot_index, 2u);
        image.reset_counts();
        const std::uint32_t at = c.index * cluster_bytes + 3 * SECTOR_SIZE + 7;
        ASSERT_EQ(file_seek(s, static_cast<std::int32_t>(at), 0), FS_OK);
        EXPECT_EQ(table_reads(), c.table_reads) << "index " << c.index;
        EXPECT_EQ(image.total_reads(), c.table_reads + 1) << "index " << c.index;
        std::uint8_t byte = 0;
        EXPECT_EQ(file_read(s, &byte, 1), 1u);
        EXPECT_EQ(byte, data[at]);
        file_close(s);
    }
}

// Sequential writing: one table read when a write-back crosses into a new
// cluster, none inside a cluster.
TEST_F(FileWindow, SequentialWritesWalkNoFurtherThanTheCaches) {
    const std::vector<std::uint8_t> data = pattern_bytes(3 * cluster_bytes);
    TestFile slot;
    create_and_open(slot, "A.BIN");
    // The window that first entered the second cluster was loaded before
    // the cluster existed, so the load cache reaches it one load later.
    ASSERT_EQ(file_write(slot, data.data(), cluster_bytes + 1024), cluster_bytes + 1024);
    image.reset_counts();
    ASSERT_EQ(file_write(slot, data.data() + cluster_bytes + 1024, 1024), 1024u);
    EXPECT_EQ(table_reads(), 0u);
    // Two windows: each loaded (one read) and written, with the entry's
    // sector read and written for the new size.
    EXPECT_EQ(image.total_reads(), 4u);
    EXPECT_EQ(image.total_writes(), 4u);
}

}  // namespace

// A chain that stops short of the size (a damaged volume) ends a read at the
// chain's end instead of handing out zeros for bytes that are not there, and
// a write there fails; a file with a size but no cluster does not open.
TEST_F(FileWindow, AChainShorterThanTheSizeEndsTheRead) {
    const std::vector<std::uint8_t> data = pattern_bytes(3 * cluster_bytes);
    TestFile slot;
    create_and_open(slot, "A.BIN");
    ASSERT_EQ(file_write(slot, data.data(), 3 * cluster_bytes), 3 * cluster_bytes);
    const std::uint32_t first = slot.first_cluster;
    std::uint8_t* e = image.sector(slot.entry_sector) + slot.entry_offset;
    ASSERT_EQ(file_close(slot), FS_OK);
    ASSERT_EQ(fat_end_chain_at(v, first), FS_OK);

    ASSERT_EQ(slot.open(v, "A.BIN"), FS_OK);
    std::vector<std::uint8_t> back(3 * cluster_bytes);
    EXPECT_EQ(file_read(slot, back.data(), 3 * cluster_bytes), cluster_bytes);
    EXPECT_TRUE(std::equal(data.begin(), data.begin() + cluster_bytes, back.begin()));
    ASSERT_EQ(file_seek(slot, static_cast<std::int32_t>(cluster_bytes) + 5, 0), FS_ERR);
    EXPECT_EQ(file_write(slot, data.data(), 10), 0u);  // at the chain's end, inside the size
    ASSERT_EQ(file_seek(slot, 0, 0), FS_OK);
    EXPECT_EQ(file_write(slot, data.data(), 10), 10u);  // the first cluster is still there
    ASSERT_EQ(file_close(slot), FS_OK);

    e[26] = e[27] = 0;  // the entry loses its first cluster, keeps its size
    EXPECT_EQ(TestFile().open(v, "A.BIN"), FS_ERR);
}
