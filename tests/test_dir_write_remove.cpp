// Deleting files, removing folders and renaming: the marks left in every
// slot, across sector and cluster boundaries, and the refusals.
#include "test_dir_write_support.h"

using namespace fat16;
using namespace fat16::test;

namespace {

// Adds to the shared fixture a way to build files that own clusters, which file_create does not
// give them, and a file that can stay open during a test.
class RemoveTest : public DirWriteTest {
protected:
    // A file entry with a chain of `clusters` clusters, made in the folder
    // `parent` names.
    std::uint32_t make_file_with_chain(const char* parent, const char* name, std::uint32_t clusters,
                                       std::uint32_t size) {
        // The checks here are EXPECT, not ASSERT, since ASSERT returns without a value and cannot
        // be used in a function that returns one.
        std::uint32_t first = 0;
        EXPECT_EQ(fat_alloc_cluster(v, first, Clear::FILE), FS_OK);
        // The first cluster already exists, so i starts at 1: for 3 clusters the loop extends the
        // chain twice, each time from the cluster added last.
        for (std::uint32_t last = first, i = 1; i < clusters; ++i) {
            std::uint32_t next = 0;
            EXPECT_EQ(fat_extend_chain(v, last, next, Clear::FILE), FS_OK);
            last = next;
        }
        EXPECT_EQ(path_resolve(v, parent, Kind::DIR), FS_OK);
        EXPECT_EQ(dir_create_entry(v, name, ATTR_ARCHIVE, first, size), FS_OK);
        // Written out so that tests which inspect or patch the image directly find the chain and
        // the entry there.
        EXPECT_EQ(cache_write_back(v), FS_OK);
        return first;
    }

