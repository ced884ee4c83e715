// Writes and reads under failing transfers, power cuts and a full volume.
// Compiled for both builds.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "fat16.h"
#include "file.h"
#include "test_support.h"

using namespace fat16;
using namespace fat16::test;

namespace {

// A small mkfs.fat volume with clusters of eight sectors (4096 bytes).
constexpr std::uint32_t VOLUME_SECTORS = 65536;
constexpr std::uint32_t CLUSTER_BYTES = 8 * SECTOR_SIZE;
const char* const NAME = "A.BIN";

// The file holds `prefix` bytes; the write under test appends `length` bytes.
struct Scenario {
    const char* name;
    std::uint32_t prefix;
    std::uint32_t length;
};

// Three windows' worth, so that write-backs happen both while the window
// moves on and at the end of the call.
const std::uint32_t LENGTH = 2 * test_window_bytes() + 1000;
const Scenario SCENARIOS[] = {
    {"EmptyFile", 0, LENGTH},                        // the first cluster is given here
    {"AcrossClusters", CLUSTER_BYTES - 700, LENGTH},  // the chain grows here
};

class Volume {
public:
    explicit Volume(const Scenario& s) : s_(s), image_(VOLUME_SECTORS) {
        mkfs_image(dir_ / "base.img", VOLUME_SECTORS, 8);
        image_.load(dir_ / "base.img");
        EXPECT_EQ(fs_init(v, test_mount_options()), FS_OK);
        expected_ = pattern_bytes(s.prefix + s.length, 7);
        EXPECT_EQ(file_create(v, NAME), FS_OK);
        TestFile slot;
        slot.open(v, NAME);
        EXPECT_EQ(file_write(slot, expected_.data(), s.prefix), s.prefix);
        file_close(slot);
        image_.save(dir_ / "base.img");
    }

    // A fresh copy of the prepared volume, mounted, with the file open at
    // its end.
    FileState& reopen_at_end() {
        image_.load(dir_ / "base.img");
        image_.device() = fresh_device();
        EXPECT_EQ(fs_init(v, test_mount_options()), FS_OK);
        EXPECT_EQ(file_.open(v, NAME), FS_OK);
        EXPECT_EQ(file_seek(file_, 0, 2), FS_OK);
        return file_;
    }

    // The write and a sync, which stores what it wrote: the count covers
    // only bytes the volume then holds.
    std::uint32_t write_rest(FileState& slot) {
        const std::uint32_t start = slot.position;
        const std::uint32_t count = file_write(slot, expected_.data() + s_.prefix, s_.length);
        synced_ = file_sync(slot) == FS_OK;
        if (synced_) return count;
        return slot.position > start ? std::min(count, slot.position - start) : 0;
    }
    bool synced() const { return synced_; }

    // After the operation: mount again without faults and read what the
    // volume holds.
    std::vector<std::uint8_t> stored() {
        image_.device() = fresh_device();
        EXPECT_EQ(fs_init(v, test_mount_options()), FS_OK);
        TestFile slot;
        slot.open(v, NAME);
        std::vector<std::uint8_t> out(s_.prefix + s_.length + 1);
        out.resize(file_read(slot, out.data(), static_cast<std::uint32_t>(out.size())));
        file_close(slot);
        return out;
    }

    std::vector<std::uint8_t> expected_prefix(std::size_t n) const {
        return {expected_.begin(), expected_.begin() + static_cast<std::ptrdiff_t>(n)};
    }

    // Makes the volume as it stands now the one that reopen_at_end copies.
    void keep() { image_.save(dir_ / "base.img"); }

    // The table layer writes each copy of a table sector on its own, so a
    // failed write of one copy leaves the copies differing while the first
    // (the one every reader uses) is intact. That, and lost clusters, is all
    // a failed transfer may leave behind.
    FsckReport fsck() {
        image_.save(dir_ / "after.img");
        return fsck_image(dir_ / "after.img", {.lost_clusters = true, .differing_fats = true});
    }

    TestDevice& device() { return image_.device(); }

private:
    TestDevice fresh_device() {
        TestDevice d;
        d.image = image_.device().image;
        return d;
    }

