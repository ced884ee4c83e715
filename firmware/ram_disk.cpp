#include "ram_disk.h"

#include <algorithm>

namespace fat16::firmware {

namespace {

RamDiskSlot* slot_of(RamDisk& disk, std::uint32_t sector) {
    for (RamDiskSlot& slot : disk.slots) {
        if (slot.sector == sector) return &slot;
    }
    return nullptr;
}

bool all_zero(ConstSectorBuffer buffer) {
    return std::all_of(buffer.begin(), buffer.end(), [](std::uint8_t b) { return b == 0; });
}

}  // namespace

void ram_disk_clear(RamDisk& disk) {
    for (RamDiskSlot& slot : disk.slots) slot.sector = RAM_DISK_FREE_SLOT;
}

std::uint32_t ram_disk_slots_used(const RamDisk& disk) {
    return static_cast<std::uint32_t>(std::count_if(disk.slots.begin(), disk.slots.end(), [](const RamDiskSlot& slot) {
        return slot.sector != RAM_DISK_FREE_SLOT;
    }));
}

std::uint8_t ram_disk_read(void* context, SectorBuffer buffer, std::uint32_t sector) {
    RamDisk& disk = *static_cast<RamDisk*>(context);
    if (sector >= disk.sector_count) return FS_ERR;
    const RamDiskSlot* slot = slot_of(disk, sector);
    if (slot == nullptr) {
        std::fill(buffer.begin(), buffer.end(), std::uint8_t{0});
    } else {
        std::copy(slot->bytes.begin(), slot->bytes.end(), buffer.begin());
    }
    return FS_OK;
}

std::uint8_t ram_disk_write(void* context, ConstSectorBuffer buffer, std::uint32_t sector) {
    RamDisk& disk = *static_cast<RamDisk*>(context);
    if (sector >= disk.sector_count) return FS_ERR;
    RamDiskSlot* slot = slot_of(disk, sector);
    // A sector written back to zeros gives its slot up.
    if (all_zero(buffer)) {
        if (slot != nullptr) slot->sector = RAM_DISK_FREE_SLOT;
        return FS_OK;
    }
    if (slot == nullptr) slot = slot_of(disk, RAM_DISK_FREE_SLOT);
    if (slot == nullptr) return FS_ERR;
    slot->sector = sector;
    std::copy(buffer.begin(), buffer.end(), slot->bytes.begin());
    return FS_OK;
}

}  // namespace fat16::firmware
