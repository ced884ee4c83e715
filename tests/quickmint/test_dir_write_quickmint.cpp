// The quick builder's build keeps the case of a short name whose parts are
// each in one case, the way PCs keep it: upper case bytes and the byte-12
// lower-case flags; everything else about entries is as in the full build.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "chain.h"
#include "dir.h"
#include "test_support.h"
#include "volume.h"

using namespace fat16;
using namespace fat16::test;

namespace {

std::string name11(const std::uint8_t* slot) { return std::string(reinterpret_cast<const char*>(slot), 11); }

// What the root lists after each name was made, in order.
std::vector<std::string> listing(VolumeState& v) {
    std::vector<std::string> out;
    std::array<char, ENTRY_TEXT_BYTES> text{};
    std::uint8_t attr = 0;
    ListingState root;
    for (std::uint8_t resume = 0; dir_list_next(v, root, text, resume, attr) == FS_OK; resume = 1) out.emplace_back(text.data());
    return out;
}

TEST(QuickmintNames, ShortNamesKeepTheirCaseThroughTheFlags) {
    ASSERT_TRUE(test_mount_options().keep_lower_case_names);
    TestVolume image;
    VolumeState& v = format_and_mount(image);
    const std::uint8_t* root = image.sector(v.root_start);
    struct Case {
        const char* name;
        const char* stored;  // the short entry's eleven bytes, or its alias's
        std::uint8_t flags;
        std::uint32_t slots;
        bool folder = false;
    };
    const Case cases[] = {
        {"test.txt", "TEST    TXT", 0x18, 1},
        {"SUB", "SUB        ", 0x00, 1, true},
        {"low", "LOW        ", 0x08, 1},
        {"README.txt", "README  TXT", 0x10, 1},
        {"img_0002.JPG", "IMG_0002JPG", 0x08, 1},
        {"123.456", "123     456", 0x00, 1},      // no letters: no flags
        {"Docs", "DOCS~1     ", 0x00, 2, true},    // a part that mixes cases takes the long form
        {"notes.Txt", "NOTES~1 TXT", 0x00, 2},
    };
    std::uint32_t slot = 0;
    std::vector<std::string> expected;
    for (const Case& c : cases) {
        ASSERT_EQ(c.folder ? dir_make(v, c.name) : file_create(v, c.name), FS_OK) << c.name;
        slot += c.slots;
        const std::uint8_t* entry = root + (slot - 1) * 32;
        EXPECT_EQ(name11(entry), c.stored) << c.name;
        EXPECT_EQ(entry[12], c.flags) << c.name;
        expected.push_back(std::string("C:\\") + c.name);
    }
    EXPECT_EQ(listing(v), expected);
    // Names still compare without regard to case.
    EXPECT_EQ(file_create(v, "TEST.TXT"), FS_ERR);
    EXPECT_EQ(dir_make(v, "sub"), FS_ERR);
    EXPECT_EQ(dir_make(v, "Test.txt"), FS_ERR);
    EXPECT_EQ(file_create(v, "LOW"), FS_ERR);  // held by a file or a folder alike

    ASSERT_EQ(file_create(v, "SUB\\created_file.txt"), FS_OK);
    ASSERT_EQ(path_resolve(v, "sub", Kind::DIR), FS_OK);
    const std::uint8_t* sub = image.sector(cluster_to_sector(v, v.found.first_cluster));
    EXPECT_EQ(sub[64], 0x42);
    EXPECT_EQ(name11(sub + 128), "CREATE~1TXT");  // aliases are upper case

    // A rename keeps the case it is given, here through the flags too.
    ASSERT_EQ(file_rename(v, "test.txt", "renamed.txt"), FS_OK);
    const std::uint8_t* renamed = root + slot * 32;
    EXPECT_EQ(name11(renamed), "RENAMED TXT");
    EXPECT_EQ(renamed[12], 0x18);
    EXPECT_EQ(root[0], 0xE5);

    TempDir dir;
    image.save(dir / "qm.img");
    const FsckReport fsck = fsck_image(dir / "qm.img");
    EXPECT_TRUE(fsck.clean) << fsck.output;
}

}  // namespace