    Scenario s_;
    TempDir dir_;
    TestVolume image_;
    VolumeState& v = image_.v;
    TestFile file_;  // the file reopen_at_end opens
    std::vector<std::uint8_t> expected_;
    bool synced_ = false;
};

void PrintTo(const Scenario& s, std::ostream* os) { *os << s.name; }

class FileFaults : public ::testing::TestWithParam<Scenario> {};

// Each transfer of the write in turn fails. The failure is reported, by a
// short count or by the sync, and the count never covers bytes that are not
// on the volume: after the close (whose sync tries again what a failed one
// left) and mounting again, the file holds exactly the old bytes and the
// counted ones, and fsck finds nothing worse than a lost cluster.
TEST_P(FileFaults, FailedWriteTransferGivesShortCountAndSoundVolume) {
    const Scenario s = GetParam();
    Volume v(s);
    for (int kind = 0; kind < 2; ++kind) {
        const bool fail_reads = kind == 1;
        for (std::uint64_t n = 1;; ++n) {
            FileState& slot = v.reopen_at_end();
            TestDevice& d = v.device();
            const std::uint64_t at = (fail_reads ? d.reads : d.writes) + n;
            (fail_reads ? d.fail_read_at : d.fail_write_at) = at;
            const std::uint32_t count = v.write_rest(slot);
            if ((fail_reads ? d.reads : d.writes) < at) {
                EXPECT_EQ(count, s.length) << "no transfer failed";
                EXPECT_GT(n, 1u);
                break;
            }
            SCOPED_TRACE(std::string(fail_reads ? "read " : "write ") + std::to_string(n) +
                         " failed, count " + std::to_string(count));
            EXPECT_TRUE(count < s.length || !v.synced());
            file_close(slot);
            EXPECT_TRUE(v.stored() == v.expected_prefix(s.prefix + count));
            const FsckReport report = v.fsck();
            EXPECT_TRUE(report.clean) << report.output;
            if (::testing::Test::HasFailure()) return;
        }
    }
}

// The power goes after each write of the call in turn: whatever the volume
// then holds, its stored size never covers bytes that were not written.
TEST_P(FileFaults, PowerCutNeverLeavesSizeOverUnwrittenBytes) {
    const Scenario s = GetParam();
    Volume v(s);
    for (std::uint64_t n = 0;; ++n) {
        FileState& slot = v.reopen_at_end();
        TestDevice& d = v.device();
        d.power_cut_after = d.writes + n;
        v.write_rest(slot);
        const bool cut = d.dropped_writes > 0;
        const std::vector<std::uint8_t> stored = v.stored();
        SCOPED_TRACE("power cut after write " + std::to_string(n));
        EXPECT_GE(stored.size(), s.prefix);
        EXPECT_TRUE(stored == v.expected_prefix(stored.size()));
        if (!cut) {
            EXPECT_EQ(stored.size(), s.prefix + s.length);
            break;
        }
        if (::testing::Test::HasFailure()) return;
    }
}

// A load that cannot read gives a short count and leaves the position just
// after the bytes handed out, so that the rest can be read after the fault.
TEST_P(FileFaults, FailedReadTransferGivesShortCountThenRecovers) {
    const Scenario s = GetParam();
    Volume v(s);
    {
        FileState& slot = v.reopen_at_end();
        ASSERT_EQ(v.write_rest(slot), s.length);
        file_close(slot);
        v.keep();
    }
    const std::vector<std::uint8_t> all = v.expected_prefix(s.prefix + s.length);
    for (std::uint64_t n = 1;; ++n) {
        FileState& slot = v.reopen_at_end();
        ASSERT_EQ(file_seek(slot, 0, 0), FS_OK);
        TestDevice& d = v.device();
        d.fail_read_at = d.reads + n;
        std::vector<std::uint8_t> got(all.size());
        const std::uint32_t count = file_read(slot, got.data(), static_cast<std::uint32_t>(got.size()));
        if (d.reads < d.fail_read_at) {
            EXPECT_EQ(count, all.size());
            break;
        }
        SCOPED_TRACE("read " + std::to_string(n) + " failed");
        EXPECT_LT(count, all.size());
        const std::uint32_t rest =
            file_read(slot, got.data() + count, static_cast<std::uint32_t>(all.size() - count));
        EXPECT_EQ(count + rest, all.size());
        EXPECT_TRUE(got == all);
        file_close(slot);
        if (::testing::Test::HasFailure()) return;
    }
}

INSTANTIATE_TEST_SUITE_P(Writes, FileFaults, ::testing::ValuesIn(SCENARIOS),
                         [](const ::testing::TestParamInfo<Scenario>& param_info) {
                             return std::string(param_info.param.name);
                         });

// A write that meets a full volume counts only what was stored; the file
// stays readable and the volume sound.
TEST(FileFull, WriteUntilFullCountsOnlyStoredBytes) {
    TempDir dir;
    constexpr std::uint32_t sectors = 8192;  // clusters of one sector
    TestVolume image(sectors);
    VolumeState& v = image.v;
    mkfs_image(dir / "full.img", sectors, 1);
    image.load(dir / "full.img");
    ASSERT_EQ(fs_init(v, test_mount_options()), FS_OK);
    ASSERT_EQ(file_create(v, NAME), FS_OK);
    TestFile slot;
    slot.open(v, NAME);
    const std::vector<std::uint8_t> data = pattern_bytes(sectors * SECTOR_SIZE, 3);
    // After a short count the caller goes on from where the count stopped,
    // until nothing more is accepted.
    std::uint32_t total = 0;
    for (;;) {
        const auto chunk = static_cast<std::uint32_t>(std::min<std::size_t>(40000, data.size() - total));
        const std::uint32_t n = file_write(slot, data.data() + total, chunk);
        total += n;
        if (n == 0) break;
    }
    EXPECT_GT(total, 3u * 1024 * 1024);
    EXPECT_LT(total, data.size());
    file_close(slot);
    TestFile again;
    again.open(v, NAME);
    std::vector<std::uint8_t> got(data.size());
    EXPECT_EQ(file_read(again, got.data(), static_cast<std::uint32_t>(got.size())), total);
    got.resize(total);
    EXPECT_TRUE(got == std::vector<std::uint8_t>(data.begin(), data.begin() + total));
    image.save(dir / "after.img");
    const FsckReport report = fsck_image(dir / "after.img");
    EXPECT_TRUE(report.clean) << report.output;
}

}  // namespace
