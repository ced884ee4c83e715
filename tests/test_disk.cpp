// The sector device: the image file and the test device.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>
#include <string>

#include "console.h"
#include "host_device.h"
#include "test_support.h"

using namespace fat16;
using namespace fat16::test;

namespace {

constexpr std::uint64_t FULL_IMAGE_BYTES = 247463936;

class ImageFile : public ::testing::Test {
protected:
    std::uint64_t image_size() { return std::filesystem::file_size(dir_ / IMAGE_NAME); }

    InTempFolder folder_;
    const TempDir& dir_ = folder_.dir();
};

std::array<std::uint8_t, SECTOR_SIZE> filled(std::uint8_t value) {
    std::array<std::uint8_t, SECTOR_SIZE> s;
    s.fill(value);
    return s;
}

TEST_F(ImageFile, CreatesAFullImageWithItsProgressMarks) {
    testing::internal::CaptureStdout();
    ASSERT_EQ(disk_open_image(print_start_event), FS_OK);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "make fat16.img in progress!\n" + std::string(484, '#') + "\nmake fat16.img complete\n");
    EXPECT_EQ(image_size(), FULL_IMAGE_BYTES);

    // The last sector is 483,327; one past it lies outside the image.
    std::array<std::uint8_t, SECTOR_SIZE> buffer = filled(0x77);
    EXPECT_EQ(disk_read_sector(buffer, IMAGE_SECTORS - 1), FS_OK);
    EXPECT_TRUE(std::all_of(buffer.begin(), buffer.end(), [](std::uint8_t b) { return b == 0; }));
    vol().fault = false;
    EXPECT_EQ(disk_read_sector(buffer, IMAGE_SECTORS), FS_ERR);
    EXPECT_TRUE(vol().fault);
}

TEST_F(ImageFile, OpensAnExistingImageUnchangedAndSilently) {
    for (std::uint64_t size : {std::uint64_t{0}, std::uint64_t{700}, std::uint64_t{3 * SECTOR_SIZE}}) {
        std::vector<std::uint8_t> content = pattern_bytes(size, 9);
        write_host_file(dir_ / IMAGE_NAME, content);
        testing::internal::CaptureStdout();
        ASSERT_EQ(disk_open_image(print_start_event), FS_OK);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
        disk_close_image();
        EXPECT_EQ(read_host_file(dir_ / IMAGE_NAME), content) << size;
    }
}

TEST_F(ImageFile, ShortTransfersFailAndWritesPastTheEndExtendTheFile) {
    write_host_file(dir_ / IMAGE_NAME, std::vector<std::uint8_t>(700, 0x11));
    ASSERT_EQ(disk_open_image(), FS_OK);

    // Sector 1 holds only 188 bytes: they are read, the rest keeps its bytes.
    std::array<std::uint8_t, SECTOR_SIZE> buffer = filled(0x22);
    EXPECT_EQ(disk_read_sector(buffer, 1), FS_ERR);
    EXPECT_EQ(buffer[0], 0x11);
    EXPECT_EQ(buffer[187], 0x11);
    EXPECT_EQ(buffer[188], 0x22);

    EXPECT_EQ(disk_write_sector(filled(0x33), 5), FS_OK);
    EXPECT_EQ(image_size(), 6u * SECTOR_SIZE);
    EXPECT_EQ(disk_read_sector(buffer, 5), FS_OK);
    EXPECT_EQ(buffer, filled(0x33));
    EXPECT_EQ(disk_read_sector(buffer, 3), FS_OK);  // the gap reads as zeros
    EXPECT_EQ(buffer, filled(0));
    EXPECT_EQ(disk_read_sector(buffer, DISK_SECTOR_LIMIT), FS_ERR);
    EXPECT_EQ(disk_write_sector(buffer, DISK_SECTOR_LIMIT), FS_ERR);
}

