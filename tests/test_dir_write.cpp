// Making folders and creating files: entry layouts, name rules, unique
// aliases, the free-slot search and its growth of folders, failures.
#include "test_dir_write_support.h"

#include <vector>

#include "dir_builder.h"

using namespace fat16;
using namespace fat16::test;

namespace {

using CreateTest = DirWriteTest;

// The folder gets a long name and a cluster with its dot entries, then a file is created inside
// it. The write counts fix how much each operation may touch, and the repeated names must be
// refused in either case.
TEST_F(CreateTest, LongFolderNameThenLongFileInsideIt) {
    image.reset_counts();
    ASSERT_EQ(dir_make(v, "CREATE_FOLDER_TEST"), FS_OK);
    const std::uint8_t* s0 = root_slot(0);
    const std::uint8_t* s1 = root_slot(1);
    const std::uint8_t* alias = root_slot(2);
    // The name has 18 units, so it takes two slots, stored last part first. 0x42 is the last-part
    // flag 0x40 with sequence number 2.
    EXPECT_EQ(s0[0], 0x42);
    // The helper shows the terminator as '|' and the filler behind it as '#': 5 units, 1
    // terminator and 7 fillers make the 13 of a slot.
    EXPECT_EQ(lfn_units(s0), "_TEST|#######");
    EXPECT_EQ(s1[0], 0x01);
    EXPECT_EQ(lfn_units(s1), "CREATE_FOLDER");
    EXPECT_EQ(name11(alias), "CREATE~1   ");
    EXPECT_EQ(alias[11], 0x10);
    EXPECT_EQ(le32(alias + 28), 0u);
    // The checksum is taken over the alias's eleven bytes as stored. Each long-name slot carries
    // it, and that ties the slots to this alias, so an alias must not change without them.
    const std::uint8_t sum = lfn_checksum(std::span<const std::uint8_t, 11>(alias, 11));
    for (const std::uint8_t* s : {s0, s1}) {
        EXPECT_EQ(s[11], 0x0F);
        EXPECT_EQ(s[12], 0);
        EXPECT_EQ(s[13], sum);
        EXPECT_EQ(le16(s + 26), 0u);
    }
    // The slot behind the entry still marks the end of the directory.
    EXPECT_EQ(root_slot(3)[0], 0x00);
    // The entry's slots share a sector: one write takes them all. The
    // cluster's first sector is cleared, then gets "." and "..".
    EXPECT_EQ(image.writes_of(v.root_start), 1u);
    const std::uint32_t c = first_cluster_of(alias);
    ASSERT_TRUE(cluster_is_data(v, c));
    EXPECT_EQ(image.writes_of(cluster_to_sector(v, c)), 2u);
    // The new cluster is a chain of one, and both copies of the table have to say so.
    EXPECT_EQ(fat_entry(c, 0), 0xFFFFu);
    EXPECT_EQ(fat_entry(c, 1), 0xFFFFu);

    std::array<std::uint8_t, 64> dots{};
    // Twelve bytes: the padded eleven-byte name and the folder attribute 0x10 behind it. Bytes 26
    // and 27 then take the cluster, low byte first.
    std::memcpy(dots.data(), ".          \x10", 12);
    dots[26] = static_cast<std::uint8_t>(c);
    dots[27] = static_cast<std::uint8_t>(c >> 8);
    std::memcpy(dots.data() + 32, "..         \x10", 12);  // the parent is the root: cluster 0
    const std::uint8_t* first = image.sector(cluster_to_sector(v, c));
    EXPECT_EQ(0, std::memcmp(first, dots.data(), 64));
    // Everything behind the dot entries must be zero, or old data in the cluster would be read as
    // entries.
    for (std::uint32_t i = 64; i < SECTOR_SIZE; ++i) ASSERT_EQ(first[i], 0) << i;

    EXPECT_EQ(dir_make(v, "CREATE_FOLDER_TEST"), FS_ERR);
    EXPECT_EQ(dir_make(v, "create_folder_test"), FS_ERR);

    image.reset_counts();
    ASSERT_EQ(file_create(v, "C:\\CREATE_FOLDER_TEST\\created_file.txt"), FS_OK);
    // The entry fits in one sector and an empty file gets no cluster, so the table is not written.
    EXPECT_EQ(image.total_writes(), 1u);
    // Slots 0 and 1 of the folder hold "." and "..", so the first entry begins at slot 2.
    EXPECT_EQ(cluster_slot(c, 2)[0], 0x42);
    EXPECT_EQ(lfn_units(cluster_slot(c, 2)), "txt|#########");
    EXPECT_EQ(cluster_slot(c, 3)[0], 0x01);
    EXPECT_EQ(lfn_units(cluster_slot(c, 3)), "created_file.");
    const std::uint8_t* file = cluster_slot(c, 4);
    // The folder itself has the alias stem CREATE~1 as well. That is no clash, because aliases
    // need to be unique only within one folder.
    EXPECT_EQ(name11(file), "CREATE~1TXT");
    EXPECT_EQ(file[11], 0x20);
    EXPECT_EQ(first_cluster_of(file), 0u);
    EXPECT_EQ(le32(file + 28), 0u);
    EXPECT_EQ(file_create(v, "C:\\CREATE_FOLDER_TEST\\created_file.txt"), FS_ERR);
    EXPECT_EQ(file_create(v, "c:\\create_folder_test\\CREATED_FILE.TXT"), FS_ERR);
    EXPECT_TRUE(file_exists("C:\\CREATE_FOLDER_TEST\\created_file.txt"));
}

TEST_F(CreateTest, TwentySixLevelsEachDotDotNamingItsParent) {
    std::string path;
    // Cluster 0 stands for the root, and it is also what ".." has to hold in a first-level folder.
    std::uint32_t parent = 0;
    for (char letter = 'a'; letter <= 'z'; ++letter) {
        // Builds "a", "a\b", "a\b\c" and so on, so each round resolves a parent one level deeper
        // than the last.
        path += (path.empty() ? "" : "\\") + std::string(1, letter);
        ASSERT_EQ(dir_make(v, path.c_str()), FS_OK) << path;
        const std::uint32_t c = folder_cluster(path.c_str());
        // In the root the new folder is slot 0; in every other parent it follows the two dot
        // entries.
        const std::uint8_t* entry = parent == 0 ? root_slot(0) : cluster_slot(parent, 2);
        EXPECT_EQ(name11(entry), std::string(1, static_cast<char>(letter - 'a' + 'A')) + "          ");
        EXPECT_EQ(entry[11], 0x10);
        EXPECT_EQ(first_cluster_of(entry), c);
        EXPECT_EQ(first_cluster_of(cluster_slot(c, 0)), c);
        EXPECT_EQ(first_cluster_of(cluster_slot(c, 1)), parent);
        parent = c;
    }
    // After the deepest folder a plain name still lands in the root, in slot 1, so resolving long
    // paths has not moved the current directory.
    EXPECT_EQ(dir_make(v, "OK"), FS_OK);
    EXPECT_EQ(name11(root_slot(1)), "OK         ");
}

TEST_F(CreateTest, ShortNamesAreStoredUpperCaseInOneWrite) {
    image.reset_counts();
    ASSERT_EQ(file_create(v, "readme.txt"), FS_OK);
    EXPECT_EQ(image.total_writes(), 1u);
    EXPECT_EQ(name11(root_slot(0)), "README  TXT");
    EXPECT_EQ(root_slot(0)[11], 0x20);
    // Bytes 12 to 31 are zero: no case flags, no times, no cluster and no size.
    for (int i = 12; i < 32; ++i) EXPECT_EQ(root_slot(0)[i], 0) << i;
    EXPECT_EQ(file_create(v, "README.TXT"), FS_ERR);
}

TEST_F(CreateTest, LongNamesOfTwentyNineTwentySixTwentyFiveAndThirteen) {
    struct Case {
        const char* name;
        // In disk order, so the part with the highest number and the 0x40 flag comes first.
        std::vector<std::pair<std::uint8_t, std::string>> slots;  // sequence, units
        const char* alias;
    } cases[] = {
        {"DFDFDFDFDFDFDFDFSDFSDQUIX.TXT",
         {{0x43, "TXT|#########"}, {0x02, "FDFSDFSDQUIX."}, {0x01, "DFDFDFDFDFDFD"}},
         "DFDFDF~1TXT"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZ", {{0x42, "NOPQRSTUVWXYZ"}, {0x01, "ABCDEFGHIJKLM"}}, "ABCDEF~1   "},
        // ABCDEF~1 is taken, in any case; with another extension it is free again.
        {"abcdefghijklmnopqrstuvwxy", {{0x42, "nopqrstuvwxy|"}, {0x01, "abcdefghijklm"}}, "ABCDEF~2   "},
        {"ABCDEFGHI.TXT", {{0x41, "ABCDEFGHI.TXT"}}, "ABCDEF~1TXT"},
    };
    // Runs on through all the cases, as each entry starts right behind the one before. A wrong
    // slot count in one case therefore makes the later ones fail too.
    std::uint32_t slot = 0;
    for (const Case& c : cases) {
        ASSERT_EQ(file_create(v, c.name), FS_OK) << c.name;
        for (const auto& [sequence, units] : c.slots) {
            EXPECT_EQ(root_slot(slot)[0], sequence) << c.name;
            EXPECT_EQ(lfn_units(root_slot(slot)), units) << c.name;
            ++slot;
        }
        EXPECT_EQ(name11(root_slot(slot)), c.alias) << c.name;
        ++slot;
        EXPECT_TRUE(file_exists(c.name)) << c.name;
    }
}

// Whatever is accepted is found again by the same path; what could not be
// found (or would be lost) is refused with nothing written.
TEST_F(CreateTest, NamesAreRefusedUnlessTheirPathFindsThemAgain) {
    // One unit more than the 255 a long name may have.
    const std::string too_long(256, 'n');
    std::string too_many_units;  // 256 units in 768 bytes
    for (int i = 0; i < 256; ++i) too_many_units += "\xE6\x97\xA5";
    const char* refused_files[] = {
        "", ".", "..", "NAME ", "NAME.", "A*B", "a<b", "q?", "p|q", "say\"hi\"", "tab\x01", "del\x7f",
        "C:\\", "C:\\OK\\", "\\", "C:name", too_long.c_str(), too_many_units.c_str(),
        // Not UTF-8: a Latin-1 byte, a lone continuation byte, an overlong form, a surrogate.
        "caf\xE9.txt", "\x80x", "\xC0\xAF", "\xED\xA0\x80",
    };
    for (const char* name : refused_files) {
        // Reset for each name, so a write is charged to the name that caused it.
        image.reset_counts();
        EXPECT_EQ(file_create(v, name), FS_ERR) << name;
        EXPECT_EQ(image.total_writes(), 0u) << name;
    }
    for (const char* name : {"", "A.", "x/y", ".", ".."}) {
        image.reset_counts();
        EXPECT_EQ(dir_make(v, name), FS_ERR) << name;
        EXPECT_EQ(image.total_writes(), 0u) << name;
    }

    const std::string longest(255, 'L');
    const std::string longest_with_ext = std::string(251, 'e') + ".txt";
    std::string longest_cjk;  // 255 units in 765 bytes
    for (int i = 0; i < 255; ++i) longest_cjk += "\xE4\xB8\xAD";
    std::string longest_pairs = "x";  // 1 + 127 pairs of units
    for (int i = 0; i < 127; ++i) longest_pairs += "\xF0\x9F\x98\x80";
    // All of these and the folders below go into the same root. A name added here must not equal
    // an earlier name or alias in any case, and the root must have slots left for it.
    const char* accepted_files[] = {
        "a", "NAME.TX", "A B.TXT", "name with spaces.txt", "x+y", "[bracket]", "semi;colon", "eq=", "co,ma",
        " lead", "Mixed Case Long Name.Doc", longest.c_str(), longest_with_ext.c_str(),
        "FILE.HTML", "AB.LONGEXTENSION", "A.B.C", ".ab", "archive.tar.gz", "caf\xC3\xA9.txt",
        "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E.txt", "emoji \xF0\x9F\x98\x80.txt",
        longest_cjk.c_str(), longest_pairs.c_str(),
    };
    for (const char* name : accepted_files) {
        ASSERT_EQ(file_create(v, name), FS_OK) << name;
        EXPECT_TRUE(file_exists(name)) << name;
        // The second attempt fails only if the lookup finds the stored entry, so it checks the
        // name as the create path sees it.
        EXPECT_EQ(file_create(v, name), FS_ERR) << name;
    }
    for (const char* name : {"sub", "A Folder", "Folder with a long name", "F+1", "DIR.EXT", "My.Docs", "v1.2"}) {
        ASSERT_EQ(dir_make(v, name), FS_OK) << name;
        EXPECT_TRUE(folder_exists(name)) << name;
        EXPECT_EQ(dir_make(v, name), FS_ERR) << name;
    }
}

// The short form is kept for ASCII names that fit 8.3 with each part in one
// case; every other name takes the long form, whose alias is upper case with
// '_' for each character a short entry cannot hold.
TEST_F(CreateTest, ShortOrLongFormAndWhatTheListingShows) {
    struct Case {
        const char* name;
        // Counts the alias as well, so 1 means the short form.
        std::uint32_t slots;
        const char* stored;  // the short entry or the alias
        const char* listed;
    };
    const Case cases[] = {
        {"readme.txt", 1, "README  TXT", "README.TXT"},
        {"lower.TXT", 1, "LOWER   TXT", "LOWER.TXT"},
        {"img_0002.jpg", 1, "IMG_0002JPG", "IMG_0002.JPG"},
        {"a.b", 1, "A       B  ", "A.B"},
        {"ReadMe.md", 2, "README~1MD ", "ReadMe.md"},
        {"notes.Txt", 2, "NOTES~1 TXT", "notes.Txt"},
        {"report.docx", 2, "REPORT~1DOC", "report.docx"},
        {"archive.tar.gz", 3, "ARCHIV~1TAR", "archive.tar.gz"},
        {".profile", 2, "~1      PRO", ".profile"},
        {"My.Docs", 2, "MY~1    DOC", "My.Docs"},
        {"Caf\xC3\xA9.txt", 2, "CAF_~1  TXT", "Caf\xC3\xA9.txt"},
        {"\xE4\xB8\xAD.txt", 2, "_~1     TXT", "\xE4\xB8\xAD.txt"},
        {"\xF0\x9F\x98\x80 x.txt", 2, "__X~1   TXT", "\xF0\x9F\x98\x80 x.txt"},
    };
    std::uint32_t slot = 0;
    for (const Case& c : cases) {
        ASSERT_EQ(file_create(v, c.name), FS_OK) << c.name;
        slot += c.slots;
        // After adding this case's slots, the last one used is the short entry or the alias.
        const std::uint8_t* entry = root_slot(slot - 1);
        EXPECT_EQ(name11(entry), c.stored) << c.name;
        EXPECT_EQ(entry[12], 0) << c.name;  // this build writes no case flags
        EXPECT_TRUE(file_exists(c.name)) << c.name;
    }
    // The long-name slots hold UTF-16 units, a pair for a character past the
    // first 65,536.
    const std::uint8_t* emoji = root_slot(slot - 2);
    EXPECT_EQ(le16(emoji + 1), 0xD83Du);
    EXPECT_EQ(le16(emoji + 3), 0xDE00u);
    EXPECT_EQ(le16(emoji + 5), u' ');

    std::vector<std::string> listed;
    std::array<char, ENTRY_TEXT_BYTES> text{};
    std::uint8_t attr = 0;
    ListingState listing;
    // resume is 0 for the first call, which starts the listing, and 1 afterwards to continue it
    // from the same ListingState. The name begins at the fourth character of each text.
    for (std::uint8_t resume = 0; dir_list_next(v, listing, text, resume, attr) == FS_OK; resume = 1) listed.emplace_back(text.data() + 3);
    std::vector<std::string> expected;
    for (const Case& c : cases) expected.emplace_back(c.listed);
    EXPECT_EQ(listed, expected);

    TempDir dir;
    image.save(dir / "names.img");
    // An outside check of the whole image, as the tests above read the entries only through this
    // project's own code and helpers.
    const FsckReport fsck = fsck_image(dir / "names.img");
    EXPECT_TRUE(fsck.clean) << fsck.output;
}

// A name is held by a file or a folder alike, but never by a volume label.
TEST_F(CreateTest, NamesHeldByEitherKindButNotByALabel) {
    DirArea root = DirArea::root(image);
    // The label takes slot 0 and "x" slot 1. "Folder" has mixed case, so it takes slots 2 and 3,
    // and "mylabel" lands in slot 4.
    root.add_short("MYLABEL", ATTR_VOLUME_LABEL);
    ASSERT_EQ(file_create(v, "x"), FS_OK);
    EXPECT_EQ(dir_make(v, "X"), FS_ERR);
    ASSERT_EQ(dir_make(v, "Folder"), FS_OK);
    EXPECT_EQ(file_create(v, "FOLDER"), FS_ERR);
    EXPECT_EQ(file_create(v, "FOLDER~1"), FS_ERR);  // held by the folder's alias
    ASSERT_EQ(file_create(v, "mylabel"), FS_OK);
    EXPECT_EQ(name11(root_slot(4)), "MYLABEL    ");
    EXPECT_EQ(root_slot(4)[11], ATTR_ARCHIVE);
    // The search meets the label first under the same name and has to pass it to reach the file in
    // slot 4.
    EXPECT_EQ(file_delete(v, "MYLABEL"), FS_OK);
    EXPECT_EQ(root_slot(0)[11], ATTR_VOLUME_LABEL);  // the label itself is never touched
    // The first byte would be 0xE5 had the label been deleted in place of the file.
    EXPECT_EQ(root_slot(0)[0], 'M');
}

// A short entry holding a space would read back cut at the space.
TEST_F(CreateTest, ShortLengthNamesWithForbiddenCharactersTakeTheLongForm) {
    ASSERT_EQ(file_create(v, "A B"), FS_OK);
    EXPECT_EQ(root_slot(0)[0], 0x41);
    EXPECT_EQ(lfn_units(root_slot(0)), "A B|#########");
    EXPECT_EQ(name11(root_slot(1)), "A_B~1      ");
    EXPECT_TRUE(file_exists("A B"));
    // The alias is A_B~1, so no part of the entry may answer to the name cut at its space.
    EXPECT_FALSE(file_exists("A"));
    ASSERT_EQ(file_create(v, "a+b.c"), FS_OK);
    EXPECT_EQ(name11(root_slot(3)), "A_B~1   C  ");
}

TEST_F(CreateTest, AliasTailsAreTheLowestFreeInTheFolder) {
    ASSERT_EQ(dir_make(v, "D"), FS_OK);
    const std::uint32_t d = folder_cluster("D");
    for (int i = 1; i <= 12; ++i) {
        const std::string name = "D\\LongFileName" + std::to_string(i) + ".txt";
        ASSERT_EQ(file_create(v, name.c_str()), FS_OK) << name;
    }
    std::vector<std::string> expected = {".          ", "..         "};
    // A tail of one digit leaves six characters of the name; from ~10 on only five fit, because
    // stem and tail share the eight bytes of the base.
    for (int i = 1; i <= 9; ++i) expected.push_back("LONGFI~" + std::to_string(i) + "TXT");
    for (int i = 10; i <= 12; ++i) expected.push_back("LONGF~" + std::to_string(i) + "TXT");
    EXPECT_EQ(short_names(d), expected);

    // Tails are compared without regard to case, per extension.
    ASSERT_EQ(file_delete(v, "D\\LongFileName3.txt"), FS_OK);
    ASSERT_EQ(file_create(v, "D\\LONGFILENAME_again.TXT"), FS_OK);
    ASSERT_EQ(file_create(v, "D\\longfilename_more.TXT"), FS_OK);
    ASSERT_EQ(file_create(v, "D\\LongFileName1.doc"), FS_OK);
    const std::vector<std::string> names = short_names(d);
    // Compared as sets, since the new entries may reuse the deleted slots and so change the order.
    std::set<std::string> want(expected.begin(), expected.end());
    want.insert({"LONGF~13TXT", "LONGFI~1DOC"});  // ~3 is taken again
    EXPECT_EQ(std::set<std::string>(names.begin(), names.end()), want);
    // A set hides duplicates, so the sizes are compared to show that no alias was given twice.
    EXPECT_EQ(names.size(), want.size());

    // A short name that an alias already holds is taken.
    image.reset_counts();
    // LongFileName1.txt has a long name of its own, but its alias also occupies this one. A second
    // entry with the same short name would make the path ambiguous.
    EXPECT_EQ(file_create(v, "D\\LONGFI~1.TXT"), FS_ERR);
    EXPECT_EQ(file_create(v, "D\\longfi~2.txt"), FS_ERR);
    EXPECT_EQ(image.total_writes(), 0u);
    EXPECT_EQ(file_create(v, "D\\LONGFI~4.TXT"), FS_ERR);
    EXPECT_EQ(file_create(v, "D\\LONGFI~1.DAT"), FS_OK);
}

// More aliases of one name than one search of the folder keeps track of:
// the lowest free tail is still the one taken, past the first thousand.
TEST_F(CreateTest, TheLowestFreeTailPastAThousandAliases) {
    DirArea root = DirArea::root(image);
    DirArea d = make_subdir(root, "D", {100, 101});
    // Shortens the stem so that stem, '~' and digits fill eight characters: tail 7 gives LONGNA~7
    // and tail 1026 gives LON~1026.
    const auto alias = [](std::uint32_t tail) {
        const std::string digits = std::to_string(tail);
        return std::string("LONGNA").substr(0, 7 - digits.size()) + "~" + digits + ".TXT";
    };
    for (std::uint32_t tail = 1; tail <= 1030; ++tail) {
        // Leaves one gap at 1026. The first new file has to find it, and the second then has to go
        // past the highest tail, to 1031.
        if (tail != 1026) d.add_short(alias(tail), ATTR_ARCHIVE);
    }
    ASSERT_EQ(file_create(v, "D\\LongNameForWindows.txt"), FS_OK);
    ASSERT_EQ(file_create(v, "D\\LongNameForDoors.txt"), FS_OK);
    const std::vector<std::string> names = short_names(100);
    // The two dot entries, the 1,029 aliases laid out above and the two new files.
    ASSERT_EQ(names.size(), 2u + 1029u + 2u);
    // No slot in the folder was deleted, so new entries are appended and the last two names are
    // the new ones.
    EXPECT_EQ(names[names.size() - 2], "LON~1026TXT");
    EXPECT_EQ(names.back(), "LON~1031TXT");
}

// Files and folders share one set of names, so the check for a taken name must look at both kinds
// and not only at the kind being made.
TEST_F(CreateTest, ANameOfTheOtherKindBlocksAShortName) {
    ASSERT_EQ(file_create(v, "FOO"), FS_OK);
    ASSERT_EQ(dir_make(v, "BAR"), FS_OK);
    image.reset_counts();
    EXPECT_EQ(dir_make(v, "foo"), FS_ERR);
    EXPECT_EQ(file_create(v, "bar"), FS_ERR);
    EXPECT_EQ(image.total_writes(), 0u);
    EXPECT_EQ(short_names(0), (std::vector<std::string>{"FOO        ", "BAR        "}));
}

TEST_F(CreateTest, AMissingParentOrAFileAsParentWritesNothing) {
    // An empty file has first cluster 0, the number that also stands for the root. If it were
    // followed as a folder, the new entry would end up in the root.
    ASSERT_EQ(file_create(v, "LONGFILENAME1"), FS_OK);
    ASSERT_EQ(file_create(v, "PLAIN"), FS_OK);
    const std::uint32_t free_before = free_clusters();
    for (const char* path : {"C:\\NOPE\\X", "NOPE\\X", "\\NOPE\\DEEPER\\X", "LONGFILENAME1\\X", "C:\\LONGFILENAME1\\X"}) {
        image.reset_counts();
        EXPECT_EQ(dir_make(v, path), FS_ERR) << path;
        EXPECT_EQ(file_create(v, path), FS_ERR) << path;
        EXPECT_EQ(image.total_writes(), 0u) << path;
    }
    // No cluster may stay allocated for a folder whose parent turned out to be missing.
    EXPECT_EQ(free_clusters(), free_before);
}

// With a long current directory, a relative path can be too long to resolve
// while its parent is not: nothing may be made that its own path cannot find.
TEST_F(CreateTest, APathTooLongToResolveMakesNothing) {
    const std::string a(120, 'a');
    const std::string b(120, 'b');
    const std::string cwd = "C:\\" + a + "\\" + b;  // 244 characters
    ASSERT_EQ(dir_make(v, ("C:\\" + a).c_str()), FS_OK);
    ASSERT_EQ(dir_make(v, cwd.c_str()), FS_OK);
    ASSERT_EQ(dir_make(v, (cwd + "\\SUB").c_str()), FS_OK);
    // The current directory is set by hand, so path, cluster and the subfolder mark have to be
    // changed together to describe the same folder.
    std::strcpy(v.cwd_path.data(), cwd.c_str());
    v.cwd_cluster = folder_cluster(cwd.c_str());
    v.cwd_in_subdir = 1;
    image.reset_counts();
    // The parent, cwd plus "\SUB", has 248 characters and resolves, while the full path has 265
    // with its separator. Checking the parent alone would create an entry that its own path cannot
    // reach.
    EXPECT_EQ(file_create(v, "SUB\\ABCDEFGHIJKLMNOP"), FS_ERR);  // 244 + 20 characters
    EXPECT_EQ(dir_make(v, "SUB\\ABCDEFGHIJKLMNOP"), FS_ERR);
    EXPECT_EQ(image.total_writes(), 0u);
    // Nine characters more than cwd and a separator make 254, which still resolves.
    ASSERT_EQ(file_create(v, "SUB\\SHORT"), FS_OK);
    EXPECT_TRUE(file_exists("SUB\\SHORT"));
    EXPECT_TRUE(file_exists((cwd + "\\SUB\\SHORT").c_str()));
}

TEST_F(CreateTest, RootAndDriveRootAndRelativeParents) {
    ASSERT_EQ(dir_make(v, "\\TOP"), FS_OK);
    ASSERT_EQ(dir_make(v, "C:\\TOP\\MID"), FS_OK);
    ASSERT_EQ(file_create(v, "TOP\\MID\\LEAF.TXT"), FS_OK);
    ASSERT_EQ(file_create(v, "\\TOP\\A long name.txt"), FS_OK);
    // Checked by absolute path, so each entry is shown to be where intended however its parent was
    // written.
    EXPECT_TRUE(file_exists("C:\\TOP\\MID\\LEAF.TXT"));
    EXPECT_TRUE(file_exists("C:\\TOP\\A long name.txt"));
}

TEST_F(CreateTest, FreeSlotRunAcrossASectorBoundary) {
    // Fills slots 0 to 13 of the root, the end being exclusive, so 14 and 15 are the last free
    // slots of the first sector.
    fill_slots(0, 0, 14);
    // The search begins at v.cursor, so the folder has to be resolved first.
    ASSERT_EQ(path_resolve(v, "C:\\", Kind::DIR), FS_OK);
    std::array<std::uint8_t, SECTOR_SIZE> buffer{};
    image.reset_counts();
    ASSERT_EQ(dir_find_free_slots(v, 3, buffer), FS_OK);
    EXPECT_EQ(image.total_reads(), 2u);  // each sector once; moves within a sector read nothing
    // The cursor goes back to the first slot of the run, but the buffer still holds the sector
    // where the run ended. A caller that writes at the cursor has to read that sector again first.
    EXPECT_EQ(v.cursor.sector, v.root_start);
    EXPECT_EQ(v.cursor.offset, 14 * 32u);
    EXPECT_EQ(0, std::memcmp(buffer.data(), image.sector(v.root_start + 1), SECTOR_SIZE));

    ASSERT_EQ(file_create(v, "Fourteen chars"), FS_OK);  // two long-name slots and the alias
    EXPECT_EQ(root_slot(14)[0], 0x42);
    EXPECT_EQ(root_slot(15)[0], 0x01);
    EXPECT_EQ(name11(root_slot(16)), "FOURTE~1   ");
    EXPECT_TRUE(file_exists("Fourteen chars"));
}

TEST_F(CreateTest, DeletedAndNeverUsedSlotsAreReused) {
    fill_slots(0, 0, 3);
    // 0xE5 as first byte marks a deleted slot.
    root_slot(1)[0] = 0xE5;
    ASSERT_EQ(file_create(v, "NEW"), FS_OK);
    EXPECT_EQ(name11(root_slot(1)), "NEW        ");
    // Never-used slots followed by more slots count like any free slot.
    root_slot(2)[0] = 0xE5;
    fill_slots(0, 5, 6);
    ASSERT_EQ(file_create(v, "AN ENTRY OF THREE SLOTS"), FS_OK);
    EXPECT_EQ(root_slot(2)[0], 0x42);
    EXPECT_EQ(name11(root_slot(4)), "AN_ENT~1   ");
}

TEST_F(CreateTest, AFullSubfolderGrowsByOneClearedCluster) {
    ASSERT_EQ(dir_make(v, "GROW"), FS_OK);
    const std::uint32_t g = folder_cluster("GROW");
    const std::uint32_t per_cluster = v.sectors_per_cluster * 16u;
    fill_slots(g, 2, per_cluster - 2);  // two free slots at the end; three are needed
    ASSERT_EQ(file_create(v, "GROW\\two slots + alias"), FS_OK);
    // The old last cluster must point to the new one, the new one must end the chain, and both
    // table copies must agree.
    const std::uint32_t next = fat_entry(g);
    ASSERT_TRUE(cluster_is_data(v, next));
    EXPECT_EQ(fat_entry(next), 0xFFFFu);
    EXPECT_EQ(fat_entry(g, 1), next);
    EXPECT_EQ(cluster_slot(g, per_cluster - 2)[0], 0x42);
    EXPECT_EQ(cluster_slot(g, per_cluster - 1)[0], 0x01);
    // The entry spans two clusters: its long-name slots end the old one and its alias starts the
    // new one.
    EXPECT_EQ(name11(cluster_slot(next, 0)), "TWO_SL~1   ");
    EXPECT_EQ(cluster_slot(next, 1)[0], 0x00);
    EXPECT_TRUE(file_exists("GROW\\two slots + alias"));

    // Every slot in use: the entry starts the new cluster.
    fill_slots(next, 1, per_cluster);
    ASSERT_EQ(file_create(v, "GROW\\X.Y"), FS_OK);
    const std::uint32_t third = fat_entry(next);
    ASSERT_TRUE(cluster_is_data(v, third));
    EXPECT_EQ(name11(cluster_slot(third, 0)), "X       Y  ");
    EXPECT_TRUE(file_exists("GROW\\X.Y"));
}

TEST_F(CreateTest, AFullRootRefusesAndAFolderGivesItsClusterBack) {
    fill_slots(0, 0, v.root_entry_count - 1);
    ASSERT_EQ(file_create(v, "LAST"), FS_OK);  // the very last slot of the root area
    EXPECT_EQ(name11(root_slot(v.root_entry_count - 1)), "LAST       ");
    // Taken after LAST was created, so the refused calls below are compared with the full root.
    std::vector<std::uint8_t> before(image.sector(v.root_start),
                                     image.sector(v.root_start + v.root_sectors));
    const std::uint32_t free_before = free_clusters();
    EXPECT_EQ(file_create(v, "MORE"), FS_ERR);
    EXPECT_EQ(file_create(v, "a long name that needs slots"), FS_ERR);
    // A folder needs a cluster as well as a slot. The unchanged free count shows that no cluster
    // stays taken when there is no slot for the entry.
    EXPECT_EQ(dir_make(v, "FOLDER"), FS_ERR);
    EXPECT_EQ(free_clusters(), free_before);
    EXPECT_EQ(0, std::memcmp(before.data(), image.sector(v.root_start), before.size()));
}

TEST_F(CreateTest, AFullVolumeRefusesAFolderAndAGrowthWithNothingChanged) {
    ASSERT_EQ(dir_make(v, "SUB"), FS_OK);
    const std::uint32_t s = folder_cluster("SUB");
    // No slot is left in SUB, so one more entry there would need a new cluster.
    fill_slots(s, 2, v.sectors_per_cluster * 16u);
    for (std::uint32_t c = 2; c < v.cluster_count + 2; ++c) {
        for (std::uint32_t copy = 0; copy < 2; ++copy) {
            // A table sector holds 256 two-byte entries: cluster 300 is in sector 1 of the copy,
            // at byte 44 * 2 = 88.
            std::uint8_t* p = image.sector(v.fat1_start + copy * v.sectors_per_fat + c / 256) + (c % 256) * 2;
            // Only free entries are marked as used, so the chain of SUB itself stays intact.
            if (p[0] == 0 && p[1] == 0) p[0] = p[1] = 0xFF;
        }
    }
    EXPECT_EQ(dir_make(v, "NEW"), FS_ERR);
    EXPECT_EQ(file_create(v, "SUB\\MORE"), FS_ERR);
    // SUB still ends at its own cluster, so the failed growth left no link behind.
    EXPECT_EQ(fat_entry(s), 0xFFFFu);
    EXPECT_EQ(root_slot(1)[0], 0x00);
}

// A full folder whose chain loops back on itself, or links to a free entry,
// is refused in bounded time and gets no cluster.
TEST_F(CreateTest, DamagedFolderChainsAreNeverGrown) {
    ASSERT_EQ(dir_make(v, "LOOP"), FS_OK);
    ASSERT_EQ(dir_make(v, "BROKEN"), FS_OK);
    const std::uint32_t loop = folder_cluster("LOOP");
    const std::uint32_t broken = folder_cluster("BROKEN");
    const std::uint32_t per_cluster = v.sectors_per_cluster * 16u;
    // Both folders are full, so the search for a free slot has to follow the damaged link.
    fill_slots(loop, 2, per_cluster);
    fill_slots(broken, 2, per_cluster);
    for (std::uint32_t copy = 0; copy < 2; ++copy) {
        std::uint8_t* l = image.sector(v.fat1_start + copy * v.sectors_per_fat + loop / 256) + (loop % 256) * 2;
        l[0] = static_cast<std::uint8_t>(loop);
        l[1] = static_cast<std::uint8_t>(loop >> 8);
        std::uint8_t* b = image.sector(v.fat1_start + copy * v.sectors_per_fat + broken / 256) + (broken % 256) * 2;
        b[0] = 0;
        b[1] = 0;
    }
    // Counted after the damage, since the zeroed entry of BROKEN now reads as free itself.
    const std::uint32_t free_before = free_clusters();
    EXPECT_EQ(file_create(v, "LOOP\\NEW"), FS_ERR);
    // A long name needs a run of several slots, so both the single-slot search and the run search
    // meet the damage.
    EXPECT_EQ(file_create(v, "LOOP\\A long new name"), FS_ERR);
    EXPECT_EQ(file_create(v, "BROKEN\\NEW"), FS_ERR);
    EXPECT_EQ(file_create(v, "BROKEN\\A long new name"), FS_ERR);
    EXPECT_EQ(free_clusters(), free_before);
}

TEST(CreateUnmounted, EveryOperationFailsWithoutWriting) {
    TestVolume image;
    VolumeState& v = image.v;
    fs_init(v, test_mount_options());  // a blank image: nothing mounts
    // Everything below depends on this: with a mounted volume the calls could fail for other
    // reasons.
    ASSERT_FALSE(vol_mounted(v));
    image.reset_counts();
    EXPECT_EQ(dir_make(v, "C:\\A"), FS_ERR);
    EXPECT_EQ(file_create(v, "B.TXT"), FS_ERR);
    EXPECT_EQ(file_delete(v, "B.TXT"), FS_ERR);
    EXPECT_EQ(dir_remove(v, "A"), FS_ERR);
    EXPECT_EQ(file_rename(v, "B.TXT", "C.TXT"), FS_ERR);
    std::array<std::uint8_t, SECTOR_SIZE> buffer{};
    // The inner steps are called directly too, as they must refuse by themselves and not rely on a
    // caller having checked the mount.
    EXPECT_EQ(dir_find_free_slots(v, 1, buffer), FS_ERR);
    EXPECT_EQ(dir_mark_deleted(v, buffer), FS_ERR);
    EXPECT_EQ(dir_create_entry(v, "X", ATTR_ARCHIVE, 0, 0), FS_ERR);
    EXPECT_EQ(image.total_writes(), 0u);
}

}  // namespace
