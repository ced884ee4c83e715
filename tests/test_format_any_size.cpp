// Volumes of any FAT16 size: the cluster size mkfs.fat would choose, a
// layout the peers accept without a note, a label, and refusals that write
// nothing.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "host_device.h"
#include "records.h"
#include "test_support.h"

using namespace fat16;
using namespace fat16::test;

namespace {

// A sparse file of `sectors` sectors.
void sparse_file(const std::filesystem::path& file, std::uint64_t sectors) {
    // The old file goes first, since callers reuse one path: resizing alone would keep bytes of
    // the volume made before it.
    std::filesystem::remove(file);
    { std::ofstream touch(file); }
    // Growing an empty file makes it read as zeros throughout, and where the host supports holes
    // even a 2 GiB volume takes almost no room.
    std::filesystem::resize_file(file, sectors * SECTOR_SIZE);
}

// When made is false, mkfs.fat refused the size and the other two fields stay 0 without meaning
// anything.
struct PeerBoot {
    bool made = false;
    std::uint32_t sectors_per_cluster = 0;
    std::uint32_t cluster_count = 0;
};

// What mkfs.fat makes of a file of exactly `sectors`, with its own choice
// of cluster size.
PeerBoot mkfs_fat(const TempDir& dir, std::uint32_t sectors) {
    const std::filesystem::path file = dir / "peer.img";
    sparse_file(file, sectors);
    PeerBoot peer;
    // A refusal is a result here, not a failure: one test expects it for small sizes, another
    // skips its comparison.
    if (run_command("mkfs.fat -F 16 " + shell_quote(file.string())).status != 0) return peer;
    std::vector<std::uint8_t> bytes(SECTOR_SIZE);
    std::ifstream in(file, std::ios::binary);
    in.read(reinterpret_cast<char*>(bytes.data()), SECTOR_SIZE);
    const ConstBootSector boot{std::span<const std::uint8_t, SECTOR_SIZE>(bytes.data(), SECTOR_SIZE)};
    // A directory entry takes 32 bytes, so a root of 512 entries fills 32 sectors.
    const std::uint32_t root = boot.root_entries() * 32 / SECTOR_SIZE;
    peer.made = true;
    peer.sectors_per_cluster = boot.sectors_per_cluster();
    // What remains after the reserved sectors, the tables and the root is divided rounding down,
    // so sectors too few for a whole cluster at the end are not counted.
    peer.cluster_count = (boot.total_sectors() - boot.reserved_sectors() - boot.fat_count() * boot.sectors_per_fat() -
                          root) /
                         boot.sectors_per_cluster();
    return peer;
}

// fsck.fat -n's report holds its banner and its summary, and nothing else.
void expect_no_note(const std::filesystem::path& image) {
    // With -n the checker only reads, so the image stays as the library wrote it for the mtools
    // checks that follow.
    const CommandResult r = run_command("fsck.fat -n " + shell_quote(image.string()));
    EXPECT_EQ(r.status, 0) << r.output;
    std::istringstream lines(r.output);
    std::string line;
    // A zero status alone would let a printed remark pass, so each line must be one of the two
    // known kinds.
    while (std::getline(lines, line)) {
        const bool banner = line.rfind("fsck.fat ", 0) == 0;
        const bool summary = line.rfind(image.string() + ": ", 0) == 0 && line.find(" files, ") != std::string::npos;
        EXPECT_TRUE(banner || summary) << "note: " << line << "\n" << r.output;
    }
}

// An mtools command that checks the volume's geometry as it would on a disk.
CommandResult mtools_checking(const std::string& command) {
    // The unset acts in the shell that runs this command, so a variable inherited from the
    // environment cannot switch the geometry check off here.
    return run_command("unset MTOOLS_SKIP_CHECK; " + command);
}

}  // namespace

