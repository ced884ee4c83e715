// volsmith's start-up, run as a process in an empty folder.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include "test_support.h"

using namespace fat16;
using namespace fat16::test;

namespace {

const std::string CREATION = "make fat16.img in progress!\n" + std::string(484, '#') + "\nmake fat16.img complete\n";

// The subshell changes folder first, so the image lands in the temporary folder and the caller's
// own folder is unaffected. One newline is piped in as the input. volsmith stands last in the
// pipeline, so the shell's status is its status, and with stderr sent elsewhere the captured
// output is its stdout.
CommandResult run_volsmith(const TempDir& dir, const char* stderr_file = "/dev/null") {
    return run_command("(cd " + shell_quote(dir.path().string()) + " && printf '\\n' | " +
                       shell_quote(program_path("volsmith").string()) + " 2>" + stderr_file + ")");
}

TEST(Startup, CreatesFormatsAndReportsAFreshImageThenReusesIt) {
    TempDir dir;
    CommandResult first = run_volsmith(dir);
    EXPECT_EQ(first.output.substr(0, CREATION.size()), CREATION);
    const std::string volume_lines = "Volume Capacity: 483328\nVolume FreeSpace: 482688\n";
    EXPECT_EQ(first.output.substr(CREATION.size(), volume_lines.size()), volume_lines);
    // 483328 sectors of 512 bytes are 247463936 bytes: the file has the full size of the volume.
    EXPECT_EQ(std::filesystem::file_size(dir / IMAGE_NAME), 247463936u);

    std::array<std::uint8_t, SECTOR_SIZE> image{};
    std::FILE* f = std::fopen((dir / IMAGE_NAME).c_str(), "rb");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(std::fread(image.data(), 1, SECTOR_SIZE, f), SECTOR_SIZE);
    std::fclose(f);
    EXPECT_EQ(image[13], 64);
    EXPECT_EQ(0, std::memcmp(&image[3], "kelvoran", 8));
    EXPECT_EQ(image[510], 0x55);
    EXPECT_EQ(image[511], 0xAA);

    CommandResult second = run_volsmith(dir);
    // The output must start with the capacity, so no creation text came before it and the image
    // was reused. The free figure is left open, since the first run may have left files behind.
    EXPECT_EQ(second.output.rfind("Volume Capacity: 483328\nVolume FreeSpace: ", 0), 0u) << second.output;
}

TEST(Startup, FreshImagePassesTheFileSystemCheck) {
    TempDir dir;
    // A folder of that name stops the program before it writes anything.
    std::filesystem::create_directory(dir / "readed.rar");
    run_volsmith(dir);
    std::filesystem::remove(dir / "readed.rar");
    // Only the image's own start: formatted, and whatever the scenario made.
    const FsckReport report = fsck_image(dir / IMAGE_NAME);
    EXPECT_TRUE(report.clean) << report.output;
}

TEST(Startup, AVolumeThatDoesNotMountPrintsZerosAndFailsWithoutWriting) {
    TempDir dir;
    std::vector<std::uint8_t> image = pattern_bytes(64 * SECTOR_SIZE, 5);
    // With 0x80 at 446 and no jump at byte 0, the sector passes for a partition table, which the
    // mount refuses.
    image[0] = 0;  // no jump: a sector 0 with the signature but nothing of a boot sector
    image[446] = 0x80;
    image[510] = 0x55;
    image[511] = 0xAA;
    write_host_file(dir / IMAGE_NAME, image);
    const std::string err = (dir / "err.txt").string();
    CommandResult r = run_volsmith(dir, err.c_str());
    EXPECT_EQ(r.output, "Volume Capacity: 0\nVolume FreeSpace: 0\n");
    EXPECT_NE(r.status, 0);
    EXPECT_FALSE(read_host_file(err).empty());
    // Comparing the whole file shows that a refused volume is neither formatted nor altered.
    EXPECT_EQ(read_host_file(dir / IMAGE_NAME), image);
}

TEST(Startup, AnImageThatCannotBeOpenedEndsTheRun) {
    TempDir dir;
    // A folder under the image's name exists but cannot be opened as a file for writing.
    std::filesystem::create_directory(dir / IMAGE_NAME);
    CommandResult r = run_volsmith(dir);
    EXPECT_EQ(r.output, "Open file fat16.img failed!\n");
    EXPECT_NE(r.status, 0);
}

}  // namespace
