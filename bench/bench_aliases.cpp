// Creating the exerciser's 1,000 long names in one folder (most of them
// sharing their first 84 characters, so each needs the next free alias tail),
// against the same loop with 1,000 short names, side by side in one run on an
// in-memory volume.
#include <sys/mman.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

#include "dir.h"
#include "host_device.h"
#include "fat16.h"

using namespace fat16;

namespace {

// PASSES * ATTEMPTS is 40 * 25 = 1,000 creations, the number main's exit test spells out, so all
// three change together.
constexpr int PASSES = 40;
// 25 steps take a letter from 'a' to 'z'; a 26th would leave the alphabet.
constexpr int ATTEMPTS = 25;

struct Run {
    double seconds;
    int created;
    std::uint64_t reads;
    std::uint64_t writes;
};

// next_name is called once per attempt, even after a failed creation, and its path need only last
// until the next call.
template <typename NextName>
Run run(std::span<std::uint8_t> image, NextName next_name) {
    std::memset(image.data(), 0, SECTOR_SIZE);  // sector 0 blank: formatted afresh
    TestDevice device{};
    device.image = image;
    // The device is a local of this function, so it is unhooked again before the return.
    disk_use_test_device(&device);
    vol_format_if_blank(0, 6, IMAGE_SECTORS);
    if (fs_init(MountOptions{.keep_lower_case_names = false}) != FS_OK || dir_make("OK") != FS_OK) {
        std::fprintf(stderr, "bench_aliases: the volume does not mount\n");
        std::exit(1);
    }
    // Zeroed here so that the traffic of formatting, mounting and making the folder stays out of
    // the figures.
    device.reads = 0;
    device.writes = 0;
    Run r{};
    const auto t0 = std::chrono::steady_clock::now();
    for (int pass = 0; pass < PASSES; ++pass) {
        for (int attempt = 0; attempt < ATTEMPTS; ++attempt) {
            if (file_create(next_name(pass)) == FS_OK) ++r.created;
        }
    }
    r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    r.reads = device.reads;
    r.writes = device.writes;
    disk_use_test_device(nullptr);
    return r;
}

}  // namespace

int main() {
    const std::size_t bytes = std::size_t{IMAGE_SECTORS} * SECTOR_SIZE;
    // NORESERVE sets no swap aside for the whole volume; pages get memory as they are touched.
    void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p == MAP_FAILED) return 1;
    std::span<std::uint8_t> image(static_cast<std::uint8_t*>(p), bytes);

    // The exerciser's bulk path: after each attempt the character at 6 + pass moves on.
    std::string bulk = "c:\\ok\\" + std::string(84, 'a') + std::string(15, 'A') + std::string(9, 'a') + ".rar";
    std::string current;
    const Run long_names = run(image, [&](int pass) {
        // Copied before the step, so the path handed out is the unstepped one. Pass 0 uses 'a' to
        // 'y' at index 6, just after "c:\ok\", and leaves 'z' there; pass 1 then steps index 7, so
        // no name repeats.
        current = bulk;
        ++bulk[6 + pass];
        return current.c_str();
    });

    int serial = 0;
    char short_path[32];
    const Run short_names = run(image, [&](int) {
        std::snprintf(short_path, sizeof short_path, "c:\\ok\\F%05d.RAR", serial++);
        return short_path;
    });

    std::printf("1,000 creations in one folder       time (s)  created  sector reads  writes  ms/file\n");
    // With nothing created the divisor becomes 1, which avoids a division by zero.
    const auto row = [](const char* what, const Run& r) {
        std::printf("%-36s %8.3f  %7d  %12llu  %6llu  %7.3f\n", what, r.seconds, r.created,
                    static_cast<unsigned long long>(r.reads), static_cast<unsigned long long>(r.writes),
                    r.seconds * 1000.0 / (r.created ? r.created : 1));
    };
    row("112-char names, shared start (alias)", long_names);
    row("8.3 names (baseline)", short_names);
    std::printf("ratio long/short: time %.2f, sector reads %.2f\n", long_names.seconds / short_names.seconds,
                static_cast<double>(long_names.reads) / static_cast<double>(short_names.reads));
    munmap(p, bytes);
    // Only the creation counts decide the exit status, not the timings.
    return (long_names.created == 1000 && short_names.created == 1000) ? 0 : 1;
}
