// One path limit for every operation: what dir_make and file_create accept,
// counted from the root's backslash without "C:", can be entered, listed,
// walked, opened, deleted and removed; one unit more is refused at creation.
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "dir.h"
#include "dir_builder.h"
#include "test_support.h"

using namespace fat16;
using namespace fat16::test;

namespace {

constexpr std::uint32_t SECTORS = 32768;

std::vector<std::string> walk_texts(VolumeState& v) {
    std::array<char, ENTRY_TEXT_BYTES> text{};
    std::uint8_t attr = 0;
    std::vector<std::string> texts;
    WalkState walk;
    for (std::uint8_t resume = 0, status = FS_OK; (status = walk_next(v, walk, text, resume, attr)) != FS_ERR; resume = 1) {
        EXPECT_EQ(status, FS_OK) << text.data();
        texts.emplace_back(text.data());
    }
    return texts;
}

bool contains(const std::vector<std::string>& texts, const std::string& text) {
    for (const std::string& t : texts) {
        if (t == text) return true;
    }
    return false;
}

}  // namespace

TEST(PathLimit, WhatCanBeMadeCanBeReachedByEveryOperation) {
    TestVolume image{SECTORS};
    VolumeState& v = image.v;
    const std::string parent = "\\" + std::string(100, 'P');
    for (const std::uint32_t units : {257u, 258u, 259u}) {
        SCOPED_TRACE(units);
        ASSERT_EQ(vol_format(v, {SECTORS, 0, nullptr, 1}), FS_OK);
        ASSERT_EQ(fs_init(v, test_mount_options()), FS_OK);
        ASSERT_EQ(dir_make(v, parent.c_str()), FS_OK);
        // A folder and a file whose paths take `units` units.
        const std::string leaf(units - parent.size() - 1, 'd');
        const std::string folder = parent + "\\" + leaf;
        const std::string file = parent + "\\" + std::string(leaf.size(), 'f');
        ASSERT_EQ(dir_make(v, folder.c_str()), FS_OK);
        ASSERT_EQ(file_create(v, file.c_str()), FS_OK);
        // A PC put an entry into the folder (its own path is past the limit).
        EntryDetails details{};
        ASSERT_EQ(fs_stat(v, folder.c_str(), details), FS_OK);
        DirArea inside = DirArea::chain(image, {details.first_cluster});
        const std::uint32_t planted = inside.add_short("IN.TXT", ATTR_ARCHIVE);

        // Entered by every form of path, and listed there.
        for (const std::string& path : {folder, "C:" + folder}) {
            ASSERT_EQ(dir_change(v, "\\", 0), FS_OK);
            ASSERT_EQ(dir_change(v, path.c_str(), 0), FS_OK) << path;
            EXPECT_EQ(std::string(v.cwd_path.data()), "C:" + folder);
        }
        ASSERT_EQ(dir_change(v, parent.c_str(), 0), FS_OK);
        ASSERT_EQ(dir_change(v, leaf.c_str(), 0), FS_OK);
        std::array<char, ENTRY_TEXT_BYTES> text{};
        std::uint8_t attr = 0;
        ListingState listing;
        ASSERT_EQ(dir_list_next(v, listing, text, 0, attr), FS_OK);
        EXPECT_EQ(std::string(text.data()), "C:" + folder + "\\IN.TXT");
        ASSERT_EQ(dir_change(v, "", 1), FS_OK);
        EXPECT_EQ(std::string(v.cwd_path.data()), "C:" + parent);
        ASSERT_EQ(dir_change(v, "\\", 0), FS_OK);

        // The walk enters it.
        const std::vector<std::string> walked = walk_texts(v);
        EXPECT_TRUE(contains(walked, "C:" + folder + "\\IN.TXT"));

        // The file is written, read, described and deleted by its path.
        TestFile slot;
        ASSERT_EQ(slot.open(v, file.c_str()), FS_OK);
        const std::array<std::uint8_t, 3> bytes = {1, 2, 3};
        EXPECT_EQ(file_write(slot, bytes.data(), 3), 3u);
        file_close(slot);
        ASSERT_EQ(fs_stat(v, ("C:" + file).c_str(), details), FS_OK);
        EXPECT_EQ(details.size, 3u);
        EXPECT_EQ(file_delete(v, file.c_str()), FS_OK);

        // Emptied (as a PC would), the folder is removed.
        inside.delete_slot(planted);
        EXPECT_EQ(dir_remove(v, folder.c_str()), FS_OK);
        EXPECT_NE(fs_stat(v, folder.c_str(), details), FS_OK);
    }
}

TEST(PathLimit, OneUnitPastTheLimitIsRefusedAtCreationWithoutAWrite) {
    TestVolume image{SECTORS};
    VolumeState& v = image.v;
    ASSERT_EQ(vol_format(v, {SECTORS, 0, nullptr, 1}), FS_OK);
    ASSERT_EQ(fs_init(v, test_mount_options()), FS_OK);
    const std::string parent = "\\" + std::string(100, 'P');
    ASSERT_EQ(dir_make(v, parent.c_str()), FS_OK);
    ASSERT_EQ(file_create(v, "\\short.txt"), FS_OK);
    const std::string leaf(260 - parent.size() - 1, 'x');
    for (const std::string& path : {parent + "\\" + leaf, "C:" + parent + "\\" + leaf}) {
        SCOPED_TRACE(path.size());
        image.reset_counts();
        EXPECT_EQ(dir_make(v, path.c_str()), FS_ERR);
        EXPECT_EQ(file_create(v, path.c_str()), FS_ERR);
        EXPECT_EQ(fs_move(v, "\\short.txt", path.c_str()), FS_ERR);
        EXPECT_EQ(image.total_writes(), 0u);
    }
    // Relative to a current folder, the same count.
    ASSERT_EQ(dir_change(v, parent.c_str(), 0), FS_OK);
    EXPECT_EQ(file_create(v, leaf.c_str()), FS_ERR);
    EXPECT_EQ(file_create(v, leaf.substr(1).c_str()), FS_OK);
}
