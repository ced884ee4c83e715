// Deleting files, removing folders and renaming: the marks left in every
// slot, across sector and cluster boundaries, and the refusals.
#include "test_dir_write_support.h"

using namespace fat16;
using namespace fat16::test;

namespace {

class RemoveTest : public DirWriteTest {
protected:
    // A file entry with a chain of `clusters` clusters, made in the folder
    // `parent` names.
    std::uint32_t make_file_with_chain(const char* parent, const char* name, std::uint32_t clusters,
                                       std::uint32_t size) {
        std::array<std::uint8_t, SECTOR_SIZE> scratch{};
        std::uint32_t first = 0;
        EXPECT_EQ(fat_alloc_cluster(vol(), first, scratch), FS_OK);
        for (std::uint32_t last = first, i = 1; i < clusters; ++i) {
            std::uint32_t next = 0;
            EXPECT_EQ(fat_extend_chain(vol(), last, next, scratch), FS_OK);
            last = next;
        }
        EXPECT_EQ(path_resolve(vol(), parent, Kind::DIR), FS_OK);
        EXPECT_EQ(dir_create_entry(vol(), name, ATTR_ARCHIVE, first, size), FS_OK);
        return first;
    }

    void open_in_slot(const char* path) {
        ASSERT_EQ(file_open(path), 0);
    }
};

TEST_F(RemoveTest, TheLastEntryOfAFolderGivesItsSlotsBackAsNeverUsed) {
    ASSERT_EQ(file_create("A long file name.txt"), FS_OK);
    const std::uint8_t second_byte = root_slot(1)[1];
    image.reset_counts();
    ASSERT_EQ(file_delete("A LONG FILE NAME.TXT"), FS_OK);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(root_slot(i)[0], 0x00) << i;
    EXPECT_EQ(root_slot(1)[1], second_byte);  // only the first byte changes
    EXPECT_EQ(image.writes_of(vol().root_start), 1u);
    EXPECT_FALSE(file_exists("A long file name.txt"));
}

TEST_F(RemoveTest, AnEntryFollowedByAnotherIsMarkedDeleted) {
    ASSERT_EQ(file_create("First long name.txt"), FS_OK);
    ASSERT_EQ(file_create("SECOND.TXT"), FS_OK);
    ASSERT_EQ(file_delete("First long name.txt"), FS_OK);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(root_slot(i)[0], 0xE5) << i;
    EXPECT_TRUE(file_exists("SECOND.TXT"));
    // The entry in front of a run is left alone.
    ASSERT_EQ(file_create("Third long name.txt"), FS_OK);  // reuses slots 0..2
    ASSERT_EQ(file_delete("SECOND.TXT"), FS_OK);
    EXPECT_EQ(name11(root_slot(2)), "THIRD_~1TXT");
    EXPECT_TRUE(file_exists("Third long name.txt"));
}

TEST_F(RemoveTest, ARunSplitBySectorsIsMarkedInBoth) {
    fill_slots(0, 0, 14);
    ASSERT_EQ(file_create("Fourteen chars"), FS_OK);  // slots 14, 15 | 16
    fill_slots(0, 17, 18);
    image.reset_counts();
    ASSERT_EQ(file_delete("Fourteen chars"), FS_OK);
    EXPECT_EQ(root_slot(14)[0], 0xE5);
    EXPECT_EQ(root_slot(15)[0], 0xE5);
    EXPECT_EQ(root_slot(16)[0], 0xE5);
    EXPECT_EQ(root_slot(13)[0], 'F');
    EXPECT_EQ(image.writes_of(vol().root_start), 1u);
    EXPECT_EQ(image.writes_of(vol().root_start + 1), 1u);
    EXPECT_EQ(image.total_writes(), 2u);
}

TEST_F(RemoveTest, ARunSplitByClustersIsMarkedInBoth) {
    ASSERT_EQ(dir_make("GROW"), FS_OK);
    const std::uint32_t g = folder_cluster("GROW");
    const std::uint32_t per_cluster = vol().sectors_per_cluster * 16u;
    fill_slots(g, 2, per_cluster - 2);
    ASSERT_EQ(file_create("GROW\\two slots + alias"), FS_OK);
    const std::uint32_t next = fat_entry(g);
    ASSERT_EQ(name11(cluster_slot(next, 0)), "TWO_SL~1   ");
    image.reset_counts();
    ASSERT_EQ(file_delete("GROW\\two slots + alias"), FS_OK);
    EXPECT_EQ(cluster_slot(g, per_cluster - 2)[0], 0x00);
    EXPECT_EQ(cluster_slot(g, per_cluster - 1)[0], 0x00);
    EXPECT_EQ(cluster_slot(next, 0)[0], 0x00);
    EXPECT_EQ(cluster_slot(g, per_cluster - 3)[0], 'F');
    EXPECT_EQ(image.writes_of(cluster_to_sector(vol(), next)), 1u);
    EXPECT_EQ(image.writes_of(cluster_to_sector(vol(), g) + vol().sectors_per_cluster - 1), 1u);
    EXPECT_EQ(fat_entry(g), next);  // the folder keeps its clusters
}

TEST_F(RemoveTest, AnEntryInTheRootsFirstSlot) {
    ASSERT_EQ(file_create("A"), FS_OK);
    ASSERT_EQ(file_create("B"), FS_OK);
    ASSERT_EQ(file_delete("A"), FS_OK);
    EXPECT_EQ(root_slot(0)[0], 0xE5);
    EXPECT_EQ(name11(root_slot(1)), "B          ");
}

TEST_F(RemoveTest, EntriesInTheVeryLastSlotOfTheRootAndOfAFolder) {
    fill_slots(0, 0, vol().root_entry_count - 1);
    ASSERT_EQ(file_create("LAST"), FS_OK);
    ASSERT_EQ(file_delete("LAST"), FS_OK);
    EXPECT_EQ(root_slot(vol().root_entry_count - 1)[0], 0xE5);
    EXPECT_FALSE(file_exists("LAST"));

    root_slot(vol().root_entry_count - 3)[0] = 0xE5;
    root_slot(vol().root_entry_count - 2)[0] = 0xE5;
    ASSERT_EQ(file_create("Long last ones"), FS_OK);  // three slots to the root area's end
    EXPECT_EQ(name11(root_slot(vol().root_entry_count - 1)), "LONG_L~1   ");
    ASSERT_EQ(file_delete("Long last ones"), FS_OK);
    for (std::uint32_t i = vol().root_entry_count - 3; i < vol().root_entry_count; ++i) {
        EXPECT_EQ(root_slot(i)[0], 0xE5) << i;
    }

    ASSERT_EQ(file_delete("F01020"), FS_OK);  // a folder's last slot follows
    ASSERT_EQ(dir_make("LASTSUB"), FS_OK);
    const std::uint32_t s = folder_cluster("LASTSUB");
    const std::uint32_t per_cluster = vol().sectors_per_cluster * 16u;
    fill_slots(s, 2, per_cluster - 3);
    ASSERT_EQ(file_create("LASTSUB\\Long last ones"), FS_OK);
    ASSERT_EQ(fat_entry(s), 0xFFFFu);  // the run fitted: no growth
    ASSERT_EQ(file_delete("LASTSUB\\Long last ones"), FS_OK);
    for (std::uint32_t i = per_cluster - 3; i < per_cluster; ++i) EXPECT_EQ(cluster_slot(s, i)[0], 0xE5) << i;
    EXPECT_EQ(cluster_slot(s, per_cluster - 4)[0], 'F');
    ASSERT_EQ(file_create("LASTSUB\\SHORT"), FS_OK);
    EXPECT_EQ(name11(cluster_slot(s, per_cluster - 3)), "SHORT      ");
    ASSERT_EQ(file_delete("LASTSUB\\F01020"), FS_OK);
    ASSERT_EQ(file_create("LASTSUB\\Long last ones"), FS_OK);
    EXPECT_TRUE(file_exists("LASTSUB\\SHORT"));
}

TEST_F(RemoveTest, DeletingReleasesTheChainButAnEmptyFileHasNone) {
    ASSERT_EQ(file_create("EMPTY"), FS_OK);
    const std::uint32_t free_before = free_clusters();
    ASSERT_EQ(file_delete("EMPTY"), FS_OK);
    EXPECT_EQ(free_clusters(), free_before);

    const std::uint32_t first = make_file_with_chain("C:\\", "DATA.BIN", 3, 70000);
    const std::uint32_t second = fat_entry(first);
    EXPECT_EQ(free_clusters(), free_before - 3);
    ASSERT_EQ(file_delete("DATA.BIN"), FS_OK);
    EXPECT_EQ(free_clusters(), free_before);
    EXPECT_EQ(fat_entry(first, 1), 0u);
    EXPECT_EQ(fat_entry(second, 1), 0u);
}

TEST_F(RemoveTest, OpenFilesAndEntriesOfTheOtherKindAreRefused) {
    ASSERT_EQ(file_create("OPEN.TXT"), FS_OK);
    ASSERT_EQ(dir_make("FOLDER"), FS_OK);
    ASSERT_EQ(dir_make("Long Folder"), FS_OK);
    open_in_slot("OPEN.TXT");
    image.reset_counts();
    EXPECT_EQ(file_delete("OPEN.TXT"), FS_ERR);
    EXPECT_EQ(file_rename("OPEN.TXT", "MOVED.TXT"), FS_ERR);
    EXPECT_EQ(file_delete("FOLDER"), FS_ERR);
    EXPECT_EQ(file_delete("Long Folder"), FS_ERR);
    EXPECT_EQ(file_rename("FOLDER", "F2"), FS_ERR);
    EXPECT_EQ(file_rename("Long Folder", "F2"), FS_ERR);
    EXPECT_EQ(dir_remove("OPEN.TXT"), FS_ERR);
    for (const char* nothing : {"C:\\", "\\", "", "FOLDER\\"}) {
        EXPECT_EQ(file_delete(nothing), FS_ERR) << nothing;
        EXPECT_EQ(dir_remove(nothing), FS_ERR) << nothing;
        EXPECT_EQ(file_rename(nothing, "X"), FS_ERR) << nothing;
    }
    EXPECT_EQ(file_delete("MISSING"), FS_ERR);
    EXPECT_EQ(dir_remove("MISSING"), FS_ERR);
    EXPECT_EQ(file_rename("MISSING", "X"), FS_ERR);
    EXPECT_EQ(image.total_writes(), 0u);
    ASSERT_EQ(file_close(0), FS_OK);
    EXPECT_EQ(file_delete("OPEN.TXT"), FS_OK);
}

TEST_F(RemoveTest, RemovingFolders) {
    ASSERT_EQ(dir_make("FRESH"), FS_OK);
    const std::uint32_t fresh = folder_cluster("FRESH");
    ASSERT_EQ(dir_remove("FRESH"), FS_OK);
    EXPECT_EQ(root_slot(0)[0], 0x00);
    EXPECT_EQ(fat_entry(fresh), 0u);
    EXPECT_EQ(fat_entry(fresh, 1), 0u);

    ASSERT_EQ(dir_make("HOLDS"), FS_OK);
    ASSERT_EQ(file_create("HOLDS\\FILE"), FS_OK);
    EXPECT_EQ(dir_remove("HOLDS"), FS_ERR);
    ASSERT_EQ(file_delete("HOLDS\\FILE"), FS_OK);  // the third slot is never-used again
    EXPECT_EQ(dir_remove("HOLDS"), FS_OK);

    // Every slot after ".." free, though the third holds 0xE5: accepted.
    ASSERT_EQ(dir_make("TWICE"), FS_OK);
    ASSERT_EQ(file_create("TWICE\\ONE"), FS_OK);
    ASSERT_EQ(file_create("TWICE\\TWO"), FS_OK);
    ASSERT_EQ(file_delete("TWICE\\ONE"), FS_OK);
    EXPECT_EQ(dir_remove("TWICE"), FS_ERR);
    ASSERT_EQ(file_delete("TWICE\\TWO"), FS_OK);
    EXPECT_EQ(dir_remove("TWICE"), FS_OK);

    // An entry in a later cluster keeps the folder.
    ASSERT_EQ(dir_make("Long Folder Name"), FS_OK);
    const std::uint32_t g = folder_cluster("Long Folder Name");
    const std::uint32_t per_cluster = vol().sectors_per_cluster * 16u;
    fill_slots(g, 2, per_cluster);
    ASSERT_EQ(file_create("Long Folder Name\\KEPT"), FS_OK);
    const std::uint32_t next = fat_entry(g);
    for (std::uint32_t i = 2; i < per_cluster; ++i) cluster_slot(g, i)[0] = 0xE5;
    EXPECT_EQ(dir_remove("Long Folder Name"), FS_ERR);
    ASSERT_EQ(file_delete("Long Folder Name\\KEPT"), FS_OK);
    ASSERT_EQ(dir_remove("long folder name"), FS_OK);
    EXPECT_EQ(fat_entry(g), 0u);
    EXPECT_EQ(fat_entry(next), 0u);
    EXPECT_FALSE(folder_exists("Long Folder Name"));
}

TEST_F(RemoveTest, TheCurrentDirectoryIsNeverRemoved) {
    ASSERT_EQ(dir_make("A"), FS_OK);
    ASSERT_EQ(dir_make("A\\B"), FS_OK);
    ASSERT_EQ(dir_make("D"), FS_OK);
    const std::uint32_t b = folder_cluster("A\\B");
    std::strcpy(vol().cwd_path.data(), "C:\\A\\B");
    vol().cwd_cluster = b;
    vol().cwd_in_subdir = 1;
    image.reset_counts();
    EXPECT_EQ(dir_remove("C:\\A\\B"), FS_ERR);
    EXPECT_EQ(dir_remove("B"), FS_ERR);  // relative to the current directory: not there
    // The tree walk may leave the cluster elsewhere than the path: both count.
    vol().cwd_cluster = folder_cluster("\\D");
    EXPECT_EQ(dir_remove("\\D"), FS_ERR);
    EXPECT_EQ(dir_remove("\\A\\B"), FS_ERR);
    EXPECT_EQ(image.total_writes(), 0u);
    std::strcpy(vol().cwd_path.data(), "C:\\A");
    vol().cwd_cluster = folder_cluster("\\A");
    EXPECT_EQ(dir_remove("B"), FS_OK);
    EXPECT_EQ(dir_remove("\\D"), FS_OK);
}

TEST_F(RemoveTest, FoldersEnteredWithDirChangeAreKept) {
    ASSERT_EQ(dir_make("OUTER"), FS_OK);
    ASSERT_EQ(dir_make("OUTER\\Inner folder"), FS_OK);
    ASSERT_EQ(dir_change("OUTER", 0), FS_OK);
    ASSERT_EQ(dir_change("Inner folder", 0), FS_OK);
    EXPECT_EQ(dir_remove("C:\\OUTER\\Inner folder"), FS_ERR);
    ASSERT_EQ(file_create("here.txt"), FS_OK);  // made in the current directory
    EXPECT_TRUE(file_exists("C:\\OUTER\\Inner folder\\HERE.TXT"));
    ASSERT_EQ(file_rename("HERE.TXT", "There and back.txt"), FS_OK);
    ASSERT_EQ(file_delete("THERE AND BACK.TXT"), FS_OK);
    ASSERT_EQ(dir_change(" ", 1), FS_OK);
    EXPECT_EQ(dir_remove("Inner folder"), FS_OK);
    ASSERT_EQ(dir_change(" ", 1), FS_OK);
    EXPECT_EQ(dir_remove("OUTER"), FS_OK);
    EXPECT_EQ(root_slot(0)[0], 0x00);
}

TEST_F(RemoveTest, RenameWritesTheNewEntryBeforeMarkingTheOld) {
    ASSERT_EQ(dir_make("CREATE_FOLDER_TEST"), FS_OK);
    ASSERT_EQ(file_create("C:\\CREATE_FOLDER_TEST\\created_file.txt"), FS_OK);
    const std::uint32_t c = folder_cluster("CREATE_FOLDER_TEST");
    ASSERT_EQ(file_rename("C:\\CREATE_FOLDER_TEST\\created_file.txt", "DFDFDFDFDFDFDFDFSDFSDQUIX.TXT"), FS_OK);
    for (int i = 2; i < 5; ++i) EXPECT_EQ(cluster_slot(c, i)[0], 0xE5) << i;
    EXPECT_EQ(cluster_slot(c, 5)[0], 0x43);
    EXPECT_EQ(lfn_units(cluster_slot(c, 5)), "TXT|#########");
    EXPECT_EQ(cluster_slot(c, 6)[0], 0x02);
    EXPECT_EQ(cluster_slot(c, 7)[0], 0x01);
    const std::uint8_t* alias = cluster_slot(c, 8);
    EXPECT_EQ(name11(alias), "DFDFDF~1TXT");
    EXPECT_EQ(alias[11], 0x20);
    EXPECT_EQ(first_cluster_of(alias), 0u);
    EXPECT_EQ(le32(alias + 28), 0u);
    EXPECT_TRUE(file_exists("C:\\CREATE_FOLDER_TEST\\DFDFDFDFDFDFDFDFSDFSDQUIX.TXT"));
    EXPECT_FALSE(file_exists("C:\\CREATE_FOLDER_TEST\\created_file.txt"));
}

TEST_F(RemoveTest, RenameKeepsFolderClusterSizeAndTheCaseOfTheNewName) {
    ASSERT_EQ(dir_make("HOME"), FS_OK);
    const std::uint32_t first = make_file_with_chain("C:\\HOME", "data.bin", 2, 40000);
    std::strcpy(vol().cwd_path.data(), "C:\\HOME");
    vol().cwd_cluster = folder_cluster("HOME");
    vol().cwd_in_subdir = 1;
    const std::uint32_t free_before = free_clusters();
    // Relative old path; the new path's folder is ignored.
    ASSERT_EQ(file_rename("data.bin", "C:\\ELSEWHERE\\New long name.dat"), FS_OK);
    EXPECT_EQ(free_clusters(), free_before);
    ASSERT_EQ(path_resolve(vol(), "C:\\HOME\\new long name.dat", Kind::FILE), FS_OK);
    EXPECT_EQ(vol().found.first_cluster, first);
    EXPECT_EQ(vol().found.size, 40000u);
    EXPECT_EQ(vol().found.attr, 0x20);
    const std::uint32_t h = folder_cluster("\\HOME");
    EXPECT_EQ(lfn_units(cluster_slot(h, 3)), ".dat|########");
    EXPECT_EQ(lfn_units(cluster_slot(h, 4)), "New long name");
    EXPECT_EQ(name11(cluster_slot(h, 5)), "NEW_LO~1DAT");

    // Back to a short name: the short form is stored upper case.
    ASSERT_EQ(file_rename("\\HOME\\NEW LONG NAME.DAT", "short.dat"), FS_OK);
    EXPECT_EQ(name11(cluster_slot(h, 2)), "SHORT   DAT");
    // Its own alias names the file itself: taken, like its own name.
    ASSERT_EQ(file_rename("\\HOME\\SHORT.DAT", "Long name again.dat"), FS_OK);
    EXPECT_EQ(file_rename("\\HOME\\Long name again.dat", "LONG_N~1.DAT"), FS_ERR);
    EXPECT_TRUE(file_exists("\\HOME\\Long name again.dat"));
}

TEST_F(RemoveTest, RenameRefusalsChangeNothing) {
    ASSERT_EQ(file_create("Keep Me.txt"), FS_OK);
    ASSERT_EQ(file_create("OTHER.TXT"), FS_OK);
    ASSERT_EQ(dir_make("FOLDER"), FS_OK);
    image.reset_counts();
    // Another case of its own name is a rename (tests/quickmint/test_case_rename.cpp); its alias is not.
    for (const char* to : {"KEEP_M~1.TXT", "keep_m~1.txt", "OTHER.TXT", "other.txt", "folder",
                           "C:\\X\\", "", "what?", ".", "..", "trailing.", "bad\xE9"}) {
        EXPECT_EQ(file_rename("Keep Me.txt", to), FS_ERR) << to;
    }
    EXPECT_EQ(image.total_writes(), 0u);
    EXPECT_TRUE(file_exists("Keep Me.txt"));
}

TEST_F(RemoveTest, RenameInAFullRootFailsAndKeepsTheFile) {
    ASSERT_EQ(file_create("OLD.TXT"), FS_OK);
    fill_slots(0, 1, vol().root_entry_count);
    std::vector<std::uint8_t> before(image.sector(vol().root_start),
                                     image.sector(vol().root_start + vol().root_sectors));
    EXPECT_EQ(file_rename("OLD.TXT", "NEW.TXT"), FS_ERR);
    EXPECT_EQ(file_rename("OLD.TXT", "A much longer new name.txt"), FS_ERR);
    EXPECT_EQ(0, std::memcmp(before.data(), image.sector(vol().root_start), before.size()));
    EXPECT_TRUE(file_exists("OLD.TXT"));
}

TEST_F(RemoveTest, RenameOnAFullVolumeFailsAndKeepsTheFile) {
    ASSERT_EQ(dir_make("SUB"), FS_OK);
    const std::uint32_t s = folder_cluster("SUB");
    const std::uint32_t first = make_file_with_chain("\\SUB", "OLD.TXT", 1, 10);
    fill_slots(s, 3, vol().sectors_per_cluster * 16u);
    for (std::uint32_t c = 2; c < vol().cluster_count + 2; ++c) {
        for (std::uint32_t copy = 0; copy < 2; ++copy) {
            std::uint8_t* p = image.sector(vol().fat1_start + copy * vol().sectors_per_fat + c / 256) + (c % 256) * 2;
            if (p[0] == 0 && p[1] == 0) p[0] = p[1] = 0xFF;
        }
    }
    EXPECT_EQ(file_rename("SUB\\OLD.TXT", "NEW.TXT"), FS_ERR);
    ASSERT_EQ(path_resolve(vol(), "SUB\\OLD.TXT", Kind::FILE), FS_OK);
    EXPECT_EQ(vol().found.first_cluster, first);
    EXPECT_FALSE(file_exists("SUB\\NEW.TXT"));
    EXPECT_EQ(fat_entry(s), 0xFFFFu);
}

}  // namespace

