// File contents exchanged with mtools in both directions, at sizes around
// sector, window and cluster boundaries. Compiled for both builds, so both
// window sizes are covered.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fat16.h"
#include "file.h"
#include "test_support.h"

using namespace fat16;
using namespace fat16::test;

namespace {

// The index in this list also picks the file's name, pattern and chunk size, so an entry put in
// the middle changes those of the entries after it. Sizes sit just below, on and just above 512,
// 5120 (ten sectors) and 32768 (64 sectors). The last, 3145805 bytes, takes 1537 clusters of 2048
// bytes, so its chain runs over several table sectors of 256 entries.
const std::vector<std::uint32_t> SIZES = {0,     1,     511,   512,   513,   5119,
                                          5120,  5121,  32767, 32768, 32769, 3 * 1048576 + 77};

std::string file_name(std::size_t i) { return "F" + std::to_string(i) + ".BIN"; }

// Writes through the library in chunks of `chunk` bytes; every call must be
// accepted whole.
void write_file(VolumeState& v, const std::string& path, const std::vector<std::uint8_t>& bytes, std::size_t chunk) {
    // A failed ASSERT returns from this function alone, and the calling test goes on. With empty
    // `bytes` the loop makes no call, so the file is created, opened and closed without a write.
    ASSERT_EQ(file_create(v, path.c_str()), FS_OK) << path;
    TestFile slot;
    ASSERT_EQ(slot.open(v, path.c_str()), FS_OK) << path;
    for (std::size_t at = 0; at < bytes.size(); at += chunk) {
        const auto n = static_cast<std::uint32_t>(std::min(chunk, bytes.size() - at));
        ASSERT_EQ(file_write(slot, bytes.data() + at, n), n) << path << " at " << at;
    }
    EXPECT_EQ(file_close(slot), FS_OK);
}

std::vector<std::uint8_t> read_file(VolumeState& v, const std::string& path, std::size_t chunk) {
    TestFile slot;
    // ASSERT cannot be used in a function that returns a value, so a failed open is reported here
    // and needs its own early return below.
    EXPECT_EQ(slot.open(v, path.c_str()), FS_OK) << path;
    std::vector<std::uint8_t> out;
    if (!slot.is_open()) return out;
    std::vector<std::uint8_t> buffer(chunk);
    // A short count does not end the loop, a count of 0 does, so one more call follows the last
    // bytes.
    for (;;) {
        const std::uint32_t n = file_read(slot, buffer.data(), static_cast<std::uint32_t>(chunk));
        if (n == 0) break;
        out.insert(out.end(), buffer.begin(), buffer.begin() + n);
    }
    file_close(slot);
    return out;
}

// Two ways to get a volume: our own formatter, or mkfs.fat with small
// clusters, so that windows also straddle clusters of four sectors.
enum class Source { ours, mkfs };

void make_volume(TestVolume& image, Source source, const TempDir& dir) {
    if (source == Source::ours) {
        format_and_mount(image);
        return;
    }
    mkfs_image(dir / "mkfs.img", image.sectors(), 4);
    image.load(dir / "mkfs.img");
    ASSERT_EQ(fs_init(image.v, test_mount_options()), FS_OK);
}

// At four sectors per cluster this gives at most 8192 clusters, inside the 4085 to 65524 that make
// a volume FAT16.
constexpr std::uint32_t MKFS_SECTORS = 32768;  // 16 MiB

class FileRoundTrip : public ::testing::TestWithParam<Source> {};

TEST_P(FileRoundTrip, WrittenByUsReadByMcopy) {
    TempDir dir;
    TestVolume image(GetParam() == Source::ours ? IMAGE_SECTORS : MKFS_SECTORS);
    VolumeState& v = image.v;
    make_volume(image, GetParam(), dir);
    std::vector<std::vector<std::uint8_t>> contents;
    for (std::size_t i = 0; i < SIZES.size(); ++i) {
        contents.push_back(pattern_bytes(SIZES[i], static_cast<std::uint32_t>(i + 1)));
        // Odd chunks put the write-backs off every boundary.
        write_file(v, file_name(i), contents.back(), i % 2 == 0 ? 40000 : 777);
    }
    const auto img = dir / "v.img";
    image.save(img);
    const FsckReport fsck = fsck_image(img);
    EXPECT_TRUE(fsck.clean) << fsck.output;
    for (std::size_t i = 0; i < SIZES.size(); ++i) {
        const auto host = dir / file_name(i);
        // With -n mcopy does not stop to ask before overwriting a host file.
        const CommandResult r = run_command("mcopy -n -i " + shell_quote(img.string()) + " ::/" +
                                            file_name(i) + " " + shell_quote(host.string()));
        ASSERT_EQ(r.status, 0) << r.output;
        EXPECT_TRUE(read_host_file(host) == contents[i]) << "size " << SIZES[i];
    }
}

TEST_P(FileRoundTrip, WrittenByMcopyReadByUs) {
    TempDir dir;
    TestVolume image(GetParam() == Source::ours ? IMAGE_SECTORS : MKFS_SECTORS);
    VolumeState& v = image.v;
    make_volume(image, GetParam(), dir);
    const auto img = dir / "v.img";
    image.save(img);
    std::vector<std::vector<std::uint8_t>> contents;
    for (std::size_t i = 0; i < SIZES.size(); ++i) {
        contents.push_back(pattern_bytes(SIZES[i], static_cast<std::uint32_t>(i + 100)));
        const auto host = dir / file_name(i);
        write_host_file(host, contents.back());
        const CommandResult r = run_command("mcopy -i " + shell_quote(img.string()) + " " +
                                            shell_quote(host.string()) + " ::/" + file_name(i));
        ASSERT_EQ(r.status, 0) << r.output;
    }
    // mcopy changed the host file, not the image in memory, so it is loaded again; the mount is
    // repeated because the state from make_volume dates from before the copies.
    image.load(img);
    ASSERT_EQ(fs_init(v, test_mount_options()), FS_OK);
    for (std::size_t i = 0; i < SIZES.size(); ++i) {
        // Files at even indexes have at most 32769 bytes and fit in one call of 50000. The
        // largest, at index 11, takes 9447 calls of up to 333 bytes before the one that returns 0.
        EXPECT_TRUE(read_file(v, file_name(i), i % 2 == 0 ? 50000 : 333) == contents[i])
            << "size " << SIZES[i];
    }
}

// gtest allows only letters, digits and underscores in the names the lambda returns.
INSTANTIATE_TEST_SUITE_P(Volumes, FileRoundTrip, ::testing::Values(Source::ours, Source::mkfs),
                         [](const ::testing::TestParamInfo<Source>& param_info) {
                             return std::string(param_info.param == Source::ours ? "OwnFormat"
                                                                                 : "MkfsFat");
                         });

}  // namespace
