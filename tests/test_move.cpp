// Moving files and folders between folders: the entry keeps its clusters,
// size, attributes and times, a folder's ".." follows it, the refusals write
// nothing, and neither a failed transfer nor a power cut loses the entry.
#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <functional>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "chain.h"
#include "dir.h"
#include "port.h"
#include "records.h"
#include "test_support.h"
#include "volume.h"

using namespace fat16;
using namespace fat16::test;

namespace {

constexpr std::uint32_t SECTORS = 32768;

FatTimestamp made_at() { return {0x5A8F, 0x6C21, 42}; }

class Move : public ::testing::Test {
protected:
    // A volume with folders A (holding B and a file) and C, and files in the
    // root, all stamped.
    void SetUp() override { prepare(); }

    void prepare() {
        image_.device().fail_read_at = 0;
        image_.device().fail_write_at = 0;
        image_.device().power_cut_after = std::numeric_limits<std::uint64_t>::max();
        fs_set_clock(v, made_at);
        ASSERT_EQ(vol_format(v, {SECTORS, 0, nullptr, 1}), FS_OK);
        ASSERT_EQ(fs_init(v, test_mount_options()), FS_OK);
        for (const char* folder : {"\\A", "\\A\\B folder", "\\C"}) ASSERT_EQ(dir_make(v, folder), FS_OK);
        for (const char* file : {"\\A\\inner.txt", "\\ROOT.TXT", "\\A long root file name.bin"}) {
            ASSERT_EQ(file_create(v, file), FS_OK);
            TestFile slot;
            ASSERT_EQ(slot.open(v, file), FS_OK);
            ASSERT_EQ(file_write(slot, content_.data(), static_cast<std::uint32_t>(content_.size())),
                      content_.size());
            file_close(slot);
        }
        fs_set_clock(v, nullptr);
        image_.reset_counts();
    }

    // The short entry the path names, as stored; all zero when none.
    std::array<std::uint8_t, DIR_ENTRY_SIZE> entry_of(const std::string& path) {
        std::array<std::uint8_t, DIR_ENTRY_SIZE> e{};
        v.found.entry_sector = 0;
        if (path_resolve(v, path.c_str(), Kind::ANY) == FS_OK && v.found.entry_sector != 0) {
            std::copy_n(image_.sector(v.found.entry_sector) + v.found.entry_offset, DIR_ENTRY_SIZE, e.begin());
        }
        return e;
    }

    bool exists(const std::string& path) { return ConstDirEntry{entry_of(path).data()}.first_byte() != 0; }

    // The cluster the ".." of the folder starting at `cluster` names.
    std::uint32_t dotdot_of(std::uint32_t cluster) {
        return ConstDirEntry{image_.sector(cluster_to_sector(v, cluster)) + DIR_ENTRY_SIZE}.first_cluster();
    }

    std::vector<std::uint8_t> read_file(const std::string& path) {
        TestFile slot;
        if (slot.open(v, path.c_str()) != FS_OK) return {};
        std::vector<std::uint8_t> bytes(content_.size() + 10);
        bytes.resize(file_read(slot, bytes.data(), static_cast<std::uint32_t>(bytes.size())));
        file_close(slot);
        return bytes;
    }

    FsckReport fsck() {
        image_.save(dir_ / "moved.img");
        return fsck_image(dir_ / "moved.img");
    }

    TestVolume image_{SECTORS};
    VolumeState& v = image_.v;
    TempDir dir_;
    std::vector<std::uint8_t> content_ = pattern_bytes(5000, 4);
};

}  // namespace

