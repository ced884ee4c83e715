// The example port: a RAM disk for firmware that has no card at hand. A
// FAT16 volume spans at least ~2 MB but a fresh one is almost all zeros, so
// the disk keeps only the sectors that hold something, in a small pool of
// slots; every other sector reads as zeros. A write of a non-zero sector
// when the pool is full fails, as a full card would.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "port.h"

namespace fat16::firmware {

struct RamDiskSlot {
    std::uint32_t sector;  // RAM_DISK_FREE_SLOT when the slot holds nothing
    std::array<std::uint8_t, SECTOR_SIZE> bytes;
};

inline constexpr std::uint32_t RAM_DISK_FREE_SLOT = 0xFFFFFFFF;

struct RamDisk {
    std::span<RamDiskSlot> slots;  // owned by the caller
    std::uint32_t sector_count;    // the disk's size; a transfer at or past it fails
};

// Marks every slot free: the whole disk reads as zeros.
void ram_disk_clear(RamDisk& disk);
// Slots holding a sector now.
std::uint32_t ram_disk_slots_used(const RamDisk& disk);

// The RAM disk's own codes (port.h).
inline constexpr PortError RAM_DISK_PAST_END = 1;  // the run reaches past sector_count; nothing moved
inline constexpr PortError RAM_DISK_FULL = 2;      // no free slot for a non-zero sector: the run's
                                                   // sectors before it are written

// The port's functions, with a RamDisk as their context.
PortError ram_disk_read(void* context, std::uint8_t* buffer, std::uint32_t first_sector, std::uint32_t count);
PortError ram_disk_write(void* context, const std::uint8_t* buffer, std::uint32_t first_sector, std::uint32_t count);
std::uint32_t ram_disk_sector_count(void* context);

// The port of `disk`, ready for disk_attach_port. RAM keeps what is written
// at once: it needs no sync.
inline SectorPort ram_disk_port(RamDisk& disk) {
    return SectorPort{ram_disk_read, ram_disk_write, nullptr, ram_disk_sector_count, &disk};
}

}  // namespace fat16::firmware
