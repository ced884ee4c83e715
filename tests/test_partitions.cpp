// Volumes inside partitions: the master boot record's table listed, a FAT16
// partition found by its type or by its boot sector, and a volume served and
// formatted within its partition without a byte outside it changing.
#include <gtest/gtest.h>
#include <sys/stat.h>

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
        ASSERT_EQ(card_.open(image_, ImageAccess::READ_WRITE), FS_OK);
    }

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
        ASSERT_EQ(dir_make(v, "\\Inside a partition"), FS_OK);
        for (const auto& [path, bytes] : {std::pair{"\\Inside a partition\\SMALL.TXT", small_},
                                          std::pair{"\\BIG.BIN", big_}}) {
            ASSERT_EQ(file_create(v, path), FS_OK);
            TestFile slot;
            ASSERT_EQ(slot.open(v, path), FS_OK);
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
    ImageVolume card_;
    VolumeState& v = card_.v;
    std::vector<std::uint8_t> small_ = pattern_bytes(1000, 1);
    std::vector<std::uint8_t> big_ = pattern_bytes(300000, 2);
};

}  // namespace

TEST_F(PartitionedDisk, TheTableIsListedAndTheFat16PartitionKnownByItsTypeOrItsBootSector) {
    PartitionTable table{};
    ASSERT_EQ(disk_read_partitions(v, table), FS_OK);
    EXPECT_EQ(table[0].type, 0x83);
    EXPECT_EQ(table[0].first_sector, FIRST_START);
    EXPECT_EQ(table[0].sector_count, FIRST_COUNT);
    EXPECT_EQ(table[1].type, 0x06);
    EXPECT_EQ(table[1].first_sector, SECOND_START);
    EXPECT_EQ(table[1].sector_count, SECOND_COUNT);
    EXPECT_EQ(table[2].type, 0);
    EXPECT_EQ(table[3].type, 0);
    EXPECT_FALSE(disk_partition_is_fat16(v, table[0]));
    EXPECT_TRUE(disk_partition_is_fat16(v, table[1]));
    EXPECT_FALSE(disk_partition_is_fat16(v, table[2]));

    // A FAT16 boot sector makes a partition of another type one too.
    ASSERT_EQ(disk_use_partition(v, 0), FS_OK);
    ASSERT_EQ(vol_format(v, {FIRST_COUNT, 0, nullptr, 7}), FS_OK);
    EXPECT_TRUE(disk_partition_is_fat16(v, table[0]));
    // The table reads the storage's own sector 0, whatever the window.
    PartitionTable again{};
    ASSERT_EQ(disk_read_partitions(v, again), FS_OK);
    EXPECT_EQ(again[1].first_sector, SECOND_START);

    // Opened again, the disk is served whole; without a window it is
    // refused, as the programs refuse it.
    ASSERT_EQ(card_.file.close(), FS_OK);
    ASSERT_EQ(card_.open(image_, ImageAccess::READ_ONLY), FS_OK);
    std::array<std::uint8_t, SECTOR_SIZE> sector{};
    ASSERT_EQ(disk_read_sector(v, sector, 0), FS_OK);
    EXPECT_EQ(sector[446 + 16 + 4], 0x06);  // the second entry's type: the table itself
    EXPECT_EQ(fs_init(v, test_mount_options()), FS_ERR);
    for (std::uint8_t index : {2, 3, 4, 200}) EXPECT_EQ(disk_use_partition(v, index), FS_ERR) << int(index);
}

TEST_F(PartitionedDisk, APeersVolumeIsServedWithinItsPartitionAndNothingOutsideChanges) {
    const std::vector<std::uint8_t> before = outside(SECOND_START, SECOND_COUNT);
    ASSERT_EQ(disk_use_partition(v, 1), FS_OK);
    ASSERT_EQ(fs_init(v, test_mount_options()), FS_OK);
    VolumeInfo info{};
    ASSERT_EQ(vol_describe(v, info), FS_OK);
    EXPECT_EQ(info.hidden_sectors, SECOND_START);
    EXPECT_STREQ(info.label, "OUTER");
    fill_volume();
    // The window ends where the partition does.
    std::array<std::uint8_t, SECTOR_SIZE> sector{};
    EXPECT_EQ(disk_write_sector(v, sector, SECOND_COUNT), FS_ERR);
    ASSERT_EQ(card_.file.close(), FS_OK);

    EXPECT_TRUE(outside(SECOND_START, SECOND_COUNT) == before);
    const FsckReport fsck = fsck_image(extracted(SECOND_START, SECOND_COUNT));
    EXPECT_TRUE(fsck.clean) << fsck.output;
    expect_peer_reads(SECOND_START);
}

