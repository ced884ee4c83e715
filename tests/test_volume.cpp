// The volume: formatter, mount, geometry, free space, library reset.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <filesystem>

#include "dir.h"
#include "file.h"
#include "test_support.h"
#include "volume.h"

using namespace fat16;
using namespace fat16::test;

namespace {

// An empty range counts as zero.
bool all_zero(const std::uint8_t* p, std::size_t n) {
    return std::all_of(p, p + n, [](std::uint8_t b) { return b == 0; });
}

// Builds the sector independently of the formatter. The array starts as zeros, and bytes 24 to 31,
// between the two tables, stay that way; they are part of the comparison too.
std::array<std::uint8_t, SECTOR_SIZE> expected_boot_sector(std::uint8_t sectors_per_cluster) {
    std::array<std::uint8_t, SECTOR_SIZE> b{};
    const std::uint8_t head[] = {0xEB, 0x3C, 0x90, 'k', 'e', 'l', 'v', 'o', 'r', 'a', 'n',
                                 0x00, 0x02, sectors_per_cluster, 0x01, 0x00, 0x02, 0x00, 0x04,
                                 0x00, 0x00, 0xF8, 0x00, 0x01};
    std::memcpy(b.data(), head, sizeof head);
    const std::uint8_t tail[] = {0x00, 0x60, 0x07, 0x00, 0x00, 0x00, 0x29, 0xB9, 0xD2, 0x8F, 0xA8};
    std::memcpy(&b[32], tail, sizeof tail);
    std::memset(&b[43], ' ', 11);
    std::memcpy(&b[54], "FAT16   ", 8);
    // 448 bytes from offset 62 reach up to 510, where the signature begins.
    std::memset(&b[62], 0x20, 448);
    b[510] = 0x55;
    b[511] = 0xAA;
    return b;
}

// Stores the low 16 bits with the low byte first, whatever the host's byte order; higher bits are
// dropped, which set32 relies on.
void set16(std::uint8_t* p, std::uint32_t v) {
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
}
// The low half goes first: 0x00500000 becomes 00 00 50 00.
void set32(std::uint8_t* p, std::uint32_t v) {
    set16(p, v);
    set16(p + 2, v >> 16);
}

TEST(Formatter, WritesTheBootSectorAndClearsTheTables) {
    TestVolume image;
    VolumeState& v = image.v;
    // Both sectors are dirtied beforehand, since a fresh image could not tell a cleared sector
    // from an untouched one.
    std::memset(image.sector(600), 0xAB, SECTOR_SIZE);    // inside the cleared range
    std::memset(image.sector(20000), 0xCD, SECTOR_SIZE);  // beyond it
    ASSERT_EQ(vol_format_if_blank(v, 0, 6, IMAGE_SECTORS), FS_OK);

    EXPECT_EQ(0, std::memcmp(image.sector(0), expected_boot_sector(64).data(), SECTOR_SIZE));
    const std::uint8_t fat_start[] = {0xF8, 0xFF, 0xFF, 0xFF};
    // The two copies of the table start at sectors 1 and 257. Their first four bytes are the
    // reserved entries 0 and 1, and the rest must be zero, which marks clusters as free.
    for (std::uint32_t s : {1u, 257u}) {
        EXPECT_EQ(0, std::memcmp(image.sector(s), fat_start, 4)) << s;
        EXPECT_TRUE(all_zero(image.sector(s) + 4, SECTOR_SIZE - 4)) << s;
    }
    for (std::uint32_t s = 2; s <= 9999; ++s) {
        if (s == 257) continue;
        ASSERT_TRUE(all_zero(image.sector(s), SECTOR_SIZE)) << s;
    }
    EXPECT_EQ(image.sector(20000)[0], 0xCD);
    // 9,999 cleared sectors (1 and 257 with their first entries), then the
    // boot sector.
    EXPECT_EQ(image.total_writes(), 10000u);
}

TEST(Formatter, LeavesSignedImagesAndOtherTypeCodesAlone) {
    TestVolume image;
    VolumeState& v = image.v;
    ASSERT_EQ(vol_format_if_blank(v, 0, 6, IMAGE_SECTORS), FS_OK);
    image.reset_counts();
    EXPECT_EQ(vol_format_if_blank(v, 0, 6, IMAGE_SECTORS), FS_OK);
    EXPECT_EQ(image.total_writes(), 0u);
    // One look at sector 0 is enough to find the signature and leave the volume alone.
    EXPECT_EQ(image.reads_of(0), 1u);

    // The image has no signature, so it is the type code 7 alone that keeps it from being
    // formatted. That counts as success, not as an error.
    TestVolume blank(100);
    EXPECT_EQ(vol_format_if_blank(blank.v, 0, 7, IMAGE_SECTORS), FS_OK);
    EXPECT_EQ(blank.total_writes(), 0u);
}

// The programs' image file, formatted through the programs' functions.
class ImageFileVolume : public ::testing::Test {
protected:
    // disk_open_image takes no path, so the test has to run inside the folder where it puts the
    // image. dir_ refers into this member and must stay declared after it.
    InTempFolder folder_;
    const TempDir& dir_ = folder_.dir();
};

TEST_F(ImageFileVolume, AShortImageGrowsToTheClearedRangeAndAnEmptyOneStaysUnformatted) {
    write_host_file(dir_ / IMAGE_NAME, std::vector<std::uint8_t>(SECTOR_SIZE, 0));
    ASSERT_EQ(disk_open_image(), FS_OK);
    vol_format_if_blank(0, 6, IMAGE_SECTORS);
    // The file ends after sector 9999, the highest one the formatter writes; it does not grow to
    // the IMAGE_SECTORS the boot sector announces.
    EXPECT_EQ(std::filesystem::file_size(dir_ / IMAGE_NAME), 10000u * SECTOR_SIZE);
    disk_close_image();

    write_host_file(dir_ / IMAGE_NAME, {});
    ASSERT_EQ(disk_open_image(), FS_OK);
    vol_format_if_blank(0, 6, IMAGE_SECTORS);
    // An empty file has no sector 0 to examine, so the formatter leaves it at 0 bytes and the
    // mount after it fails.
    EXPECT_EQ(std::filesystem::file_size(dir_ / IMAGE_NAME), 0u);
    EXPECT_EQ(fs_init(test_mount_options()), FS_ERR);
}

// The areas follow one another: two tables of 256 sectors from sector 1 reach 513, 64 root sectors
// reach 577, and the remaining 482751 of 483328 sectors hold data. Divided by 64 that is 7542
// whole clusters; the 63 sectors left over belong to none.
TEST(Mount, DerivesTheGeometryOfAFormattedVolume) {
    TestVolume image;
    VolumeState& v = format_and_mount(image);
    EXPECT_EQ(v.fs_type, 6);
    EXPECT_EQ(v.drive_letter, 'C');
    EXPECT_EQ(v.root_sectors, 64u);
    EXPECT_EQ(v.fat1_start, 1u);
    EXPECT_EQ(v.root_start, 513u);
    EXPECT_EQ(v.first_data_sector, 577u);
    EXPECT_EQ(v.data_sectors, 482751u);
    EXPECT_EQ(v.cluster_count, 7542u);
    EXPECT_EQ(v.total_sectors, IMAGE_SECTORS);
}

// Drive numbers 0 to 3 stand for C to F. Asking for the recorded drive again costs no read, while
// going to D and back reads sector 0 twice, although both letters lead to the same image.
TEST(Mount, ReadsTheBootSectorOncePerDriveChange) {
    TestVolume image;
    VolumeState& v = format_and_mount(image);
    image.reset_counts();
    EXPECT_EQ(vol_mount(v, 0), FS_OK);
    EXPECT_EQ(image.reads_of(0), 0u);
    EXPECT_EQ(vol_mount(v, 1), FS_OK);
    EXPECT_EQ(v.drive_letter, 'D');
    EXPECT_EQ(vol_mount(v, 0), FS_OK);
    EXPECT_EQ(image.reads_of(0), 2u);
    EXPECT_EQ(vol_mount(v, 4), FS_ERR);  // beyond F:
}

// A volume that a question mounts, never reset, starts in the root as a
// reset one does: a folder entered by a relative path is that folder.
TEST(Mount, AVolumeMountedByAQuestionStartsInTheRoot) {
    TestVolume image;
    VolumeState& v = image.v;
    vol_format_if_blank(v, 0, 6, IMAGE_SECTORS);
    std::uint32_t capacity = 0;
    std::uint32_t free_space = 0;
    // No fs_init has run on this volume, so this call has to mount it and also set up the current
    // folder that the relative paths below build on.
    ASSERT_EQ(vol_get_info(v, 'C', capacity, free_space), FS_OK);
    ASSERT_EQ(dir_make(v, "X"), FS_OK);
    ASSERT_EQ(dir_change(v, "X", 0), FS_OK);
    EXPECT_STREQ(dir_current(v), "C:\\X");
    ASSERT_EQ(file_create(v, "F.TXT"), FS_OK);
    // The absolute path proves that the file went into X and not into the root.
    EXPECT_EQ(path_resolve(v, "C:\\X\\F.TXT", Kind::FILE), FS_OK);
}

TEST(Mount, RefusesAMasterBootRecordButNotABootSectorWithThoseBytes) {
    TestVolume image;
    VolumeState& v = image.v;
    vol_format_if_blank(v, 0, 6, IMAGE_SECTORS);
    // A FAT boot sector whose boot code holds 0x80 at 446 is still one.
    image.sector(0)[446] = 0x80;
    EXPECT_EQ(fs_init(v, test_mount_options()), FS_OK);
    // Without the jump it is taken for a partition table and refused; the
    // drive recorded before is kept.
    image.sector(0)[0] = 0x00;
    EXPECT_EQ(fs_init(v, test_mount_options()), FS_ERR);
    // 0xFF means that no drive is recorded. fs_init forgets the drive before it mounts, and the
    // refused sector puts no new letter in its place.
    EXPECT_EQ(v.drive_letter, 0xFF);
    // Starting from 1 shows that a failed mount sets both results to 0. A letter outside C to F,
    // in contrast, leaves them untouched.
    std::uint32_t capacity = 1, free_space = 1;
    EXPECT_EQ(vol_get_info(v, 'C', capacity, free_space), FS_ERR);
    EXPECT_EQ(capacity, 0u);
    EXPECT_EQ(free_space, 0u);
}

TEST(Mount, WithoutTheSignatureRecordsTheDriveButMountsNothing) {
    TestVolume image;
    VolumeState& v = image.v;
    vol_format_if_blank(v, 0, 6, IMAGE_SECTORS);
    image.sector(0)[511] = 0;
    // Byte 450 is where the mount takes the type code from, as the check of fs_type shows.
    image.sector(0)[450] = 0x0E;
    EXPECT_EQ(fs_init(v, test_mount_options()), FS_ERR);
    // A recorded letter is no proof of a mounted volume, so code that needs one has to ask
    // vol_mounted.
    EXPECT_EQ(v.drive_letter, 'C');
    EXPECT_EQ(v.fs_type, 0x0E);
    EXPECT_FALSE(vol_mounted(v));
    // A later mount of the same drive does not pretend it is mounted.
    EXPECT_EQ(vol_mount(v, 0), FS_ERR);
}

TEST(Mount, RefusesBootParametersItCannotServe) {
    struct Case {
        const char* what;
        void (*spoil)(std::uint8_t*);
    };
    // Each case spoils one field of a good sector. The good one has 7542 clusters, which need 7544
    // table entries; 29 table sectors hold 29 * 256 = 7424. With 200000 sectors there are (200000
    // - 577) / 64 = 3115 clusters, below the 4085 where FAT16 begins; with one sector per cluster
    // there are 482751, above its limit of 65524. A volume of 500 sectors would end before its
    // data area starts at 577.
    const Case cases[] = {
        {"1024 bytes per sector", [](std::uint8_t* b) { set16(b + 11, 1024); }},
        {"0 sectors per cluster", [](std::uint8_t* b) { b[13] = 0; }},
        {"3 sectors per cluster", [](std::uint8_t* b) { b[13] = 3; }},
        {"no reserved sector", [](std::uint8_t* b) { set16(b + 14, 0); }},
        {"no FAT", [](std::uint8_t* b) { b[16] = 0; }},
        {"no root entries", [](std::uint8_t* b) { set16(b + 17, 0); }},
        {"FAT too small for the clusters", [](std::uint8_t* b) { set16(b + 22, 29); }},
        {"too few clusters for FAT16", [](std::uint8_t* b) { set32(b + 32, 200000); }},
        {"too many clusters for FAT16", [](std::uint8_t* b) { b[13] = 1; }},
        {"data area outside the volume", [](std::uint8_t* b) { set32(b + 32, 500); }},
        {"more sectors than the device addresses", [](std::uint8_t* b) { set32(b + 32, 0x00500000); }},
    };
    for (const Case& c : cases) {
        // A new image for every case, so no state from the previous mount can affect the result.
        // The signature and the jump stay in place, which leaves the parameters as the reason for
        // the refusal.
        TestVolume image(1000);
        VolumeState& v = image.v;
        std::array<std::uint8_t, SECTOR_SIZE> boot = expected_boot_sector(64);
        c.spoil(boot.data());
        std::memcpy(image.sector(0), boot.data(), SECTOR_SIZE);
        EXPECT_EQ(fs_init(v, test_mount_options()), FS_ERR) << c.what;
        EXPECT_FALSE(vol_mounted(v)) << c.what;
    }
}

TEST(Mount, UsesTheSixteenBitSectorCountWhenItIsSet) {
    TestVolume image;
    VolumeState& v = image.v;
    vol_format_if_blank(v, 0, 6, IMAGE_SECTORS);
    // 62,000 sectors in the small field, 8 sectors a cluster: 7,677 clusters.
    image.sector(0)[13] = 8;
    // The 32-bit count still holds the formatter's larger value, so this also shows that a nonzero
    // 16-bit count wins over it.
    set16(image.sector(0) + 19, 62000);
    ASSERT_EQ(fs_init(v, test_mount_options()), FS_OK);
    EXPECT_EQ(v.total_sectors, 62000u);
    EXPECT_EQ(v.cluster_count, (62000u - 577u) / 8u);
}

TEST(FreeSpace, CountsFreeClustersInSectorsReadingOnlyTheTableItNeeds) {
    TestVolume image;
    VolumeState& v = format_and_mount(image);
    image.reset_counts();
    std::uint32_t capacity = 0, free_space = 0;
    ASSERT_EQ(vol_get_info(v, 'c', capacity, free_space), FS_OK);
    EXPECT_EQ(capacity, 483328u);
    EXPECT_EQ(free_space, 482688u);
    // 7542 clusters and the two reserved entries make 7544 entries. At 256 to a sector they end in
    // the 30th table sector, so sector 31 is not needed, and neither is the second copy of the
    // table.
    for (std::uint32_t s = 1; s <= 30; ++s) EXPECT_EQ(image.reads_of(s), 1u) << s;
    EXPECT_EQ(image.reads_of(31), 0u);
    EXPECT_EQ(image.total_reads(), 30u);

    // Entry 2 occupies bytes 4 and 5. The change is made directly in the image, so the next answer
    // is right only if the table is counted anew. One used cluster takes 64 sectors off the free
    // space.
    image.sector(1)[4] = 0xFF;  // cluster 2 in use
    image.sector(1)[5] = 0xFF;
    ASSERT_EQ(vol_get_info(v, 'C', capacity, free_space), FS_OK);
    EXPECT_EQ(free_space, 482688u - 64u);
}

TEST(FreeSpace, StopsAtTheSectorHoldingTheLastEntry) {
    // 7,422 clusters: entries 0 to 7,423 fill exactly 29 table sectors.
    TestVolume image;
    VolumeState& v = image.v;
    // (475585 - 577) / 64 is exactly 7422, and with the two reserved entries 7424 = 29 * 256. An
    // extra sector added without regard to the exact fit would show as a 30th read.
    vol_format_if_blank(v, 0, 6, 475585);
    ASSERT_EQ(fs_init(v, test_mount_options()), FS_OK);
    ASSERT_EQ(v.cluster_count, 7422u);
    image.reset_counts();
    std::uint32_t capacity = 0, free_space = 0;
    ASSERT_EQ(vol_get_info(v, 'C', capacity, free_space), FS_OK);
    EXPECT_EQ(image.total_reads(), 29u);
    EXPECT_EQ(free_space, 7422u * 64u);
}

TEST(FreeSpace, AcceptsDrivesCToFInEitherCaseOnly) {
    TestVolume image;
    VolumeState& v = format_and_mount(image);
    for (char letter : {'c', 'C', 'd', 'f', 'F'}) {
        std::uint32_t capacity = 0, free_space = 0;
        EXPECT_EQ(vol_get_info(v, letter, capacity, free_space), FS_OK) << letter;
        EXPECT_EQ(capacity, 483328u) << letter;
    }
    for (char letter : {'g', 'G', 'b', 'a', '1'}) {
        // The values 7 and 8 must survive: a refused letter returns before either result is
        // written.
        std::uint32_t capacity = 7, free_space = 8;
        EXPECT_EQ(vol_get_info(v, letter, capacity, free_space), FS_ERR) << letter;
        EXPECT_EQ(capacity, 7u) << letter;
        EXPECT_EQ(free_space, 8u) << letter;
    }
    // Makes the very next read fail, and the ones after it. Forgetting the drive forces the
    // question to mount first, so it runs into that failure.
    image.device().fail_every_read_from = image.total_reads() + 1;
    v.drive_letter = 0xFF;
    std::uint32_t capacity = 7, free_space = 8;
    EXPECT_EQ(vol_get_info(v, 'C', capacity, free_space), FS_ERR);
}

// The programs' reset: both of their file slots are freed.
TEST(Reset, RestoresTheRootAndFreesBothSlots) {
    ProgramsImage image;
    format_and_mount(image);
    // str_copy takes the source first and the destination second, the reverse of strcpy.
    str_copy("C:\\SOME\\WHERE", vol().cwd_path.data());
    vol().cwd_in_subdir = 1;
    ASSERT_EQ(file_create("\\A.TXT"), FS_OK);
    // The same file may be open twice; file_open returns the slot number, so the two calls fill
    // slots 0 and 1.
    ASSERT_EQ(file_open("\\A.TXT"), 0);
    ASSERT_EQ(file_open("\\A.TXT"), 1);
    // Set by hand so that the reset has a pending mark to clear.
    program_file(1).dirty = 1;
    EXPECT_EQ(fs_init(test_mount_options()), FS_OK);
    EXPECT_STREQ(vol().cwd_path.data(), "C:\\");
    EXPECT_EQ(vol().cwd_in_subdir, 0);
    for (std::uint8_t slot = 0; slot < MAX_OPEN_FILES; ++slot) {
        // A slot without a volume is a free one.
        EXPECT_EQ(program_file(slot).volume, nullptr);
        EXPECT_EQ(program_file(slot).dirty, 0);
    }
}

// Volumes made by the standard tool mount with the capacity and free space it
// counts, whatever their cluster size; other FAT types and garbage do not.
TEST(PeerVolumes, Fat16FromMkfsMountsAndOtherKindsAreRefused) {
    TempDir dir;
    const auto img = dir / "peer.img";
    for (std::uint32_t spc : {1u, 4u, 16u, 64u}) {
        // The size follows the cluster size to stay within FAT16's 4085 to 65524 clusters. 131072
        // sectors would give 131072 clusters at one sector each and 2048 at 64, both out of range;
        // 40960 and 300000 give about 40960 and 4687.
        const std::uint32_t sectors = spc == 1 ? 40960 : spc == 64 ? 300000 : 131072;
        mkfs_image(img, sectors, spc);
        TestVolume image(sectors);
        VolumeState& v = image.v;
        image.load(img);
        ASSERT_EQ(fs_init(v, test_mount_options()), FS_OK) << spc;
        std::uint32_t capacity = 0, free_space = 0;
        ASSERT_EQ(vol_get_info(v, 'C', capacity, free_space), FS_OK);
        EXPECT_EQ(capacity, sectors);
        // fsck.fat prints "0/N clusters": all N free on a fresh volume.
        const FsckReport report = fsck_image(img);
        const std::string marker = " files, 0/";
        const auto at = report.output.find(marker);
        ASSERT_NE(at, std::string::npos) << report.output;
        // stoul stops at the first character that is not a digit, so it reads the N of "0/N
        // clusters" and ignores the rest.
        const std::uint32_t clusters =
            static_cast<std::uint32_t>(std::stoul(report.output.substr(at + marker.size())));
        EXPECT_EQ(free_space, clusters * spc) << spc;
    }

    struct Other {
        const char* command;
        std::uint32_t sectors;
    };
    for (const Other& o : {Other{"mkfs.fat -F 12 -C", 8192}, Other{"mkfs.fat -F 32 -C", 140000}}) {
        // mkfs.fat -C creates the file itself and refuses one that already exists.
        std::filesystem::remove(img);
        // mkfs.fat takes the size in blocks of 1024 bytes, half as many as there are sectors: 4096
        // for 8192.
        ASSERT_EQ(run_command(std::string(o.command) + " " + shell_quote(img.string()) + " " +
                              std::to_string(o.sectors / 2)).status, 0);
        TestVolume image(o.sectors);
        VolumeState& v = image.v;
        image.load(img);
        EXPECT_EQ(fs_init(v, test_mount_options()), FS_ERR) << o.command;
    }

    TestVolume garbage(1000);
    VolumeState& v = garbage.v;
    const std::vector<std::uint8_t> noise = pattern_bytes(SECTOR_SIZE, 3);
    std::memcpy(garbage.sector(0), noise.data(), SECTOR_SIZE);
    // The noise gets a valid signature, so the mount cannot turn it away for lacking one and has
    // to judge the contents.
    garbage.sector(0)[510] = 0x55;
    garbage.sector(0)[511] = 0xAA;
    EXPECT_EQ(fs_init(v, test_mount_options()), FS_ERR);
}

}  // namespace
