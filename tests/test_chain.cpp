// Cluster chains: reading entries, addressing clusters, allocating, linking
// and releasing them in both copies of the table.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <random>
#include <vector>

#include "cache.h"
#include "chain.h"
#include "file.h"
#include "test_support.h"
#include "volume.h"

using namespace fat16;
using namespace fat16::test;

namespace {

class Chains : public ::testing::Test {
protected:
    void SetUp() override { format_and_mount(image_); }

    // The table as the storage holds it: what the volume's cache holds is
    // written back and forgotten, so that the next read comes from the image.
    void settle() {
        ASSERT_EQ(cache_write_back(v), FS_OK);
        cache_forget(v);
    }
    std::uint32_t entry(std::uint32_t cluster, std::uint32_t copy = 0) {
        settle();
        const std::uint8_t* s = image_.sector(1 + copy * 256 + cluster / 256);
        return s[(cluster % 256) * 2] | (s[(cluster % 256) * 2 + 1] << 8);
    }
    void set_entry(std::uint32_t cluster, std::uint32_t value) {
        settle();
        for (std::uint32_t copy = 0; copy < 2; ++copy) {
            std::uint8_t* s = image_.sector(1 + copy * 256 + cluster / 256);
            s[(cluster % 256) * 2] = static_cast<std::uint8_t>(value);
            s[(cluster % 256) * 2 + 1] = static_cast<std::uint8_t>(value >> 8);
        }
    }
    bool copies_agree() {
        settle();
        return std::memcmp(image_.sector(1), image_.sector(257), 256 * SECTOR_SIZE) == 0; }
    bool cluster_is_zero(std::uint32_t cluster) {
        settle();
        const std::uint8_t* p = image_.sector(cluster_to_sector(v, cluster));
        return std::all_of(p, p + 64 * SECTOR_SIZE, [](std::uint8_t b) { return b == 0; });
    }
    void fill_cluster(std::uint32_t cluster, std::uint8_t value) {
        settle();
        std::memset(image_.sector(cluster_to_sector(v, cluster)), value, 64 * SECTOR_SIZE);
    }

