// What a file's reads, writes, seeks and syncs cost in transfers, and the
// order in which a sync stores them: the file's bytes, then its chain in
// every copy of the table, then its entry.
#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "cache.h"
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
        ASSERT_EQ(file_create(v, path), FS_OK);
        ASSERT_EQ(file.open(v, path), FS_OK);
    }

    std::uint32_t entry_field(const FileState& slot, std::uint32_t at, std::uint32_t bytes) {
        const std::uint8_t* e = image.sector(slot.entry_sector) + slot.entry_offset + at;
        std::uint32_t value = 0;
        for (std::uint32_t i = 0; i < bytes; ++i) value |= std::uint32_t{e[i]} << (8 * i);
        return value;
    }
    std::uint32_t entry_size(const FileState& slot) { return entry_field(slot, 28, 4); }
    std::uint32_t entry_first_cluster(const FileState& slot) { return entry_field(slot, 26, 2); }
    std::uint32_t stored_fat_entry(std::uint32_t cluster, std::uint32_t copy) {
        const std::uint8_t* s = image.sector(v.fat1_start + copy * v.sectors_per_fat + cluster / 256);
        return s[(cluster % 256) * 2] | s[(cluster % 256) * 2 + 1] << 8;
    }

    // Table reads since the last reset (the first copy of the table).
    std::uint32_t table_reads() {
        std::uint32_t n = 0;
        for (std::uint32_t s = v.fat1_start; s < v.fat1_start + v.sectors_per_fat; ++s) n += image.reads_of(s);
        return n;
    }

    TestVolume image;
    VolumeState& v = image.v;
    std::uint32_t cluster_bytes = 0;
};

// Nothing reaches the storage before the sync; the sync stores the bytes,
// then the chain in both copies, then the entry. A cut after each of its
// writes leaves a volume whose entry never names what is not stored.
TEST_F(FileWindow, ASyncStoresTheBytesThenTheChainThenTheEntry) {
    const std::vector<std::uint8_t> data = pattern_bytes(100);
    TestFile slot;
    create_and_open(slot, "A.BIN");
    const std::vector<std::uint8_t> before(image.data(), image.data() + std::size_t{image.sectors()} * SECTOR_SIZE);
    for (std::uint64_t cut = 0; cut <= 4; ++cut) {
        SCOPED_TRACE("writes before the cut: " + std::to_string(cut));
        std::copy(before.begin(), before.end(), image.data());
        ASSERT_EQ(fs_init(v, test_mount_options()), FS_OK);
        ASSERT_EQ(slot.open(v, "A.BIN"), FS_OK);
        image.reset_counts();
        ASSERT_EQ(file_write(slot, data.data(), 100), 100u);
        EXPECT_EQ(image.total_writes(), 0u);
        const std::uint32_t cluster = slot.first_cluster;
        ASSERT_TRUE(cluster_is_data(v, cluster));
        image.device().power_cut_after = cut;
        ASSERT_EQ(file_sync(slot), FS_OK);
        image.device().power_cut_after = ~std::uint64_t{0};
        const bool data_stored = cut >= 1;
        const bool chain_stored = cut >= 3;
        EXPECT_EQ(std::equal(data.begin(), data.end(), image.sector(cluster_to_sector(v, cluster))), data_stored);
        EXPECT_EQ(stored_fat_entry(cluster, 0) == FAT_END_OF_CHAIN, cut >= 2);
        EXPECT_EQ(stored_fat_entry(cluster, 1) == FAT_END_OF_CHAIN, chain_stored);
        EXPECT_EQ(entry_first_cluster(slot), cut >= 4 ? cluster : 0u);
        EXPECT_EQ(entry_size(slot), cut >= 4 ? 100u : 0u);
        // The sector is written once: a file's new cluster is not cleared.
        EXPECT_EQ(image.writes_of(cluster_to_sector(v, cluster)), data_stored ? 1u : 0u);
        file_close(slot);
    }
}

