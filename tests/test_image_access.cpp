// Images named by the caller: opened read-write or read-only, never created
// by an open, created whole or not at all, and made durable when closed.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "host_device.h"
#include "test_support.h"

using namespace fat16;
using namespace fat16::test;

namespace {

constexpr std::uint32_t SMALL_SECTORS = 32768;  // 16 MiB: room for FAT16's 4,085 clusters of 4 sectors

struct FileState {
    std::vector<std::uint8_t> bytes;
    timespec modified;
    timespec changed;
};

std::vector<std::uint8_t> whole_file(const std::filesystem::path& file) {
    std::vector<std::uint8_t> bytes(std::filesystem::file_size(file));
    std::ifstream in(file, std::ios::binary);
    in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return bytes;
}

FileState state_of(const std::filesystem::path& file) {
    struct stat st {};
    EXPECT_EQ(stat(file.c_str(), &st), 0);
    return {whole_file(file), st.st_mtim, st.st_ctim};
}

// An image made and filled by the peers, its times set back a day, so that a
// change of them cannot hide inside the clock's granularity.
std::filesystem::path peer_image(const TempDir& dir) {
    const std::filesystem::path image = dir / "card.img";
    mkfs_image(image, SMALL_SECTORS);
    write_host_file(dir / "hello.txt", pattern_bytes(3000));
    const CommandResult r = run_command("mcopy -i " + shell_quote(image.string()) + " " +
                                        shell_quote((dir / "hello.txt").string()) + " ::HELLO.TXT");
    EXPECT_EQ(r.status, 0) << r.output;
    const timeval past[2] = {{1000000000, 0}, {1000000000, 0}};
    EXPECT_EQ(utimes(image.c_str(), past), 0);
    return image;
}

}  // namespace

TEST(ImageAccess, AReadOnlyImageServesReadsAndRefusesEveryWriteWithoutChangingTheFile) {
    TempDir dir;
    const std::filesystem::path image = peer_image(dir);
    const FileState before = state_of(image);

    ASSERT_EQ(disk_open_image_at(image.c_str(), ImageAccess::READ_ONLY), FS_OK);
    EXPECT_EQ(disk_image_sectors(), SMALL_SECTORS);
    ASSERT_EQ(fs_init(), FS_OK);
    const std::uint8_t slot = file_open("\\HELLO.TXT");
    ASSERT_NE(slot, NO_SLOT);
    std::vector<std::uint8_t> content(4000);
    EXPECT_EQ(file_read(slot, content.data(), 4000), 3000u);
    content.resize(3000);
    EXPECT_EQ(content, pattern_bytes(3000));

    // Every path by which the library writes is refused.
    EXPECT_EQ(file_write(slot, content.data(), 10), 0u);
    file_close(slot);
    EXPECT_EQ(file_create("\\NEW.TXT"), FS_ERR);
    EXPECT_EQ(dir_make("\\NEWDIR"), FS_ERR);
    EXPECT_EQ(file_delete("\\HELLO.TXT"), FS_ERR);
    EXPECT_EQ(file_rename("\\HELLO.TXT", "OTHER.TXT"), FS_ERR);
    std::array<std::uint8_t, SECTOR_SIZE> sector{};
    ASSERT_EQ(disk_read_sector(sector, 0), FS_OK);
    EXPECT_EQ(disk_write_sector(sector, 0), FS_ERR);
    EXPECT_EQ(disk_host_error, EROFS);
    EXPECT_EQ(disk_write_sector(sector, SMALL_SECTORS + 5), FS_ERR);
    EXPECT_EQ(disk_close_image(), FS_OK);

    const FileState after = state_of(image);
    EXPECT_TRUE(after.bytes == before.bytes);
    EXPECT_EQ(after.modified.tv_sec, before.modified.tv_sec);
    EXPECT_EQ(after.modified.tv_nsec, before.modified.tv_nsec);
    EXPECT_EQ(after.changed.tv_sec, before.changed.tv_sec);
    EXPECT_EQ(after.changed.tv_nsec, before.changed.tv_nsec);
}

