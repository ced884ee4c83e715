// The image file on a host that cannot give it what it asks for: a host
// disk without room, an address-space limit, an image that cannot be opened.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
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

std::array<std::uint8_t, SECTOR_SIZE> filled(std::uint8_t value) {
    std::array<std::uint8_t, SECTOR_SIZE> s;
    s.fill(value);
    return s;
}

// A 2 MiB tmpfs mounted on a fresh folder, made the working folder. Mounting
// needs the rights to; without them the case is skipped.
class TinyHostDisk : public ::testing::Test {
protected:
    void SetUp() override {
        if (mount("tmpfs", dir_.path().c_str(), "tmpfs", 0, "size=2m") != 0) {
            GTEST_SKIP() << "cannot mount a 2 MiB tmpfs here (" << std::strerror(errno)
                         << "); the full-disk cases need root with mount rights";
        }
        mounted_ = true;
        previous_ = std::filesystem::current_path();
        std::filesystem::current_path(dir_.path());
    }
    void TearDown() override {
        disk_close_image();
        if (!mounted_) return;
        std::filesystem::current_path(previous_);
        umount2(dir_.path().c_str(), MNT_DETACH);
    }

    // Writes a file of zeros until the host disk is full.
    void fill_the_disk() {
        std::FILE* f = std::fopen((dir_ / "filler").c_str(), "wb");
        ASSERT_NE(f, nullptr);
        static const std::array<char, 4096> block{};
        while (std::fwrite(block.data(), 1, block.size(), f) == block.size() && std::fflush(f) == 0) {
        }
        std::fclose(f);
    }

    TempDir dir_;
    bool mounted_ = false;
    std::filesystem::path previous_;
};

TEST_F(TinyHostDisk, AnImageThatDoesNotFitIsNotCreated) {
    testing::internal::CaptureStdout();
    EXPECT_EQ(disk_open_image(print_start_event), FS_ERR);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out.rfind("make fat16.img in progress!\n#", 0), 0u) << out;
    const std::string tail = "\nOpen file fat16.img failed!\n";
    ASSERT_GE(out.size(), tail.size());
    EXPECT_EQ(out.substr(out.size() - tail.size()), tail);
    EXPECT_EQ(disk_host_error, ENOSPC);
    // Nothing of it is left to be taken for an image by the next run.
    EXPECT_FALSE(std::filesystem::exists(dir_ / IMAGE_NAME));
    std::array<std::uint8_t, SECTOR_SIZE> buffer{};
    EXPECT_EQ(disk_read_sector(buffer, 0), FS_ERR);
    EXPECT_EQ(disk_write_sector(buffer, 0), FS_ERR);
}

// A sparse image: its written sectors have blocks, its holes have none, and
// the disk has no room left for them.
TEST_F(TinyHostDisk, AWriteThatTheFullDiskCannotStoreFails) {
    constexpr std::uint32_t SECTORS = 16384;  // 8 MiB, far more than the disk holds
    {
        std::ofstream image(dir_ / IMAGE_NAME, std::ios::binary);
        const auto first = filled(0x11);
        image.write(reinterpret_cast<const char*>(first.data()), SECTOR_SIZE);
    }
    std::filesystem::resize_file(dir_ / IMAGE_NAME, std::uint64_t{SECTORS} * SECTOR_SIZE);
    fill_the_disk();

    ASSERT_EQ(disk_open_image(), FS_OK);
    std::array<std::uint8_t, SECTOR_SIZE> buffer{};
    ASSERT_EQ(disk_read_sector(buffer, 0), FS_OK);
    EXPECT_EQ(buffer, filled(0x11));
    EXPECT_EQ(disk_write_sector(filled(0x22), 0), FS_OK);  // its block exists
    ASSERT_EQ(disk_read_sector(buffer, 0), FS_OK);
    EXPECT_EQ(buffer, filled(0x22));

    for (std::uint32_t sector : {std::uint32_t{9000}, SECTORS - 1, SECTORS, SECTORS + 100}) {
        vol().fault = false;
        EXPECT_EQ(disk_write_sector(filled(0x33), sector), FS_ERR) << sector;
        EXPECT_TRUE(vol().fault);
        EXPECT_EQ(disk_host_error, ENOSPC) << sector;
    }
    // A hole still reads as zeros, and the file keeps its length.
    buffer.fill(0x44);
    EXPECT_EQ(disk_read_sector(buffer, 9000), FS_OK);
    EXPECT_EQ(buffer, filled(0));
    EXPECT_EQ(std::filesystem::file_size(dir_ / IMAGE_NAME), std::uint64_t{SECTORS} * SECTOR_SIZE);

    // Once there is room again, the same write is stored.
    std::filesystem::remove(dir_ / "filler");
    EXPECT_EQ(disk_write_sector(filled(0x33), 9000), FS_OK);
    ASSERT_EQ(disk_read_sector(buffer, 9000), FS_OK);
    EXPECT_EQ(buffer, filled(0x33));
}

