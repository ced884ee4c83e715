// Images named by the caller: opened read-write or read-only, never created
// by an open, created whole or not at all, and made durable when closed.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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

struct HostFileState {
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

HostFileState state_of(const std::filesystem::path& file) {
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

// The cases of the programs' image: each leaves it released, as a program's
// end does, so that no case finds it (or its SIGBUS handler) left by another.
class ProgramsImageAccess : public ::testing::Test {
protected:
    void TearDown() override { disk_close_image(); }
};

}  // namespace

TEST_F(ProgramsImageAccess, AReadOnlyImageServesReadsAndRefusesEveryWriteWithoutChangingTheFile) {
    TempDir dir;
    const std::filesystem::path image = peer_image(dir);
    const HostFileState before = state_of(image);

    ASSERT_EQ(disk_open_image_at(image.c_str(), ImageAccess::READ_ONLY), FS_OK);
    EXPECT_EQ(disk_image_sectors(), SMALL_SECTORS);
    ASSERT_EQ(fs_init(test_mount_options()), FS_OK);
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

    const HostFileState after = state_of(image);
    EXPECT_TRUE(after.bytes == before.bytes);
    EXPECT_EQ(after.modified.tv_sec, before.modified.tv_sec);
    EXPECT_EQ(after.modified.tv_nsec, before.modified.tv_nsec);
    EXPECT_EQ(after.changed.tv_sec, before.changed.tv_sec);
    EXPECT_EQ(after.changed.tv_nsec, before.changed.tv_nsec);
}

TEST_F(ProgramsImageAccess, AReadWriteImageKeepsItsLengthAndWhatWasWrittenSurvivesTheClose) {
    TempDir dir;
    const std::filesystem::path image = peer_image(dir);
    ASSERT_EQ(disk_open_image_at(image.c_str(), ImageAccess::READ_WRITE), FS_OK);
    ASSERT_EQ(fs_init(test_mount_options()), FS_OK);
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

TEST_F(ProgramsImageAccess, AnOpenNeverCreatesAndRefusesWhatIsNoImageAtOnce) {
    TempDir dir;
    std::filesystem::create_directory(dir / "folder");
    ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
    struct Case {
        std::string path;
        int error;
    };
    const Case cases[] = {
        {(dir / "missing.img").string(), ENOENT},
        {(dir / "folder").string(), EISDIR},
        {(dir / "fifo").string(), ENOTBLK},  // with no writer, an open that waits never returns
        {"/dev/zero", ENOTBLK},
    };
    // Should an open wait after all, the case ends here rather than hang.
    alarm(20);
    for (const Case& c : cases) {
        for (const ImageAccess access : {ImageAccess::READ_WRITE, ImageAccess::READ_ONLY}) {
            SCOPED_TRACE(c.path + (access == ImageAccess::READ_ONLY ? " read-only" : " read-write"));
            EXPECT_EQ(disk_open_image_at(c.path.c_str(), access), FS_ERR);
            EXPECT_EQ(disk_host_error, c.error);
            EXPECT_EQ(disk_image_sectors(), 0u);
        }
    }
    alarm(0);
    EXPECT_FALSE(std::filesystem::exists(dir / "missing.img"));
    EXPECT_EQ(disk_open_image_at(nullptr, ImageAccess::READ_ONLY), FS_ERR);
}

TEST_F(ProgramsImageAccess, ACreatedImageIsWholeAndReservedAndNeverReplacesAFile) {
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

TEST_F(ProgramsImageAccess, AnImageThatCannotBeMadeWholeIsRemoved) {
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

namespace {

// What an open of `image` by another process comes to while this one holds
// what it holds: FS_OK, or the host's reason for the refusal.
int open_elsewhere(const std::filesystem::path& image, ImageAccess access) {
    const pid_t child = fork();
    if (child == 0) {
        // The child's copy of this process's descriptor is let go first; the
        // lock belongs to the open file, which the parent still holds.
        const std::uint8_t status = disk_open_image_at(image.c_str(), access);
        _exit(status == FS_OK ? 0 : disk_host_error);
    }
    int status = 0;
    EXPECT_EQ(waitpid(child, &status, 0), child);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

TEST_F(ProgramsImageAccess, AWriterHoldsTheImageAloneAndReadersShareItUntilClosedAndNobodyWaits) {
    TempDir dir;
    const std::filesystem::path image = peer_image(dir);
    constexpr auto RW = ImageAccess::READ_WRITE;
    constexpr auto RO = ImageAccess::READ_ONLY;
    struct Case {
        ImageAccess held;
        ImageAccess other;
        int result;
    };
    const Case cases[] = {
        {RW, RW, EWOULDBLOCK},
        {RW, RO, EWOULDBLOCK},
        {RO, RW, EWOULDBLOCK},
        {RO, RO, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(int(c.held)) + " held, " + std::to_string(int(c.other)) + " asked");
        ASSERT_EQ(disk_open_image_at(image.c_str(), c.held), FS_OK);
        const auto started = std::chrono::steady_clock::now();
        EXPECT_EQ(open_elsewhere(image, c.other), c.result);
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
        // Still this process's: a refused open elsewhere took nothing from it.
        ASSERT_EQ(fs_init(test_mount_options()), FS_OK);
        ASSERT_EQ(disk_close_image(), FS_OK);
        // Released by the close.
        EXPECT_EQ(open_elsewhere(image, RW), 0);
    }

    // A new image is locked from its creation.
    ASSERT_EQ(disk_create_image_at((dir / "new.img").c_str(), 100), FS_OK);
    EXPECT_EQ(open_elsewhere(dir / "new.img", RO), EWOULDBLOCK);
    ASSERT_EQ(disk_close_image(), FS_OK);
    EXPECT_EQ(open_elsewhere(dir / "new.img", RO), 0);
}

TEST_F(ProgramsImageAccess, AnImageIsResizedInPlaceKeepingItsFileModeAndLock) {
    TempDir dir;
    const std::filesystem::path image = dir / "card.img";
    write_host_file(image, std::vector<std::uint8_t>(std::size_t{2000} * SECTOR_SIZE, 0x11));
    ASSERT_EQ(chmod(image.c_str(), 0640), 0);
    std::filesystem::create_symlink(image, dir / "link.img");
    struct stat before {};
    ASSERT_EQ(stat(image.c_str(), &before), 0);

    ASSERT_EQ(disk_open_image_at((dir / "link.img").c_str(), ImageAccess::READ_WRITE), FS_OK);
    std::array<std::uint8_t, SECTOR_SIZE> sector{};
    sector.fill(0x5A);
    for (const std::uint32_t size : {std::uint32_t{40000}, std::uint32_t{100}, std::uint32_t{3000}}) {
        SCOPED_TRACE(size);
        ASSERT_EQ(disk_set_image_sectors(size), FS_OK);
        EXPECT_EQ(disk_image_sectors(), size);
        struct stat now {};
        ASSERT_EQ(stat(image.c_str(), &now), 0);
        EXPECT_EQ(std::uint64_t(now.st_size), std::uint64_t{size} * SECTOR_SIZE);
        EXPECT_EQ(now.st_ino, before.st_ino);
        EXPECT_EQ(now.st_mode, before.st_mode);
        EXPECT_EQ(now.st_uid, before.st_uid);
        EXPECT_GE(std::uint64_t(now.st_blocks) * 512, std::uint64_t{size} * SECTOR_SIZE);  // reserved as it grew
        EXPECT_EQ(disk_write_sector(sector, size - 1), FS_OK);
        EXPECT_EQ(disk_write_sector(sector, size), FS_ERR);
        std::array<std::uint8_t, SECTOR_SIZE> back{};
        ASSERT_EQ(disk_read_sector(back, size - 1), FS_OK);
        EXPECT_EQ(back, sector);
        ASSERT_EQ(disk_read_sector(back, 50), FS_OK);
        EXPECT_EQ(back[0], 0x11);  // what lay inside stays
        EXPECT_EQ(open_elsewhere(image, ImageAccess::READ_ONLY), EWOULDBLOCK);
    }
    EXPECT_EQ(disk_set_image_sectors(0), FS_ERR);
    EXPECT_EQ(disk_host_error, EINVAL);

    // The host cannot give the new part: the file keeps its length.
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit old{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
    rlimit tight = old;
    tight.rlim_cur = 4 << 20;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &tight), 0);
    const std::uint8_t status = disk_set_image_sectors(20000);
    const int error = disk_host_error;
    setrlimit(RLIMIT_FSIZE, &old);
    EXPECT_EQ(status, FS_ERR);
    EXPECT_EQ(error, EFBIG);
    EXPECT_EQ(disk_image_sectors(), 3000u);
    EXPECT_EQ(std::filesystem::file_size(image), std::uint64_t{3000} * SECTOR_SIZE);
    EXPECT_EQ(disk_write_sector(sector, 2999), FS_OK);
    ASSERT_EQ(disk_close_image(), FS_OK);
    EXPECT_TRUE(std::filesystem::is_symlink(dir / "link.img"));

    // Only an open read-write image is resized.
    EXPECT_EQ(disk_set_image_sectors(100), FS_ERR);
    EXPECT_EQ(disk_host_error, EBADF);
    ASSERT_EQ(disk_open_image_at(image.c_str(), ImageAccess::READ_ONLY), FS_OK);
    EXPECT_EQ(disk_set_image_sectors(100), FS_ERR);
    EXPECT_EQ(disk_host_error, EROFS);
    EXPECT_EQ(disk_image_sectors(), 3000u);
}

// Another program shrinks the image while it is mapped: a sector past the
// new end fails (the host's fault in the mapping is not the end of this
// process), and the sectors still inside serve as before.
TEST_F(ProgramsImageAccess, AnImageShrunkByAnotherProgramFailsTheTransfersPastItsNewEnd) {
    for (const ImageAccess access : {ImageAccess::READ_WRITE, ImageAccess::READ_ONLY}) {
        SCOPED_TRACE(access == ImageAccess::READ_ONLY ? "read-only" : "read-write");
        TempDir dir;
        const std::filesystem::path image = dir / "card.img";
        write_host_file(image, std::vector<std::uint8_t>(std::size_t{4096} * SECTOR_SIZE, 0x11));
        ASSERT_EQ(disk_open_image_at(image.c_str(), access), FS_OK);
        ASSERT_TRUE(disk_image_mapped());
        std::array<std::uint8_t, SECTOR_SIZE> sector{};
        ASSERT_EQ(disk_read_sector(sector, 3000), FS_OK);  // its page is mapped now
        ASSERT_EQ(truncate(image.c_str(), 1024 * SECTOR_SIZE), 0);

        for (const std::uint32_t past : {std::uint32_t{3000}, std::uint32_t{1024}, std::uint32_t{4095}}) {
            EXPECT_EQ(disk_read_sector(sector, past), FS_ERR) << past;
            EXPECT_EQ(disk_host_error, EIO) << past;
            if (access == ImageAccess::READ_WRITE) {
                EXPECT_EQ(disk_write_sector(sector, past), FS_ERR) << past;
                EXPECT_EQ(disk_host_error, EIO) << past;
            }
        }
        // The file stays as the other program left it.
        EXPECT_EQ(std::filesystem::file_size(image), std::uint64_t{1024} * SECTOR_SIZE);
        sector.fill(0);
        ASSERT_EQ(disk_read_sector(sector, 1023), FS_OK);
        EXPECT_EQ(sector[0], 0x11);
        if (access == ImageAccess::READ_WRITE) {
            sector.fill(0x77);
            ASSERT_EQ(disk_write_sector(sector, 10), FS_OK);
        }
        EXPECT_EQ(disk_close_image(), FS_OK);
    }
}

TEST_F(ProgramsImageAccess, ASigbusOutsideTheMappingIsLeftToThePreviousHandlerWhichReturnsAtTheClose) {
    TempDir dir;
    const std::filesystem::path image = dir / "card.img";
    write_host_file(image, std::vector<std::uint8_t>(std::size_t{64} * SECTOR_SIZE, 0));
    struct sigaction before {};
    ASSERT_EQ(sigaction(SIGBUS, nullptr, &before), 0);
    // With the image open, a SIGBUS that is no fault of its mapping still
    // ends the process, as the handler before it would have it.
    EXPECT_EXIT(
        {
            if (disk_open_image_at(image.c_str(), ImageAccess::READ_ONLY) == FS_OK && disk_image_mapped()) {
                raise(SIGBUS);
                std::fputs("survived", stderr);
                std::_Exit(0);
            }
            std::_Exit(3);
        },
        [](int status) { return !(WIFEXITED(status) && (WEXITSTATUS(status) == 0 || WEXITSTATUS(status) == 3)); },
        "");
    ASSERT_EQ(disk_open_image_at(image.c_str(), ImageAccess::READ_ONLY), FS_OK);
    ASSERT_EQ(disk_close_image(), FS_OK);
    struct sigaction after {};
    ASSERT_EQ(sigaction(SIGBUS, nullptr, &after), 0);
    EXPECT_EQ(after.sa_flags & SA_SIGINFO, before.sa_flags & SA_SIGINFO);
    EXPECT_EQ(reinterpret_cast<void*>(after.sa_sigaction), reinterpret_cast<void*>(before.sa_sigaction));
}

// Two images open at once, each through its own object and port: each is
// served its own runs, a fault in one's mapping fails that one's transfer
// alone, and the SIGBUS handler stays until the last mapping goes.
TEST(ImageFile, TwoImagesOpenAtOnceAreEachServedTheirOwn) {
    TempDir dir;
    const std::filesystem::path paths[2] = {dir / "a.img", dir / "b.img"};
    struct sigaction before {};
    ASSERT_EQ(sigaction(SIGBUS, nullptr, &before), 0);
    ImageFile images[2];
    SectorPort ports[2];
    for (int i = 0; i < 2; ++i) {
        ASSERT_EQ(images[i].create_at(paths[i].c_str(), 64), FS_OK) << std::strerror(images[i].error());
        ASSERT_TRUE(images[i].mapped());
        ports[i] = images[i].port();
        EXPECT_EQ(ports[i].sector_count(ports[i].context), 64u);
    }
    std::vector<std::uint8_t> runs[2] = {std::vector<std::uint8_t>(8 * SECTOR_SIZE, 0xA1),
                                         std::vector<std::uint8_t>(8 * SECTOR_SIZE, 0xB2)};
    for (int i = 0; i < 2; ++i) ASSERT_EQ(ports[i].write(ports[i].context, runs[i].data(), 10, 8), PORT_OK);
    for (int i = 0; i < 2; ++i) {
        std::vector<std::uint8_t> back(8 * SECTOR_SIZE);
        ASSERT_EQ(ports[i].read(ports[i].context, back.data(), 10, 8), PORT_OK);
        EXPECT_EQ(back, runs[i]) << i;
        // The port has no sync (its writes keep their order however the
        // program ends); the image makes itself durable.
        EXPECT_EQ(ports[i].sync, nullptr);
        EXPECT_EQ(images[i].sync(), FS_OK);
    }
    // A run the fixed-length image cannot hold whole moves nothing.
    std::vector<std::uint8_t> tail(4 * SECTOR_SIZE, 0xCC);
    EXPECT_EQ(ports[0].write(ports[0].context, tail.data(), 62, 4), ENOSPC);
    EXPECT_EQ(ports[0].read(ports[0].context, tail.data(), 62, 4), ENXIO);
    EXPECT_EQ(images[0].error(), 0);

    // B shrunk by another program: its mapping faults, A's serves on.
    ASSERT_EQ(truncate(paths[1].c_str(), 16 * SECTOR_SIZE), 0);
    std::vector<std::uint8_t> back(8 * SECTOR_SIZE);
    EXPECT_EQ(ports[1].read(ports[1].context, back.data(), 12, 8), EIO);
    EXPECT_EQ(images[1].error(), EIO);
    EXPECT_EQ(back[0], 0xB2);  // sectors 12-15 are still inside the file
    ASSERT_EQ(ports[0].read(ports[0].context, back.data(), 10, 8), PORT_OK);
    EXPECT_EQ(back, runs[0]);

    struct sigaction during {};
    ASSERT_EQ(images[0].close(), FS_OK);
    ASSERT_EQ(sigaction(SIGBUS, nullptr, &during), 0);
    EXPECT_NE(reinterpret_cast<void*>(during.sa_sigaction), reinterpret_cast<void*>(before.sa_sigaction));
    EXPECT_EQ(ports[1].read(ports[1].context, back.data(), 20, 1), EIO);  // past B's new end
    ASSERT_EQ(ports[1].read(ports[1].context, back.data(), 15, 1), PORT_OK);
    EXPECT_EQ(back[0], 0xB2);
    EXPECT_EQ(ports[0].read(ports[0].context, back.data(), 10, 1), EBADF);  // A is closed
    ASSERT_EQ(images[1].close(), FS_OK);
    struct sigaction after {};
    ASSERT_EQ(sigaction(SIGBUS, nullptr, &after), 0);
    EXPECT_EQ(reinterpret_cast<void*>(after.sa_sigaction), reinterpret_cast<void*>(before.sa_sigaction));
    EXPECT_EQ(read_host_file(paths[0]).at(10 * SECTOR_SIZE), 0xA1);
}
