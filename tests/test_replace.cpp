// file_replace: the target takes the source's bytes in one entry write, the
// source's name goes, the target's old clusters come back; a cut at any
// write leaves the target's old bytes or its new ones, whole.
#include <gtest/gtest.h>

#include <array>
#include <limits>
#include <string>
#include <vector>

#include "dir.h"
#include "port.h"
#include "records.h"
#include "test_support.h"

using namespace fat16;
using namespace fat16::test;

namespace {

constexpr std::uint32_t SECTORS = 32768;
constexpr const char* TARGET = "\\Target document.txt";
constexpr const char* SOURCE = "\\TMP\\new copy.tmp";

FatTimestamp old_time() { return {0x5A8F, 0x6C21, 42}; }
FatTimestamp new_time() { return {0x5B10, 0x7000, 7}; }

class Replace : public ::testing::Test {
protected:
    void SetUp() override { prepare(); }

    void prepare() {
        image_.device().power_cut_after = std::numeric_limits<std::uint64_t>::max();
        image_.device().fail_write_at = 0;
        ASSERT_EQ(vol_format(v, {SECTORS, 0, nullptr, 1}), FS_OK);
        ASSERT_EQ(fs_init(v, test_mount_options()), FS_OK);
        ASSERT_EQ(dir_make(v, "\\TMP"), FS_OK);
        fs_set_clock(v, old_time);
        write(TARGET, old_);
        fs_set_clock(v, new_time);
        write(SOURCE, new_);
        fs_set_clock(v, nullptr);
        image_.reset_counts();
    }

    void write(const char* path, const std::vector<std::uint8_t>& bytes) {
        ASSERT_EQ(file_create(v, path), FS_OK);
        TestFile slot;
        ASSERT_EQ(slot.open(v, path), FS_OK);
        ASSERT_EQ(file_write(slot, bytes.data(), static_cast<std::uint32_t>(bytes.size())), bytes.size());
        file_close(slot);
    }

    std::vector<std::uint8_t> read(const char* path) {
        TestFile slot;
        if (slot.open(v, path) != FS_OK) return {};
        std::vector<std::uint8_t> bytes(20000);
        bytes.resize(file_read(slot, bytes.data(), static_cast<std::uint32_t>(bytes.size())));
        file_close(slot);
        return bytes;
    }

    std::uint32_t free_sectors() {
        std::uint32_t capacity = 0;
        std::uint32_t free = 0;
        EXPECT_EQ(vol_get_info(v, 'C', capacity, free), FS_OK);
        return free;
    }

    FsckReport fsck(FsckAllowing allowing = {}) {
        image_.save(dir_ / "replace.img");
        return fsck_image(dir_ / "replace.img", allowing);
    }

    TestVolume image_{SECTORS};
    VolumeState& v = image_.v;
    TempDir dir_;
    std::vector<std::uint8_t> old_ = pattern_bytes(9000, 1);
    std::vector<std::uint8_t> new_ = pattern_bytes(5000, 2);
};

}  // namespace

TEST_F(Replace, TheTargetTakesTheSourcesBytesAndTimesAndItsOldClustersComeBack) {
    EntryDetails target_before{};
    EntryDetails source{};
    ASSERT_EQ(fs_stat(v, TARGET, target_before), FS_OK);
    ASSERT_EQ(fs_stat(v, SOURCE, source), FS_OK);
    const std::uint32_t free_before = free_sectors();

    ASSERT_EQ(file_replace(v, SOURCE, TARGET), FS_OK);
    EXPECT_EQ(read(TARGET), new_);
    EntryDetails target{};
    ASSERT_EQ(fs_stat(v, TARGET, target), FS_OK);
    EXPECT_EQ(target.entry_sector, target_before.entry_sector);  // the same entry, in its place
    EXPECT_EQ(target.entry_offset, target_before.entry_offset);
    EXPECT_EQ(target.first_cluster, source.first_cluster);
    EXPECT_EQ(target.size, new_.size());
    EXPECT_EQ(target.modified_date, source.modified_date);
    EXPECT_EQ(target.created_time, source.created_time);
    EXPECT_NE(fs_stat(v, SOURCE, source), FS_OK);
    // 9,000 bytes took 18 sectors, whole clusters of them.
    EXPECT_EQ(free_sectors() - free_before, (old_.size() + 2047) / 2048 * 4);
    const FsckReport report = fsck();
    EXPECT_TRUE(report.clean) << report.output;
}