    TestVolume image_;
    VolumeState& v = image_.v;
};

TEST_F(Chains, AddressesClustersAndReadsEntriesWithOneReadEach) {
    EXPECT_EQ(cluster_to_sector(v, 2), 577u);
    EXPECT_EQ(cluster_to_sector(v, 3), 641u);
    EXPECT_EQ(fat_next_cluster(v, 0), 0xFFF8u);
    EXPECT_EQ(fat_next_cluster(v, 1), 0xFFFFu);
    EXPECT_EQ(fat_next_cluster(v, 2), 0u);
    EXPECT_EQ(fat_next_cluster(v, 7543), 0u);

    image_.sector(1)[510] = 0x34;  // cluster 255: the last entry of the first sector
    image_.sector(1)[511] = 0x12;
    image_.sector(2)[0] = 0x78;    // cluster 256: the first entry of the second
    cache_forget(v);
    image_.reset_counts();
    EXPECT_EQ(fat_next_cluster(v, 255), 0x1234u);
    EXPECT_EQ(fat_next_cluster(v, 256), 0x78u);
    EXPECT_EQ(image_.reads_of(1), 1u);
    EXPECT_EQ(image_.reads_of(2), 1u);
    EXPECT_EQ(image_.total_reads(), 2u);

    // Beyond the table's data clusters, or when the read fails, no value is
    // invented.
    EXPECT_EQ(fat_next_cluster(v, 7544), FAT_BAD_READ);
    settle();
    image_.device().fail_read_at = image_.total_reads() + 1;
    EXPECT_EQ(fat_next_cluster(v, 2), FAT_BAD_READ);
}

TEST_F(Chains, AllocatesFirstFitClearsTheClusterAndKeepsTheCopiesInStep) {
    fill_cluster(2, 0xAA);
    fill_cluster(3, 0xBB);
    std::uint32_t a = 0, b = 0, c = 0;
    ASSERT_EQ(fat_alloc_cluster(v, a, Clear::FOLDER), FS_OK);
    ASSERT_EQ(fat_alloc_cluster(v, b, Clear::FOLDER), FS_OK);
    EXPECT_EQ(a, 2u);
    EXPECT_EQ(b, 3u);
    EXPECT_EQ(entry(2), 0xFFFFu);
    EXPECT_TRUE(cluster_is_zero(2));
    EXPECT_TRUE(cluster_is_zero(3));
    EXPECT_TRUE(copies_agree());

    ASSERT_EQ(fat_free_chain(v, 2), FS_OK);
    ASSERT_EQ(fat_alloc_cluster(v, c, Clear::FOLDER), FS_OK);
    EXPECT_EQ(c, 2u);
    EXPECT_TRUE(copies_agree());
}

TEST_F(Chains, FindsTheLastClusterAndReportsAFullVolume) {
    for (std::uint32_t cl = 2; cl <= 7542; ++cl) set_entry(cl, 0xFFFF);
    std::uint32_t got = 0;
    ASSERT_EQ(fat_alloc_cluster(v, got, Clear::FOLDER), FS_OK);
    EXPECT_EQ(got, 7543u);

    settle();
    image_.reset_counts();
    got = 99;
    EXPECT_EQ(fat_alloc_cluster(v, got, Clear::FOLDER), FS_ERR);
    EXPECT_EQ(fat_extend_chain(v, 7543, got, Clear::FOLDER), FS_ERR);
    EXPECT_EQ(got, 99u);
    EXPECT_EQ(image_.total_writes(), 0u);
}

TEST_F(Chains, ExtendsAtTheEndOrInsertsInTheMiddle) {
    std::uint32_t first = 0, second = 0, middle = 0;
    ASSERT_EQ(fat_alloc_cluster(v, first, Clear::FOLDER), FS_OK);
    fill_cluster(3, 0xCC);
    ASSERT_EQ(fat_extend_chain(v, first, second, Clear::FOLDER), FS_OK);
    EXPECT_EQ(second, 3u);
    EXPECT_EQ(entry(first), 3u);
    EXPECT_EQ(entry(second), 0xFFFFu);
    EXPECT_TRUE(cluster_is_zero(3));

    ASSERT_EQ(fat_extend_chain(v, first, middle, Clear::FOLDER), FS_OK);
    EXPECT_EQ(middle, 4u);
    EXPECT_EQ(entry(2), 4u);
    EXPECT_EQ(entry(4), 3u);
    EXPECT_EQ(entry(3), 0xFFFFu);
    EXPECT_TRUE(copies_agree());
    EXPECT_EQ(fat_find_predecessor(v, 3), 4u);
    EXPECT_EQ(fat_find_predecessor(v, 4), 2u);
    EXPECT_EQ(fat_find_predecessor(v, 2), FAT_NOT_FOUND);
}

// Wherever the power goes during an allocation or an extension, a cluster
// that the table gives out or a chain reaches has already been cleared.
TEST_F(Chains, ANewClusterCutAtAnyWriteIsNeverGivenOutStale) {
    std::uint32_t first = 0;
    ASSERT_EQ(fat_alloc_cluster(v, first, Clear::FOLDER), FS_OK);
    const std::vector<std::uint8_t> before(image_.data(), image_.data() + 1000 * SECTOR_SIZE);
    struct Case {
        const char* what;
        std::uint8_t (*run)(VolumeState& v, std::uint32_t first, std::uint32_t& added);
    };
    // Each change written back before the cut ends: the cut falls anywhere
    // among the writes the change makes.
    const Case cases[] = {
        {"allocation", [](VolumeState& on, std::uint32_t, std::uint32_t& added) {
             return fat_alloc_cluster(on, added, Clear::FOLDER) == FS_OK ? cache_write_back(on) : FS_ERR;
         }},
        {"extension", [](VolumeState& on, std::uint32_t after, std::uint32_t& added) {
             return fat_extend_chain(on, after, added, Clear::FOLDER) == FS_OK ? cache_write_back(on) : FS_ERR;
         }},
    };
    for (const Case& c : cases) {
        for (std::uint64_t cut = 0; cut < 70; ++cut) {
            std::memcpy(image_.data(), before.data(), before.size());
            ASSERT_EQ(fs_init(v, test_mount_options()), FS_OK);  // the bound of the free-cluster search goes with the image
            fill_cluster(3, 0xEE);
            cache_forget(v);
            image_.reset_counts();
            image_.device().power_cut_after = cut;
            std::uint32_t added = 0;
            c.run(v, first, added);
            cache_forget(v);
            image_.device().power_cut_after = ~std::uint64_t{0};
            if (entry(3) != 0 || entry(first) == 3) {
                EXPECT_TRUE(cluster_is_zero(3)) << c.what << ", cut after " << cut;
            }
        }
    }
}

// Whatever was given out and released before, an allocation or extension
// gives the lowest free cluster, as a search from the table's start would.
TEST_F(Chains, AlwaysGivesTheLowestFreeCluster) {
    std::mt19937 rng(11);
    std::vector<std::uint32_t> chains;  // first clusters of the chains held
    auto lowest_free = [&] {
        for (std::uint32_t cl = 2; cl <= 7543; ++cl) {
            if (entry(cl) == 0) return cl;
        }
        return 0u;
    };
    for (int step = 0; step < 3000; ++step) {
        const std::uint32_t op = rng() % 10;
        if (op < 2 && !chains.empty()) {
            const std::size_t k = rng() % chains.size();
            ASSERT_EQ(fat_free_chain(v, chains[k]), FS_OK);
            chains.erase(chains.begin() + static_cast<std::ptrdiff_t>(k));
            continue;
        }
        const std::uint32_t expected = lowest_free();
        std::uint32_t got = 0;
        if (op < 5 || chains.empty()) {
            ASSERT_EQ(fat_alloc_cluster(v, got, Clear::FOLDER), FS_OK);
            chains.push_back(got);
        } else {
            ASSERT_EQ(fat_extend_chain(v, chains[rng() % chains.size()], got, Clear::FOLDER), FS_OK);
        }
        ASSERT_EQ(got, expected) << "step " << step;
    }
    EXPECT_TRUE(copies_agree());

    // The table emptied behind the library's back, then mounted again: the
    // search starts over at the first cluster.
    std::memset(image_.sector(1), 0, 512 * SECTOR_SIZE);
    set_entry(0, 0xFFF8);
    set_entry(1, 0xFFFF);
    ASSERT_EQ(fs_init(v, test_mount_options()), FS_OK);
    std::uint32_t got = 0;
    ASSERT_EQ(fat_alloc_cluster(v, got, Clear::FOLDER), FS_OK);
    EXPECT_EQ(got, 2u);
}

// A run of allocations reads each table sector about once, not every table
// sector before the free entry once per cluster.
TEST_F(Chains, ARunOfAllocationsPassesOverTheTableAboutOnce) {
    image_.reset_counts();
    std::uint32_t got = 0;
    for (std::uint32_t n = 0; n < 5000; ++n) ASSERT_EQ(fat_alloc_cluster(v, got, Clear::FOLDER), FS_OK);
    EXPECT_EQ(got, 5001u);
    std::uint64_t table_reads = 0;
    for (std::uint32_t s = 1; s <= 256; ++s) table_reads += image_.reads_of(s);
    EXPECT_LE(table_reads, 5000u + 256u);

    // A volume that is full from the last cluster given out is full.
    for (std::uint32_t cl = 5002; cl <= 7543; ++cl) set_entry(cl, 0xFFFF);
    EXPECT_EQ(fat_alloc_cluster(v, got, Clear::FOLDER), FS_ERR);
    // ... unless a cluster below it was released.
    ASSERT_EQ(fat_free_chain(v, 40), FS_OK);
    ASSERT_EQ(fat_alloc_cluster(v, got, Clear::FOLDER), FS_OK);
    EXPECT_EQ(got, 40u);
}

TEST_F(Chains, ReleasesWholeChainsInBothCopiesOnly) {
    set_entry(5, 9);
    set_entry(9, 7);
    set_entry(7, 0xFFFF);
    set_entry(8, 0xFFFF);  // an unrelated cluster
    ASSERT_EQ(fat_free_chain(v, 5), FS_OK);
    for (std::uint32_t cl : {5u, 9u, 7u}) {
        EXPECT_EQ(entry(cl, 0), 0u);
        EXPECT_EQ(entry(cl, 1), 0u);
    }
    EXPECT_EQ(entry(8), 0xFFFFu);
    EXPECT_EQ(entry(0), 0xFFF8u);
    EXPECT_EQ(entry(1), 0xFFFFu);
}

TEST_F(Chains, DamagedChainsEndTheReleaseAndNeverTouchTheReservedEntries) {
    struct Case {
        const char* what;
        std::uint32_t last_value;
    };
    for (const Case& c : {Case{"a cycle", 10}, Case{"a reserved value", 1}, Case{"a free value", 0},
                          Case{"past the last cluster", 7544}, Case{"far past it", 0xFFF0}}) {
        set_entry(10, 11);
        set_entry(11, 12);
        set_entry(12, c.last_value);
        fat_free_chain(v, 10);
        EXPECT_EQ(entry(10), 0u) << c.what;
        EXPECT_EQ(entry(11), 0u) << c.what;
        EXPECT_EQ(entry(12), 0u) << c.what;
        EXPECT_EQ(entry(0), 0xFFF8u) << c.what;
        EXPECT_EQ(entry(1), 0xFFFFu) << c.what;
    }
    EXPECT_EQ(fat_free_chain(v, 0), FS_ERR);
    EXPECT_EQ(fat_free_chain(v, 1), FS_ERR);
    EXPECT_EQ(fat_free_chain(v, 7544), FS_ERR);
}

// The values no cluster of any FAT16 volume can have (0xFFF6 and up) end a
// release; every other value is followed as a cluster, and here none of them
// is one of this volume's.
TEST_F(Chains, AReleaseStopsAtTheValuesThatNameNoCluster) {
    struct Case {
        std::uint32_t last_value;
        std::uint8_t status;
    };
    for (const Case& c : {Case{0xFFF6, FS_OK}, Case{0xFFF7, FS_OK}, Case{0xFFF8, FS_OK}, Case{0xFFFF, FS_OK},
                          Case{0xFFF5, FS_ERR}, Case{0xFFEF, FS_ERR}}) {
        set_entry(10, 11);
        set_entry(11, c.last_value);
        EXPECT_EQ(fat_free_chain(v, 10), c.status) << std::hex << c.last_value;
        EXPECT_EQ(entry(10), 0u);
        EXPECT_EQ(entry(11), 0u);
    }
}

// A file of one cluster whose chain entry holds each value in turn: the file
// layer takes the end marks, the bad mark and the reserved values from
// 0xFFF4 on for the chain's end, where an append grows the chain; any other
// value that names no cluster of the volume is damage, and the append fails.
// The cluster's bytes read back either way.
TEST_F(Chains, AFileChainEndsAtTheTopValuesAndStopsAtDamage) {
    constexpr std::uint32_t CLUSTER_BYTES = 64 * SECTOR_SIZE;
    const std::vector<std::uint8_t> data = pattern_bytes(CLUSTER_BYTES, 5);
    struct Case {
        std::uint32_t value;
        bool ends;
    };
    for (const Case& c : {Case{0xFFF4, true}, Case{0xFFF5, true}, Case{0xFFF6, true}, Case{0xFFF7, true},
                          Case{0xFFF8, true}, Case{0xFFFF, true}, Case{0xFFF3, false}, Case{0xFFF0, false},
                          Case{7544, false}, Case{1, false}, Case{0, false}}) {
        file_delete(v, "ONE.BIN");
        ASSERT_EQ(file_create(v, "ONE.BIN"), FS_OK);
        TestFile slot;
        ASSERT_EQ(slot.open(v, "ONE.BIN"), FS_OK);
        ASSERT_EQ(file_write(slot, data.data(), CLUSTER_BYTES), CLUSTER_BYTES);
        const std::uint32_t first = slot.first_cluster;
        file_close(slot);
        ASSERT_EQ(entry(first), FAT_END_OF_CHAIN);
        set_entry(first, c.value);

        ASSERT_EQ(slot.open(v, "ONE.BIN"), FS_OK);
        std::vector<std::uint8_t> back(CLUSTER_BYTES, 0xAA);
        EXPECT_EQ(file_read(slot, back.data(), CLUSTER_BYTES), CLUSTER_BYTES) << std::hex << c.value;
        EXPECT_TRUE(std::equal(data.begin(), data.end(), back.begin())) << std::hex << c.value;
        const std::uint8_t more[10] = {};
        EXPECT_EQ(file_write(slot, more, sizeof more), c.ends ? sizeof more : 0u) << std::hex << c.value;
        file_close(slot);
        if (c.ends) {
            EXPECT_TRUE(cluster_is_data(v, entry(first))) << std::hex << c.value;
        } else {
            EXPECT_EQ(entry(first), c.value) << std::hex << c.value;
        }
    }
}

TEST_F(Chains, FailedTransfersAreFailures) {
    std::uint32_t got = 0;
    image_.reset_counts();
    image_.device().fail_write_at = 1;
    EXPECT_EQ(fat_alloc_cluster(v, got, Clear::FOLDER), FS_ERR);
    image_.device().fail_write_at = 0;
    settle();
    image_.device().fail_read_at = image_.total_reads() + 1;
    EXPECT_EQ(fat_alloc_cluster(v, got, Clear::FOLDER), FS_ERR);
    image_.device().fail_read_at = 0;
    ASSERT_EQ(fat_alloc_cluster(v, got, Clear::FOLDER), FS_OK);
    image_.device().fail_write_at = image_.total_writes() + 2;  // the second copy
    EXPECT_EQ(fat_free_chain(v, got) == FS_OK ? cache_write_back(v) : FS_ERR, FS_ERR);
}

}  // namespace