TEST_F(PartitionedDisk, AVolumeFormattedInAPartitionPassesThePeersAndNothingOutsideChanges) {
    const std::vector<std::uint8_t> before = outside(FIRST_START, FIRST_COUNT);
    ASSERT_EQ(disk_use_partition(v, 0), FS_OK);
    ASSERT_EQ(vol_format(v, {FIRST_COUNT, 0, "INNER", 0x0BADF00D}), FS_OK);
    ASSERT_EQ(fs_init(v, test_mount_options()), FS_OK);
    VolumeInfo info{};
    ASSERT_EQ(vol_describe(v, info), FS_OK);
    EXPECT_EQ(info.hidden_sectors, FIRST_START);
    fill_volume();
    ASSERT_EQ(card_.file.close(), FS_OK);

    EXPECT_TRUE(outside(FIRST_START, FIRST_COUNT) == before);
    const FsckReport fsck = fsck_image(extracted(FIRST_START, FIRST_COUNT));
    EXPECT_TRUE(fsck.clean) << fsck.output;
    const CommandResult listing = mtools("mdir", FIRST_START, "::");
    EXPECT_NE(listing.output.find("Volume in drive : is INNER"), std::string::npos) << listing.output;
    expect_peer_reads(FIRST_START);
}

TEST(Partitions, AVolumeAtSectorZeroHasNoTable) {
    TestVolume image(65536);
    VolumeState& v = image.v;
    ASSERT_EQ(vol_format(v, {65536, 0, nullptr, 1}), FS_OK);
    PartitionTable table{};
    table[0].type = 9;
    EXPECT_EQ(disk_read_partitions(v, table), FS_ERR);
    EXPECT_EQ(table[0].type, 0);
    EXPECT_EQ(disk_use_partition(v, 0), FS_ERR);
    // Nor does a sector without the signature, or with flags no table holds.
    image.sector(0)[510] = 0;
    EXPECT_EQ(disk_read_partitions(v, table), FS_ERR);
    std::fill_n(image.sector(0), SECTOR_SIZE, 0);
    image.sector(0)[510] = 0x55;
    image.sector(0)[511] = 0xAA;
    EXPECT_EQ(disk_read_partitions(v, table), FS_OK);
    image.sector(0)[446 + 16] = 0x12;
    EXPECT_EQ(disk_read_partitions(v, table), FS_ERR);
}

namespace {

// Sector 0 as a master boot record holding one entry, the rest empty.
void write_table(TestVolume& image, std::uint8_t type, std::uint32_t first, std::uint32_t count) {
    std::uint8_t* s = image.sector(0);
    std::fill_n(s, SECTOR_SIZE, 0);
    std::uint8_t* e = s + 446;
    e[4] = type;
    for (int i = 0; i < 4; ++i) {
        e[8 + i] = static_cast<std::uint8_t>(first >> (8 * i));
        e[12 + i] = static_cast<std::uint8_t>(count >> (8 * i));
    }
    s[510] = 0x55;
    s[511] = 0xAA;
}

std::uint64_t allocated_bytes(const std::filesystem::path& file) {
    struct stat st {};
    EXPECT_EQ(stat(file.c_str(), &st), 0);
    return std::uint64_t(st.st_blocks) * 512;
}

void write_and_read_back(VolumeState& v, const char* path, const std::vector<std::uint8_t>& bytes) {
    ASSERT_EQ(file_create(v, path), FS_OK);
    TestFile slot;
    ASSERT_EQ(slot.open(v, path), FS_OK);
    ASSERT_EQ(file_write(slot, bytes.data(), static_cast<std::uint32_t>(bytes.size())), bytes.size());
    file_close(slot);
    ASSERT_EQ(slot.open(v, path), FS_OK);
    std::vector<std::uint8_t> back(bytes.size() + 10);
    EXPECT_EQ(file_read(slot, back.data(), static_cast<std::uint32_t>(back.size())), bytes.size());
    back.resize(bytes.size());
    EXPECT_TRUE(back == bytes);
    file_close(slot);
}

}  // namespace

