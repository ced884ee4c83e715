// libFuzzer target: the input is the leading bytes of a FAT16 volume (boot
// sector, FATs, root area, the first clusters); the rest of the device is
// zero. Every public operation runs over it. A crash, a sanitizer report or
// a write outside the volume's FAT entries, root area and data clusters is
// a finding (the last one aborts with the sector named).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz_exercise.h"

namespace {

// 8192 sectors cover the seed volumes; the margin past them catches a write
// beyond a volume that claims to be smaller than the device.
constexpr std::uint32_t DEVICE_SECTORS = 8192 + 1024;
constexpr std::uint64_t TRANSFER_BUDGET = 4'000'000;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace fat16;
    static std::vector<std::uint8_t> image(std::size_t{DEVICE_SECTORS} * SECTOR_SIZE);
    static std::vector<std::uint32_t> writes(DEVICE_SECTORS);
    std::fill(image.begin(), image.end(), std::uint8_t{0});
    std::fill(writes.begin(), writes.end(), 0u);
    std::memcpy(image.data(), data, std::min(size, image.size()));
    std::uint8_t boot[SECTOR_SIZE];
    std::memcpy(boot, image.data(), SECTOR_SIZE);

    TestDevice dev{};
    dev.image = image;
    dev.sector_writes = writes;
    dev.fail_every_read_from = TRANSFER_BUDGET;
    dev.fail_every_write_from = TRANSFER_BUDGET;
    const SectorPort port = test_device_port(dev);
    VolumeState v{};
    disk_attach_port(v, &port);
    const bool mounted = fuzz::exercise_volume(v);

    if (dev.reads >= TRANSFER_BUDGET || dev.writes >= TRANSFER_BUDGET) {
        std::fprintf(stderr, "runaway: %llu reads, %llu writes\n", static_cast<unsigned long long>(dev.reads),
                     static_cast<unsigned long long>(dev.writes));
        std::abort();
    }
    const fuzz::WritableArea area = fuzz::writable_area(boot);
    for (std::uint32_t s = 0; s < DEVICE_SECTORS; ++s) {
        if (writes[s] != 0 && (!mounted || !area.contains(s))) {
            std::fprintf(stderr, "stray write to sector %u (volume %s)\n", s, mounted ? "mounted" : "not mounted");
            std::abort();
        }
    }
    return 0;
}
