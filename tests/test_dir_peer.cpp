// Volumes written by the real FAT tools: resolution, listing, the walk and
// file_find must see exactly what mdir shows, in directory order.
#include <gtest/gtest.h>

#include <array>
#include <cctype>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "chain.h"
#include "dir.h"
#include "test_support.h"
#include "volume.h"

namespace fat16::test {
namespace {

// Formats an image, fills it through a shell script of mtools commands and parses a recursive mdir
// listing into a map from folder to entries. The finished image is then loaded and mounted, and
// each test compares the library's answers with that map or with slot positions worked out by hand
// from the script. The order in the fixture matters: the script must finish, deletions included,
// before mdir reads the image and before it is loaded, so that both sides describe one state.
constexpr std::uint32_t VOLUME_SECTORS = 20480;
constexpr std::uint32_t SECTORS_PER_CLUSTER = 2;  // 32 slots to a cluster: boundaries come early

struct ToolEntry {
    std::string shown;  // the long name, else NAME.EXT as stored
    std::string key;    // the name in mdir's folder headers
    bool directory;
};
// mdir's entries of every folder, keyed by the folder's path ("" for the root,
// "/Alpha/Nested" and so on), "." and ".." left out.
using ToolTree = std::map<std::string, std::vector<ToolEntry>>;

// Turns mdir's text into a tree. Each folder header sets the key under which the following entry
// lines are stored. Entries stay in the order mdir prints them, which the tests rely on, while the
// map itself sorts the folders by path.
ToolTree read_mdir(const std::filesystem::path& image) {
    const CommandResult r = run_command("mdir -/ -a -i " + shell_quote(image.string()) + " ::/");
    if (r.status != 0) throw std::runtime_error("mdir failed: " + r.output);
    ToolTree tree;
    std::string folder;
    const std::string header = "Directory for ::";
    std::istringstream in(r.output);
    for (std::string line; std::getline(in, line);) {
        if (line.rfind(header, 0) == 0) {
            folder = line.substr(header.size());
            // The root's header leaves "/" and is stored as "", so a child's key is the parent's
            // key plus "/" plus its name: "" gives "/Alpha", never "//Alpha".
            if (folder == "/") folder.clear();
            // Indexing alone creates the key, so a folder without entries still gets an empty list
            // and a lookup with at() finds it.
            tree[folder];
            continue;
        }
        // An entry: 8.3 name in fixed columns, size or <DIR>, date, time,
        // then two spaces and the long name when there is one.
        const std::size_t colon = line.find(':');
        // Drops blank lines, headers and totals. The last condition keeps substr(colon + 3) within
        // the line. The first colon is the one in the time: for "12:34  thirteen_char", skipping
        // three characters from it leaves "  thirteen_char".
        if (line.size() < 13 || line[0] == ' ' || colon == std::string::npos || colon + 3 > line.size()) continue;
        std::string name = line.substr(0, 8);
        std::string ext = line.substr(9, 3);
        // An all-blank column makes the search return npos, and npos + 1 wraps to 0, so the whole
        // string is erased. A missing extension thus becomes "".
        name.erase(name.find_last_not_of(' ') + 1);
        ext.erase(ext.find_last_not_of(' ') + 1);
        if (name == "." || name == "..") continue;
        // FAT names cannot contain '<' or '>', so this cannot match part of a name.
        const bool directory = line.find("<DIR>") != std::string::npos;
        const std::string after_time = line.substr(colon + 3);
        // mdir shows an 8.3 name in lower case when the entry's case bits
        // say so, and the library reads it the same way.
        const std::string short_form = name + (ext.empty() ? "" : "." + ext);
        const bool has_long = after_time.size() > 2;
        const std::string shown = has_long ? after_time.substr(2) : short_form;
        tree[folder].push_back({shown, has_long ? shown : short_form, directory});
    }
    return tree;
}

std::string slashes_to_backslashes(std::string s) {
    for (char& c : s) {
        if (c == '/') c = '\\';
    }
    return s;
}

class PeerDirectories : public ::testing::Test {
protected:
    // Runs before each test, so every test has its own image and mount. The slot layout of Spread
    // depends on the order of the copies and on the lengths of the two long names.
    void SetUp() override {
        const auto img = dir / "peer.img";
        mkfs_image(img, VOLUME_SECTORS, SECTORS_PER_CLUSTER);
        write_host_file(dir / "data", pattern_bytes(3000));
        const std::string i = " -i " + shell_quote(img.string()) + " ";
        const std::string data = shell_quote((dir / "data").string());
        std::ostringstream script;
        // With set -e the first failing tool ends the script with its status; otherwise only the
        // last command's result would be seen.
        script << "set -e; cd " << shell_quote(dir.path().string()) << ";"
               << "mmd" << i << "::/Alpha ::/Alpha/Nested ::/Alpha/Nested/deeper ::/Spread ::/GONEDIR ::/KEEPDIR;"
               << "mcopy" << i << data << " ::/SHORT.TXT;"
               << "mcopy" << i << data << " ::/thirteen_char;"
               << "mcopy" << i << data << " ::/twenty_six_characters_long;"
               << "mcopy" << i << data << " ::/archive.tar.gz;"
               << "mcopy" << i << data << " ::/gone_file.txt;"
               << "mcopy" << i << data << " ::/Alpha/averyveryverylongname_here.text;"
               << "mcopy" << i << data << " " << shell_quote("::/Alpha/Nested/deeper/Target File.txt") << ";"
               << "mcopy" << i << data << " ::/Alpha/Nested/lower.txt;"
               << "mcopy" << i << data << " ::/KEEPDIR/INNER.DAT;";
        // Spread: "." and ".." fill slots 0 and 1; twelve short names fill 2
        // to 13, so a 40-character name takes slots 14 to 18 across the
        // first sector's end; eleven more short names fill 19 to 29, so a
        // 30-character name takes slots 30 to 33 across the cluster's end.
        script << "for n in 01 02 03 04 05 06 07 08 09 10 11 12; do mcopy" << i << data << " ::/Spread/S$n.TXT; done;"
               << "mcopy" << i << data << " ::/Spread/" << sector_name << ";"
               << "for n in 13 14 15 16 17 18 19 20 21 22 23; do mcopy" << i << data << " ::/Spread/S$n.TXT; done;"
               << "mcopy" << i << data << " ::/Spread/" << cluster_name << ";"
               << "mdel" << i << "::/gone_file.txt;"
               << "mrd" << i << "::/GONEDIR;";
        const CommandResult r = run_command(script.str());
        ASSERT_EQ(r.status, 0) << r.output;
        tree = read_mdir(img);
        image.load(img);
        ASSERT_EQ(fs_init(v, test_mount_options()), FS_OK);
    }

