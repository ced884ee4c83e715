// Partitions: a master boot record's table, and the volume confined to one
// of its partitions through the device's window.
#include <array>

#include "disk.h"
#include "volume.h"  // vol_is_fat16_boot_sector

namespace fat16 {

namespace {

using Mbr = BootSectorLayout;  // the partition table lies where a boot sector keeps its code
constexpr std::uint8_t BOOT_FLAG_ACTIVE = 0x80;
// FAT16 below 32 MiB, FAT16 from 32 MiB, FAT16 addressed by LBA.
constexpr std::uint8_t FAT16_TYPES[] = {0x04, 0x06, 0x0E};

// Reads the storage's own `sector`, whatever window is set.
std::uint8_t read_storage(SectorBuffer buffer, std::uint32_t sector) {
    const SectorPort* port = disk_attached_port();
    if (port != nullptr && sector < DISK_SECTOR_LIMIT && port->read_sector(port->context, buffer, sector) == FS_OK) {
        return FS_OK;
    }
    disk_fault = true;
    return FS_ERR;
}

// A FAT boot sector of any kind begins with a jump and states a sector size;
// a master boot record's code has no such parameters.
bool fat_boot_sector(ConstBootSector boot) {
    const std::uint32_t bytes = boot.bytes_per_sector();
    const std::uint8_t spc = boot.sectors_per_cluster();
    return (boot.jump_opcode() == 0xEB || boot.jump_opcode() == 0xE9) && bytes >= 512 && bytes <= 4096 &&
           (bytes & (bytes - 1)) == 0 && spc != 0 && (spc & (spc - 1)) == 0 && boot.fat_count() != 0 &&
           boot.reserved_sectors() != 0;
}

}  // namespace

std::uint8_t disk_read_partitions(PartitionTable& table) {
    table = PartitionTable{};
    std::array<std::uint8_t, SECTOR_SIZE> sector{};
    if (read_storage(sector, 0) != FS_OK) return FS_ERR;
    const ConstBootSector boot{sector};
    if (!boot.has_signature() || fat_boot_sector(boot)) return FS_ERR;
    for (std::uint32_t i = 0; i < table.size(); ++i) {
        const std::uint8_t* e = sector.data() + Mbr::PARTITION_TABLE_AT + i * Mbr::PARTITION_ENTRY_BYTES;
        // Any other boot flag: this is not a partition table.
        if (e[0] != 0 && e[0] != BOOT_FLAG_ACTIVE) {
            table = PartitionTable{};
            return FS_ERR;
        }
        table[i] = PartitionEntry{e[0], e[Mbr::ENTRY_TYPE_AT], load_le32(e + Mbr::ENTRY_FIRST_SECTOR_AT),
                                  load_le32(e + Mbr::ENTRY_SECTOR_COUNT_AT)};
    }
    return FS_OK;
}

bool disk_partition_is_fat16(const PartitionEntry& entry) {
    if (entry.type == 0 || entry.sector_count == 0) return false;
    for (std::uint8_t type : FAT16_TYPES) {
        if (entry.type == type) return true;
    }
    std::array<std::uint8_t, SECTOR_SIZE> sector{};
    return entry.first_sector != 0 && read_storage(sector, entry.first_sector) == FS_OK &&
           vol_is_fat16_boot_sector(sector);
}

std::uint8_t disk_use_partition(std::uint8_t index) {
    PartitionTable table{};
    if (index >= table.size() || disk_read_partitions(table) != FS_OK) return FS_ERR;
    const PartitionEntry& e = table[index];
    // The first sector holds the table itself: no partition starts there.
    if (e.type == 0 || e.sector_count == 0 || e.first_sector == 0) return FS_ERR;
    if (e.first_sector >= DISK_SECTOR_LIMIT || e.sector_count > DISK_SECTOR_LIMIT - e.first_sector) return FS_ERR;
    disk_set_window(e.first_sector, e.sector_count);
    return FS_OK;
}

}  // namespace fat16
