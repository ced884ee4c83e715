// Volumes inside partitions: the master boot record's table listed, a FAT16
// partition found by its type or by its boot sector, and a volume served and
// formatted within its partition without a byte outside it changing.
#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "host_device.h"
#include "test_support.h"

using namespace fat16;
using namespace fat16::test;

namespace {

constexpr std::uint32_t DISK_SECTORS = 81920;  // 40 MiB
constexpr std::uint32_t FIRST_START = 2048;
constexpr std::uint32_t FIRST_COUNT = 20480;
constexpr std::uint32_t SECOND_START = FIRST_START + FIRST_COUNT;
constexpr std::uint32_t SECOND_COUNT = DISK_SECTORS - SECOND_START;

// A disk as a card holds it: a master boot record made by sfdisk with a
// Linux partition, left empty, and a FAT16 one made by mkfs.fat in place.
class PartitionedDisk : public ::testing::Test {
protected:
    void SetUp() override {
        { std::ofstream create(image_); }
        std::filesystem::resize_file(image_, std::uint64_t{DISK_SECTORS} * SECTOR_SIZE);
        const std::string table = "label: dos\nstart=" + std::to_string(FIRST_START) + ", size=" +
                                  std::to_string(FIRST_COUNT) + ", type=83\nstart=" + std::to_string(SECOND_START) +
                                  ", size=" + std::to_string(SECOND_COUNT) + ", type=6\n";
        CommandResult r = run_command("printf '%s' " + shell_quote(table) + " | sfdisk --no-reread --no-tell-kernel " +
                                      shell_quote(image_.string()));
        ASSERT_EQ(r.status, 0) << r.output;
        r = run_command("mkfs.fat -F 16 -n OUTER --offset " + std::to_string(SECOND_START) + " -h " +
                        std::to_string(SECOND_START) + " " +
                        shell_quote(image_.string()) + " " + std::to_string(SECOND_COUNT / 2));
        ASSERT_EQ(r.status, 0) << r.output;
        ASSERT_EQ(disk_open_image_at(image_.c_str(), ImageAccess::READ_WRITE), FS_OK);
    }
    void TearDown() override { disk_close_image(); }

    // The disk's sectors `from` .. `to` - 1.
    std::vector<std::uint8_t> sectors(std::uint32_t from, std::uint32_t to) {
        std::vector<std::uint8_t> bytes(std::size_t{to - from} * SECTOR_SIZE);
        std::ifstream in(image_, std::ios::binary);
        in.seekg(static_cast<std::streamoff>(std::uint64_t{from} * SECTOR_SIZE));
        in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        return bytes;
    }

    // The disk's bytes outside the partition at `start`, `count` sectors.
    std::vector<std::uint8_t> outside(std::uint32_t start, std::uint32_t count) {
        std::vector<std::uint8_t> bytes = sectors(0, start);
        const std::vector<std::uint8_t> after = sectors(start + count, DISK_SECTORS);
        bytes.insert(bytes.end(), after.begin(), after.end());
        return bytes;
    }

    // The partition alone, as an image of its own, for fsck.fat.
    std::filesystem::path extracted(std::uint32_t start, std::uint32_t count) {
        const std::filesystem::path file = dir_ / "partition.img";
        write_host_file(file, sectors(start, start + count));
        return file;
    }

    // An mtools command on the partition at `start`, checking it as a disk.
    CommandResult mtools(const std::string& command, std::uint32_t start, const std::string& args) {
        return run_command("unset MTOOLS_SKIP_CHECK; " + command + " -i " +
                           shell_quote(image_.string() + "@@" + std::to_string(std::uint64_t{start} * SECTOR_SIZE)) +
                           " " + args);
    }

    // Fills the mounted volume with a folder and two files; the second
    // spans many clusters.
    void fill_volume() {
        ASSERT_EQ(dir_make("\\Inside a partition"), FS_OK);
        for (const auto& [path, bytes] : {std::pair{"\\Inside a partition\\SMALL.TXT", small_},
                                          std::pair{"\\BIG.BIN", big_}}) {
            ASSERT_EQ(file_create(path), FS_OK);
            const std::uint8_t slot = file_open(path);
            ASSERT_NE(slot, NO_SLOT);
            ASSERT_EQ(file_write(slot, bytes.data(), static_cast<std::uint32_t>(bytes.size())), bytes.size());
            file_close(slot);
        }
    }

    void expect_peer_reads(std::uint32_t start) {
        const CommandResult r = mtools("mcopy -s -n", start, "'::' " + shell_quote((dir_ / "out").string()));
        ASSERT_EQ(r.status, 0) << r.output;
        EXPECT_EQ(read_host_file(dir_ / "out" / "Inside a partition" / "SMALL.TXT"), small_);
        EXPECT_EQ(read_host_file(dir_ / "out" / "BIG.BIN"), big_);
    }

    TempDir dir_;
    std::filesystem::path image_ = dir_ / "card.img";
    std::vector<std::uint8_t> small_ = pattern_bytes(1000, 1);
    std::vector<std::uint8_t> big_ = pattern_bytes(300000, 2);
};

}  // namespace