// Partition offsets are the card's 32-bit sector numbers: a partition is used
// wherever it lies, as long as all of it lies on the storage.
TEST(Partitions, AnEntryIsUsedOnlyWhenItLiesWhollyOnTheStorage) {
    constexpr std::uint32_t SECTORS = 8192;
    TestVolume image(SECTORS);
    VolumeState& v = image.v;
    struct Case {
        const char* what;
        std::uint8_t type;
        std::uint32_t first;
        std::uint32_t count;
        std::uint8_t result;
    };
    const Case cases[] = {
        {"empty", 0, 2048, 1024, FS_ERR},
        {"no sectors", 6, 2048, 0, FS_ERR},
        {"every sector number", 6, 2048, 0xFFFFFFFF, FS_ERR},
        {"the table's own sector", 6, 0, 1024, FS_ERR},
        {"one sector past the end", 6, 2048, SECTORS - 2048 + 1, FS_ERR},
        {"past the last sector number", 6, 0xFFFFFF00, 0x200, FS_ERR},
        {"starting past the end", 6, SECTORS, 1, FS_ERR},
        {"to the last sector", 6, 2048, SECTORS - 2048, FS_OK},  // last: it sets the window
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        write_table(image, c.type, c.first, c.count);
        PartitionTable table{};
        ASSERT_EQ(disk_read_partitions(v, table), FS_OK);  // listed as stored, for the caller to report
        EXPECT_EQ(table[0].first_sector, c.first);
        EXPECT_EQ(table[0].sector_count, c.count);
        EXPECT_EQ(disk_use_partition(v, 0), c.result);
    }
    std::array<std::uint8_t, SECTOR_SIZE> sector{};
    EXPECT_EQ(disk_write_sector(v, sector, SECTORS - 2048 - 1), FS_OK);
    EXPECT_EQ(disk_write_sector(v, sector, SECTORS - 2048), FS_ERR);
}

// A card of 3 GiB, sparse, whose FAT16 partition starts past 2 GiB: served
// in place, and opening it costs no disk for the holes.
TEST(Partitions, APartitionPast2GiBOfALargerCardIsServed) {
    constexpr std::uint32_t CARD = 6291456;   // 3 GiB
    constexpr std::uint32_t START = 4196352;  // 2 GiB + 1 MiB
    constexpr std::uint32_t COUNT = 131072;   // 64 MiB
    TempDir dir;
    const std::filesystem::path image = dir / "card.img";
    { std::ofstream create(image); }
    std::filesystem::resize_file(image, std::uint64_t{CARD} * SECTOR_SIZE);
    const std::string table = "label: dos\nstart=2048, size=2048, type=83\nstart=" + std::to_string(START) +
                              ", size=" + std::to_string(COUNT) + ", type=6\n";
    CommandResult r = run_command("printf '%s' " + shell_quote(table) + " | sfdisk --no-reread --no-tell-kernel " +
                                  shell_quote(image.string()));
    ASSERT_EQ(r.status, 0) << r.output;
    r = run_command("mkfs.fat -F 16 -n FAR --offset " + std::to_string(START) + " -h " + std::to_string(START) + " " +
                    shell_quote(image.string()) + " " + std::to_string(COUNT / 2));
    ASSERT_EQ(r.status, 0) << r.output;

    const std::vector<std::uint8_t> bytes = pattern_bytes(300000, 3);
    ImageVolume card;
    VolumeState& v = card.v;
    ASSERT_EQ(card.open(image, ImageAccess::READ_WRITE), FS_OK);
    EXPECT_EQ(card.file.sectors(), CARD);
    ASSERT_EQ(disk_use_partition(v, 1), FS_OK);
    ASSERT_EQ(fs_init(v, test_mount_options()), FS_OK);
    VolumeInfo info{};
    ASSERT_EQ(vol_describe(v, info), FS_OK);
    EXPECT_EQ(info.hidden_sectors, START);
    EXPECT_STREQ(info.label, "FAR");
    write_and_read_back(v, "\\FAR.BIN", bytes);
    ASSERT_EQ(card.file.close(), FS_OK);
    EXPECT_LT(allocated_bytes(image), std::uint64_t{32} << 20);

    // The partition alone passes fsck; opened again, the file is there.
    std::vector<std::uint8_t> partition(std::size_t{COUNT} * SECTOR_SIZE);
    {
        std::ifstream in(image, std::ios::binary);
        in.seekg(static_cast<std::streamoff>(std::uint64_t{START} * SECTOR_SIZE));
        in.read(reinterpret_cast<char*>(partition.data()), static_cast<std::streamsize>(partition.size()));
    }
    write_host_file(dir / "partition.img", partition);
    const FsckReport fsck = fsck_image(dir / "partition.img");
    EXPECT_TRUE(fsck.clean) << fsck.output;
    ASSERT_EQ(card.open(image, ImageAccess::READ_ONLY), FS_OK);
    ASSERT_EQ(disk_use_partition(v, 1), FS_OK);
    ASSERT_EQ(fs_init(v, test_mount_options()), FS_OK);
    EntryDetails details{};
    ASSERT_EQ(fs_stat(v, "\\FAR.BIN", details), FS_OK);
    EXPECT_EQ(details.size, bytes.size());
}

