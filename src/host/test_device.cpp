#include <cstring>

#include "host_device.h"
#include "programs.h"

namespace fat16 {

namespace {

// Whether the sector numbered `count` is one the test asked to fail.
bool injected_failure(std::uint64_t count, std::uint64_t fail_at, std::uint64_t fail_every_from) {
    return count == fail_at || (fail_every_from != 0 && count >= fail_every_from);
}

bool within(const TestDevice& dev, std::uint32_t first, std::uint32_t count) {
    return (std::uint64_t{first} + count) * SECTOR_SIZE <= dev.image.size();
}

PortError test_read(void* context, std::uint8_t* buffer, std::uint32_t first, std::uint32_t count) {
    TestDevice& dev = *static_cast<TestDevice*>(context);
    ++dev.read_calls;
    // A run past the end is refused before anything moves, yet its sectors
    // count as asked for, so that fault positions number every sector asked.
    if (!within(dev, first, count)) {
        dev.reads += count;
        return dev.past_end_code;
    }
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::uint32_t sector = first + i;
        if (injected_failure(++dev.reads, dev.fail_read_at, dev.fail_every_read_from)) return dev.fault_code;
        if (sector < dev.sector_reads.size()) ++dev.sector_reads[sector];
        std::memcpy(buffer + std::size_t{i} * SECTOR_SIZE, dev.image.data() + std::size_t{sector} * SECTOR_SIZE,
                    SECTOR_SIZE);
    }
    return PORT_OK;
}

PortError test_write(void* context, const std::uint8_t* buffer, std::uint32_t first, std::uint32_t count) {
    TestDevice& dev = *static_cast<TestDevice*>(context);
    ++dev.write_calls;
    if (!within(dev, first, count)) {
        dev.writes += count;
        return dev.past_end_code;
    }
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::uint32_t sector = first + i;
        if (injected_failure(++dev.writes, dev.fail_write_at, dev.fail_every_write_from)) return dev.fault_code;
        if (dev.writes > dev.power_cut_after) {
            ++dev.dropped_writes;
            continue;
        }
        if (sector < dev.sector_writes.size()) ++dev.sector_writes[sector];
        std::memcpy(dev.image.data() + std::size_t{sector} * SECTOR_SIZE, buffer + std::size_t{i} * SECTOR_SIZE,
                    SECTOR_SIZE);
    }
    return PORT_OK;
}

PortError test_sync(void* context) {
    TestDevice& dev = *static_cast<TestDevice*>(context);
    ++dev.sync_calls;
    return dev.sync_calls == dev.fail_sync_at ? dev.fault_code : PORT_OK;
}

std::uint32_t test_sectors(void* context) {
    const std::uint64_t sectors = static_cast<const TestDevice*>(context)->image.size() / SECTOR_SIZE;
    return sectors > 0xFFFFFFFF ? 0xFFFFFFFF : static_cast<std::uint32_t>(sectors);
}

SectorPort attached_device{};

}  // namespace

SectorPort test_device_port(TestDevice& device) {
    return SectorPort{test_read, test_write, test_sync, test_sectors, &device};
}

void disk_use_test_device(TestDevice* device) {
    if (device == nullptr) {
        disk_attach_port(default_volume(), &IMAGE_PORT);
        return;
    }
    attached_device = test_device_port(*device);
    disk_attach_port(default_volume(), &attached_device);
}

}  // namespace fat16