TEST(ImageAccess, AReadWriteImageKeepsItsLengthAndWhatWasWrittenSurvivesTheClose) {
    TempDir dir;
    const std::filesystem::path image = peer_image(dir);
    ASSERT_EQ(disk_open_image_at(image.c_str(), ImageAccess::READ_WRITE), FS_OK);
    ASSERT_EQ(fs_init(), FS_OK);
    ASSERT_EQ(dir_make("\\SAVED"), FS_OK);
    // The caller sized the file: a write past its end fails and leaves it so.
    std::array<std::uint8_t, SECTOR_SIZE> sector{};
    EXPECT_EQ(disk_write_sector(sector, SMALL_SECTORS), FS_ERR);
    EXPECT_EQ(disk_close_image(), FS_OK);
    EXPECT_EQ(disk_image_sectors(), 0u);

    EXPECT_EQ(std::filesystem::file_size(image), std::uint64_t{SMALL_SECTORS} * SECTOR_SIZE);
    const CommandResult r = run_command("mdir -b -i " + shell_quote(image.string()) + " ::");
    EXPECT_NE(r.output.find("SAVED"), std::string::npos) << r.output;
    EXPECT_TRUE(fsck_image(image).clean);
}

TEST(ImageAccess, AnOpenNeverCreatesAndRefusesWhatIsNoImage) {
    TempDir dir;
    std::filesystem::create_directory(dir / "folder");
    struct Case {
        const char* name;
        ImageAccess access;
        int error;
    };
    const Case cases[] = {
        {"missing.img", ImageAccess::READ_WRITE, ENOENT},
        {"missing.img", ImageAccess::READ_ONLY, ENOENT},
        {"folder", ImageAccess::READ_WRITE, EISDIR},
        {"folder", ImageAccess::READ_ONLY, ENOTBLK},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(disk_open_image_at((dir / c.name).c_str(), c.access), FS_ERR);
        EXPECT_EQ(disk_host_error, c.error);
        EXPECT_EQ(disk_image_sectors(), 0u);
    }
    EXPECT_FALSE(std::filesystem::exists(dir / "missing.img"));
    EXPECT_EQ(disk_open_image_at(nullptr, ImageAccess::READ_ONLY), FS_ERR);
}

TEST(ImageAccess, ACreatedImageIsWholeAndReservedAndNeverReplacesAFile) {
    TempDir dir;
    const std::filesystem::path image = dir / "new.img";
    ASSERT_EQ(disk_create_image_at(image.c_str(), 20000), FS_OK);
    EXPECT_EQ(disk_image_sectors(), 20000u);
    std::array<std::uint8_t, SECTOR_SIZE> sector{};
    sector.fill(0x5A);
    EXPECT_EQ(disk_write_sector(sector, 19999), FS_OK);
    EXPECT_EQ(disk_write_sector(sector, 20000), FS_ERR);
    EXPECT_EQ(disk_close_image(), FS_OK);

    struct stat st {};
    ASSERT_EQ(stat(image.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 20000 * 512);
    EXPECT_GE(std::uint64_t(st.st_blocks) * 512, std::uint64_t{20000} * 512);  // no hole left
    const std::vector<std::uint8_t> bytes = whole_file(image);
    EXPECT_EQ(bytes[19999 * 512], 0x5A);
    EXPECT_EQ(bytes[19998 * 512], 0);

    // An existing file is neither truncated nor opened.
    EXPECT_EQ(disk_create_image_at(image.c_str(), 100), FS_ERR);
    EXPECT_EQ(disk_host_error, EEXIST);
    EXPECT_TRUE(whole_file(image) == bytes);
    EXPECT_EQ(disk_create_image_at(image.c_str(), 0), FS_ERR);
}

TEST(ImageAccess, AnImageThatCannotBeMadeWholeIsRemoved) {
    TempDir dir;
    const std::filesystem::path image = dir / "big.img";
    // The host refuses to let a file pass 1 MiB, as a full disk would.
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit old{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
    rlimit tight = old;
    tight.rlim_cur = 1 << 20;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &tight), 0);
    const std::uint8_t status = disk_create_image_at(image.c_str(), 8192);
    const int error = disk_host_error;
    setrlimit(RLIMIT_FSIZE, &old);
    EXPECT_EQ(status, FS_ERR);
    EXPECT_EQ(error, EFBIG);
    EXPECT_FALSE(std::filesystem::exists(image));
    std::array<std::uint8_t, SECTOR_SIZE> sector{};
    EXPECT_EQ(disk_read_sector(sector, 0), FS_ERR);
}