    void keep_open(const char* path) { ASSERT_EQ(kept_open.open(v, path), FS_OK); }
    // A member rather than a local of keep_open, so the file is still open when the test goes on
    // to try deleting it.
    TestFile kept_open;
};

TEST_F(RemoveTest, TheLastEntryOfAFolderGivesItsSlotsBackAsNeverUsed) {
    // 20 characters at 13 per slot take two long-name slots, and the alias makes three: slots 0 to
    // 2.
    ASSERT_EQ(file_create(v, "A long file name.txt"), FS_OK);
    const std::uint8_t second_byte = root_slot(1)[1];
    image.reset_counts();
    ASSERT_EQ(file_delete(v, "A LONG FILE NAME.TXT"), FS_OK);
    // Nothing in use follows the run, so its slots can go back to 0x00, the mark that ends a
    // search of the folder.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(root_slot(i)[0], 0x00) << i;
    EXPECT_EQ(root_slot(1)[1], second_byte);  // only the first byte changes
    // All three slots lie in one sector, which must be stored once and not once per slot.
    EXPECT_EQ(image.writes_of(v.root_start), 1u);
    EXPECT_FALSE(file_exists("A long file name.txt"));
}

TEST_F(RemoveTest, AnEntryFollowedByAnotherIsMarkedDeleted) {
    ASSERT_EQ(file_create(v, "First long name.txt"), FS_OK);
    ASSERT_EQ(file_create(v, "SECOND.TXT"), FS_OK);
    ASSERT_EQ(file_delete(v, "First long name.txt"), FS_OK);
    // SECOND.TXT sits in slot 3. A 0x00 in front of it would end the search early and hide it, so
    // the freed slots get 0xE5, which a search skips.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(root_slot(i)[0], 0xE5) << i;
    EXPECT_TRUE(file_exists("SECOND.TXT"));
    // The entry in front of a run is left alone.
    ASSERT_EQ(file_create(v, "Third long name.txt"), FS_OK);  // reuses slots 0..2
    // SECOND.TXT has no long-name slots of its own. Slot 2 before it is the alias of another file,
    // so marking must not run back into it.
    ASSERT_EQ(file_delete(v, "SECOND.TXT"), FS_OK);
    EXPECT_EQ(name11(root_slot(2)), "THIRD_~1TXT");
    EXPECT_TRUE(file_exists("Third long name.txt"));
}

TEST_F(RemoveTest, ARunSplitBySectorsIsMarkedInBoth) {
    fill_slots(0, 0, 14);
    ASSERT_EQ(file_create(v, "Fourteen chars"), FS_OK);  // slots 14, 15 | 16
    // Slot 17 is in use, so the run is marked 0xE5 and not 0x00.
    fill_slots(0, 17, 18);
    image.reset_counts();
    ASSERT_EQ(file_delete(v, "Fourteen chars"), FS_OK);
    EXPECT_EQ(root_slot(14)[0], 0xE5);
    EXPECT_EQ(root_slot(15)[0], 0xE5);
    EXPECT_EQ(root_slot(16)[0], 0xE5);
    // Slot 13, just before the run, still starts with the letter of its filler name.
    EXPECT_EQ(root_slot(13)[0], 'F');
    EXPECT_EQ(image.writes_of(v.root_start), 1u);
    EXPECT_EQ(image.writes_of(v.root_start + 1), 1u);
    // One write for each root sector touched and no others: an empty file has no chain to release,
    // so the FAT is not written.
    EXPECT_EQ(image.total_writes(), 2u);
}

TEST_F(RemoveTest, ARunSplitByClustersIsMarkedInBoth) {
    ASSERT_EQ(dir_make(v, "GROW"), FS_OK);
    const std::uint32_t g = folder_cluster("GROW");
    const std::uint32_t per_cluster = v.sectors_per_cluster * 16u;
    // Leaves the cluster's last two slots free. The 17-character name puts its two long-name slots
    // there, and its alias becomes slot 0 of a newly added cluster.
    fill_slots(g, 2, per_cluster - 2);
    ASSERT_EQ(file_create(v, "GROW\\two slots + alias"), FS_OK);
    const std::uint32_t next = fat_entry(g);
    ASSERT_EQ(name11(cluster_slot(next, 0)), "TWO_SL~1   ");
    image.reset_counts();
    ASSERT_EQ(file_delete(v, "GROW\\two slots + alias"), FS_OK);
    // Nothing follows the alias in the new cluster, so the whole run returns to 0x00, including
    // the part in the earlier cluster.
    EXPECT_EQ(cluster_slot(g, per_cluster - 2)[0], 0x00);
    EXPECT_EQ(cluster_slot(g, per_cluster - 1)[0], 0x00);
    EXPECT_EQ(cluster_slot(next, 0)[0], 0x00);
    EXPECT_EQ(cluster_slot(g, per_cluster - 3)[0], 'F');
    EXPECT_EQ(image.writes_of(cluster_to_sector(v, next)), 1u);
    // The two long-name slots are at the end of the first cluster, hence in its last sector.
    EXPECT_EQ(image.writes_of(cluster_to_sector(v, g) + v.sectors_per_cluster - 1), 1u);
    EXPECT_EQ(fat_entry(g), next);  // the folder keeps its clusters
}

// No slot precedes the root's first one, so the step back over long-name slots has to stop at
// once. B in slot 1 makes the mark 0xE5 and must stay untouched.
TEST_F(RemoveTest, AnEntryInTheRootsFirstSlot) {
    ASSERT_EQ(file_create(v, "A"), FS_OK);
    ASSERT_EQ(file_create(v, "B"), FS_OK);
    ASSERT_EQ(file_delete(v, "A"), FS_OK);
    EXPECT_EQ(root_slot(0)[0], 0xE5);
    EXPECT_EQ(name11(root_slot(1)), "B          ");
}

TEST_F(RemoveTest, EntriesInTheVeryLastSlotOfTheRootAndOfAFolder) {
    fill_slots(0, 0, v.root_entry_count - 1);
    ASSERT_EQ(file_create(v, "LAST"), FS_OK);
    ASSERT_EQ(file_delete(v, "LAST"), FS_OK);
    // No slot follows in the root area that could show the rest as never used, so the mark is
    // 0xE5.
    EXPECT_EQ(root_slot(v.root_entry_count - 1)[0], 0xE5);
    EXPECT_FALSE(file_exists("LAST"));

    // Frees two more slots by hand. With the one just deleted they form a run of three, exactly
    // what the 14-character name needs.
    root_slot(v.root_entry_count - 3)[0] = 0xE5;
    root_slot(v.root_entry_count - 2)[0] = 0xE5;
    ASSERT_EQ(file_create(v, "Long last ones"), FS_OK);  // three slots to the root area's end
    EXPECT_EQ(name11(root_slot(v.root_entry_count - 1)), "LONG_L~1   ");
    ASSERT_EQ(file_delete(v, "Long last ones"), FS_OK);
    for (std::uint32_t i = v.root_entry_count - 3; i < v.root_entry_count; ++i) {
        EXPECT_EQ(root_slot(i)[0], 0xE5) << i;
    }

    ASSERT_EQ(file_delete(v, "F01020"), FS_OK);  // a folder's last slot follows
    ASSERT_EQ(dir_make(v, "LASTSUB"), FS_OK);
    const std::uint32_t s = folder_cluster("LASTSUB");
    const std::uint32_t per_cluster = v.sectors_per_cluster * 16u;
    // Fills up to slot per_cluster - 4, which leaves exactly three slots at the end of the only
    // cluster.
    fill_slots(s, 2, per_cluster - 3);
    ASSERT_EQ(file_create(v, "LASTSUB\\Long last ones"), FS_OK);
    ASSERT_EQ(fat_entry(s), 0xFFFFu);  // the run fitted: no growth
    ASSERT_EQ(file_delete(v, "LASTSUB\\Long last ones"), FS_OK);
    for (std::uint32_t i = per_cluster - 3; i < per_cluster; ++i) EXPECT_EQ(cluster_slot(s, i)[0], 0xE5) << i;
    EXPECT_EQ(cluster_slot(s, per_cluster - 4)[0], 'F');
    // A short name takes the first of the three freed slots. The two behind it are too few for the
    // long name created again below, and that creation must leave SHORT findable.
    ASSERT_EQ(file_create(v, "LASTSUB\\SHORT"), FS_OK);
    EXPECT_EQ(name11(cluster_slot(s, per_cluster - 3)), "SHORT      ");
    ASSERT_EQ(file_delete(v, "LASTSUB\\F01020"), FS_OK);
    ASSERT_EQ(file_create(v, "LASTSUB\\Long last ones"), FS_OK);
    EXPECT_TRUE(file_exists("LASTSUB\\SHORT"));
}

TEST_F(RemoveTest, DeletingReleasesTheChainButAnEmptyFileHasNone) {
    ASSERT_EQ(file_create(v, "EMPTY"), FS_OK);
    const std::uint32_t free_before = free_clusters();
    ASSERT_EQ(file_delete(v, "EMPTY"), FS_OK);
    EXPECT_EQ(free_clusters(), free_before);

    const std::uint32_t first = make_file_with_chain("C:\\", "DATA.BIN", 3, 70000);
    // Read before the delete, because releasing the chain clears the link that leads to the second
    // cluster.
    const std::uint32_t second = fat_entry(first);
    EXPECT_EQ(free_clusters(), free_before - 3);
    ASSERT_EQ(file_delete(v, "DATA.BIN"), FS_OK);
    EXPECT_EQ(free_clusters(), free_before);
    // The second copy of the FAT must show the clusters as free too, not just the count taken from
    // the volume.
    EXPECT_EQ(fat_entry(first, 1), 0u);
    EXPECT_EQ(fat_entry(second, 1), 0u);
}

TEST_F(RemoveTest, OpenFilesAndEntriesOfTheOtherKindAreRefused) {
    ASSERT_EQ(file_create(v, "OPEN.TXT"), FS_OK);
    ASSERT_EQ(dir_make(v, "FOLDER"), FS_OK);
    ASSERT_EQ(dir_make(v, "Long Folder"), FS_OK);
    keep_open("OPEN.TXT");
    // One count covers the whole list of refusals below, so a single stray write by any of them
    // fails the test.
    image.reset_counts();
    EXPECT_EQ(file_delete(v, "OPEN.TXT"), FS_ERR);
    EXPECT_EQ(file_rename(v, "OPEN.TXT", "MOVED.TXT"), FS_ERR);
    EXPECT_EQ(file_delete(v, "FOLDER"), FS_ERR);
    EXPECT_EQ(file_delete(v, "Long Folder"), FS_ERR);
    EXPECT_EQ(file_rename(v, "FOLDER", "F2"), FS_ERR);
    EXPECT_EQ(file_rename(v, "Long Folder", "F2"), FS_ERR);
    EXPECT_EQ(dir_remove(v, "OPEN.TXT"), FS_ERR);
    // Paths that name no entry at all: the root, an empty path, and a path that ends in a
    // backslash even though FOLDER exists.
    for (const char* nothing : {"C:\\", "\\", "", "FOLDER\\"}) {
        EXPECT_EQ(file_delete(v, nothing), FS_ERR) << nothing;
        EXPECT_EQ(dir_remove(v, nothing), FS_ERR) << nothing;
        EXPECT_EQ(file_rename(v, nothing, "X"), FS_ERR) << nothing;
    }
    EXPECT_EQ(file_delete(v, "MISSING"), FS_ERR);
    EXPECT_EQ(dir_remove(v, "MISSING"), FS_ERR);
    EXPECT_EQ(file_rename(v, "MISSING", "X"), FS_ERR);
    EXPECT_EQ(image.total_writes(), 0u);
    ASSERT_EQ(file_close(kept_open), FS_OK);
    // The same call succeeds once the file is closed, which shows that the open file was the
    // reason for the earlier refusal.
    EXPECT_EQ(file_delete(v, "OPEN.TXT"), FS_OK);
}

TEST_F(RemoveTest, RemovingFolders) {
    ASSERT_EQ(dir_make(v, "FRESH"), FS_OK);
    const std::uint32_t fresh = folder_cluster("FRESH");
    ASSERT_EQ(dir_remove(v, "FRESH"), FS_OK);
    // The folder was the root's only entry, so its slot returns to 0x00, and its cluster is free
    // in both FAT copies.
    EXPECT_EQ(root_slot(0)[0], 0x00);
    EXPECT_EQ(fat_entry(fresh), 0u);
    EXPECT_EQ(fat_entry(fresh, 1), 0u);

    ASSERT_EQ(dir_make(v, "HOLDS"), FS_OK);
    ASSERT_EQ(file_create(v, "HOLDS\\FILE"), FS_OK);
    EXPECT_EQ(dir_remove(v, "HOLDS"), FS_ERR);
    ASSERT_EQ(file_delete(v, "HOLDS\\FILE"), FS_OK);  // the third slot is never-used again
    EXPECT_EQ(dir_remove(v, "HOLDS"), FS_OK);

    // Every slot after ".." free, though the third holds 0xE5: accepted.
    ASSERT_EQ(dir_make(v, "TWICE"), FS_OK);
    ASSERT_EQ(file_create(v, "TWICE\\ONE"), FS_OK);
    ASSERT_EQ(file_create(v, "TWICE\\TWO"), FS_OK);
    // ONE is in slot 2 and TWO in slot 3, so this leaves 0xE5 in slot 2 with an entry in use
    // behind it. The emptiness test has to look past the deleted slot.
    ASSERT_EQ(file_delete(v, "TWICE\\ONE"), FS_OK);
    EXPECT_EQ(dir_remove(v, "TWICE"), FS_ERR);
    ASSERT_EQ(file_delete(v, "TWICE\\TWO"), FS_OK);
    EXPECT_EQ(dir_remove(v, "TWICE"), FS_OK);

    // An entry in a later cluster keeps the folder.
    ASSERT_EQ(dir_make(v, "Long Folder Name"), FS_OK);
    const std::uint32_t g = folder_cluster("Long Folder Name");
    const std::uint32_t per_cluster = v.sectors_per_cluster * 16u;
    // Fills the whole first cluster, so that KEPT has to go into a second one.
    fill_slots(g, 2, per_cluster);
    ASSERT_EQ(file_create(v, "Long Folder Name\\KEPT"), FS_OK);
    const std::uint32_t next = fat_entry(g);
    // Marks the entries deleted directly in the image. Only the second cluster then holds a live
    // entry, and an emptiness test that stopped after the first cluster would remove the folder
    // with a file in it.
    for (std::uint32_t i = 2; i < per_cluster; ++i) cluster_slot(g, i)[0] = 0xE5;
    EXPECT_EQ(dir_remove(v, "Long Folder Name"), FS_ERR);
    ASSERT_EQ(file_delete(v, "Long Folder Name\\KEPT"), FS_OK);
    ASSERT_EQ(dir_remove(v, "long folder name"), FS_OK);
    EXPECT_EQ(fat_entry(g), 0u);
    // Both clusters of the grown folder must be released, not just the one its entry names.
    EXPECT_EQ(fat_entry(next), 0u);
    EXPECT_FALSE(folder_exists("Long Folder Name"));
}

TEST_F(RemoveTest, TheCurrentDirectoryIsNeverRemoved) {
    ASSERT_EQ(dir_make(v, "A"), FS_OK);
    ASSERT_EQ(dir_make(v, "A\\B"), FS_OK);
    ASSERT_EQ(dir_make(v, "D"), FS_OK);
    // Looked up while the root is still the current directory, since this path is relative.
    const std::uint32_t b = folder_cluster("A\\B");
    // The current directory is kept in three fields, which are set together here: the path text,
    // the folder's cluster, and the flag for being below the root.
    std::strcpy(v.cwd_path.data(), "C:\\A\\B");
    v.cwd_cluster = b;
    v.cwd_in_subdir = 1;
    image.reset_counts();
    EXPECT_EQ(dir_remove(v, "C:\\A\\B"), FS_ERR);
    EXPECT_EQ(dir_remove(v, "B"), FS_ERR);  // relative to the current directory: not there
    // The tree walk may leave the cluster elsewhere than the path: both count.
    v.cwd_cluster = folder_cluster("\\D");
    EXPECT_EQ(dir_remove(v, "\\D"), FS_ERR);
    EXPECT_EQ(dir_remove(v, "\\A\\B"), FS_ERR);
    EXPECT_EQ(image.total_writes(), 0u);
    // Once path and cluster both name A, neither B nor D is current and both can be removed.
    std::strcpy(v.cwd_path.data(), "C:\\A");
    v.cwd_cluster = folder_cluster("\\A");
    EXPECT_EQ(dir_remove(v, "B"), FS_OK);
    EXPECT_EQ(dir_remove(v, "\\D"), FS_OK);
}

TEST_F(RemoveTest, FoldersEnteredWithDirChangeAreKept) {
    ASSERT_EQ(dir_make(v, "OUTER"), FS_OK);
    ASSERT_EQ(dir_make(v, "OUTER\\Inner folder"), FS_OK);
    // Enters the folders through dir_change instead of setting the fields by hand, so this also
    // checks that what it stores is what dir_remove compares against.
    ASSERT_EQ(dir_change(v, "OUTER", 0), FS_OK);
    ASSERT_EQ(dir_change(v, "Inner folder", 0), FS_OK);
    EXPECT_EQ(dir_remove(v, "C:\\OUTER\\Inner folder"), FS_ERR);
    ASSERT_EQ(file_create(v, "here.txt"), FS_OK);  // made in the current directory
    EXPECT_TRUE(file_exists("C:\\OUTER\\Inner folder\\HERE.TXT"));
    ASSERT_EQ(file_rename(v, "HERE.TXT", "There and back.txt"), FS_OK);
    // The inner folder has to be empty again, or its removal below would be refused for its
    // contents.
    ASSERT_EQ(file_delete(v, "THERE AND BACK.TXT"), FS_OK);
    // Steps up to OUTER, from where the inner folder can be named by a relative path. The second
    // such call goes up to the root, so that OUTER can be removed as well.
    ASSERT_EQ(dir_change(v, " ", 1), FS_OK);
    EXPECT_EQ(dir_remove(v, "Inner folder"), FS_OK);
    ASSERT_EQ(dir_change(v, " ", 1), FS_OK);
    EXPECT_EQ(dir_remove(v, "OUTER"), FS_OK);
    EXPECT_EQ(root_slot(0)[0], 0x00);
}

TEST_F(RemoveTest, RenameWritesTheNewEntryBeforeMarkingTheOld) {
    ASSERT_EQ(dir_make(v, "CREATE_FOLDER_TEST"), FS_OK);
    ASSERT_EQ(file_create(v, "C:\\CREATE_FOLDER_TEST\\created_file.txt"), FS_OK);
    const std::uint32_t c = folder_cluster("CREATE_FOLDER_TEST");
    ASSERT_EQ(file_rename(v, "C:\\CREATE_FOLDER_TEST\\created_file.txt", "DFDFDFDFDFDFDFDFSDFSDQUIX.TXT"), FS_OK);
    // The old 16-character name held slots 2 to 4. The new entry starts at slot 5 and does not
    // reuse them, because they were still in use when it was written.
    for (int i = 2; i < 5; ++i) EXPECT_EQ(cluster_slot(c, i)[0], 0xE5) << i;
    // 29 characters need three long-name slots, stored last part first: 0x43 is number 3 with the
    // 0x40 bit that marks the last part. It holds characters 27 to 29, then the terminator and
    // nine filler units.
    EXPECT_EQ(cluster_slot(c, 5)[0], 0x43);
    EXPECT_EQ(lfn_units(cluster_slot(c, 5)), "TXT|#########");
    EXPECT_EQ(cluster_slot(c, 6)[0], 0x02);
    EXPECT_EQ(cluster_slot(c, 7)[0], 0x01);
    const std::uint8_t* alias = cluster_slot(c, 8);
    EXPECT_EQ(name11(alias), "DFDFDF~1TXT");
    EXPECT_EQ(alias[11], 0x20);
    // The file was created empty, and the rename carries over its cluster 0 and size 0.
    EXPECT_EQ(first_cluster_of(alias), 0u);
    EXPECT_EQ(le32(alias + 28), 0u);
    EXPECT_TRUE(file_exists("C:\\CREATE_FOLDER_TEST\\DFDFDFDFDFDFDFDFSDFSDQUIX.TXT"));
    EXPECT_FALSE(file_exists("C:\\CREATE_FOLDER_TEST\\created_file.txt"));
}

TEST_F(RemoveTest, RenameKeepsFolderClusterSizeAndTheCaseOfTheNewName) {
    ASSERT_EQ(dir_make(v, "HOME"), FS_OK);
    const std::uint32_t first = make_file_with_chain("C:\\HOME", "data.bin", 2, 40000);
    std::strcpy(v.cwd_path.data(), "C:\\HOME");
    v.cwd_cluster = folder_cluster("HOME");
    v.cwd_in_subdir = 1;
    const std::uint32_t free_before = free_clusters();
    // Relative old path; the new path's folder is ignored.
    ASSERT_EQ(file_rename(v, "data.bin", "C:\\ELSEWHERE\\New long name.dat"), FS_OK);
    // A rename moves the entry only, so no cluster may be taken or released.
    EXPECT_EQ(free_clusters(), free_before);
    ASSERT_EQ(path_resolve(v, "C:\\HOME\\new long name.dat", Kind::FILE), FS_OK);
    EXPECT_EQ(v.found.first_cluster, first);
    EXPECT_EQ(v.found.size, 40000u);
    EXPECT_EQ(v.found.attr, 0x20);
    const std::uint32_t h = folder_cluster("\\HOME");
    // data.bin was in slot 2, so the new run is slots 3 to 5. The 17-character name splits after
    // 13, and the remaining ".dat" is stored in front of the first part.
    EXPECT_EQ(lfn_units(cluster_slot(h, 3)), ".dat|########");
    EXPECT_EQ(lfn_units(cluster_slot(h, 4)), "New long name");
    EXPECT_EQ(name11(cluster_slot(h, 5)), "NEW_LO~1DAT");

    // Back to a short name: the short form is stored upper case.
    ASSERT_EQ(file_rename(v, "\\HOME\\NEW LONG NAME.DAT", "short.dat"), FS_OK);
    // Slot 2, freed by the first rename, is the first free one and is used again.
    EXPECT_EQ(name11(cluster_slot(h, 2)), "SHORT   DAT");
    // Its own alias names the file itself: taken, like its own name.
    ASSERT_EQ(file_rename(v, "\\HOME\\SHORT.DAT", "Long name again.dat"), FS_OK);
    EXPECT_EQ(file_rename(v, "\\HOME\\Long name again.dat", "LONG_N~1.DAT"), FS_ERR);
    EXPECT_TRUE(file_exists("\\HOME\\Long name again.dat"));
}

TEST_F(RemoveTest, RenameRefusalsChangeNothing) {
    ASSERT_EQ(file_create(v, "Keep Me.txt"), FS_OK);
    ASSERT_EQ(file_create(v, "OTHER.TXT"), FS_OK);
    ASSERT_EQ(dir_make(v, "FOLDER"), FS_OK);
    image.reset_counts();
    // Another case of its own name is a rename (tests/quickmint/test_case_rename.cpp); its alias is not.
    for (const char* to : {"KEEP_M~1.TXT", "keep_m~1.txt", "OTHER.TXT", "other.txt", "folder",
                           "C:\\X\\", "", "what?", ".", "..", "trailing.", "bad\xE9"}) {
        EXPECT_EQ(file_rename(v, "Keep Me.txt", to), FS_ERR) << to;
    }
    EXPECT_EQ(image.total_writes(), 0u);
    EXPECT_TRUE(file_exists("Keep Me.txt"));
}

TEST_F(RemoveTest, RenameInAFullRootFailsAndKeepsTheFile) {
    ASSERT_EQ(file_create(v, "OLD.TXT"), FS_OK);
    fill_slots(0, 1, v.root_entry_count);
    // A copy of the whole root area, so that the comparison below catches a change in any slot and
    // not just in that of OLD.TXT.
    std::vector<std::uint8_t> before(image.sector(v.root_start),
                                     image.sector(v.root_start + v.root_sectors));
    // Even a one-slot name for a one-slot entry fails: the new entry needs a free slot while the
    // old one still holds its own.
    EXPECT_EQ(file_rename(v, "OLD.TXT", "NEW.TXT"), FS_ERR);
    EXPECT_EQ(file_rename(v, "OLD.TXT", "A much longer new name.txt"), FS_ERR);
    EXPECT_EQ(0, std::memcmp(before.data(), image.sector(v.root_start), before.size()));
    EXPECT_TRUE(file_exists("OLD.TXT"));
}

TEST_F(RemoveTest, RenameOnAFullVolumeFailsAndKeepsTheFile) {
    ASSERT_EQ(dir_make(v, "SUB"), FS_OK);
    const std::uint32_t s = folder_cluster("SUB");
    const std::uint32_t first = make_file_with_chain("\\SUB", "OLD.TXT", 1, 10);
    // OLD.TXT is in slot 2, so this uses up the rest of the folder's cluster, and a new entry
    // would need the folder to grow.
    fill_slots(s, 3, v.sectors_per_cluster * 16u);
    // Marks every free cluster as taken in both FAT copies, so that the growth fails. Data
    // clusters are numbered from 2, hence the end at cluster_count + 2.
    for (std::uint32_t c = 2; c < v.cluster_count + 2; ++c) {
        for (std::uint32_t copy = 0; copy < 2; ++copy) {
            // A FAT sector holds 256 two-byte entries: cluster 300 is in sector 1 of its copy, at
            // byte 44 * 2 = 88.
            std::uint8_t* p = image.sector(v.fat1_start + copy * v.sectors_per_fat + c / 256) + (c % 256) * 2;
            // Only zero entries are changed, which keeps the chains of SUB and OLD.TXT as they
            // are.
            if (p[0] == 0 && p[1] == 0) p[0] = p[1] = 0xFF;
        }
    }
    EXPECT_EQ(file_rename(v, "SUB\\OLD.TXT", "NEW.TXT"), FS_ERR);
    ASSERT_EQ(path_resolve(v, "SUB\\OLD.TXT", Kind::FILE), FS_OK);
    EXPECT_EQ(v.found.first_cluster, first);
    EXPECT_FALSE(file_exists("SUB\\NEW.TXT"));
    // SUB still ends at its first cluster, so the failed growth left no half-made link.
    EXPECT_EQ(fat_entry(s), 0xFFFFu);
}

}  // namespace