    // A long name takes one slot per 13 characters, rounded up, plus one for its alias: 40
    // characters need 4 + 1 = 5 slots, 30 need 3 + 1 = 4. Changing either length moves the
    // boundaries.
    const std::string sector_name = "forty_characters_in_this_long_name_x.txt";
    const std::string cluster_name = "thirty_characters_name_abc.dat";
    TempDir dir;
    TestVolume image{VOLUME_SECTORS};
    VolumeState& v = image.v;
    ToolTree tree;
};

TEST_F(PeerDirectories, WalkSeesWhatTheToolsSeeInDirectoryOrder) {
    ASSERT_EQ(sector_name.size(), 40u);
    ASSERT_EQ(cluster_name.size(), 30u);
    std::vector<std::string> expected;
    // Lists each folder before its contents, the depth-first order the walk must produce. It is a
    // std::function because the lambda calls itself through the captured variable.
    std::function<void(const std::string&, const std::string&)> visit = [&](const std::string& key,
                                                                              const std::string& shown_path) {
        for (const ToolEntry& e : tree.at(key)) {
            const std::string path = shown_path + "\\" + e.shown;
            expected.push_back(path + (e.directory ? " <DIR>" : ""));
            if (e.directory) visit(key + "/" + e.key, path);
        }
    };
    visit("", "C:");
    // The script leaves 38 entries; the bound catches a parse that lost most of them before the
    // comparison.
    ASSERT_GT(expected.size(), 30u);

    std::vector<std::string> walked;
    std::array<char, ENTRY_TEXT_BYTES> text{};
    std::uint8_t attr = 0;
    WalkState walk;
    // Resume is 0 for the first call and 1 afterwards. The cap of 1000 ends a walk that would
    // otherwise not stop.
    for (std::uint8_t resume = 0; walk_next(v, walk, text, resume, attr) == FS_OK && walked.size() < 1000; resume = 1) {
        walked.push_back(std::string(text.data()) + ((attr & ATTR_DIRECTORY) != 0 ? " <DIR>" : ""));
    }
    EXPECT_EQ(walked, expected);
}

TEST_F(PeerDirectories, ListingOfEachFolderMatchesTheTools) {
    for (const auto& [folder, entries] : tree) {
        // The root's key is empty and becomes "C:\", which already ends in a backslash, so the
        // separator is added below only for other folders. The path is absolute, so the folder
        // left current by the previous round has no effect.
        const std::string path = "C:" + slashes_to_backslashes(folder.empty() ? "/" : folder);
        ASSERT_EQ(dir_change(v, path.c_str(), 0), FS_OK) << path;
        std::vector<std::string> expected;
        for (const ToolEntry& e : entries) expected.push_back(path + (folder.empty() ? "" : "\\") + e.shown);
        std::vector<std::string> listed;
        std::array<char, ENTRY_TEXT_BYTES> text{};
        std::uint8_t attr = 0;
        ListingState listing;
        for (std::uint8_t resume = 0; dir_list_next(v, listing, text, resume, attr) == FS_OK; resume = 1) {
            listed.emplace_back(text.data());
        }
        EXPECT_EQ(listed, expected) << path;
    }
}

TEST_F(PeerDirectories, NamesResolveAcrossSectorAndClusterBoundaries) {
    ASSERT_EQ(path_resolve(v, "C:\\spread", Kind::DIR), FS_OK);
    // Saved at once because the later resolutions overwrite v.found.
    const std::uint32_t spread = v.found.first_cluster;
    const std::uint32_t spread_first_sector = cluster_to_sector(v, spread);

    ASSERT_EQ(path_resolve(v, ("C:\\Spread\\" + sector_name).c_str(), Kind::FILE), FS_OK);
    EXPECT_EQ(v.found.size, 3000u);
    // A sector holds 16 slots of 32 bytes, so slot 18 is slot 2 of the second sector, at byte 64.
    EXPECT_EQ(v.found.entry_sector, spread_first_sector + 1);  // alias in slot 18
    EXPECT_EQ(v.found.entry_offset, 2 * 32u);

    ASSERT_EQ(path_resolve(v, ("c:\\spread\\" + cluster_name).c_str(), Kind::FILE), FS_OK);
    EXPECT_EQ(v.found.size, 3000u);
    // The alias lies in slot 1 of the folder's second cluster.
    const std::uint32_t second = fat_next_cluster(v, spread);
    // The next link must be a data cluster before it is converted to a sector; slot 33 is 32 + 1,
    // hence offset 32 there.
    ASSERT_TRUE(cluster_is_data(v, second));
    EXPECT_EQ(v.found.entry_sector, cluster_to_sector(v, second));
    EXPECT_EQ(v.found.entry_offset, 32u);
    EXPECT_EQ(v.cursor.cluster, second);

    struct Case {
        Kind kind;
        const char* path;
        std::uint8_t status;
    };
    // Letter case differs from the stored names in several rows, one path has no drive, and the
    // two deleted names must not resolve from their leftover slots.
    const Case cases[] = {
        {Kind::FILE, "C:\\thirteen_char", FS_OK},
        {Kind::FILE, "C:\\TWENTY_SIX_CHARACTERS_LONG", FS_OK},
        {Kind::FILE, "C:\\archive.tar.gz", FS_OK},  // every dot is part of the name
        {Kind::FILE, "\\short.txt", FS_OK},
        {Kind::FILE, "C:\\alpha\\nested\\deeper\\target file.txt", FS_OK},
        {Kind::FILE, "C:\\gone_file.txt", FS_ERR},
        {Kind::DIR, "C:\\GONEDIR", FS_ERR},
        {Kind::DIR, "C:\\Alpha\\Nested\\deeper", FS_OK},
        {Kind::FILE, "C:\\KEEPDIR\\INNER.DAT", FS_OK},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(path_resolve(v, c.path, c.kind), c.status) << c.path;
    }
}

TEST_F(PeerDirectories, FileFindSearchesEveryFolder) {
    std::array<char, ENTRY_TEXT_BYTES> text{};
    // The search takes a writable buffer, hence a std::string and not a literal. The returned text
    // has the file name in capitals, while the folders keep their stored case.
    std::string target = "target file.txt";
    ASSERT_EQ(file_find(v, target.data(), 1, text), FS_OK);
    EXPECT_STREQ(text.data(), "C:\\Alpha\\Nested\\deeper\\TARGET FILE.TXT");
    EXPECT_EQ(v.found.size, 3000u);
    std::string inner = "inner.dat";
    ASSERT_EQ(file_find(v, inner.data(), 1, text), FS_OK);
    EXPECT_STREQ(text.data(), "C:\\KEEPDIR\\INNER.DAT");
    std::string gone = "gone_file.txt";
    EXPECT_EQ(file_find(v, gone.data(), 1, text), FS_ERR);
}

}  // namespace
}  // namespace fat16::test
