// The quick builder keeps a name's case the way PCs keep it: an 8.3 name
// whose parts are each in one case is stored upper case with the lower-case
// flags, any other name in the long form. mtools, fsck.fat and FatFs must
// read every name as it was given, and FatFs must find ours under any case.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "name_peers.h"
#include "test_support.h"

namespace fat16::test::names {
namespace {

Tree quick_tree() {
    Tree t;
    for (const std::string folder : {"docs", "Sub", "BIG"}) t[folder] = DIR;
    for (const std::string file : {"plain.txt", "img_0002.jpg", "UPPER.TXT", "lower.TXT", "NAME.txt", "ReadMe.txt",
                                   "Mixed.Txt", "report.docx", "Caf\xC3\xA9.txt", "docs/a.txt", "Sub/b.c", "BIG/x.y",
                                   "test.txt"}) {
        t[file] = content_for(file, 5000);
    }
    return t;
}

std::string upper_ascii(std::string s) {
    for (char& c : s) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return s;
}

std::string lower_ascii(std::string s) {
    for (char& c : s) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return s;
}

class QuickBuildNames : public ::testing::Test {
protected:
    TempDir temp;
    TestVolume image;
    VolumeState& v = image.v;
    fs::path file = temp / "quick.img";
    Tree tree = quick_tree();

    void SetUp() override {
        ASSERT_TRUE(test_mount_options().keep_lower_case_names);
        format_and_mount(image);
        write_library_tree(v, tree);
        image.save(file);
    }
};

TEST_F(QuickBuildNames, MtoolsAndFatFsReadEveryNameInItsCase) {
    const FsckReport fsck = fsck_image(file);
    EXPECT_TRUE(fsck.clean) << fsck.output;
    EXPECT_TRUE(same_tree(mcopy_tree(file, temp / "mcopy"), tree));
    EXPECT_EQ(mdir_paths(file), paths_of(tree));

    std::string requests = fat_tree();
    std::vector<std::string> files;
    for (const auto& [path, bytes] : tree) {
        if (bytes == DIR) continue;
        files.push_back(path);
        requests += fat_read("/" + upper_ascii(path));
    }
    const FatRun run = run_fatfs(file, requests);
    ASSERT_EQ(run.status, 0) << run.output;
    ASSERT_EQ(run.answers.size(), files.size() + 1) << run.output;
    for (std::size_t i = 0; i < files.size(); ++i) {
        EXPECT_EQ(run.answers[i + 1].res, 0) << files[i];
        EXPECT_TRUE(run.answers[i + 1].data == tree.at(files[i])) << files[i];
    }
    EXPECT_EQ(fat_listed_paths(run), paths_of(tree));
}

// FatFs writing "/test.txt" or "/PLAIN.TXT" must land in our file, not in a
// second entry whose short name differs from ours only by case.
TEST_F(QuickBuildNames, FatFsWritesUnderAnyCaseLandInOurFiles) {
    std::string requests;
    Tree expected = tree;
    std::size_t writes = 0;
    for (const auto& [path, bytes] : tree) {
        if (bytes == DIR) continue;
        for (const std::string& name : {upper_ascii(path), lower_ascii(path)}) {
            requests += fat_write("/" + name, "open", "by " + name);
            expected[path] = "by " + name + bytes.substr(3 + name.size());
            ++writes;
        }
    }
    const FatRun run = run_fatfs(file, requests + fat_tree());
    ASSERT_EQ(run.status, 0) << run.output;
    ASSERT_EQ(run.answers.size(), writes + 1) << run.output;
    for (const FatAnswer& a : run.answers) EXPECT_EQ(a.res, 0) << run.output;
    EXPECT_EQ(run.entries.size(), tree.size()) << "FatFs added entries beside ours:\n" << run.output;

    image.load(file);
    ASSERT_EQ(fs_init(v, test_mount_options()), FS_OK);
    EXPECT_TRUE(same_tree(library_tree(v), expected));
    const FsckReport fsck = fsck_image(file);
    EXPECT_TRUE(fsck.clean) << fsck.output;
}

}  // namespace
}  // namespace fat16::test::names