namespace {

// Attribute bits other than the folder bit hide nothing: a hidden or system
// folder is removed as a folder, a read-only hidden file is opened, read,
// renamed and deleted as a file.
TEST_F(RemoveTest, OtherAttributeBitsChangeNothing) {
    ASSERT_EQ(dir_make("System Volume Information"), FS_OK);
    ASSERT_EQ(dir_make("hidden"), FS_OK);
    const std::uint32_t first = make_file_with_chain("\\", "secret.txt", 1, 5);
    std::memcpy(image.sector(cluster_to_sector(vol(), first)), "hello", 5);
    root_slot(2)[11] = 0x16;  // the alias of the long-named folder
    root_slot(3)[11] = 0x12;
    root_slot(4)[11] = 0x23;
    EXPECT_TRUE(folder_exists("system volume information"));
    EXPECT_EQ(file_create("HIDDEN"), FS_ERR);  // held by the hidden folder
    const std::uint8_t slot = file_open("SECRET.TXT");
    ASSERT_NE(slot, NO_SLOT);
    std::array<std::uint8_t, 8> bytes{};
    EXPECT_EQ(file_read(slot, bytes.data(), 8), 5u);
    EXPECT_EQ(std::memcmp(bytes.data(), "hello", 5), 0);
    file_close(slot);
    EXPECT_EQ(file_delete("hidden"), FS_ERR);  // a folder, not a file
    EXPECT_EQ(dir_remove("secret.txt"), FS_ERR);
    EXPECT_EQ(dir_remove("SYSTEM~1"), FS_OK);
    EXPECT_EQ(dir_remove("hidden"), FS_OK);
    ASSERT_EQ(file_rename("secret.txt", "Kept Secret.txt"), FS_OK);
    ASSERT_EQ(file_delete("kept secret.txt"), FS_OK);
    EXPECT_EQ(free_clusters(), vol().cluster_count);
}

}  // namespace
