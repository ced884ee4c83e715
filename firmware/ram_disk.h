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

// The two primitives, with a RamDisk as their context.
std::uint8_t ram_disk_read(void* context, SectorBuffer buffer, std::uint32_t sector);
std::uint8_t ram_disk_write(void* context, ConstSectorBuffer buffer, std::uint32_t sector);

// The port of `disk`, ready for disk_attach_port.
inline SectorPort ram_disk_port(RamDisk& disk) { return SectorPort{ram_disk_read, ram_disk_write, &disk}; }

}  // namespace fat16::firmware