TEST_F(Move, FilesAndFoldersGoAcrossFoldersKeepingEverythingButTheirPlace) {
    struct Case {
        const char* from;
        const char* to;
        const char* parent;  // the new parent folder, "" for the root
        const char* inside;  // a file that must be reached below a moved folder, or nullptr
    };
    const Case cases[] = {
        {"\\ROOT.TXT", "\\C\\ROOT.TXT", "\\C", nullptr},
        {"\\A long root file name.bin", "\\A\\B folder\\Deep and long.bin", "\\A\\B folder", nullptr},
        {"\\A\\inner.txt", "\\Now at the root.txt", "", nullptr},
        {"\\ROOT.TXT", "\\RENAMED.TXT", "", nullptr},
        {"\\A\\B folder", "\\C\\B moved", "\\C", nullptr},
        {"\\A", "\\C\\A", "\\C", "\\C\\A\\inner.txt"},
        {"\\A\\B folder", "\\TOP", "", nullptr},
        {"\\C", "C:\\A\\B folder\\C", "\\A\\B folder", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.from) + " -> " + c.to);
        prepare();
        const auto before = entry_of(c.from);
        const ConstDirEntry old{before.data()};
        const bool folder = (old.attr() & ATTR_DIRECTORY) != 0;
        ASSERT_EQ(fs_move(v, c.from, c.to), FS_OK);
        EXPECT_FALSE(exists(c.from));
        const auto after = entry_of(c.to);
        const ConstDirEntry now{after.data()};
        EXPECT_EQ(now.attr(), old.attr());
        EXPECT_EQ(now.first_cluster(), old.first_cluster());
        EXPECT_EQ(now.size(), old.size());
        EXPECT_TRUE(std::equal(now.times().begin(), now.times().end(), old.times().begin()));
        if (folder) {
            std::uint32_t parent = 0;
            if (c.parent[0] != '\0') {
                ASSERT_EQ(path_resolve(v, c.parent, Kind::DIR), FS_OK);
                parent = v.found.first_cluster;
            }
            EXPECT_EQ(dotdot_of(now.first_cluster()), parent);
        } else {
            EXPECT_EQ(read_file(c.to), content_);
        }
        if (c.inside != nullptr) {
            EXPECT_EQ(read_file(c.inside), content_);
        }
        const FsckReport report = fsck();
        EXPECT_TRUE(report.clean) << report.output;
    }
}

