// Sequential file throughput against the host's own file copy.
//
// On a freshly formatted image file, a 64 MiB file is written through
// file_write in 40,000-byte chunks and read back through file_read in
// 50,000-byte chunks, as the exerciser does. In the same run the host copies
// a 64 MiB file of the same bytes with std::filesystem::copy_file. Each
// measurement is taken three times and the best is kept.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "disk.h"
#include "fat16.h"

using namespace fat16;
namespace fs = std::filesystem;

namespace {

constexpr std::uint32_t FILE_BYTES = 64u << 20;
constexpr std::uint32_t WRITE_CHUNK = 40000;
constexpr std::uint32_t READ_CHUNK = 50000;
constexpr int RUNS = 3;

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

double mb_per_s(double seconds) { return FILE_BYTES / seconds / 1e6; }

[[noreturn]] void die(const char* what) {
    std::fprintf(stderr, "bench_file_io: %s\n", what);
    std::exit(1);
}

// A new image file, formatted and mounted, in the current directory. The
// file is made at full size here, so that opening it prints nothing.
void fresh_volume() {
    disk_close_image();
    fs::remove(IMAGE_NAME);
    { std::ofstream create(IMAGE_NAME, std::ios::binary); }
    fs::resize_file(IMAGE_NAME, std::uint64_t{IMAGE_SECTORS} * SECTOR_SIZE);
    if (disk_open_image() != FS_OK) die("cannot open the image");
    vol_format_if_blank(0, 6, IMAGE_SECTORS);
    if (fs_init() != FS_OK) die("cannot mount the image");
}

double our_write(const std::vector<std::uint8_t>& data) {
    fresh_volume();
    if (file_create("BIG.BIN") != FS_OK) die("cannot create the file");
    const auto start = Clock::now();
    const std::uint8_t slot = file_open("BIG.BIN");
    if (slot == NO_SLOT) die("cannot open the file");
    for (std::uint32_t at = 0; at < FILE_BYTES; at += WRITE_CHUNK) {
        const std::uint32_t n = std::min(WRITE_CHUNK, FILE_BYTES - at);
        if (file_write(slot, data.data() + at, n) != n) die("short write");
    }
    file_close(slot);
    return seconds_since(start);
}

double our_read(const std::vector<std::uint8_t>& data) {
    std::vector<std::uint8_t> got(FILE_BYTES);
    const auto start = Clock::now();
    const std::uint8_t slot = file_open("BIG.BIN");
    if (slot == NO_SLOT) die("cannot open the file");
    std::uint32_t total = 0;
    for (;;) {
        const std::uint32_t n = file_read(slot, got.data() + total, std::min(READ_CHUNK, FILE_BYTES - total));
        if (n == 0) break;
        total += n;
    }
    file_close(slot);
    const double s = seconds_since(start);
    if (total != FILE_BYTES || got != data) die("read back differs");
    return s;
}

double host_copy(const fs::path& source) {
    fs::remove("copy.bin");
    const auto start = Clock::now();
    fs::copy_file(source, "copy.bin");
    return seconds_since(start);
}

}  // namespace

int main() {
    char pattern[] = "/tmp/bench-file-io-XXXXXX";
    if (mkdtemp(pattern) == nullptr) die("cannot make a temporary folder");
    const fs::path dir = pattern;
    fs::current_path(dir);

    std::vector<std::uint8_t> data(FILE_BYTES);
    std::uint32_t x = 12345;
    for (auto& b : data) {
        x = x * 1103515245u + 12345u;
        b = static_cast<std::uint8_t>(x >> 24);
    }
    {
        std::ofstream out("source.bin", std::ios::binary);
        out.write(reinterpret_cast<const char*>(data.data()), FILE_BYTES);
    }

    double best_write = 1e9, best_read = 1e9, best_copy = 1e9;
    for (int run = 0; run < RUNS; ++run) {
        best_copy = std::min(best_copy, host_copy("source.bin"));
        best_write = std::min(best_write, our_write(data));
        best_read = std::min(best_read, our_read(data));
    }
    disk_close_image();
    fs::current_path("/");
    fs::remove_all(dir);

    const double copy = mb_per_s(best_copy);
    const double write = mb_per_s(best_write);
    const double read = mb_per_s(best_read);
    std::printf("64 MiB, best of %d runs\n", RUNS);
    std::printf("host copy_file            %8.1f MB/s\n", copy);
    std::printf("file_write (40,000 B)     %8.1f MB/s   ratio to host copy %.2f\n", write, write / copy);
    std::printf("file_read  (50,000 B)     %8.1f MB/s   ratio to host copy %.2f\n", read, read / copy);
    return 0;
}