// A megabyte in 4 KiB pieces and one sync at the close: every data sector
// written once, in runs, the table and the entry once each.
TEST_F(FileWindow, StreamingWritesEachSectorOnceInRuns) {
    constexpr std::uint32_t BYTES = 1024 * 1024;
    constexpr std::uint32_t PIECE = 4096;
    const std::vector<std::uint8_t> data = pattern_bytes(BYTES);
    TestFile slot;
    create_and_open(slot, "BIG.BIN");
    image.reset_counts();
    const std::uint64_t calls_before = image.device().write_calls;
    for (std::uint32_t at = 0; at < BYTES; at += PIECE) ASSERT_EQ(file_write(slot, data.data() + at, PIECE), PIECE);
    ASSERT_EQ(file_close(slot), FS_OK);
    std::uint32_t most = 0;
    for (std::uint32_t s = 0; s < image.sectors(); ++s) most = std::max(most, image.writes_of(s));
    EXPECT_LE(most, 2u);
    EXPECT_EQ(image.writes_of(slot.entry_sector), 1u);
    EXPECT_EQ(image.total_writes(), BYTES / SECTOR_SIZE + 2 * (BYTES / cluster_bytes * 2 / SECTOR_SIZE + 1) + 1);
    // No piece is larger than a cluster's run, and the window never moves a
    // piece on its own: at most one call per piece, plus the table and entry.
    EXPECT_LE(image.device().write_calls - calls_before, BYTES / std::min(PIECE, cluster_bytes) + 8);
    // Nothing read but the table and, for the sync, the entry's sector.
    EXPECT_EQ(image.total_reads(), table_reads() + image.reads_of(slot.entry_sector));
    TestFile again;
    ASSERT_EQ(again.open(v, "BIG.BIN"), FS_OK);
    std::vector<std::uint8_t> got(BYTES);
    ASSERT_EQ(file_read(again, got.data(), BYTES), BYTES);
    EXPECT_EQ(got, data);
}

// A read of whole sectors moves them in one call across clusters that
// follow each other, and in one call per piece where the chain jumps.
TEST_F(FileWindow, ReadsMoveRunsAcrossClustersThatFollowEachOther) {
    const std::vector<std::uint8_t> data = pattern_bytes(3 * cluster_bytes);
    TestFile slot;
    create_and_open(slot, "A.BIN");
    ASSERT_EQ(file_write(slot, data.data(), cluster_bytes), cluster_bytes);
    ASSERT_EQ(file_sync(slot), FS_OK);
    // Another file takes the next cluster: the chain jumps after its first.
    TestFile other;
    create_and_open(other, "B.BIN");
    ASSERT_EQ(file_write(other, data.data(), 10), 10u);
    ASSERT_EQ(file_close(other), FS_OK);
    ASSERT_EQ(file_write(slot, data.data() + cluster_bytes, 2 * cluster_bytes), 2 * cluster_bytes);
    ASSERT_EQ(file_close(slot), FS_OK);

    TestFile again;
    ASSERT_EQ(again.open(v, "A.BIN"), FS_OK);
    image.reset_counts();
    const std::uint64_t calls_before = image.device().read_calls;
    std::vector<std::uint8_t> got(3 * cluster_bytes);
    ASSERT_EQ(file_read(again, got.data(), 3 * cluster_bytes), 3 * cluster_bytes);
    EXPECT_EQ(got, data);
    EXPECT_EQ(image.device().read_calls - calls_before - table_reads(), 2u);  // the first cluster, then the other two
}

// A sector that a write fills whole is never read first; one it fills in
// part is, when it holds bytes of the file.
TEST_F(FileWindow, OnlyASectorWrittenInPartIsReadFirst) {
    const std::vector<std::uint8_t> data = pattern_bytes(8 * SECTOR_SIZE);
    TestFile slot;
    create_and_open(slot, "A.BIN");
    ASSERT_EQ(file_write(slot, data.data(), 8 * SECTOR_SIZE), 8 * SECTOR_SIZE);
    ASSERT_EQ(file_close(slot), FS_OK);
    ASSERT_EQ(slot.open(v, "A.BIN"), FS_OK);
    const std::uint32_t first = cluster_to_sector(v, slot.first_cluster);
    const std::vector<std::uint8_t> patch = pattern_bytes(3 * SECTOR_SIZE, 9);
    struct Case {
        std::uint32_t at;
        std::uint32_t length;
        std::uint32_t sector_reads;  // of the file's sectors
    };
    for (const Case c : {Case{SECTOR_SIZE, 2 * SECTOR_SIZE, 0}, Case{SECTOR_SIZE + 10, SECTOR_SIZE, 2},
                         Case{4 * SECTOR_SIZE, SECTOR_SIZE + 100, 1}}) {
        SCOPED_TRACE(c.at);
        ASSERT_EQ(file_seek(slot, static_cast<std::int32_t>(c.at), 0), FS_OK);
        image.reset_counts();
        ASSERT_EQ(file_write(slot, patch.data(), c.length), c.length);
        ASSERT_EQ(file_sync(slot), FS_OK);
        std::uint32_t reads = 0;
        for (std::uint32_t s = first; s < first + 8; ++s) reads += image.reads_of(s);
        EXPECT_EQ(reads, c.sector_reads);
    }
}