// Both programs end with one line on standard error and a non-zero status,
// never by a signal.
TEST_F(TinyHostDisk, BothProgramsSayWhyTheImageDoesNotFit) {
    const TempDir elsewhere;  // the full disk would take no message either
    const std::filesystem::path err_file = elsewhere / "err.txt";
    for (const char* program : {"volsmith", "quickmint"}) {
        const CommandResult r = run_command("cd " + shell_quote(dir_.path().string()) + " && printf '\\n' | " +
                                            shell_quote(program_path(program).string()) +
                                            " >/dev/null 2>" + shell_quote(err_file.string()) +
                                            "; echo $?");
        std::string err;
        {
            std::ifstream in(err_file);
            std::getline(in, err, '\0');
        }
        EXPECT_EQ(r.output, "1\n") << program << ": " << err;
        EXPECT_EQ(err.find(std::string(program) + ": "), 0u) << err;
        EXPECT_NE(err.find("No space left on device"), std::string::npos) << err;
        EXPECT_EQ(err.find('\n'), err.size() - 1) << err;
        std::filesystem::remove(dir_ / IMAGE_NAME);
    }
}

// Under an address-space limit that leaves no room for a mapping of the
// image, the image is still served, through positioned transfers.
TEST(HostLimits, AnImageIsServedWhenNoMappingIsGranted) {
    InTempFolder folder;
    const TempDir& dir = folder.dir();
    {
        std::ofstream create(dir / IMAGE_NAME, std::ios::binary);
    }
    std::filesystem::resize_file(dir / IMAGE_NAME, FULL_IMAGE_BYTES);

    // The limit is what the process uses now and 64 MiB more, far less than
    // the image's 236 MiB.
    std::uint64_t used_kib = 0;
    {
        std::ifstream status("/proc/self/status");
        std::string line;
        while (std::getline(status, line)) {
            if (line.rfind("VmSize:", 0) == 0) used_kib = std::stoull(line.substr(7));
        }
    }
    ASSERT_GT(used_kib, 0u);
    rlimit old{};
    ASSERT_EQ(getrlimit(RLIMIT_AS, &old), 0);
    rlimit tight = old;
    tight.rlim_cur = used_kib * 1024 + (std::uint64_t{64} << 20);
    if (old.rlim_max != RLIM_INFINITY && tight.rlim_cur > old.rlim_max) tight.rlim_cur = old.rlim_max;
    ASSERT_EQ(setrlimit(RLIMIT_AS, &tight), 0);
    const std::uint8_t opened = disk_open_image();
    const bool mapped = disk_image_mapped();
    std::array<std::uint8_t, SECTOR_SIZE> buffer{};
    std::uint8_t wrote = FS_ERR, read = FS_ERR, past_end = FS_ERR;
    if (opened == FS_OK) {
        wrote = disk_write_sector(filled(0x5A), IMAGE_SECTORS - 1);
        read = disk_read_sector(buffer, IMAGE_SECTORS - 1);
        past_end = disk_read_sector(buffer, IMAGE_SECTORS);
    }
    setrlimit(RLIMIT_AS, &old);

    ASSERT_EQ(opened, FS_OK) << std::strerror(disk_host_error);
    EXPECT_FALSE(mapped);
    EXPECT_EQ(wrote, FS_OK);
    EXPECT_EQ(read, FS_OK);
    EXPECT_EQ(buffer, filled(0x5A));
    EXPECT_EQ(past_end, FS_ERR);
    std::ifstream other(dir / IMAGE_NAME, std::ios::binary);
    other.seekg(static_cast<std::streamoff>(FULL_IMAGE_BYTES - SECTOR_SIZE));
    EXPECT_EQ(other.get(), 0x5A);
}

TEST(HostLimits, AnImageThatCannotBeOpenedIsReportedWithItsCause) {
    TempDir dir;
    std::filesystem::create_directory(dir / IMAGE_NAME);
    const CommandResult r = run_command("cd " + shell_quote(dir.path().string()) + " && " +
                                        shell_quote(program_path("volsmith").string()) + " >/dev/null");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.output, "volsmith: cannot open or create fat16.img: Is a directory\n");
}

}  // namespace
