// Sequential file throughput against the host's own file copy, on a volume
// with 32 KiB clusters (the exerciser's formatter) and on one with 512-byte
// clusters, where a file needs a new cluster for every sector it grows by.
//
// On a freshly formatted image file, a file is written through file_write in
// 40,000-byte chunks and read back through file_read in 50,000-byte chunks,
// as the exerciser does. In the same run the host copies a file of the same
// size and bytes with std::filesystem::copy_file. Each measurement is taken
// several times (3 by default, or the first argument) and the best is kept.
//
// A FAT16 volume holds at most 65,524 clusters, so with 512-byte clusters
// the largest file is just under 32 MiB: that volume gets a 31 MiB file,
// the 32 KiB one a 64 MiB file, and each is compared with a host copy of its
// own size.
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "host_device.h"
#include "fat16.h"
#include "records.h"
#include "volume.h"

using namespace fat16;
namespace fs = std::filesystem;

namespace {

constexpr std::uint32_t WRITE_CHUNK = 40000;
constexpr std::uint32_t READ_CHUNK = 50000;

using Clock = std::chrono::steady_clock;

struct Layout {
    const char* name;
    std::uint8_t sectors_per_cluster;
    std::uint32_t image_sectors;
    std::uint32_t file_bytes;
};

// 577 sectors of boot sector, tables and root folder come before the data.
constexpr Layout LAYOUTS[] = {
    {"32 KiB clusters", 64, IMAGE_SECTORS, 64u << 20},
    {"512-byte clusters", 1, 577 + 65524, 31u << 20},
};

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

[[noreturn]] void die(const char* what) {
    std::fprintf(stderr, "bench_file_io: %s\n", what);
    std::exit(1);
}

// A new image file, formatted with the layout's cluster size and mounted, in
// the current directory. The file is made at full size here, so that opening
// it prints nothing.
void fresh_volume(const Layout& layout) {
    disk_close_image();
    fs::remove(IMAGE_NAME);
    { std::ofstream create(IMAGE_NAME, std::ios::binary); }
    fs::resize_file(IMAGE_NAME, std::uint64_t{layout.image_sectors} * SECTOR_SIZE);
    if (disk_open_image() != FS_OK) die("cannot open the image");
    if (vol_format(vol_blank_format_request(layout.image_sectors, layout.sectors_per_cluster)) != FS_OK) {
        die("cannot format the image");
    }
    if (fs_init() != FS_OK) die("cannot mount the image");
}

double our_write(const Layout& layout, const std::vector<std::uint8_t>& data) {
    fresh_volume(layout);
    if (file_create("BIG.BIN") != FS_OK) die("cannot create the file");
    const auto start = Clock::now();
    const std::uint8_t slot = file_open("BIG.BIN");
    if (slot == NO_SLOT) die("cannot open the file");
    for (std::uint32_t at = 0; at < layout.file_bytes; at += WRITE_CHUNK) {
        const std::uint32_t n = std::min(WRITE_CHUNK, layout.file_bytes - at);
        if (file_write(slot, data.data() + at, n) != n) die("short write");
    }
    file_close(slot);
    return seconds_since(start);
}

double our_read(const Layout& layout, const std::vector<std::uint8_t>& data) {
    std::vector<std::uint8_t> got(layout.file_bytes);
    const auto start = Clock::now();
    const std::uint8_t slot = file_open("BIG.BIN");
    if (slot == NO_SLOT) die("cannot open the file");
    std::uint32_t total = 0;
    for (;;) {
        const std::uint32_t n =
            file_read(slot, got.data() + total, std::min(READ_CHUNK, layout.file_bytes - total));
        if (n == 0) break;
        total += n;
    }
    file_close(slot);
    const double s = seconds_since(start);
    if (total != layout.file_bytes || !std::equal(got.begin(), got.end(), data.begin())) {
        die("read back differs");
    }
    return s;
}

double host_copy(const fs::path& source) {
    fs::remove("copy.bin");
    const auto start = Clock::now();
    fs::copy_file(source, "copy.bin");
    return seconds_since(start);
}

}  // namespace

int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
    char pattern[] = "/tmp/bench-file-io-XXXXXX";
    if (mkdtemp(pattern) == nullptr) die("cannot make a temporary folder");
    const fs::path dir = pattern;
    fs::current_path(dir);

    std::uint32_t largest = 0;
    for (const Layout& layout : LAYOUTS) largest = std::max(largest, layout.file_bytes);
    std::vector<std::uint8_t> data(largest);
    std::uint32_t x = 12345;
    for (auto& b : data) {
        x = x * 1103515245u + 12345u;
        b = static_cast<std::uint8_t>(x >> 24);
    }

    std::printf("best of %d runs; ratios are to the host's copy of the same size\n", runs);
    std::printf("%-18s %8s %12s %12s %8s %12s %8s\n", "volume", "file", "host copy", "file_write", "ratio",
                "file_read", "ratio");
    double write_ratio[2] = {};
    int row = 0;
    for (const Layout& layout : LAYOUTS) {
        {
            std::ofstream out("source.bin", std::ios::binary | std::ios::trunc);
            out.write(reinterpret_cast<const char*>(data.data()), layout.file_bytes);
        }
        double best_write = 1e9, best_read = 1e9, best_copy = 1e9;
        for (int run = 0; run < runs; ++run) {
            best_copy = std::min(best_copy, host_copy("source.bin"));
            best_write = std::min(best_write, our_write(layout, data));
            best_read = std::min(best_read, our_read(layout, data));
        }
        const double mb = layout.file_bytes / 1e6;
        const double copy = mb / best_copy, write = mb / best_write, read = mb / best_read;
        write_ratio[row++] = write / copy;
        std::printf("%-18s %5u MiB %7.1f MB/s %7.1f MB/s %8.2f %7.1f MB/s %8.2f\n", layout.name,
                    static_cast<unsigned>(layout.file_bytes >> 20), copy, write, write / copy, read, read / copy);
    }
    disk_close_image();
    fs::current_path("/");
    fs::remove_all(dir);

    std::printf("write ratio, 32 KiB over 512-byte clusters: %.2f (target: both ratios at least 0.25, "
                "within 2 times of each other)\n",
                write_ratio[0] / write_ratio[1]);
    return 0;
}
