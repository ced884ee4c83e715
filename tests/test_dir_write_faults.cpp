// Failed transfers and power cuts inside the directory writers: a failure is
// never reported as success, and no cut leaves a file or folder unreachable
// or a folder entry naming a cluster without "." and "..".
#include <functional>
#include <limits>

#include "cache.h"
#include "test_dir_write_support.h"

using namespace fat16;
using namespace fat16::test;

namespace {

// One case for the sweeps: setup builds the starting state on a fresh volume, operation makes the
// one call under test and returns its status, and what labels a failed check.
struct Scenario {
    const char* what;
    std::function<void(DirWriteTest&)> setup;
    std::function<std::uint8_t()> operation;
};

class FaultTest : public DirWriteTest {
protected:
    // Rebuilds the volume for one run. The three fault settings are cleared before formatting,
    // because the format and the setup go through the same device and would otherwise hit a fault
    // armed for the previous run.
    void prepare(const Scenario& s) {
        image.device().fail_read_at = 0;
        image.device().fail_write_at = 0;
        image.device().power_cut_after = std::numeric_limits<std::uint64_t>::max();
        std::memset(image.sector(0), 0, SECTOR_SIZE);  // formatted again from scratch
        format_and_mount(image);
        s.setup(*this);
        // Counting restarts after the setup, so transfer number 1 is the first one the operation
        // itself makes.
        image.reset_counts();
    }