TEST(FormatAnySize, TheClusterSizeIsMkfsFatsWhereverItFormatsAndTheLargestThatFitsBelow) {
    TempDir dir;
    // Around each size at which mkfs.fat doubles its clusters, the smallest
    // it takes, and sizes between.
    const std::uint32_t sizes[] = {16416,   16417,   20000,   65537,   131072,  200000,  262655,
                                   262656,  300001,  524289,  524789,  524790,  800000,  1049012, 1049013,
                                   1500000, 2097395, 2097396, 3000000, 4194287, 4194288, 4194304};
    // mkfs.fat itself gives the expected value for each size, so no table of thresholds is kept
    // here; pairs such as 262655 and 262656 stand on either side of a step.
    for (const std::uint32_t sectors : sizes) {
        SCOPED_TRACE(sectors);
        const PeerBoot peer = mkfs_fat(dir, sectors);
        ASSERT_TRUE(peer.made);
        EXPECT_EQ(vol_default_cluster_sectors(sectors), peer.sectors_per_cluster);
    }
    // Below what mkfs.fat formats with its clusters of 4, smaller ones serve
    // until not even single sectors make FAT16's 4,085 clusters.
    struct Small {
        std::uint32_t sectors;
        // 0 means that no cluster size gives a FAT16 volume of this many sectors.
        std::uint8_t expected;
    };
    const Small small[] = {{16415, 2}, {16380, 2}, {8400, 2}, {8250, 1}, {4200, 1}, {4150, 0}, {100, 0}, {0, 0}};
    for (const Small& s : small) {
        SCOPED_TRACE(s.sectors);
        // Leaves out only the entry of 0 sectors; mkfs.fat must refuse each of the others, which
        // shows that the expected sizes here go beyond what the peer can confirm.
        if (s.sectors >= 100) {
            EXPECT_FALSE(mkfs_fat(dir, s.sectors).made);
        }
        EXPECT_EQ(vol_default_cluster_sectors(s.sectors), s.expected);
    }
}

TEST(FormatAnySize, VolumesFromTwoMegabytesToTwoGibibytesPassTheCheckerAndTheCopierWithoutANote) {
    TempDir dir;
    const std::filesystem::path image = dir / "vol.img";
    // Long enough to need a chain: in the case with clusters of one sector, 70000 bytes take 137
    // clusters.
    const std::vector<std::uint8_t> content = pattern_bytes(70000, 7);
    write_host_file(dir / "expected.bin", content);
    struct Case {
        std::uint32_t sectors;
        std::uint8_t sectors_per_cluster;  // 0: the default
        const char* label;
    };
    // 65535 and 65536 lie on either side of what the boot sector's 16-bit sector count can hold.
    // Labels in mixed case check the change to capitals, and the null one checks a volume without
    // a label.
    const Case cases[] = {
        {4200, 0, "Tiny"},          {8500, 0, nullptr},       {16416, 0, "EDGE"},      {60000, 1, "ONE"},
        {65535, 0, "last16bit"},    {65536, 0, "FIRST32BIT"}, {262656, 0, "DATA 2026"}, {524790, 0, "x"},
        {1049013, 0, "BIG_ONE"},    {2097396, 0, "~!@#$%^&()"}, {4194304, 0, "FULL#SIZE"}, {100000, 8, "A"},
    };
    ImageVolume volume;
    VolumeState& v = volume.v;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sectors);
        sparse_file(image, c.sectors);
        ASSERT_EQ(volume.open(image, ImageAccess::READ_WRITE), FS_OK);
        // Formatting comes before the mount, which reads the boot sector written here. The fixed
        // volume ID is looked for again in the description and in mdir's serial number.
        ASSERT_EQ(vol_format(v, {c.sectors, c.sectors_per_cluster, c.label, 0x12345678}), FS_OK);
        ASSERT_EQ(fs_init(v, test_mount_options()), FS_OK);
        VolumeInfo info{};
        ASSERT_EQ(vol_describe(v, info), FS_OK);
        // A size given in the case is expected back as it is; 0 expects the choice that the test
        // above compares with mkfs.fat.
        const std::uint32_t spc =
            c.sectors_per_cluster != 0 ? c.sectors_per_cluster : vol_default_cluster_sectors(c.sectors);
        EXPECT_EQ(info.sectors_per_cluster, spc);
        // Checked before anything is created, while each cluster must still be free.
        EXPECT_EQ(info.free_clusters, info.cluster_count);
        EXPECT_EQ(info.volume_id, 0x12345678u);
        const std::string label = c.label == nullptr ? "NO NAME" : c.label;
        std::string upper = label;
        // The cast to unsigned char matters because toupper is undefined for negative values,
        // which a plain char may hold.
        for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
        EXPECT_STREQ(info.label, upper.c_str());
        // Where mkfs.fat formats with the same cluster size, it makes the same
        // number of clusters.
        const PeerBoot peer = mkfs_fat(dir, c.sectors);
        // The counts can only be compared at equal cluster sizes. A size that mkfs.fat refuses,
        // such as 4200, skips this check, as does a case whose own cluster size differs from the
        // peer's.
        if (peer.made && peer.sectors_per_cluster == spc) {
            EXPECT_EQ(info.cluster_count, peer.cluster_count);
        }

        ASSERT_EQ(dir_make(v, "\\Some folder"), FS_OK);
        ASSERT_EQ(file_create(v, "\\Some folder\\data.bin"), FS_OK);
        TestFile slot;
        ASSERT_EQ(slot.open(v, "\\Some folder\\data.bin"), FS_OK);
        EXPECT_EQ(file_write(slot, content.data(), static_cast<std::uint32_t>(content.size())), content.size());
        file_close(slot);
        // The image is closed before other programs read it, and the next case replaces the file
        // under the same name.
        ASSERT_EQ(volume.file.close(), FS_OK);

        expect_no_note(image);
        const std::string quoted = shell_quote(image.string());
        const CommandResult listing = mtools_checking("mdir -i " + quoted + " ::");
        EXPECT_EQ(listing.status, 0) << listing.output;
        if (c.label != nullptr) {
            EXPECT_NE(listing.output.find("Volume in drive : is " + upper), std::string::npos) << listing.output;
        } else {
            // The description gives NO NAME for such a volume, yet mdir must report no label at
            // all rather than show that text as one.
            EXPECT_NE(listing.output.find("has no label"), std::string::npos) << listing.output;
        }
        EXPECT_NE(listing.output.find("Serial Number is 1234-5678"), std::string::npos) << listing.output;
        // Without this, a copy left by the previous case could satisfy the comparison below even
        // if mcopy had written nothing.
        std::filesystem::remove(dir / "copied.bin");
        const CommandResult copy = mtools_checking("mcopy -i " + quoted + " '::Some folder/data.bin' " +
                                                   shell_quote((dir / "copied.bin").string()));
        EXPECT_EQ(copy.status, 0) << copy.output;
        EXPECT_EQ(read_host_file(dir / "copied.bin"), content);
    }
}

