// Path resolution: the forms of a path, its limits, element splitting, and
// what the cursor and the found entry hold afterwards.
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <string_view>

#include "dir_builder.h"

namespace fat16::test {
namespace {

// Root: A (cluster 5) holding F.TXT, B (6) and created_file.txt; G.TXT;
// "Long Folder Name" (7); DIR.EXT (8); notes.html; two DUP.TXT; 1ABC.TXT.
// A long-named folder (9) sized for the length limits, and one inside A (10).
class PathResolve : public ::testing::Test {
protected:
    void SetUp() override {
        format_and_mount(image);
        DirArea root = DirArea::root(image);
        DirArea a = make_subdir(root, "A", {5});
        f_slot = a.add_short("F.TXT", 0x20, 20, 300);
        make_subdir(a, "B", {6}, 5);
        a.add_long("created_file.txt", "CREATE~1.TXT", 0x20, 21, 5);
        g_slot = root.add_short("G.TXT", 0x20, 22, 400);
        DirArea lf = make_subdir(root, "Long Folder Name", {7}, 0, "LONGFO~1");
        lf.add_short("IN.TXT", 0x20, 23, 1);
        make_subdir(root, "DIR.EXT", {8});
        root.add_long("notes.html", "NOTES~1.HTM", 0x20, 24);
        root.add_short("DUP.TXT", 0x20, 25);
        root.add_short("DUP.TXT", 0x20, 26);
        root.add_short("1ABC.TXT", 0x20, 27);

        DirArea deep = make_subdir(root, letters(200), {9}, 0, "AAAAAA~1");
        deep.add_long(letters(57, 'A'), "FIFTY7~1", 0x20, 28);
        deep.add_long(letters(56, 'A'), "FIFTY6~1", 0x20, 29);
        DirArea deep_a = make_subdir(a, letters(200, 'A'), {10}, 5, "NNNNNN~1");
        deep_a.add_long(letters(55, 'A'), "FIFTY5~1", 0x20, 30);
        deep_a.add_long(letters(56, 'A'), "FIFTY6~1", 0x20, 31);
    }

    std::uint8_t resolve(Kind kind, const std::string& path) {
        return path_resolve(v, path.c_str(), kind);
    }

