// Volumes the library writes, judged by PC peers: mtools in a UTF-8 locale
// and fsck.fat read every kind of name back, FatFs opens every file by its
// name, and FatFs writing beside our files never takes a short name that one
// of ours holds.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <string>
#include <vector>

#include "name_peers.h"
#include "test_support.h"

namespace fat16::test::names {
namespace {

const std::string CAFE = "Caf\xC3\xA9.txt";
const std::string JAPANESE = "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E\xE3\x81\xAE\xE3\x83\x95\xE3\x82\xA1\xE3\x82\xA4\xE3\x83\xAB.txt";
const std::string CHINESE = "\xE4\xB8\xAD\xE6\x96\x87.txt";
const std::string EMOJI = "emoji \xF0\x9F\x98\x80.txt";
const std::string CLEF = "\xF0\x9D\x84\x9Emusic.txt";
const std::string FOURTH = "Deep/Level.2/Ebene 3/\xE7\xAC\xAC\xE5\x9B\x9B\xE5\xB1\xA4";

// Every class of name, as given to the library; folders first in map order.
Tree given_tree() {
    Tree t;
    for (const std::string folder : {"My.Docs", "v1.2", "V1", "System Volume Information", "Hello World", "docs",
                                     "Deep", "Deep/Level.2", "Deep/Level.2/Ebene 3", "Beyond BMP"}) {
        t[folder] = DIR;
    }
    t[FOURTH] = DIR;
    t[FOURTH + "/5 \xC3\xBCnf"] = DIR;
    const std::vector<std::pair<std::string, std::size_t>> files = {
        {"report.docx", 5000}, {"index.html", 100}, {"photo.jpeg", 2048}, {"archive.tar.gz", 33000},
        {".profile", 10}, {"plain.txt", 20}, {"img_0002.jpg", 4097}, {"ReadMe.txt", 30}, {"UPPER.TXT", 31},
        {CAFE, 40}, {"\xC3\x84rger \xC3\xBC" "ber \xC3\x96l.txt", 41}, {JAPANESE, 50}, {CHINESE, 60},
        {EMOJI, 61}, {CLEF, 62}, {"empty.txt", 0}, {longest_ascii_name(), 110},
        {"My.Docs/letter.doc", 120}, {"v1.2/notes.txt", 140}, {"V1/notes.txt", 150},
        {"System Volume Information/IndexerVolumeGuid", 76}, {"Hello World/x.txt", 180}, {"docs/a.txt", 170},
        {"Beyond BMP/" + EMOJI, 63}, {FOURTH + "/5 \xC3\xBCnf/notes.markdown", 190},
    };
    for (const auto& [path, size] : files) t[path] = content_for(path, size);
    // Short in length, yet with characters a short entry cannot hold.
    for (const std::string path : {"a+b.txt", "x[1].txt", "semi;co.txt", "eq=al.c"}) t[path] = content_for(path, 9);
    // Enough names on one prefix to run the alias tails past one digit.
    t["Many"] = DIR;
    for (int i = 1; i <= 12; ++i) {
        const std::string path = "Many/Report number " + std::to_string(i) + ".docx";
        t[path] = content_for(path, 11);
    }
    return t;
}

bool beyond_bmp(const std::string& path) {
    return std::any_of(path.begin(), path.end(), [](char c) { return static_cast<unsigned char>(c) >= 0xF0; });
}

// This mtools reads a surrogate pair as two underscores; those files are
// found in its tree by their bytes, which are unique, and put back under the
// names they have.
Tree with_true_names(Tree tree, const Tree& expected) {
    for (const auto& [path, bytes] : expected) {
        if (!beyond_bmp(path)) continue;
        const auto it = std::find_if(tree.begin(), tree.end(), [&](const auto& e) { return e.second == bytes; });
        if (it == tree.end()) continue;
        tree.erase(it);
        tree[path] = bytes;
    }
    return tree;
}

std::string swap_ascii_case(std::string s) {
    for (char& c : s) {
        if (std::islower(static_cast<unsigned char>(c))) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        else if (std::isupper(static_cast<unsigned char>(c))) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return s;
}

std::string upper_ascii(std::string s) {
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

class OurVolume : public ::testing::Test {
protected:
    TempDir temp;
    TestVolume image;
    VolumeState& v = image.v;
    fs::path file = temp / "ours.img";

    void SetUp() override { format_and_mount(image); }
    void save() { image.save(file); }
};

TEST_F(OurVolume, MtoolsReadsEveryNameBackAndFsckIsClean) {
    const Tree given = given_tree();
    write_library_tree(v, given);
    save();
    const Tree shown = shown_in_normal_build(given);

    const FsckReport fsck = fsck_image(file);
    EXPECT_TRUE(fsck.clean) << fsck.output;
    EXPECT_TRUE(same_tree(with_true_names(mcopy_tree(file, temp / "mcopy"), shown), shown));
    // mdir lists the same names, apart from those it cannot show.
    const std::vector<std::string> listed = mdir_paths(file);
    EXPECT_EQ(listed.size(), shown.size());
    for (const std::string& path : paths_of(shown)) {
        if (!beyond_bmp(path)) {
            EXPECT_TRUE(std::binary_search(listed.begin(), listed.end(), path)) << path;
        }
    }
}

TEST_F(OurVolume, FatFsListsAndOpensEveryFileByItsName) {
    Tree given = given_tree();
    given[longest_cjk_name()] = content_for("longest", 300);
    write_library_tree(v, given);
    save();
    const Tree shown = shown_in_normal_build(given);

    std::string requests = fat_tree();
    std::vector<std::string> files;
    for (const auto& [path, bytes] : given) {
        if (bytes == DIR) continue;
        files.push_back(path);
        requests += fat_read("/" + path);
    }
    const FatRun run = run_fatfs(file, requests);
    ASSERT_EQ(run.status, 0) << run.output;
    ASSERT_EQ(run.answers.size(), files.size() + 1) << run.output;
    EXPECT_EQ(run.answers[0].res, 0);
    for (std::size_t i = 0; i < files.size(); ++i) {
        EXPECT_EQ(run.answers[i + 1].res, 0) << files[i];
        EXPECT_TRUE(run.answers[i + 1].data == given.at(files[i])) << files[i];
    }
    EXPECT_EQ(fat_listed_paths(run), paths_of(shown));
}

// FatFs looks a name up ignoring case, and picks a free numeric tail for a new
// alias by comparing short names as stored, in upper case. Ours must be where
// it looks: a write under any case of our name lands in our file, and a new
// long name that shares our alias's prefix gets another tail.
TEST_F(OurVolume, FatFsWritingBesideOursNeverTakesAShortNameOfOurs) {
    const Tree given = given_tree();
    write_library_tree(v, given);
    save();

    Tree expected = shown_in_normal_build(given);
    std::string requests;
    std::size_t writes = 0;
    for (const auto& [path, bytes] : shown_in_normal_build(given)) {
        if (bytes == DIR) continue;
        const std::string replaced = content_for("again " + path, 77);
        requests += fat_write("/" + swap_ascii_case(path), "open", replaced);
        expected[path] = replaced + (bytes.size() > 77 ? bytes.substr(77) : "");
        ++writes;
    }
    const std::vector<std::string> beside = {
        "report.docm", "archive.tar.bz2", "photo.jpegs", "index.htm5", ".profile2", "ReadMe2.txt",
        "Hello Wonder/y.txt", "My.Dots", "Many/Report number 13.docx", "Many/report.doc", "a+c.txt", "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E\xE3\x81\xAE\xE3\x83\xA1\xE3\x83\xA2.txt",
        "\xE4\xB8\xAD\xE5\x9B\xBD.txt", "Caf\xC3\xA9s.txt", "emoji \xF0\x9F\x98\x81.txt", std::string(250, 'L') + ".txt",
    };
    requests += fat_mkdir("/Hello Wonder");
    expected["Hello Wonder"] = DIR;
    for (const std::string& path : beside) {
        requests += fat_write("/" + path, "new", content_for(path, 33));
        expected[path] = content_for(path, 33);
        ++writes;
    }
    requests += fat_tree();
    const FatRun run = run_fatfs(file, requests);
    ASSERT_EQ(run.status, 0) << run.output;
    ASSERT_EQ(run.answers.size(), writes + 2) << run.output;
    for (const FatAnswer& a : run.answers) EXPECT_EQ(a.res, 0) << run.output;

    // Short names of each folder, as FatFs reads them: none twice.
    std::map<std::string, std::vector<std::string>> short_names;
    for (const FatEntry& e : run.entries) {
        const std::size_t slash = e.path.rfind('/');
        const std::string shortname = e.short_name.empty() ? e.path.substr(slash + 1) : e.short_name;
        short_names[e.path.substr(0, slash)].push_back(upper_ascii(shortname));
    }
    for (auto& [folder, names] : short_names) {
        std::sort(names.begin(), names.end());
        const auto twice = std::adjacent_find(names.begin(), names.end());
        EXPECT_TRUE(twice == names.end()) << "\"" << *twice << "\" twice in \"" << folder << "/\"";
    }
    EXPECT_EQ(run.entries.size(), expected.size()) << "FatFs added an entry beside one of ours";

    // Everything reads back through the library, and the volume is whole.
    image.load(file);
    ASSERT_EQ(fs_init(v, test_mount_options()), FS_OK);
    EXPECT_TRUE(same_tree(library_tree(v), expected));
    const FsckReport fsck = fsck_image(file);
    EXPECT_TRUE(fsck.clean) << fsck.output;
}

// quickmint's "test.txt", as the real program leaves it.
TEST(QuickmintImage, TestTxtIsFoundByFatFsAndMtoolsUnderItsName) {
    TempDir temp;
    const fs::path work = temp / "work";
    fs::create_directories(work);
    const ProgramRun run = run_program("quickmint", work, "\n");
    EXPECT_EQ(run.status, 0) << run.err;
    const fs::path img = work / "fat16.img";

    EXPECT_EQ(mdir_paths(img), std::vector<std::string>{"test.txt"});
    const FatRun fat = run_fatfs(img, fat_read("/test.txt") + fat_write("/test.txt", "open", "hello") + fat_tree());
    ASSERT_EQ(fat.status, 0) << fat.output;
    ASSERT_EQ(fat.answers.size(), 3u) << fat.output;
    EXPECT_EQ(fat.answers[0].res, 0);
    EXPECT_EQ(fat.answers[0].data.size(), 16384u);
    EXPECT_EQ(fat.answers[1].res, 0);
    ASSERT_EQ(fat.entries.size(), 1u) << "FatFs added a second entry: " << fat.output;
    EXPECT_EQ(fat.entries[0].path, "/test.txt");
    EXPECT_EQ(fat.entries[0].size, 16384u);
    EXPECT_EQ(mdir_paths(img), std::vector<std::string>{"test.txt"});
    const FsckReport fsck = fsck_image(img);
    EXPECT_TRUE(fsck.clean) << fsck.output;
}

}  // namespace
}  // namespace fat16::test::names
