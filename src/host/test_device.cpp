#include <cstring>
#include <limits>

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

// Logs a write the volatile cache takes.
void hold(TestDevice& dev, std::uint32_t sector, const std::uint8_t* now, const std::uint8_t* written) {
    if (dev.pending == dev.volatile_log.size()) dev.pending = 0;
    PendingWrite& w = dev.volatile_log[dev.pending++];
    w.sector = sector;
    std::memcpy(w.before.data(), now, SECTOR_SIZE);
    std::memcpy(w.written.data(), written, SECTOR_SIZE);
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
        std::uint8_t* at = dev.image.data() + std::size_t{sector} * SECTOR_SIZE;
        const std::uint8_t* from = buffer + std::size_t{i} * SECTOR_SIZE;
        if (!dev.volatile_log.empty()) hold(dev, sector, at, from);
        std::memcpy(at, from, SECTOR_SIZE);
    }
    return PORT_OK;
}

PortError test_sync(void* context) {
    TestDevice& dev = *static_cast<TestDevice*>(context);
    ++dev.sync_calls;
    if (dev.sync_calls == dev.fail_sync_at) return dev.fault_code;
    // A device without power makes nothing durable, and is not there to say so.
    if (dev.writes < dev.power_cut_after) dev.pending = 0;
    return PORT_OK;
}

// Puts every pending sector back as it was at the last sync, then lays the
// surviving writes over it in the order they were made.
template <typename Survives>
void power_up(TestDevice& dev, Survives survives) {
    for (std::uint64_t i = dev.pending; i-- > 0;) {
        const PendingWrite& w = dev.volatile_log[i];
        std::memcpy(dev.image.data() + std::size_t{w.sector} * SECTOR_SIZE, w.before.data(), SECTOR_SIZE);
    }
    for (std::uint64_t i = 0; i < dev.pending; ++i) {
        const PendingWrite& w = dev.volatile_log[i];
        if (!survives(i)) continue;
        std::memcpy(dev.image.data() + std::size_t{w.sector} * SECTOR_SIZE, w.written.data(), SECTOR_SIZE);
    }
    dev.pending = 0;
    dev.power_cut_after = std::numeric_limits<std::uint64_t>::max();
}

std::uint32_t test_sectors(void* context) {
    const std::uint64_t sectors = static_cast<const TestDevice*>(context)->image.size() / SECTOR_SIZE;
    return sectors > 0xFFFFFFFF ? 0xFFFFFFFF : static_cast<std::uint32_t>(sectors);
}

SectorPort attached_device{};

}  // namespace

void test_device_power_up_keeping_first(TestDevice& device, std::uint64_t kept) {
    power_up(device, [kept](std::uint64_t i) { return i < kept; });
}

void test_device_power_up_keeping_random(TestDevice& device, std::uint64_t seed) {
    std::uint64_t state = seed;
    power_up(device, [&state](std::uint64_t) {
        // splitmix64: every bit of the seed moves every coin.
        std::uint64_t z = (state += 0x9E3779B97F4A7C15u);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9u;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBu;
        return ((z ^ (z >> 31)) >> 63) != 0;
    });
}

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