TEST_F(PartitionedDisk, TheTableIsListedAndTheFat16PartitionKnownByItsTypeOrItsBootSector) {
    PartitionTable table{};
    ASSERT_EQ(disk_read_partitions(table), FS_OK);
    EXPECT_EQ(table[0].type, 0x83);
    EXPECT_EQ(table[0].first_sector, FIRST_START);
    EXPECT_EQ(table[0].sector_count, FIRST_COUNT);
    EXPECT_EQ(table[1].type, 0x06);
    EXPECT_EQ(table[1].first_sector, SECOND_START);
    EXPECT_EQ(table[1].sector_count, SECOND_COUNT);
    EXPECT_EQ(table[2].type, 0);
    EXPECT_EQ(table[3].type, 0);
    EXPECT_FALSE(disk_partition_is_fat16(table[0]));
    EXPECT_TRUE(disk_partition_is_fat16(table[1]));
    EXPECT_FALSE(disk_partition_is_fat16(table[2]));

    // A FAT16 boot sector makes a partition of another type one too.
    ASSERT_EQ(disk_use_partition(0), FS_OK);
    ASSERT_EQ(vol_format({FIRST_COUNT, 0, nullptr, 7}), FS_OK);
    EXPECT_TRUE(disk_partition_is_fat16(table[0]));
    // The table reads the storage's own sector 0, whatever the window.
    PartitionTable again{};
    ASSERT_EQ(disk_read_partitions(again), FS_OK);
    EXPECT_EQ(again[1].first_sector, SECOND_START);

    // Opened again, the disk is served whole; without a window it is
    // refused, as the programs refuse it.
    ASSERT_EQ(disk_close_image(), FS_OK);
    ASSERT_EQ(disk_open_image_at(image_.c_str(), ImageAccess::READ_ONLY), FS_OK);
    std::array<std::uint8_t, SECTOR_SIZE> sector{};
    ASSERT_EQ(disk_read_sector(sector, 0), FS_OK);
    EXPECT_EQ(sector[446 + 16 + 4], 0x06);  // the second entry's type: the table itself
    EXPECT_EQ(fs_init(), FS_ERR);
    for (std::uint8_t index : {2, 3, 4, 200}) EXPECT_EQ(disk_use_partition(index), FS_ERR) << int(index);
}

TEST_F(PartitionedDisk, APeersVolumeIsServedWithinItsPartitionAndNothingOutsideChanges) {
    const std::vector<std::uint8_t> before = outside(SECOND_START, SECOND_COUNT);
    ASSERT_EQ(disk_use_partition(1), FS_OK);
    ASSERT_EQ(fs_init(), FS_OK);
    VolumeInfo info{};
    ASSERT_EQ(vol_describe(info), FS_OK);
    EXPECT_EQ(info.hidden_sectors, SECOND_START);
    EXPECT_STREQ(info.label, "OUTER");
    fill_volume();
    // The window ends where the partition does.
    std::array<std::uint8_t, SECTOR_SIZE> sector{};
    EXPECT_EQ(disk_write_sector(sector, SECOND_COUNT), FS_ERR);
    ASSERT_EQ(disk_close_image(), FS_OK);

    EXPECT_TRUE(outside(SECOND_START, SECOND_COUNT) == before);
    const FsckReport fsck = fsck_image(extracted(SECOND_START, SECOND_COUNT));
    EXPECT_TRUE(fsck.clean) << fsck.output;
    expect_peer_reads(SECOND_START);
}

TEST_F(PartitionedDisk, AVolumeFormattedInAPartitionPassesThePeersAndNothingOutsideChanges) {
    const std::vector<std::uint8_t> before = outside(FIRST_START, FIRST_COUNT);
    ASSERT_EQ(disk_use_partition(0), FS_OK);
    ASSERT_EQ(vol_format({FIRST_COUNT, 0, "INNER", 0x0BADF00D}), FS_OK);
    ASSERT_EQ(fs_init(), FS_OK);
    VolumeInfo info{};
    ASSERT_EQ(vol_describe(info), FS_OK);
    EXPECT_EQ(info.hidden_sectors, FIRST_START);
    fill_volume();
    ASSERT_EQ(disk_close_image(), FS_OK);

    EXPECT_TRUE(outside(FIRST_START, FIRST_COUNT) == before);
    const FsckReport fsck = fsck_image(extracted(FIRST_START, FIRST_COUNT));
    EXPECT_TRUE(fsck.clean) << fsck.output;
    const CommandResult listing = mtools("mdir", FIRST_START, "::");
    EXPECT_NE(listing.output.find("Volume in drive : is INNER"), std::string::npos) << listing.output;
    expect_peer_reads(FIRST_START);
}

TEST(Partitions, AVolumeAtSectorZeroHasNoTable) {
    MemoryImage image(65536);
    ASSERT_EQ(vol_format({65536, 0, nullptr, 1}), FS_OK);
    PartitionTable table{};
    table[0].type = 9;
    EXPECT_EQ(disk_read_partitions(table), FS_ERR);
    EXPECT_EQ(table[0].type, 0);
    EXPECT_EQ(disk_use_partition(0), FS_ERR);
    // Nor does a sector without the signature, or with flags no table holds.
    image.sector(0)[510] = 0;
    EXPECT_EQ(disk_read_partitions(table), FS_ERR);
    std::fill_n(image.sector(0), SECTOR_SIZE, 0);
    image.sector(0)[510] = 0x55;
    image.sector(0)[511] = 0xAA;
    EXPECT_EQ(disk_read_partitions(table), FS_OK);
    image.sector(0)[446 + 16] = 0x12;
    EXPECT_EQ(disk_read_partitions(table), FS_ERR);
}
