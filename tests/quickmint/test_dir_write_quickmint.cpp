// The quick builder's build keeps short names in the case given; everything
// else about entries is as in the full build.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "chain.h"
#include "dir.h"
#include "test_support.h"
#include "volume.h"

using namespace fat16;
using namespace fat16::test;

namespace {

std::string name11(const std::uint8_t* slot) { return std::string(reinterpret_cast<const char*>(slot), 11); }

TEST(QuickmintNames, ShortNamesKeepTheirCase) {
    static_assert(QUICKMINT_BUILD);
    MemoryImage image;
    format_and_mount(image);
    const std::uint8_t* root = image.sector(volume.root_start);
    ASSERT_EQ(file_create("test.txt"), FS_OK);
    EXPECT_EQ(name11(root), "test    txt");
    ASSERT_EQ(dir_make("Sub"), FS_OK);
    EXPECT_EQ(name11(root + 32), "Sub        ");
    // Names still compare without regard to case.
    EXPECT_EQ(file_create("TEST.TXT"), FS_ERR);
    EXPECT_EQ(dir_make("SUB"), FS_ERR);
    EXPECT_EQ(dir_make("Test.txt"), FS_ERR);
    EXPECT_EQ(file_create("sub"), FS_ERR);  // a folder's short name is taken in any case

    ASSERT_EQ(file_create("Sub\\created_file.txt"), FS_OK);
    search_kind = KIND_DIR;
    ASSERT_EQ(path_resolve("SUB"), FS_OK);
    const std::uint8_t* sub = image.sector(cluster_to_sector(found.first_cluster));
    EXPECT_EQ(sub[64], 0x42);
    EXPECT_EQ(name11(sub + 128), "create~1txt");

    // A rename upper-cases its new name in this build too.
    ASSERT_EQ(file_rename("test.txt", "renamed.txt"), FS_OK);
    EXPECT_EQ(name11(root + 64), "RENAMED TXT");
    EXPECT_EQ(root[0], 0xE5);

    TempDir dir;
    image.save(dir / "qm.img");
    const FsckReport fsck = fsck_image(dir / "qm.img");
    EXPECT_TRUE(fsck.clean) << fsck.output;
}

}  // namespace