    // Every read and every write the operation makes, failed one at a time,
    // makes it return FS_ERR.
    void sweep(const Scenario& s) {
        // A run without faults comes first: it proves that the operation can succeed and yields
        // the number of transfers to fail. With 3 writes, the second loop makes 3 runs, failing
        // write 1, 2 and 3 in turn.
        prepare(s);
        ASSERT_EQ(s.operation(), FS_OK) << s.what;
        const std::uint64_t reads = image.total_reads();
        const std::uint64_t writes = image.total_writes();
        // Without this check, an operation that wrote nothing would pass the write loop without
        // testing anything.
        ASSERT_GT(writes, 0u) << s.what;
        for (std::uint64_t n = 1; n <= reads; ++n) {
            // The volume is rebuilt for each n, since a failed run may have stored part of its
            // changes and the next run would no longer make the same transfers.
            prepare(s);
            image.device().fail_read_at = n;
            EXPECT_EQ(s.operation(), FS_ERR) << s.what << ": read " << n << " of " << reads;
        }
        for (std::uint64_t n = 1; n <= writes; ++n) {
            prepare(s);
            image.device().fail_write_at = n;
            EXPECT_EQ(s.operation(), FS_ERR) << s.what << ": write " << n << " of " << writes;
        }
    }
};

void make_sub(DirWriteTest& t) { ASSERT_EQ(dir_make(t.v, "SUB"), FS_OK); }

void fill_sub(DirWriteTest& t) {
    make_sub(t);
    ASSERT_EQ(path_resolve(t.v, "SUB", Kind::DIR), FS_OK);
    // Slots 0 and 1 hold "." and "..", and the end index is exclusive, so just the cluster's last
    // slot stays free. A name that needs more than one slot then forces the folder to grow.
    t.fill_slots(t.v.found.first_cluster, 2, t.v.sectors_per_cluster * 16u - 1);
}

TEST_F(FaultTest, CreatingAFileInAFolder) {
    sweep({"long file", make_sub, [this] { return file_create(v, "SUB\\A long file name.txt"); }});
    sweep({"short file", make_sub, [this] { return file_create(v, "SUB\\SHORT.TXT"); }});
    // The 20 characters need two long-name slots plus the alias. Three slots do not fit in the one
    // left by fill_sub, so this sweep also covers the transfers that add a cluster.
    sweep({"growing file", fill_sub, [this] { return file_create(v, "SUB\\Grows the folder.txt"); }});
}

TEST_F(FaultTest, MakingAFolder) {
    sweep({"long folder", make_sub, [this] { return dir_make(v, "SUB\\A long folder"); }});
    sweep({"root folder", [](DirWriteTest&) {}, [this] { return dir_make(v, "C:\\TOP"); }});
}

TEST_F(FaultTest, DeletingRemovingRenaming) {
    const auto file_in_sub = [](DirWriteTest& t) {
        make_sub(t);
        ASSERT_EQ(file_create(t.v, "SUB\\Old long name.txt"), FS_OK);
    };
    sweep({"delete", file_in_sub, [this] { return file_delete(v, "SUB\\Old long name.txt"); }});
    sweep({"rename", file_in_sub, [this] { return file_rename(v, "SUB\\Old long name.txt", "New long name.txt"); }});
    // The new name takes a single slot, while the old one still has three to mark.
    sweep({"rename short", file_in_sub, [this] { return file_rename(v, "SUB\\Old long name.txt", "NEW.TXT"); }});
    sweep({"remove",
           [](DirWriteTest& t) {
               make_sub(t);
               ASSERT_EQ(dir_make(t.v, "SUB\\EMPTY"), FS_OK);
           },
           [this] { return dir_remove(v, "SUB\\EMPTY"); }});
}

// A rename whose new entry and old one share a sector stores both in one
// write; when that write fails, the storage holds the file as it was.
TEST_F(FaultTest, ARenameWithinOneSectorIsOneWholeWrite) {
    const Scenario s{"rename in one sector",
                     [](DirWriteTest& t) {
                         make_sub(t);
                         // The old name fills slots 2 to 4 and the new one goes to 5 to 7, all
                         // within the first 16 slots and therefore in one sector.
                         ASSERT_EQ(file_create(t.v, "SUB\\Old long name.txt"), FS_OK);
                     },
                     [this] { return file_rename(v, "SUB\\Old long name.txt", "New long name.txt"); }};
    prepare(s);
    ASSERT_EQ(s.operation(), FS_OK);
    EXPECT_EQ(image.total_writes(), 1u);
    prepare(s);
    image.device().fail_write_at = 1;
    EXPECT_EQ(s.operation(), FS_ERR);
    image.device().fail_write_at = 0;
    // Mounting again makes the lookups judge what reached the storage, not what the failed rename
    // left in memory.
    ASSERT_EQ(fs_init(v, test_mount_options()), FS_OK);
    EXPECT_TRUE(file_exists("SUB\\Old long name.txt"));
    EXPECT_FALSE(file_exists("SUB\\New long name.txt"));
}

// The existence test must not take a failed read for "absent".
TEST_F(FaultTest, AnUnreadableFolderIsNotAFreeName) {
    ASSERT_EQ(dir_make(v, "SUB"), FS_OK);
    ASSERT_EQ(file_create(v, "SUB\\TAKEN.TXT"), FS_OK);
    image.reset_counts();
    image.device().fail_every_read_from = 1;
    EXPECT_EQ(file_create(v, "SUB\\TAKEN.TXT"), FS_ERR);
    EXPECT_EQ(dir_make(v, "SUB\\TAKEN.TXT"), FS_ERR);
    EXPECT_EQ(image.total_writes(), 0u);
}

// A power cut after any write of a rename leaves the file under its old name
// or its new one (or, for a moment, both), always with its clusters.
TEST_F(FaultTest, ARenameCutAtAnyWriteKeepsTheFileReachable) {
    const Scenario s{"rename", make_sub, [this] { return file_rename(v, "SUB\\Old long name.txt", "A new and longer name.txt"); }};
    // Replaces the setup given in s. The file gets a real cluster, because a file from file_create
    // has none and the check on its first cluster would then prove little.
    const auto setup = [](DirWriteTest& t) {
        make_sub(t);
        std::uint32_t c = 0;
        ASSERT_EQ(fat_alloc_cluster(t.v, c, Clear::FILE), FS_OK);
        ASSERT_EQ(path_resolve(t.v, "SUB", Kind::DIR), FS_OK);
        ASSERT_EQ(dir_create_entry(t.v, "Old long name.txt", ATTR_ARCHIVE, c, 100), FS_OK);
        // Flushed here so that the writes counted later belong to the rename alone.
        ASSERT_EQ(cache_write_back(t.v), FS_OK);
    };
    const Scenario cut{s.what, setup, s.operation};
    prepare(cut);
    ASSERT_EQ(cut.operation(), FS_OK);
    const std::uint64_t writes = image.total_writes();
    // With n = 0 nothing reaches the storage; n = writes is left out because it would cut nothing.
    for (std::uint64_t n = 0; n < writes; ++n) {
        prepare(cut);
        ASSERT_EQ(path_resolve(v, "SUB\\Old long name.txt", Kind::FILE), FS_OK);
        const std::uint32_t cluster = v.found.first_cluster;
        image.device().power_cut_after = n;
        // The result is ignored: only what the storage holds after the cut matters.
        cut.operation();
        image.device().power_cut_after = std::numeric_limits<std::uint64_t>::max();
        ASSERT_EQ(fs_init(v, test_mount_options()), FS_OK);
        // The lookup has to come first in each condition, as it fills v.found, whose cluster is
        // then compared.
        const bool old_there = file_exists("SUB\\Old long name.txt") && v.found.first_cluster == cluster;
        const bool new_there = file_exists("SUB\\A new and longer name.txt") && v.found.first_cluster == cluster;
        EXPECT_TRUE(old_there || new_there) << "power cut after write " << n << " of " << writes;
    }
}

TEST_F(FaultTest, AFolderCutAtAnyWriteNeverNamesAnUnpreparedCluster) {
    const Scenario s{"make", make_sub, [this] { return dir_make(v, "SUB\\A long folder name"); }};
    prepare(s);
    ASSERT_EQ(s.operation(), FS_OK);
    const std::uint64_t writes = image.total_writes();
    for (std::uint64_t n = 0; n < writes; ++n) {
        prepare(s);
        image.device().power_cut_after = n;
        s.operation();
        image.device().power_cut_after = std::numeric_limits<std::uint64_t>::max();
        ASSERT_EQ(fs_init(v, test_mount_options()), FS_OK);
        // A cut that leaves no folder entry is a valid outcome. The checks below apply once the
        // name can be found.
        if (!folder_exists("SUB\\A long folder name")) continue;
        const std::uint32_t c = v.found.first_cluster;
        EXPECT_EQ(name11(cluster_slot(c, 0)), ".          ") << n;
        EXPECT_EQ(name11(cluster_slot(c, 1)), "..         ") << n;
        // The cluster must already be marked as the end of a chain; were it still free, a later
        // allocation could hand it to another file.
        EXPECT_EQ(fat_entry(c), 0xFFFFu) << n;
    }
}

}  // namespace