namespace {

// Attribute bits other than the folder bit hide nothing: a hidden or system
// folder is removed as a folder, a read-only hidden file is opened, read,
// renamed and deleted as a file.
TEST_F(RemoveTest, OtherAttributeBitsChangeNothing) {
    ASSERT_EQ(dir_make(v, "System Volume Information"), FS_OK);
    ASSERT_EQ(dir_make(v, "hidden"), FS_OK);
    const std::uint32_t first = make_file_with_chain("\\", "secret.txt", 1, 5);
    std::memcpy(image.sector(cluster_to_sector(v, first)), "hello", 5);
    // The long name takes slots 0 and 1 and its alias slot 2, then hidden slot 3 and secret.txt
    // slot 4. Here 0x16 is folder 0x10, system 0x04 and hidden 0x02.
    root_slot(2)[11] = 0x16;  // the alias of the long-named folder
    root_slot(3)[11] = 0x12;
    // Archive 0x20, hidden 0x02 and read-only 0x01, without the folder bit 0x10, so this stays a
    // file.
    root_slot(4)[11] = 0x23;
    EXPECT_TRUE(folder_exists("system volume information"));
    EXPECT_EQ(file_create(v, "HIDDEN"), FS_ERR);  // held by the hidden folder
    TestFile slot;
    ASSERT_EQ(slot.open(v, "SECRET.TXT"), FS_OK);
    std::array<std::uint8_t, 8> bytes{};
    // Eight bytes are asked for, but the size in the entry is 5 and the read stops there.
    EXPECT_EQ(file_read(slot, bytes.data(), 8), 5u);
    EXPECT_EQ(std::memcmp(bytes.data(), "hello", 5), 0);
    // Closed before the rename and the delete, which both refuse an open file.
    file_close(slot);
    EXPECT_EQ(file_delete(v, "hidden"), FS_ERR);  // a folder, not a file
    EXPECT_EQ(dir_remove(v, "secret.txt"), FS_ERR);
    EXPECT_EQ(dir_remove(v, "SYSTEM~1"), FS_OK);
    EXPECT_EQ(dir_remove(v, "hidden"), FS_OK);
    ASSERT_EQ(file_rename(v, "secret.txt", "Kept Secret.txt"), FS_OK);
    ASSERT_EQ(file_delete(v, "kept secret.txt"), FS_OK);
    // With everything gone, the free count must equal the volume's total: neither the two folders
    // nor the file may leave a cluster behind.
    EXPECT_EQ(free_clusters(), v.cluster_count);
}

}  // namespace