// The largest FAT16 volume: 65,524 clusters of 64 KiB, about 4 GiB, made,
// mounted and checked on a sparse image.
TEST(Partitions, AVolumeOfFat16sLargestSizeIsFormattedAndMounted) {
    std::uint32_t most = DISK_SECTOR_LIMIT;
    while (most > 0 && vol_default_cluster_sectors(most) == 0) --most;
    ASSERT_GT(most, 8380000u);
    EXPECT_EQ(vol_default_cluster_sectors(most), 128);
    TempDir dir;
    const std::filesystem::path image = dir / "huge.img";
    { std::ofstream create(image); }
    std::filesystem::resize_file(image, std::uint64_t{DISK_SECTOR_LIMIT} * SECTOR_SIZE);
    ImageVolume huge;
    VolumeState& v = huge.v;
    ASSERT_EQ(huge.open(image, ImageAccess::READ_WRITE), FS_OK);
    EXPECT_EQ(vol_format(v, {DISK_SECTOR_LIMIT + 1, 128, nullptr, 1}), FS_ERR);
    EXPECT_EQ(vol_format(v, {most + 63, 128, nullptr, 1}), FS_ERR);  // the next whole track: one cluster too many
    ASSERT_EQ(vol_format(v, {most, 0, "HUGE", 0x1234}), FS_OK);
    ASSERT_EQ(fs_init(v, test_mount_options()), FS_OK);
    VolumeInfo info{};
    ASSERT_EQ(vol_describe(v, info), FS_OK);
    EXPECT_EQ(info.sectors_per_cluster, 128u);
    EXPECT_EQ(info.cluster_count, 65524u);
    EXPECT_GT(info.total_sectors, 4194304u);
    write_and_read_back(v, "\\BIG.BIN", pattern_bytes(300000, 4));
    ASSERT_EQ(huge.file.close(), FS_OK);
    EXPECT_LT(allocated_bytes(image), std::uint64_t{32} << 20);
    std::filesystem::resize_file(image, std::uint64_t{most} * SECTOR_SIZE);
    const FsckReport fsck = fsck_image(image);
    EXPECT_TRUE(fsck.clean) << fsck.output;
}

// A volume whose boot sector is damaged (no cluster size, an odd one, no
// tables) is still a volume, not a partition table: it is refused as a
// volume, and a format over it makes it one again.
TEST(Partitions, ADamagedBootSectorIsNotAPartitionTable) {
    TestVolume image(65536);
    VolumeState& v = image.v;
    struct Case {
        const char* what;
        std::uint32_t at;
        std::uint8_t value;
    };
    const Case cases[] = {
        {"no sectors per cluster", 13, 0},   {"3 sectors per cluster", 13, 3},
        {"255 sectors per cluster", 13, 255}, {"no tables", 16, 0},
        {"no sector size", 12, 0},            {"no reserved sectors", 14, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(vol_format(v, {65536, 0, nullptr, 1}), FS_OK);
        image.sector(0)[c.at] = c.value;
        if (c.at == 12) image.sector(0)[11] = 0;
        PartitionTable table{};
        EXPECT_EQ(disk_read_partitions(v, table), FS_ERR);
        EXPECT_EQ(disk_use_partition(v, 0), FS_ERR);
        EXPECT_EQ(fs_init(v, test_mount_options()), FS_ERR);
        ASSERT_EQ(vol_format(v, {65536, 0, nullptr, 2}), FS_OK);
        EXPECT_EQ(fs_init(v, test_mount_options()), FS_OK);
    }
    // A master boot record whose code starts with a short jump, as some do,
    // and has no boot parameters, is still a table.
    write_table(image, 6, 2048, 4096);
    image.sector(0)[0] = 0xEB;
    image.sector(0)[1] = 0x63;
    image.sector(0)[2] = 0x90;
    PartitionTable table{};
    EXPECT_EQ(disk_read_partitions(v, table), FS_OK);
    EXPECT_EQ(table[0].first_sector, 2048u);
}