TEST_F(Move, WhatCannotMoveIsRefusedWithoutAWrite) {
    struct Case {
        const char* what;
        const char* from;
        const char* to;
        std::function<void()> setup;
    };
    TestFile open_file;
    const Case cases[] = {
        {"the root", "\\", "\\C\\ROOT", nullptr},
        {"a drive's root", "C:\\", "\\C\\ROOT", nullptr},
        {"nothing", "\\MISSING.TXT", "\\C\\MISSING.TXT", nullptr},
        {"into a missing folder", "\\ROOT.TXT", "\\NOWHERE\\ROOT.TXT", nullptr},
        {"into a file", "\\ROOT.TXT", "\\A\\inner.txt\\ROOT.TXT", nullptr},
        {"onto a taken name", "\\ROOT.TXT", "\\A\\INNER.TXT", nullptr},
        {"onto a folder's name", "\\ROOT.TXT", "\\A\\B FOLDER", nullptr},
        {"onto its own alias", "\\A long root file name.bin", "\\a_long~1.bin", nullptr},
        {"a folder into itself", "\\A", "\\A\\A", nullptr},
        {"a folder below itself", "\\A", "\\A\\B folder\\A", nullptr},
        {"an unstorable name", "\\ROOT.TXT", "\\C\\BAD?.TXT", nullptr},
        {"an empty name", "\\ROOT.TXT", "\\C\\", nullptr},
        {"an open file", "\\ROOT.TXT", "\\C\\ROOT.TXT", [&] { open_file.open(v, "\\ROOT.TXT"); }},
        {"the current folder", "\\A\\B folder", "\\C\\B", [&] { ASSERT_EQ(dir_change(v, "\\A\\B folder", 0), FS_OK); }},
        {"a folder above the current one", "\\A", "\\C\\A", [&] { ASSERT_EQ(dir_change(v, "\\A\\B folder", 0), FS_OK); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        prepare();
        if (c.setup) c.setup();
        image_.reset_counts();
        EXPECT_EQ(fs_move(v, c.from, c.to), FS_ERR);
        EXPECT_EQ(image_.total_writes(), 0u);
        if (open_file.is_open()) file_close(open_file);
    }
    EXPECT_EQ(fs_move(v, nullptr, "\\X"), FS_ERR);
    EXPECT_EQ(fs_move(v, "\\ROOT.TXT", nullptr), FS_ERR);
}

// Every read and every write of a folder's move, failed one at a time, fails
// the move, and the folder stays where it was with its ".." as it was.
TEST_F(Move, AFailedTransferLeavesTheFolderWhereItWas) {
    const auto move = [&] { return fs_move(v, "\\A\\B folder", "\\C\\A longer name for B"); };
    ASSERT_EQ(move(), FS_OK);
    const std::uint64_t reads = image_.total_reads();
    const std::uint64_t writes = image_.total_writes();
    for (int failing_writes = 0; failing_writes < 2; ++failing_writes) {
        for (std::uint64_t n = 1; n <= (failing_writes != 0 ? writes : reads); ++n) {
            SCOPED_TRACE((failing_writes != 0 ? "write " : "read ") + std::to_string(n));
            prepare();
            ASSERT_EQ(path_resolve(v, "\\A", Kind::DIR), FS_OK);
            const std::uint32_t a = v.found.first_cluster;
            const std::uint32_t b = ConstDirEntry{entry_of("\\A\\B folder").data()}.first_cluster();
            image_.reset_counts();
            (failing_writes != 0 ? image_.device().fail_write_at : image_.device().fail_read_at) = n;
            EXPECT_EQ(move(), FS_ERR);
            image_.device().fail_read_at = 0;
            image_.device().fail_write_at = 0;
            EXPECT_EQ(ConstDirEntry{entry_of("\\A\\B folder").data()}.first_cluster(), b);
            EXPECT_FALSE(exists("\\C\\A longer name for B"));
            EXPECT_EQ(dotdot_of(b), a);
        }
    }
}

// A power cut after any write of a folder's move leaves the folder under its
// old name or its new one (for a moment, both), its files reachable; once
// only one name stands, the volume is sound.
TEST_F(Move, APowerCutAtAnyWriteKeepsTheFolderAndItsFiles) {
    const auto move = [&] { return fs_move(v, "\\A", "\\C\\A moved with a long name"); };
    ASSERT_EQ(move(), FS_OK);
    const std::uint64_t writes = image_.total_writes();
    for (std::uint64_t n = 0; n <= writes; ++n) {
        SCOPED_TRACE("power cut after write " + std::to_string(n) + " of " + std::to_string(writes));
        prepare();
        image_.device().power_cut_after = n;
        move();
        image_.device().power_cut_after = std::numeric_limits<std::uint64_t>::max();
        ASSERT_EQ(fs_init(v, test_mount_options()), FS_OK);
        const bool old_there = exists("\\A");
        const bool new_there = exists("\\C\\A moved with a long name");
        ASSERT_TRUE(old_there || new_there);
        const std::string folder = new_there ? "\\C\\A moved with a long name" : "\\A";
        EXPECT_EQ(read_file(folder + "\\inner.txt"), content_);
        if (old_there == new_there) continue;
        // The slots of a long name cut off before its entry, which every
        // writer of long names may leave, are the only damage allowed.
        const FsckReport report = fsck();
        std::istringstream lines(report.output);
        for (std::string line; std::getline(lines, line);) {
            const bool orphan = line.rfind("Orphaned long file name part \"", 0) == 0 || line == "  Auto-deleting.";
            EXPECT_TRUE(orphan || classify_fsck_line(line) == FsckLine::BENIGN) << report.output;
        }
    }
}

// A folder whose deepest entry would pass the path limit at its new place
// does not move: the whole subtree is measured before anything is written.
TEST_F(Move, AFolderMovesOnlyWhenEverythingBelowItStaysWithinThePathLimit) {
    const std::string a100 = "\\" + std::string(100, 'A');
    const std::string deep = a100 + "\\" + std::string(100, 'B');
    const std::string file = deep + "\\" + std::string(259 - deep.size() - 1, 'c');  // 259 units
    struct Case {
        const char* what;
        std::string to;
        std::uint8_t expected;
        std::string file_after;  // where the deepest file is then
    };
    const Case cases[] = {
        {"shorter", "\\x", FS_OK, "\\x" + file.substr(a100.size())},
        {"as long", "\\" + std::string(100, 'Z'), FS_OK, "\\" + std::string(100, 'Z') + file.substr(a100.size())},
        {"one unit longer", "\\" + std::string(101, 'Z'), FS_ERR, file},
        {"into a folder", "\\C" + a100, FS_ERR, file},
        {"the inner folder, longer", "\\C\\" + std::string(100, 'B') + "x", FS_OK, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        prepare();
        ASSERT_EQ(dir_make(v, a100.c_str()), FS_OK);
        ASSERT_EQ(dir_make(v, deep.c_str()), FS_OK);
        ASSERT_EQ(file_create(v, file.c_str()), FS_OK);
        ASSERT_EQ(fs_move(v, deep.c_str(), (deep + "2").c_str()), FS_ERR);  // one unit more for the file
        image_.reset_counts();
        const std::string from = c.file_after.empty() ? deep : a100;
        EXPECT_EQ(fs_move(v, from.c_str(), c.to.c_str()), c.expected);
        if (c.expected != FS_OK) {
            EXPECT_EQ(image_.total_writes(), 0u);
        }
        if (!c.file_after.empty()) {
            EXPECT_EQ(path_resolve(v, c.file_after.c_str(), Kind::FILE), FS_OK);
        }
    }
}