TEST(FormatAnySize, ARequestThatCannotBeMetWritesNothing) {
    TestVolume image(300000);
    VolumeState& v = image.v;
    // A non-zero pattern makes a write of zeros visible too, which an image of zeros would hide.
    std::memset(image.data(), 0xA5, image.size());
    struct Case {
        const char* what;
        FormatRequest request;
    };
    // Each request breaks one rule. 300000 sectors in clusters of 128 give at most 2343 clusters,
    // below FAT16's 4085; in clusters of 2 they give nearly 150000, far above its upper limit.
    // TWELVE CHARS is one character longer than the 11 a label can hold.
    const Case cases[] = {
        {"too few clusters", {300000, 128, "X", 1}},
        {"too many clusters", {300000, 2, "X", 1}},
        {"no FAT16 size at all", {4000, 0, "X", 1}},
        {"a cluster size that is no power of two", {300000, 3, "X", 1}},
        {"a label too long", {300000, 0, "TWELVE CHARS", 1}},
        {"a label with a dot", {300000, 0, "A.B", 1}},
        {"a label with a leading space", {300000, 0, " AB", 1}},
        {"a label past ASCII", {300000, 0, "CAF\xC3\x89", 1}},
        {"a volume larger than the sectors addressed", {DISK_SECTOR_LIMIT + 64, 128, "X", 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(vol_format(v, c.request), FS_ERR);
        // The counter is not reset between cases, so it must still be zero after each one.
        EXPECT_EQ(image.total_writes(), 0u);
    }
    // A storage shorter than the volume is found before the first table is.
    EXPECT_EQ(vol_format(v, {400000, 0, "X", 1}), FS_ERR);
    // The earlier refusals left the count at zero, so this one write belongs to the request for
    // 400000 sectors on a storage of 300000. The next check shows that it changed no byte the
    // image holds.
    EXPECT_EQ(image.total_writes(), 1u);
    EXPECT_TRUE(std::all_of(image.data(), image.data() + image.size(), [](std::uint8_t b) { return b == 0xA5; }));
}