    TestVolume image;
    VolumeState& v = image.v;
    std::uint32_t f_slot = 0;
    std::uint32_t g_slot = 0;
};

TEST_F(PathResolve, RootFormsLeaveTheCursorOnTheRootsFirstSlot) {
    for (const char* path : {"C:\\", "\\", "c:\\"}) {
        v.found = FoundEntry{.attr = 5, .first_cluster = 111, .size = 222, .entry_sector = 333, .entry_offset = 444};
        v.cursor = DirCursor{99, 1, 64, 1};
        ASSERT_EQ(resolve(Kind::DIR, path), FS_OK) << path;
        EXPECT_EQ(v.cursor.sector, v.root_start);
        EXPECT_EQ(v.cursor.offset, 0u);
        EXPECT_EQ(v.cursor.in_chain, 0);
        EXPECT_EQ(v.cursor.cluster, 99u);
        EXPECT_EQ(v.found.first_cluster, 111u);
        EXPECT_EQ(v.found.entry_sector, 333u);
    }
    // An empty text names nothing at all.
    EXPECT_EQ(resolve(Kind::FILE, ""), FS_ERR);
    EXPECT_EQ(path_resolve(v, nullptr, Kind::FILE), FS_ERR);
}

TEST_F(PathResolve, FileSearchLeavesTheCursorJustPastTheShortEntry) {
    const std::string lower = "c:\\a\\f.txt";
    ASSERT_EQ(resolve(Kind::FILE, lower), FS_OK);
    EXPECT_EQ(lower, "c:\\a\\f.txt");  // the caller's text is not touched
    EXPECT_EQ(v.found.first_cluster, 20u);
    EXPECT_EQ(v.found.size, 300u);
    EXPECT_EQ(v.found.attr, 0x20);
    EXPECT_EQ(v.found.entry_sector, cluster_to_sector(v, 5));
    EXPECT_EQ(v.found.entry_offset, f_slot * 32);
    EXPECT_EQ(v.cursor.in_chain, 1);
    EXPECT_EQ(v.cursor.cluster, 5u);
    EXPECT_EQ(v.cursor.offset, (f_slot + 1) * 32);

    ASSERT_EQ(resolve(Kind::FILE, "\\G.TXT"), FS_OK);
    EXPECT_EQ(v.found.first_cluster, 22u);
    EXPECT_EQ(v.found.size, 400u);
    EXPECT_EQ(v.cursor.in_chain, 0);
    EXPECT_EQ(v.cursor.sector, v.root_start);
    EXPECT_EQ(v.cursor.offset, (g_slot + 1) * 32);
}

TEST_F(PathResolve, DirectorySearchSetsInChainEvenInTheRootArea) {
    v.cursor.cluster = 1234;
    ASSERT_EQ(resolve(Kind::DIR, "C:\\A"), FS_OK);
    EXPECT_EQ(v.cursor.in_chain, 1);
    EXPECT_EQ(v.found.first_cluster, 5u);
    EXPECT_EQ(v.cursor.sector, v.root_start);
    EXPECT_EQ(v.cursor.cluster, 1234u);  // the root belongs to no chain

    ASSERT_EQ(resolve(Kind::DIR, "C:\\A\\B"), FS_OK);
    EXPECT_EQ(v.cursor.in_chain, 1);
    EXPECT_EQ(v.found.first_cluster, 6u);
    EXPECT_EQ(v.cursor.cluster, 5u);
    EXPECT_EQ(v.found.entry_sector, cluster_to_sector(v, 5));
}

TEST_F(PathResolve, WhatMatchesAndWhatDoesNot) {
    struct Case {
        Kind kind;
        const char* path;
        std::uint8_t status;
        std::uint32_t first_cluster;
    };
    const Case cases[] = {
        {Kind::FILE, "C:\\A\\created_file.txt", FS_OK, 21},  // by its long name
        {Kind::FILE, "C:\\A\\CREATED_FILE.TXT", FS_OK, 21},
        {Kind::FILE, "C:\\A\\create~1.txt", FS_OK, 21},     // and by its alias
        {Kind::FILE, "C:\\long folder name\\in.txt", FS_OK, 23},
        {Kind::FILE, "C:\\LONGFO~1\\IN.TXT", FS_OK, 23},
        {Kind::DIR, "C:\\LONGFO~1", FS_OK, 7},
        {Kind::FILE, "C:\\DUP.TXT", FS_OK, 25},             // the first of two
        {Kind::DIR, "C:\\A.X\\B", FS_ERR, 0},                // an element is the whole name
        {Kind::DIR, "C:\\A.X", FS_ERR, 0},
        {Kind::DIR, "C:\\DIR", FS_ERR, 0},
        {Kind::DIR, "C:\\dir.ext", FS_OK, 8},                 // a folder with an extension
        {Kind::FILE, "C:\\notes.HTML", FS_OK, 24},          // four extension characters
        {Kind::FILE, "C:\\NOTES~1.HTM", FS_OK, 24},
        {Kind::FILE, "C:\\NOTES", FS_ERR, 0},
        {Kind::FILE, "C:\\A\\", FS_ERR, 0},                  // trailing backslash: an empty element
        {Kind::DIR, "C:\\A\\", FS_ERR, 0},
        {Kind::FILE, "C:\\A\\\\F.TXT", FS_ERR, 0},
        {Kind::DIR, "C:\\.", FS_ERR, 0},
        {Kind::DIR, "C:\\A\\..", FS_ERR, 0},
        {Kind::FILE, "C:\\MISSING.TXT", FS_ERR, 0},
        {Kind::DIR, "C:\\G.TXT", FS_ERR, 0},                 // a file is not a directory
        {Kind::FILE, "C:\\A", FS_ERR, 0},                    // nor a directory a file
        {Kind::FILE, "C:\\G.TXT\\X", FS_ERR, 0},
        {Kind::FILE, "C:G.TXT", FS_ERR, 0},                  // a drive without its backslash
        {Kind::FILE, "1abc.txt", FS_OK, 27},                  // relative from the root
        {Kind::FILE, "a\\f.txt", FS_OK, 20},
    };
    for (const Case& c : cases) {
        v.found.first_cluster = 0;
        EXPECT_EQ(resolve(c.kind, c.path), c.status) << c.path;
        if (c.status == FS_OK) {
            EXPECT_EQ(v.found.first_cluster, c.first_cluster) << c.path;
        }
    }
}

TEST_F(PathResolve, ElementsAreTheWholeTextBetweenBackslashes) {
    struct Case {
        const char* text;
        std::uint8_t status;
        const char* name;
        std::uint32_t consumed;
    };
    const Case cases[] = {
        {"A.B.C", FS_LAST_ELEMENT, "A.B.C", 5},
        {"DIR\\REST", FS_OK, "DIR", 4},
        {"X.Y\\", FS_OK, "X.Y", 4},
        {"README.TEXT", FS_LAST_ELEMENT, "README.TEXT", 11},
        {".profile", FS_LAST_ELEMENT, ".profile", 8},
        {"Caf\xC3\xA9\\x", FS_OK, "Caf\xC3\xA9", 6},
        {"\\REST", FS_ERR, nullptr, 0},  // empty
        {".", FS_ERR, nullptr, 0},
        {"..\\X", FS_ERR, nullptr, 0},
        {"a\xE9", FS_ERR, nullptr, 0},    // not UTF-8
        {"\xED\xA0\x80", FS_ERR, nullptr, 0},  // a surrogate spelt in UTF-8
    };
    for (const Case& c : cases) {
        std::string_view name;
        std::uint32_t consumed = 99;
        ASSERT_EQ(path_next_element(c.text, name, consumed), c.status) << c.text;
        if (c.status == FS_ERR) continue;
        EXPECT_EQ(name, c.name);
        EXPECT_EQ(consumed, c.consumed);
    }
    // The name limit counts UTF-16 units: 255 of them fit whatever their
    // bytes, one more is refused, never written past the buffer.
    struct Limit {
        std::string unit;  // one character's UTF-8
        std::size_t units_each;
    };
    for (const Limit& l : {Limit{"N", 1}, Limit{"\xE6\x97\xA5", 1}, Limit{"\xF0\x9D\x84\x9E", 2}}) {
        std::string fits;
        while ((fits.size() / l.unit.size() + 1) * l.units_each <= 255) fits += l.unit;
        std::string_view name;
        std::uint32_t consumed = 0;
        EXPECT_EQ(path_next_element(fits.c_str(), name, consumed), FS_LAST_ELEMENT) << l.unit;
        EXPECT_EQ(std::string(name), fits);
        const std::string over = fits + l.unit + "x";
        EXPECT_EQ(path_next_element(over.c_str(), name, consumed), FS_ERR) << l.unit;
    }
    EXPECT_EQ(resolve(Kind::FILE, "C:\\" + std::string(256, 'N')), FS_ERR);
}

TEST_F(PathResolve, LengthLimitsOfEachForm) {
    const std::string deep = letters(200);
    // Root-absolute: 259 characters accepted, 260 refused.
    const std::string root_259 = "\\" + deep + "\\" + letters(57, 'A');
    ASSERT_EQ(root_259.size(), 259u);
    EXPECT_EQ(resolve(Kind::FILE, root_259), FS_OK);
    EXPECT_EQ(v.found.first_cluster, 28u);
    EXPECT_EQ(resolve(Kind::FILE, root_259 + "B"), FS_PATH_TOO_LONG);
    // Drive-absolute: the same limit, "C:" not counted: 261 characters
    // accepted, 262 refused.
    const std::string drive_260 = "C:\\" + deep + "\\" + letters(56, 'A');
    ASSERT_EQ(drive_260.size(), 260u);
    EXPECT_EQ(resolve(Kind::FILE, drive_260), FS_OK);
    EXPECT_EQ(v.found.first_cluster, 29u);
    EXPECT_EQ(resolve(Kind::FILE, "C:" + root_259), FS_OK);
    EXPECT_EQ(v.found.first_cluster, 28u);
    EXPECT_EQ(resolve(Kind::FILE, "C:" + root_259 + "B"), FS_PATH_TOO_LONG);
    // Relative from C:\A: the path and the current directory together at
    // most 260, so 256 characters are accepted and 257 refused.
    str_copy("C:\\A", v.cwd_path.data());
    v.cwd_in_subdir = 1;
    v.cwd_cluster = 5;
    const std::string rel_256 = letters(200, 'A') + "\\" + letters(55, 'A');
    ASSERT_EQ(rel_256.size(), 256u);
    EXPECT_EQ(resolve(Kind::FILE, rel_256), FS_OK);
    EXPECT_EQ(v.found.first_cluster, 30u);
    const std::string rel_257 = letters(200, 'A') + "\\" + letters(56, 'A');
    v.cursor = DirCursor{1, 2, 3, 0};
    EXPECT_EQ(resolve(Kind::FILE, rel_257), FS_PATH_TOO_LONG);
    EXPECT_EQ(v.cursor.sector, 2u);  // refused before anything moved
    // Over 260 whatever the form; the text is not read to its end.
    EXPECT_EQ(resolve(Kind::FILE, std::string(100000, 'X')), FS_PATH_TOO_LONG);
    // The limit counts UTF-16 units, not bytes: 258 two-byte characters after
    // "C:\" are within it (and simply not there), one more is not.
    std::string accents;
    for (int i = 0; i < 258; ++i) accents += "\xC3\xA9";
    EXPECT_EQ(resolve(Kind::FILE, "C:\\" + accents), FS_ERR);
    EXPECT_EQ(resolve(Kind::FILE, "C:\\" + accents + "\xC3\xA9"), FS_PATH_TOO_LONG);
}

TEST_F(PathResolve, RelativePathsStartAtTheCurrentDirectory) {
    str_copy("C:\\A", v.cwd_path.data());
    v.cwd_in_subdir = 1;
    v.cwd_cluster = 5;
    EXPECT_EQ(resolve(Kind::FILE, "f.txt"), FS_OK);
    EXPECT_EQ(v.found.first_cluster, 20u);
    EXPECT_EQ(resolve(Kind::DIR, "b"), FS_OK);
    EXPECT_EQ(v.found.first_cluster, 6u);
    EXPECT_EQ(resolve(Kind::FILE, "g.txt"), FS_ERR);
    EXPECT_EQ(resolve(Kind::FILE, "_g.txt"), FS_ERR);  // relative too, not searched from a stale cursor
    // A damaged current cluster is refused rather than addressed.
    v.cwd_cluster = 0;
    EXPECT_EQ(resolve(Kind::FILE, "f.txt"), FS_ERR);
}

TEST_F(PathResolve, FailedReadIsNotAFoundEntry) {
    image.device().fail_every_read_from = image.total_reads() + 2;
    v.fault = false;
    EXPECT_EQ(resolve(Kind::FILE, "C:\\A\\F.TXT"), FS_ERR);
    EXPECT_TRUE(v.fault);
}

TEST_F(PathResolve, DirectoryEntryWithoutClusterIsNotDescendedInto) {
    DirArea root = DirArea::root(image);
    root.seek_end();
    root.add_short("NOCLUS", ATTR_DIRECTORY, 0);
    root.add_short("BADCLUS", ATTR_DIRECTORY, 0xFFF0);
    image.reset_counts();
    EXPECT_EQ(resolve(Kind::FILE, "C:\\NOCLUS\\X.TXT"), FS_ERR);
    EXPECT_EQ(resolve(Kind::FILE, "C:\\BADCLUS\\X.TXT"), FS_ERR);
    for (std::uint32_t s = 0; s < v.root_start; ++s) ASSERT_EQ(image.reads_of(s), 0u);
}

// What PCs leave on a card: an element matches a whole long name or an 8.3
// name (an alias included), ignoring case; a folder is a folder whatever its
// other attribute bits; a volume label is nothing.
TEST(PathResolvePcNames, ElementsMatchWholeNamesAndAliasesOfEveryKind) {
    TestVolume image;
    VolumeState& v = format_and_mount(image);
    DirArea root = DirArea::root(image);
    root.add_short("MYLABEL", ATTR_VOLUME_LABEL);
    DirArea hello = make_subdir(root, "Hello World", {5}, 0, "HELLO_~1");
    hello.add_short("X.TXT", 0x20, 40);
    DirArea svi = make_subdir(root, "System Volume Information", {6}, 0, "SYSTEM~1");
    root.slot(root.at - 1)[11] = 0x16;
    svi.add_long("IndexerVolumeGuid", "INDEXE~1", 0x20, 41);
    DirArea hidden = make_subdir(root, "HIDDEN", {7});
    root.slot(root.at - 1)[11] = 0x12;
    hidden.add_short("F.TXT", 0x20, 42);
    DirArea v12 = make_subdir(root, "v1.2", {8}, 0, "V12~1");
    v12.add_short("IN.TXT", 0x20, 43);
    DirArea v1 = make_subdir(root, "V1", {9});
    v1.add_short("IN.TXT", 0x20, 44);
    make_subdir(root, "My.Docs", {10}, 0, "MYDOCS~1");
    root.add_long(u"Caf\u00E9.txt", "CAF~1.TXT", 0x20, 45);
    root.add_long(u"\xD83D\xDE00.txt", "~1.TXT", 0x20, 46);
    root.add_short("RO.TXT", 0x23, 47);
    root.add_long("archive.tar.gz", "ARCHIV~1.TAR", 0x20, 48);

    struct Case {
        Kind kind;
        const char* path;
        std::uint32_t first_cluster;  // 0: not found
    };
    const Case cases[] = {
        {Kind::FILE, "C:\\HELLO_~1\\x.txt", 40},
        {Kind::FILE, "C:\\hello world\\X.TXT", 40},
        {Kind::DIR, "hello_~1", 5},
        {Kind::FILE, "C:\\System Volume Information\\indexervolumeguid", 41},
        {Kind::FILE, "C:\\SYSTEM~1\\INDEXE~1", 41},
        {Kind::FILE, "\\HIDDEN\\F.TXT", 42},
        {Kind::DIR, "\\hidden", 7},
        {Kind::FILE, "\\v1.2\\in.txt", 43},
        {Kind::FILE, "\\V1\\IN.TXT", 44},
        {Kind::FILE, "\\V12~1\\IN.TXT", 43},
        {Kind::DIR, "C:\\MY.DOCS", 10},
        {Kind::FILE, "C:\\CAF\xC3\x89.TXT", 45},
        {Kind::FILE, "caf\xC3\xA9.txt", 45},
        {Kind::FILE, "C:\\CAFE.TXT", 0},
        {Kind::FILE, "C:\\\xF0\x9F\x98\x80.TXT", 46},
        {Kind::FILE, "C:\\ro.txt", 47},
        {Kind::DIR, "C:\\RO.TXT", 0},
        {Kind::FILE, "C:\\ARCHIVE.TAR.GZ", 48},
        {Kind::FILE, "C:\\ARCHIV~1.TAR", 48},
        {Kind::FILE, "C:\\archive.tar", 0},
        {Kind::FILE, "C:\\MYLABEL", 0},
        {Kind::DIR, "C:\\MYLABEL", 0},
        {Kind::ANY, "C:\\MYLABEL", 0},
        {Kind::ANY, "C:\\v1", 9},
        {Kind::ANY, "C:\\ro.txt", 47},
    };
    for (const Case& c : cases) {
        v.found.first_cluster = 0;
        EXPECT_EQ(path_resolve(v, c.path, c.kind), c.first_cluster != 0 ? FS_OK : FS_ERR) << c.path;
        if (c.first_cluster != 0) {
            EXPECT_EQ(v.found.first_cluster, c.first_cluster) << c.path;
        }
    }
}

TEST(PathResolveUnmounted, FailsWithoutAVolume) {
    TestVolume image;  // blank: nothing to mount
    VolumeState& v = image.v;
    str_copy("C:\\", v.cwd_path.data());
    for (const char* path : {"X.TXT", "\\X.TXT", "C:\\X.TXT", "C:\\"}) {
        EXPECT_EQ(path_resolve(v, path, Kind::FILE), FS_ERR) << path;
    }
}

}  // namespace
}  // namespace fat16::test
