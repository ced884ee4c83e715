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

// Where a FAT32 boot sector names its file system; FAT12 and FAT16 name
// theirs at BootSectorLayout::FS_TYPE_AT.
constexpr std::uint32_t FAT32_FS_TYPE_AT = 82;

// Reads the storage's own `sector`, whatever window is set.
std::uint8_t read_storage(VolumeState& v, SectorBuffer buffer, std::uint32_t sector) {
    return disk_read_storage_sector(v, buffer, sector);
}

bool names_fat(const std::uint8_t* text) { return text[0] == 'F' && text[1] == 'A' && text[2] == 'T'; }

// A FAT boot sector, even one whose parameters are damaged (no clusters, no
// tables), still begins with a jump to its code and states its sector size
// or names its file system; a master boot record's code begins with none of
// these. So a damaged volume is never taken for a partition table.
bool fat_boot_sector(ConstSectorBuffer sector) {
    const ConstBootSector boot{sector};
    const bool jump = (sector[0] == 0xEB && sector[2] == 0x90) || sector[0] == 0xE9;
    const std::uint32_t bytes = boot.bytes_per_sector();
    const bool sector_size = bytes >= 512 && bytes <= 4096 && (bytes & (bytes - 1)) == 0;
    return jump && (sector_size || names_fat(sector.data() + BootSectorLayout::FS_TYPE_AT) ||
                    names_fat(sector.data() + FAT32_FS_TYPE_AT));
}

}  // namespace

std::uint8_t disk_read_partitions(VolumeState& v, PartitionTable& table) {
    table = PartitionTable{};
    std::array<std::uint8_t, SECTOR_SIZE> sector{};
    if (read_storage(v, sector, 0) != FS_OK) return FS_ERR;
    const ConstBootSector boot{sector};
    if (!boot.has_signature() || fat_boot_sector(sector)) return FS_ERR;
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

bool disk_partition_is_fat16(VolumeState& v, const PartitionEntry& entry) {
    if (entry.type == 0 || entry.sector_count == 0) return false;
    for (std::uint8_t type : FAT16_TYPES) {
        if (entry.type == type) return true;
    }
    std::array<std::uint8_t, SECTOR_SIZE> sector{};
    return entry.first_sector != 0 && read_storage(v, sector, entry.first_sector) == FS_OK &&
           vol_is_fat16_boot_sector(sector);
}

std::uint8_t disk_use_partition(VolumeState& v, std::uint8_t index) {
    v.reason = FailReason::NONE;
    PartitionTable table{};
    if (index >= table.size() || disk_read_partitions(v, table) != FS_OK) return FS_ERR;
    const PartitionEntry& e = table[index];
    // The first sector holds the table itself: no partition starts there.
    if (e.type == 0 || e.sector_count == 0 || e.first_sector == 0) return FS_ERR;
    // The partition's last sector must be a sector of the storage: one that
    // ends past the storage's end (or past the last sector number) is refused.
    const std::uint32_t last = e.first_sector + (e.sector_count - 1);
    if (last < e.first_sector) return FS_ERR;
    std::array<std::uint8_t, SECTOR_SIZE> sector{};
    if (read_storage(v, sector, last) != FS_OK) return FS_ERR;
    disk_set_window(v, e.first_sector, e.sector_count);
    return FS_OK;
}

}  // namespace fat16