TEST_F(Replace, WhatCannotBeReplacedIsRefusedWithoutAWrite) {
    ASSERT_EQ(file_create(v, "\\empty.txt"), FS_OK);
    TestFile open_file;
    struct Case {
        const char* what;
        const char* source;
        const char* target;
        const char* open;
    };
    const Case cases[] = {
        {"no source", "\\TMP\\missing.tmp", TARGET, nullptr},
        {"no target", SOURCE, "\\missing.txt", nullptr},
        {"a folder as source", "\\TMP", TARGET, nullptr},
        {"a folder as target", SOURCE, "\\TMP", nullptr},
        {"the same entry", TARGET, "\\target DOCUMENT.TXT", nullptr},
        {"the same entry by its alias", TARGET, "\\TARGET~1.TXT", nullptr},
        {"the root", SOURCE, "\\", nullptr},
        {"an open source", SOURCE, TARGET, SOURCE},
        {"an open target", SOURCE, TARGET, TARGET},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.open != nullptr) open_file.open(v, c.open);
        image_.reset_counts();
        EXPECT_EQ(file_replace(v, c.source, c.target), FS_ERR);
        EXPECT_EQ(image_.total_writes(), 0u);
        if (open_file.is_open()) file_close(open_file);
    }
    EXPECT_EQ(file_replace(v, nullptr, TARGET), FS_ERR);
    EXPECT_EQ(file_replace(v, SOURCE, nullptr), FS_ERR);
    // An empty target has no clusters to give back; an empty source leaves
    // the target empty.
    EXPECT_EQ(file_replace(v, SOURCE, "\\empty.txt"), FS_OK);
    EXPECT_EQ(read("\\empty.txt"), new_);
    EXPECT_EQ(file_replace(v, "\\empty.txt", TARGET), FS_OK);
    EXPECT_EQ(read(TARGET), new_);
}

// A cut after any write: the target reads its old bytes or its new ones,
// whole. Once the source's name is gone, the volume is sound but for lost
// clusters; before that, the two entries naming one chain are what remains.
TEST_F(Replace, APowerCutAtAnyWriteLeavesTheOldBytesOrTheNewWhole) {
    ASSERT_EQ(file_replace(v, SOURCE, TARGET), FS_OK);
    const std::uint64_t writes = image_.total_writes();
    ASSERT_GE(writes, 3u);
    for (std::uint64_t n = 0; n <= writes; ++n) {
        SCOPED_TRACE("power cut after write " + std::to_string(n) + " of " + std::to_string(writes));
        prepare();
        image_.device().power_cut_after = n;
        file_replace(v, SOURCE, TARGET);
        image_.device().power_cut_after = std::numeric_limits<std::uint64_t>::max();
        ASSERT_EQ(fs_init(v, test_mount_options()), FS_OK);
        const std::vector<std::uint8_t> bytes = read(TARGET);
        EXPECT_TRUE(bytes == old_ || bytes == new_);
        EXPECT_EQ(bytes == old_, n == 0);
        EntryDetails source{};
        if (fs_stat(v, SOURCE, source) == FS_OK) {
            EXPECT_EQ(read(SOURCE), new_);
            continue;
        }
        const FsckReport report = fsck({.lost_clusters = true, .differing_fats = true});
        EXPECT_TRUE(report.clean) << report.output;
    }
}

// A failed write of any step fails the replace and leaves the target whole.
TEST_F(Replace, AFailedWriteLeavesTheTargetWhole) {
    ASSERT_EQ(file_replace(v, SOURCE, TARGET), FS_OK);
    const std::uint64_t writes = image_.total_writes();
    for (std::uint64_t n = 1; n <= writes; ++n) {
        SCOPED_TRACE("write " + std::to_string(n));
        prepare();
        image_.device().fail_write_at = n;
        EXPECT_EQ(file_replace(v, SOURCE, TARGET), FS_ERR);
        image_.device().fail_write_at = 0;
        const std::vector<std::uint8_t> bytes = read(TARGET);
        EXPECT_TRUE(bytes == old_ || bytes == new_);
        EntryDetails source{};
        // Never two entries on one chain after a failure.
        if (fs_stat(v, SOURCE, source) == FS_OK) {
            EXPECT_EQ(bytes, old_);
        }
    }
}