TEST_F(ImageFile, AWrittenSectorIsInTheFileAtOnceAndReadsBackAfterOtherTransfers) {
    ASSERT_EQ(disk_open_image(), FS_OK);
    const std::array<std::uint32_t, 4> sectors = {0, 7, 483327, 1000};
    for (std::uint32_t s : sectors) ASSERT_EQ(disk_write_sector(filled(static_cast<std::uint8_t>(s * 7 + 1)), s), FS_OK);

    // Another reader of the file sees every sector now, with nothing flushed
    // or closed: a program stopped at a pause loses nothing.
    std::ifstream other(dir_ / IMAGE_NAME, std::ios::binary);
    for (std::uint32_t s : sectors) {
        std::array<char, SECTOR_SIZE> seen{};
        other.seekg(static_cast<std::streamoff>(s) * SECTOR_SIZE);
        other.read(seen.data(), SECTOR_SIZE);
        EXPECT_EQ(static_cast<std::uint8_t>(seen[100]), static_cast<std::uint8_t>(s * 7 + 1)) << s;
    }
    std::array<std::uint8_t, SECTOR_SIZE> buffer{};
    for (std::uint32_t s : sectors) {
        ASSERT_EQ(disk_read_sector(buffer, s), FS_OK);
        EXPECT_EQ(buffer, filled(static_cast<std::uint8_t>(s * 7 + 1))) << s;
    }
}

TEST_F(ImageFile, AnImageThatCanBeNeitherOpenedNorCreatedIsReported) {
    std::filesystem::create_directory(dir_ / IMAGE_NAME);
    testing::internal::CaptureStdout();
    EXPECT_EQ(disk_open_image(print_start_event), FS_ERR);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Open file fat16.img failed!\n");
    std::array<std::uint8_t, SECTOR_SIZE> buffer{};
    EXPECT_EQ(disk_read_sector(buffer, 0), FS_ERR);
    EXPECT_EQ(disk_write_sector(buffer, 0), FS_ERR);
}

TEST(TestDevice, CountsTransfersAndInjectsFaults) {
    MemoryImage image(64);
    std::array<std::uint8_t, SECTOR_SIZE> buffer = filled(5);

    EXPECT_EQ(disk_write_sector(buffer, 3), FS_OK);
    EXPECT_EQ(disk_read_sector(buffer, 3), FS_OK);
    EXPECT_EQ(disk_read_sector(buffer, 3), FS_OK);
    EXPECT_EQ(image.writes_of(3), 1u);
    EXPECT_EQ(image.reads_of(3), 2u);
    EXPECT_EQ(image.total_reads(), 2u);
    EXPECT_EQ(disk_read_sector(buffer, 64), FS_ERR);  // past the device

    image.reset_counts();
    image.device().fail_read_at = 2;
    image.device().fail_write_at = 1;
    EXPECT_EQ(disk_read_sector(buffer, 0), FS_OK);
    EXPECT_EQ(disk_read_sector(buffer, 0), FS_ERR);
    EXPECT_EQ(disk_read_sector(buffer, 0), FS_OK);
    EXPECT_EQ(disk_write_sector(filled(9), 4), FS_ERR);
    EXPECT_EQ(image.sector(4)[0], 0);
    EXPECT_EQ(disk_write_sector(filled(9), 4), FS_OK);
    EXPECT_EQ(image.sector(4)[0], 9);
}

TEST(TestDevice, APowerCutDropsEveryLaterWrite) {
    MemoryImage image(16);
    image.device().power_cut_after = 2;
    for (std::uint32_t s = 0; s < 4; ++s) EXPECT_EQ(disk_write_sector(filled(1), s), FS_OK);
    EXPECT_EQ(image.sector(1)[0], 1);
    EXPECT_EQ(image.sector(2)[0], 0);
    EXPECT_EQ(image.sector(3)[0], 0);
    EXPECT_EQ(image.device().dropped_writes, 2u);
}

}  // namespace