// Seeks back and forth walk the chain through the cached table: once the
// table sector is held, no seek reads it again, and a seek reads no data.
TEST_F(FileWindow, SeeksWalkTheChainThroughTheCache) {
    const std::vector<std::uint8_t> data = pattern_bytes(6 * cluster_bytes);
    TestFile slot;
    create_and_open(slot, "A.BIN");
    ASSERT_EQ(file_write(slot, data.data(), 6 * cluster_bytes), 6 * cluster_bytes);
    ASSERT_EQ(file_close(slot), FS_OK);
    ASSERT_EQ(slot.open(v, "A.BIN"), FS_OK);
    image.reset_counts();
    for (const std::uint32_t index : {5u, 1u, 4u, 0u, 3u, 2u, 5u}) {
        const std::uint32_t at = index * cluster_bytes + 3 * SECTOR_SIZE + 7;
        ASSERT_EQ(file_seek(slot, static_cast<std::int32_t>(at), 0), FS_OK);
        std::uint8_t byte = 0;
        ASSERT_EQ(file_read(slot, &byte, 1), 1u);
        EXPECT_EQ(byte, data[at]) << index;
    }
    EXPECT_EQ(table_reads(), 1u);
    EXPECT_EQ(image.total_reads(), 1u + 7u);  // the table sector, and each seek's one data sector
}

// A chain that stops short of the size (a damaged volume) ends a read at the
// chain's end instead of handing out zeros for bytes that are not there, and
// a write there fails; a file with a size but no cluster does not open.
TEST_F(FileWindow, AChainShorterThanTheSizeEndsTheRead) {
    const std::vector<std::uint8_t> data = pattern_bytes(3 * cluster_bytes);
    TestFile slot;
    create_and_open(slot, "A.BIN");
    ASSERT_EQ(file_write(slot, data.data(), 3 * cluster_bytes), 3 * cluster_bytes);
    const std::uint32_t first = slot.first_cluster;
    ASSERT_EQ(file_close(slot), FS_OK);
    ASSERT_EQ(fat_end_chain_at(v, first), FS_OK);
    ASSERT_EQ(cache_write_back(v), FS_OK);

    ASSERT_EQ(slot.open(v, "A.BIN"), FS_OK);
    std::vector<std::uint8_t> back(3 * cluster_bytes);
    EXPECT_EQ(file_read(slot, back.data(), 3 * cluster_bytes), cluster_bytes);
    EXPECT_TRUE(std::equal(data.begin(), data.begin() + cluster_bytes, back.begin()));
    ASSERT_EQ(file_seek(slot, static_cast<std::int32_t>(cluster_bytes) + 5, 0), FS_ERR);
    EXPECT_EQ(file_write(slot, data.data(), 10), 0u);  // at the chain's end, inside the size
    ASSERT_EQ(file_seek(slot, 0, 0), FS_OK);
    EXPECT_EQ(file_write(slot, data.data(), 10), 10u);  // the first cluster is still there
    ASSERT_EQ(file_close(slot), FS_OK);

    cache_forget(v);
    std::uint8_t* e = image.sector(slot.entry_sector) + slot.entry_offset;
    e[26] = e[27] = 0;  // the entry loses its first cluster, keeps its size
    EXPECT_EQ(TestFile().open(v, "A.BIN"), FS_ERR);
}

}  // namespace
