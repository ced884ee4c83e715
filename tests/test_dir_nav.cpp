// The current directory, the listing, the tree walk and file_find on
// hand-built volumes, damaged ones included.
#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "cache.h"
#include "dir_builder.h"

namespace fat16::test {
namespace {

using Listed = std::vector<std::pair<std::string, int>>;

// Every entry an iteration returns until it ends; `limit` guards against one
// that would not.
template <typename Next>
Listed collect(Next next, std::size_t limit = 100000) {
    Listed out;
    std::array<char, ENTRY_TEXT_BYTES> text{};
    std::uint8_t attr = 0;
    for (std::uint8_t resume = 0; out.size() < limit && next(text, resume, attr) == FS_OK; resume = 1) {
        out.emplace_back(text.data(), attr);
    }
    return out;
}
class DirNav : public ::testing::Test {
protected:
    void SetUp() override { format_and_mount(image); }
    Listed list_all() {
        return collect([this](EntryText text, std::uint8_t resume, std::uint8_t& attr) {
            return dir_list_next(v, listing, text, resume, attr);
        });
    }
    Listed walk_all() {
        return collect([this](EntryText text, std::uint8_t resume, std::uint8_t& attr) {
            return walk_next(v, walk, text, resume, attr);
        });
    }
    TestVolume image;
    VolumeState& v = image.v;
    ListingState listing;
    WalkState walk;
};

// The root of the walk example: folder A holding F.TXT and folder B, then G.TXT.
TEST_F(DirNav, WalkIsDepthFirstInDirectoryOrder) {
    DirArea root = DirArea::root(image);
    DirArea a = make_subdir(root, "A", {5});
    a.add_short("F.TXT", 0x20, 10, 3);
    make_subdir(a, "B", {6}, 5);
    root.add_short("G.TXT", 0x20, 11, 4);
    ASSERT_EQ(dir_change(v, "A", 0), FS_OK);

    const Listed expected = {{"C:\\A", 0x10}, {"C:\\A\\F.TXT", 0x20}, {"C:\\A\\B", 0x10}, {"C:\\G.TXT", 0x20}};
    EXPECT_EQ(walk_all(), expected);
    // The walk leaves the current folder as it found it.
    EXPECT_STREQ(v.cwd_path.data(), "C:\\A");
    EXPECT_EQ(v.cwd_in_subdir, 1);
    EXPECT_EQ(v.cwd_cluster, 5u);
    // Finished walks stay finished; a fresh one starts over.
    std::array<char, ENTRY_TEXT_BYTES> text{};
    std::uint8_t attr = 0;
    EXPECT_EQ(walk_next(v, walk, text, 1, attr), FS_ERR);
    EXPECT_EQ(walk_all(), expected);
}

class DirTree : public DirNav {
protected:
    void SetUp() override {
        DirNav::SetUp();
        DirArea root = DirArea::root(image);
        DirArea cft = make_subdir(root, "CREATE_FOLDER_TEST", {5}, 0, "CREATE~1");
        cft.add_long("created_file.txt", "CREATE~1.TXT", 0x20, 30, 12);
        DirArea a = make_subdir(root, "A", {6});
        a.add_short("F.TXT", 0x20, 31, 1);
        DirArea b = make_subdir(a, "B", {7}, 6);
        b.add_short("DEEP.BIN", 0x20, 32, 1);
        make_subdir(root, "EMPTY", {8});
        DirArea ext = make_subdir(root, "DIR.EXT", {9});
        ext.add_short("HIDDEN.TXT", 0x20, 33, 1);
        root.add_long("Long Name Document.txt", "LONGNA~1.TXT", 0x20, 34, 5);
        root.add_short("GONE.TXT", 0x20, 35);
        root.delete_slot(root.at - 1);
        root.add_short("G.TXT", 0x20, 36, 1);
    }
};

TEST_F(DirTree, ChangeIntoAndOutOfAFolder) {
    ASSERT_EQ(dir_change(v, "CREATE_FOLDER_TEST", 0), FS_OK);
    EXPECT_STREQ(v.cwd_path.data(), "C:\\CREATE_FOLDER_TEST");
    EXPECT_EQ(v.cwd_in_subdir, 1);
    EXPECT_EQ(v.cwd_cluster, 5u);
    EXPECT_EQ(v.cursor.sector, cluster_to_sector(v, 5));
    EXPECT_EQ(v.cursor.offset, 0u);
    EXPECT_EQ(v.cursor.in_chain, 1);
    std::array<char, NAME_BUFFER_BYTES> name{};
    std::array<char, SHORT_TEXT_BYTES> ext{};
    ASSERT_EQ(dir_read_entry(v, name.data(), ext.data(), Kind::ANY), FS_OK);
    EXPECT_STREQ(name.data(), ".");  // the cursor stood on the folder's first slot

    ASSERT_EQ(dir_change(v, " ", 1), FS_OK);
    EXPECT_STREQ(v.cwd_path.data(), "C:\\");
    EXPECT_EQ(v.cwd_in_subdir, 0);
    EXPECT_EQ(v.cursor.sector, v.root_start);
    EXPECT_EQ(v.cursor.offset, 0u);
    EXPECT_EQ(v.cursor.in_chain, 0);

    const DirCursor before = v.cursor;
    EXPECT_EQ(dir_change(v, " ", 1), FS_AT_ROOT);
    EXPECT_EQ(v.cursor.sector, before.sector);
    EXPECT_EQ(v.cursor.offset, before.offset);
}

TEST_F(DirTree, ChangeByEveryFormOfPath) {
    struct Case {
        const char* path;
        std::uint8_t up;
        std::uint8_t status;
        const char* cwd_after;
        std::uint8_t in_subdir;
    };
    // Each row starts from the state the previous one left.
    const Case cases[] = {
        {"a", 0, FS_OK, "C:\\a", 1},                 // stored as typed
        {"b", 0, FS_OK, "C:\\a\\b", 1},
        {"", 1, FS_OK, "C:\\a", 1},
        {"F.TXT", 0, FS_ERR, "C:\\a", 1},            // a file
        {"B\\", 0, FS_ERR, "C:\\a", 1},              // trailing backslash
        {"", 0, FS_ERR, "C:\\a", 1},                 // names nothing
        {"\\A\\B", 0, FS_OK, "C:\\A\\B", 1},
        {"\\", 0, FS_OK, "C:\\", 0},
        {"c:\\create_folder_test", 0, FS_OK, "c:\\create_folder_test", 1},
        {"C:\\", 0, FS_OK, "C:\\", 0},
        {"dir.ext", 0, FS_OK, "C:\\dir.ext", 1},     // a folder's whole name, dot and all
        {"", 1, FS_OK, "C:\\", 0},
        {"DIR", 0, FS_ERR, "C:\\", 0},
        {"C:A", 0, FS_ERR, "C:\\", 0},
        {"A", 0, FS_OK, "C:\\A", 1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(dir_change(v, c.path, c.up), c.status) << c.path;
        EXPECT_STREQ(v.cwd_path.data(), c.cwd_after) << c.path;
        EXPECT_EQ(v.cwd_in_subdir, c.in_subdir) << c.path;
    }
    // A relative path now starts in A.
    EXPECT_EQ(path_resolve(v, "f.txt", Kind::FILE), FS_OK);
    EXPECT_EQ(v.found.first_cluster, 31u);

    // The current path text re-derives the cluster and flag and stays as it was.
    v.cwd_cluster = 999;
    v.cwd_in_subdir = 0;
    ASSERT_EQ(dir_change(v, v.cwd_path.data(), 0), FS_OK);
    EXPECT_STREQ(v.cwd_path.data(), "C:\\A");
    EXPECT_EQ(v.cwd_cluster, 6u);
    EXPECT_EQ(v.cwd_in_subdir, 1);
}

TEST_F(DirNav, CurrentPathNeverExceedsItsLimit) {
    DirArea root = DirArea::root(image);
    DirArea top = make_subdir(root, letters(200), {5}, 0, "TOP~1");
    make_subdir(top, letters(57, 'A'), {6}, 5, "F57~1");
    make_subdir(top, letters(58, 'A'), {7}, 5, "F58~1");
    ASSERT_EQ(dir_change(v, ("\\" + letters(200)).c_str(), 0), FS_OK);
    ASSERT_EQ(str_length(v.cwd_path.data()), 203u);
    // The limit counts the path without its "C:": "\" + 200 + "\" + 58 is 260.
    EXPECT_EQ(dir_change(v, letters(58, 'A').c_str(), 0), FS_ERR);
    EXPECT_EQ(str_length(v.cwd_path.data()), 203u);
    EXPECT_EQ(v.cwd_cluster, 5u);
    ASSERT_EQ(dir_change(v, letters(57, 'A').c_str(), 0), FS_OK);  // 259, kept as 261 with "C:"
    EXPECT_EQ(str_length(v.cwd_path.data()), 261u);
    EXPECT_EQ(v.cwd_cluster, 6u);
}

TEST_F(DirTree, ListingShowsLiveEntriesOnceInDirectoryOrder) {
    const Listed root = {{"C:\\CREATE_FOLDER_TEST", 0x10}, {"C:\\A", 0x10},
                         {"C:\\EMPTY", 0x10},              {"C:\\DIR.EXT", 0x10},
                         {"C:\\Long Name Document.txt", 0x20}, {"C:\\G.TXT", 0x20}};
    EXPECT_EQ(list_all(), root);
    std::array<char, ENTRY_TEXT_BYTES> text{};
    std::uint8_t attr = 0;
    EXPECT_EQ(dir_list_next(v, listing, text, 1, attr), FS_ERR);  // finished stays finished

    ASSERT_EQ(dir_change(v, "CREATE_FOLDER_TEST", 0), FS_OK);
    EXPECT_EQ(list_all(), (Listed{{"C:\\CREATE_FOLDER_TEST\\created_file.txt", 0x20}}));
    ASSERT_EQ(dir_change(v, "\\EMPTY", 0), FS_OK);
    EXPECT_EQ(dir_list_next(v, listing, text, 0, attr), FS_ERR);  // "." and ".." are not listed
}

// A walk or a search run from inside a folder leaves that folder current:
// relative opens, creates, renames and going up act on it as before.
TEST_F(DirTree, WalkAndSearchKeepTheCurrentFolder) {
    std::array<char, ENTRY_TEXT_BYTES> text{};
    std::string deep = "DEEP.BIN";
    std::string missing = "NOWHERE.TXT";
    const std::vector<std::pair<const char*, std::function<void()>>> iterations = {
        {"walk", [this] { walk_all(); }},
        {"walk cut short", [&] { std::uint8_t attr = 0; walk_next(v, walk, text, 0, attr); walk_next(v, walk, text, 1, attr); walk_next(v, walk, text, 1, attr); }},
        {"search anywhere", [&] { EXPECT_EQ(file_find(v, deep.data(), 1, text), FS_OK); }},
        {"failed search anywhere", [&] { EXPECT_EQ(file_find(v, missing.data(), 1, text), FS_ERR); }},
        {"search here", [&] { EXPECT_EQ(file_find(v, missing.data(), 0, text), FS_ERR); }},
    };
    for (const auto& [what, iterate] : iterations) {
        SCOPED_TRACE(what);
        ASSERT_EQ(dir_change(v, "C:\\A", 0), FS_OK);
        iterate();
        EXPECT_STREQ(v.cwd_path.data(), "C:\\A");
        EXPECT_EQ(v.cwd_in_subdir, 1);
        EXPECT_EQ(v.cwd_cluster, 6u);
        TestFile slot;
        EXPECT_EQ(slot.open(v, "f.txt"), FS_OK);
        file_close(slot);
        EXPECT_EQ(file_create(v, "F.TXT"), FS_ERR);  // it is there already
        iterate();
        EXPECT_EQ(file_rename(v, "F.TXT", "R.TXT"), FS_OK);
        iterate();
        EXPECT_EQ(file_rename(v, "R.TXT", "F.TXT"), FS_OK);
        iterate();
        ASSERT_EQ(dir_change(v, " ", 1), FS_OK);
        EXPECT_STREQ(v.cwd_path.data(), "C:\\");
    }
    EXPECT_EQ(path_resolve(v, "C:\\A\\F.TXT", Kind::FILE), FS_OK);
    EXPECT_NE(path_resolve(v, "C:\\R.TXT", Kind::FILE), FS_OK);
    EXPECT_NE(path_resolve(v, "C:\\F.TXT", Kind::FILE), FS_OK);
}

TEST_F(DirTree, ListingAndWalkSurviveOtherOperationsBetweenCalls) {
    std::array<char, ENTRY_TEXT_BYTES> text{};
    std::array<char, ENTRY_TEXT_BYTES> walked{};
    std::uint8_t attr = 0;
    Listed listed;
    Listed walk_seen;
    std::uint8_t list_status = dir_list_next(v, listing, text, 0, attr);
    std::uint8_t walk_status = walk_next(v, walk, walked, 0, attr);
    while (list_status == FS_OK || walk_status == FS_OK) {
        if (list_status == FS_OK) listed.emplace_back(text.data(), 0);
        if (walk_status == FS_OK) walk_seen.emplace_back(walked.data(), 0);
        path_resolve(v, "C:\\A\\B\\DEEP.BIN", Kind::FILE);
        path_resolve(v, "C:\\CREATE_FOLDER_TEST", Kind::DIR);
        if (list_status == FS_OK) list_status = dir_list_next(v, listing, text, 1, attr);
        if (walk_status == FS_OK) walk_status = walk_next(v, walk, walked, 1, attr);
    }
    EXPECT_EQ(listed.size(), 6u);
    EXPECT_EQ(walk_seen.size(), 11u);
}

TEST_F(DirTree, WalkReturnsAndEntersEveryFolder) {
    const Listed expected = {
        {"C:\\CREATE_FOLDER_TEST", 0x10},
        {"C:\\CREATE_FOLDER_TEST\\created_file.txt", 0x20},
        {"C:\\A", 0x10},
        {"C:\\A\\F.TXT", 0x20},
        {"C:\\A\\B", 0x10},
        {"C:\\A\\B\\DEEP.BIN", 0x20},
        {"C:\\EMPTY", 0x10},
        {"C:\\DIR.EXT", 0x10},  // a folder with an extension is entered too
        {"C:\\DIR.EXT\\HIDDEN.TXT", 0x20},
        {"C:\\Long Name Document.txt", 0x20},
        {"C:\\G.TXT", 0x20},
    };
    EXPECT_EQ(walk_all(), expected);
}

TEST_F(DirTree, FileFindInTheCurrentFolderOrAnywhere) {
    std::array<char, ENTRY_TEXT_BYTES> text{};
    std::string name = "created_file.txt";
    EXPECT_EQ(file_find(v, name.data(), 0, text), FS_ERR);
    ASSERT_EQ(file_find(v, name.data(), 1, text), FS_OK);
    EXPECT_STREQ(text.data(), "C:\\CREATE_FOLDER_TEST\\CREATED_FILE.TXT");
    EXPECT_EQ(name, "CREATED_FILE.TXT");
    EXPECT_EQ(v.found.first_cluster, 30u);

    std::string deep = "deep.bin";
    ASSERT_EQ(file_find(v, deep.data(), 1, text), FS_OK);
    EXPECT_STREQ(text.data(), "C:\\A\\B\\DEEP.BIN");
    std::string missing = "nothing.txt";
    EXPECT_EQ(file_find(v, missing.data(), 1, text), FS_ERR);

    ASSERT_EQ(dir_change(v, "A", 0), FS_OK);
    std::string f = "f.txt";
    ASSERT_EQ(file_find(v, f.data(), 0, text), FS_OK);
    EXPECT_STREQ(text.data(), "C:\\A\\f.txt");
    EXPECT_EQ(v.found.first_cluster, 31u);

    std::string hidden = "hidden.txt";  // inside a folder with a dot in its name
    ASSERT_EQ(file_find(v, hidden.data(), 1, text), FS_OK);
    EXPECT_STREQ(text.data(), "C:\\DIR.EXT\\HIDDEN.TXT");
}

TEST_F(DirNav, WalkDoesNotEnterAFolderWhosePathWouldNotFit) {
    DirArea root = DirArea::root(image);
    DirArea top = make_subdir(root, letters(200), {5}, 0, "TOP~1");
    DirArea fits = make_subdir(top, letters(57, 'A'), {6}, 5, "F57~1");
    fits.add_long(letters(255, 'a'), "INNER~1", 0x20);  // the longest text: "C:" + 259 + 1 + 255
    DirArea too_long = make_subdir(top, letters(58, 'A'), {7}, 5, "F58~1");
    too_long.add_short("UNSEEN.TXT", 0x20);
    const std::string top_path = "C:\\" + letters(200);
    const Listed expected = {{top_path, 0x10},
                             {top_path + "\\" + letters(57, 'A'), 0x10},
                             {top_path + "\\" + letters(57, 'A') + "\\" + letters(255, 'a'), 0x20},
                             {top_path + "\\" + letters(58, 'A'), 0x10}};
    EXPECT_EQ(walk_all(), expected);
}

// The same limits in characters that take three bytes each: path limits
// count UTF-16 units, and every text is returned whole in UTF-8.
TEST_F(DirNav, WalkTextsOfWideCharactersUpToTheLimits) {
    const auto wide = [](std::size_t n) { return std::u16string(n, u'\u4E2D'); };
    const auto utf8 = [](std::size_t n) {
        std::string s;
        for (std::size_t i = 0; i < n; ++i) s += "\xE4\xB8\xAD";
        return s;
    };
    // A folder entry in `parent` and its cluster with "." and "..".
    const auto folder = [&](DirArea& parent, const std::u16string& name, const char* alias, std::uint32_t cluster,
                            std::uint32_t parent_cluster) {
        parent.add_long(name, alias, ATTR_DIRECTORY, cluster);
        DirArea d = DirArea::chain(image, {cluster});
        auto dot = short_name_bytes("");
        dot[0] = '.';
        d.add_short_bytes(dot, ATTR_DIRECTORY, cluster);
        dot[1] = '.';
        d.add_short_bytes(dot, ATTR_DIRECTORY, parent_cluster);
        return d;
    };
    DirArea root = DirArea::root(image);
    DirArea top = folder(root, wide(200), "TOP~1", 5, 0);
    DirArea fits = folder(top, wide(57), "F57~1", 6, 5);
    fits.add_long(wide(255), "INNER~1", 0x20);
    DirArea too_long = folder(top, wide(58), "F58~1", 7, 5);
    too_long.add_short("UNSEEN.TXT", 0x20);
    const std::string top_path = "C:\\" + utf8(200);
    const Listed expected = {{top_path, 0x10},
                             {top_path + "\\" + utf8(57), 0x10},
                             {top_path + "\\" + utf8(57) + "\\" + utf8(255), 0x20},
                             {top_path + "\\" + utf8(58), 0x10}};
    EXPECT_EQ(walk_all(), expected);

    // The current folder and the listing take the same texts.
    ASSERT_EQ(dir_change(v, (top_path + "\\" + utf8(57)).c_str(), 0), FS_OK);
    EXPECT_EQ(list_all(), (Listed{{top_path + "\\" + utf8(57) + "\\" + utf8(255), 0x20}}));
    EXPECT_EQ(dir_change(v, ("\\" + utf8(200) + "\\" + utf8(58)).c_str(), 0), FS_ERR);
    std::string name = utf8(255);
    std::array<char, ENTRY_TEXT_BYTES> text{};
    // Its full path is past the path limit: refused, never cut.
    EXPECT_EQ(file_find(v, name.data(), 0, text), FS_ERR);
    ASSERT_EQ(dir_change(v, " ", 1), FS_OK);
    std::string folder57 = utf8(57);
    EXPECT_EQ(file_find(v, folder57.data(), 0, text), FS_ERR);  // a folder is not a file
}

TEST_F(DirNav, DamagedTreesEndTheWalk) {
    DirArea root = DirArea::root(image);
    DirArea a = make_subdir(root, "A", {5});
    // A folder that is its own ancestor, twice over.
    a.add_short("LOOP", ATTR_DIRECTORY, 5);
    a.add_short("ROOTISH", ATTR_DIRECTORY, 5);
    // Two folders of one name: the path reaches only the first.
    DirArea d1 = make_subdir(root, "D", {6});
    d1.add_short("ONE.TXT", 0x20);
    DirArea d2 = make_subdir(root, "D", {7});
    d2.add_short("TWO.TXT", 0x20);
    // A folder whose chain runs in a circle.
    DirArea c = make_subdir(root, "CYCLE", {8, 9});
    c.add_short("IN.TXT", 0x20);
    while (c.at < c.slot_count()) c.delete_slot(c.add_short("OLD", 0x20));
    put_fat(image, 9, 8);
    root.add_short("LAST.TXT", 0x20);

    const Listed walked = walk_all();
    const Listed expected = {{"C:\\A", 0x10},     {"C:\\A\\LOOP", 0x10},    {"C:\\A\\ROOTISH", 0x10},
                             {"C:\\D", 0x10},     {"C:\\D\\ONE.TXT", 0x20}, {"C:\\D", 0x10},
                             {"C:\\CYCLE", 0x10}, {"C:\\CYCLE\\IN.TXT", 0x20}};
    ASSERT_GT(walked.size(), expected.size());
    EXPECT_EQ(Listed(walked.begin(), walked.begin() + expected.size()), expected);
    // The circling chain shows its entries again until the scan has gone
    // further than any directory reaches; then the walk moves on.
    const std::size_t per_round = 2 * v.sectors_per_cluster * ENTRIES_PER_SECTOR;
    const std::size_t repeats = walked.size() - expected.size() - 1;
    EXPECT_LE(repeats, DIR_MAX_SLOTS / per_round + 1);
    for (std::size_t i = expected.size(); i + 1 < walked.size(); ++i) EXPECT_EQ(walked[i].first, "C:\\CYCLE\\IN.TXT");
    EXPECT_EQ(walked.back(), (std::pair<std::string, int>{"C:\\LAST.TXT", 0x20}));
}

// Folders that share clusters without forming a cycle: a folder named by
// two parents is walked under each, and folders that each name the next one
// twice (2^24 paths) still end the walk, which enters no more folders than
// the volume has clusters.
TEST_F(DirNav, FoldersSharingClustersEndTheWalk) {
    DirArea root = DirArea::root(image);
    DirArea shared = make_subdir(root, "S", {5});
    shared.add_short("IN.TXT", 0x20);
    root.add_short("T", ATTR_DIRECTORY, 5);
    std::vector<DirArea> levels;
    levels.reserve(32);
    levels.push_back(make_subdir(root, "L", {6}));
    for (std::uint32_t c = 6; c < 30; ++c) {
        DirArea& level = levels.back();
        level.add_short("B", ATTR_DIRECTORY, c + 1);
        levels.push_back(make_subdir(level, "A", {c + 1}, c));
    }
    root.add_short("LAST.TXT", 0x20);

    const Listed walked = walk_all();
    const Listed expected = {{"C:\\S", 0x10}, {"C:\\S\\IN.TXT", 0x20}, {"C:\\T", 0x10},
                             {"C:\\T\\IN.TXT", 0x20}, {"C:\\L", 0x10}};
    ASSERT_GT(walked.size(), expected.size());
    EXPECT_EQ(Listed(walked.begin(), walked.begin() + expected.size()), expected);
    // Every folder entered shows its two entries.
    EXPECT_LE(walked.size(), 2 * std::size_t{v.cluster_count} + expected.size() + 1);
    EXPECT_EQ(walked.back(), (std::pair<std::string, int>{"C:\\LAST.TXT", 0x20}));
}

TEST_F(DirNav, WalkEndsWhenTheFolderItLeftHasGoneFromItsParent) {
    DirArea root = DirArea::root(image);
    DirArea a = make_subdir(root, "A", {5});
    a.add_short("X.TXT", 0x20);
    root.add_short("B.TXT", 0x20);
    std::array<char, ENTRY_TEXT_BYTES> text{};
    std::uint8_t attr = 0;
    ASSERT_EQ(walk_next(v, walk, text, 0, attr), FS_OK);
    EXPECT_STREQ(text.data(), "C:\\A");
    ASSERT_EQ(walk_next(v, walk, text, 1, attr), FS_OK);
    root.delete_slot(0);  // A's entry disappears while the walk is inside it
    EXPECT_EQ(walk_next(v, walk, text, 1, attr), FS_ERR);
    EXPECT_EQ(walk_next(v, walk, text, 1, attr), FS_ERR);
}

// A sector that cannot be read is reported as such, never taken for the end
// of a folder: the walk names the folder it could not read and goes on after
// it; the root's failure ends it; the listing ends with the report.
TEST_F(DirNav, FailedReadIsToldApartFromTheEnd) {
    DirArea root = DirArea::root(image);
    DirArea a = make_subdir(root, "A", {5});
    a.add_short("F.TXT", 0x20, 10, 3);
    for (int i = 0; i < 40; ++i) root.add_short("F" + std::to_string(i) + ".TXT", 0x20);
    std::array<char, ENTRY_TEXT_BYTES> text{};
    std::uint8_t attr = 0;
    ASSERT_EQ(walk_next(v, walk, text, 0, attr), FS_OK);
    ASSERT_STREQ(text.data(), "C:\\A");
    // Each failure falls on the next sector read from the storage: the cache
    // forgets what it holds first.
    cache_forget(v);
    image.device().fail_read_at = image.total_reads() + 1;  // A's first sector
    EXPECT_EQ(walk_next(v, walk, text, 1, attr), FS_IO_ERROR);
    EXPECT_STREQ(text.data(), "C:\\A");
    EXPECT_EQ(attr, ATTR_DIRECTORY);
    ASSERT_EQ(walk_next(v, walk, text, 1, attr), FS_OK);
    EXPECT_STREQ(text.data(), "C:\\F0.TXT");  // on after A in the root

    cache_forget(v);
    image.device().fail_every_read_from = image.total_reads() + 1;
    EXPECT_EQ(walk_next(v, walk, text, 1, attr), FS_IO_ERROR);
    EXPECT_STREQ(text.data(), "C:\\");
    image.device().fail_every_read_from = 0;
    EXPECT_EQ(walk_next(v, walk, text, 1, attr), FS_ERR);
    EXPECT_EQ(walk_next(v, walk, text, 1, attr), FS_ERR);

    ASSERT_EQ(dir_list_next(v, listing, text, 0, attr), FS_OK);
    cache_forget(v);
    image.device().fail_every_read_from = image.total_reads() + 1;
    EXPECT_EQ(dir_list_next(v, listing, text, 1, attr), FS_IO_ERROR);
}

TEST(DirNavUnmounted, EverythingFailsWithoutAVolume) {
    TestVolume image;
    VolumeState& v = image.v;
    fs_init(v, test_mount_options());  // nothing to mount on a blank image
    ListingState listing;
    WalkState walk;
    std::array<char, ENTRY_TEXT_BYTES> text{};
    std::uint8_t attr = 0;
    EXPECT_EQ(dir_change(v, "A", 0), FS_ERR);
    EXPECT_EQ(dir_change(v, "C:\\", 0), FS_ERR);
    EXPECT_EQ(dir_list_next(v, listing, text, 0, attr), FS_ERR);
    EXPECT_EQ(dir_list_next(v, listing, text, 1, attr), FS_ERR);
    EXPECT_EQ(walk_next(v, walk, text, 0, attr), FS_ERR);
    EXPECT_EQ(walk_next(v, walk, text, 1, attr), FS_ERR);
    std::string name = "X.TXT";
    EXPECT_EQ(file_find(v, name.data(), 0, text), FS_ERR);
    EXPECT_EQ(file_find(v, name.data(), 1, text), FS_ERR);
}

}  // namespace
}  // namespace fat16::test
