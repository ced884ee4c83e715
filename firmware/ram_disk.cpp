/*
 * Serves runs of sectors from a pool of slots, each tagged with the sector it holds. Reads and
 * writes first check the whole run against the disk's size, then look up one sector at a time by
 * linear search. The tag alone says whether a slot is in use, so freeing one leaves its old bytes
 * behind, unseen. ram_disk_clear must come before the first transfer.
 */
#include "ram_disk.h"

#include <algorithm>

namespace fat16::firmware {

namespace {

// Given RAM_DISK_FREE_SLOT as the sector, the same search yields the first free slot.
RamDiskSlot* slot_of(RamDisk& disk, std::uint32_t sector) {
    for (RamDiskSlot& slot : disk.slots) {
        if (slot.sector == sector) return &slot;
    }
    return nullptr;
}

bool all_zero(const std::uint8_t* sector) {
    return std::all_of(sector, sector + SECTOR_SIZE, [](std::uint8_t b) { return b == 0; });
}

}  // namespace

void ram_disk_clear(RamDisk& disk) {
    // A zero-initialised pool is not an empty one: its tags would all claim sector 0.
    for (RamDiskSlot& slot : disk.slots) slot.sector = RAM_DISK_FREE_SLOT;
}

std::uint32_t ram_disk_slots_used(const RamDisk& disk) {
    return static_cast<std::uint32_t>(std::count_if(disk.slots.begin(), disk.slots.end(), [](const RamDiskSlot& slot) {
        return slot.sector != RAM_DISK_FREE_SLOT;
    }));
}

namespace {

bool within(const RamDisk& disk, std::uint32_t first, std::uint32_t count) {
    // Subtracting avoids the wrap that first + count could suffer: with 100 sectors, first 98
    // leaves 2, so a count of 3 is refused.
    return first < disk.sector_count && count <= disk.sector_count - first;
}

}  // namespace

PortError ram_disk_read(void* context, std::uint8_t* buffer, std::uint32_t first_sector, std::uint32_t count) {
    RamDisk& disk = *static_cast<RamDisk*>(context);
    if (!within(disk, first_sector, count)) return RAM_DISK_PAST_END;
    for (std::uint32_t i = 0; i < count; ++i, buffer += SECTOR_SIZE) {
        const RamDiskSlot* slot = slot_of(disk, first_sector + i);
        if (slot == nullptr) {
            std::fill(buffer, buffer + SECTOR_SIZE, std::uint8_t{0});
        } else {
            std::copy(slot->bytes.begin(), slot->bytes.end(), buffer);
        }
    }
    return PORT_OK;
}

PortError ram_disk_write(void* context, const std::uint8_t* buffer, std::uint32_t first_sector, std::uint32_t count) {
    RamDisk& disk = *static_cast<RamDisk*>(context);
    if (!within(disk, first_sector, count)) return RAM_DISK_PAST_END;
    for (std::uint32_t i = 0; i < count; ++i, buffer += SECTOR_SIZE) {
        const std::uint32_t sector = first_sector + i;
        RamDiskSlot* slot = slot_of(disk, sector);
        // A sector written back to zeros gives its slot up.
        if (all_zero(buffer)) {
            if (slot != nullptr) slot->sector = RAM_DISK_FREE_SLOT;
            continue;
        }
        // A sector already held is overwritten in place, which keeps one slot per sector and works
        // even when the pool is full.
        if (slot == nullptr) slot = slot_of(disk, RAM_DISK_FREE_SLOT);
        if (slot == nullptr) return RAM_DISK_FULL;
        slot->sector = sector;
        std::copy(buffer, buffer + SECTOR_SIZE, slot->bytes.begin());
    }
    return PORT_OK;
}

std::uint32_t ram_disk_sector_count(void* context) { return static_cast<const RamDisk*>(context)->sector_count; }

}  // namespace fat16::firmware
