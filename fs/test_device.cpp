/*
 * Serves sectors from a test's in-memory image, numbering reads and writes separately so that
 * chosen transfers can fail or, after a simulated power cut, be dropped. The single port keeps
 * only a pointer to the device, which must outlive its use.
 */
#include <cstring>

#include "host_device.h"
#include "programs.h"

namespace fat16 {

namespace {

// Whether the transfer numbered `count` is one the test asked to fail.
bool injected_failure(std::uint64_t count, std::uint64_t fail_at, std::uint64_t fail_every_from) {
    // Callers increment before asking, so counts start at 1 and a `fail_at` of 0 never matches.
    return count == fail_at || (fail_every_from != 0 && count >= fail_every_from);
}

std::uint8_t test_read(void* context, SectorBuffer buffer, std::uint32_t sector) {
    TestDevice& dev = *static_cast<TestDevice*>(context);
    ++dev.reads;
    // Computed in 64 bits: sector 8388608 times 512 is 2^32, which would wrap to offset 0.
    const std::uint64_t start = std::uint64_t{sector} * SECTOR_SIZE;
    if (injected_failure(dev.reads, dev.fail_read_at, dev.fail_every_read_from) ||
        start + SECTOR_SIZE > dev.image.size()) {
        disk_host_error = 0;
        return FS_ERR;
    }
    if (sector < dev.sector_reads.size()) ++dev.sector_reads[sector];
    std::memcpy(buffer.data(), dev.image.data() + start, SECTOR_SIZE);
    return FS_OK;
}

std::uint8_t test_write(void* context, ConstSectorBuffer buffer, std::uint32_t sector) {
    TestDevice& dev = *static_cast<TestDevice*>(context);
    ++dev.writes;
    const std::uint64_t start = std::uint64_t{sector} * SECTOR_SIZE;
    if (injected_failure(dev.writes, dev.fail_write_at, dev.fail_every_write_from) ||
        start + SECTOR_SIZE > dev.image.size()) {
        disk_host_error = 0;
        return FS_ERR;
    }
    // Failed writes count too. With `power_cut_after` 3, a fourth write within the image reports
    // FS_OK but changes nothing.
    if (dev.writes > dev.power_cut_after) {
        ++dev.dropped_writes;
        return FS_OK;
    }
    if (sector < dev.sector_writes.size()) ++dev.sector_writes[sector];
    std::memcpy(dev.image.data() + start, buffer.data(), SECTOR_SIZE);
    return FS_OK;
}

SectorPort test_port{test_read, test_write, nullptr};

}  // namespace

void disk_use_test_device(TestDevice* device) {
    if (device == nullptr) {
        disk_attach_port(default_volume(), &IMAGE_PORT);
        return;
    }
    // Set before attaching, so the port never goes into use with its initial null context.
    test_port.context = device;
    disk_attach_port(default_volume(), &test_port);
}

}  // namespace fat16
