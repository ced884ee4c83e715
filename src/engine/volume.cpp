#include "volume.h"

#include <algorithm>
#include <cstring>
#include <iterator>

#include "cache.h"
#include "chain.h"
#include "file.h"
#include "disk.h"
#include "dir.h"

namespace fat16 {

// The geometry's byte-wide fields, which lead it, lie within a volume's
// first 32 bytes, after its flags and found entry (state.h).
static_assert(sizeof(VolumeFlags) + 4 <= 32);

namespace {

// A boot sector's first byte when it begins with a short or a near jump.
constexpr std::uint8_t JUMP_SHORT = 0xEB;
constexpr std::uint8_t JUMP_NEAR = 0xE9;
// Boot indicators of a master boot record's first partition entry.
constexpr std::uint8_t PARTITION_INACTIVE = 0x00;
constexpr std::uint8_t PARTITION_ACTIVE = 0x80;

// The one reading of a boot sector: its parameters into `v`, and the geometry
// they give. False when they do not describe a FAT16 volume that this library
// can serve without damaging it; nothing is derived from parameters that would
// divide by zero.
[[gnu::always_inline]] inline bool read_boot_parameters(ConstBootSector boot, Geometry& v) {
    v.hidden_sectors = 0;  // the volume starts at sector 0
    v.total_sectors = boot.total_sectors();
    v.bytes_per_sector = boot.bytes_per_sector();
    v.sectors_per_cluster = boot.sectors_per_cluster();
    v.reserved_sectors = boot.reserved_sectors();
    v.fat_count = boot.fat_count();
    v.root_entry_count = boot.root_entries();
    v.sectors_per_fat = boot.sectors_per_fat();

    if (v.bytes_per_sector != SECTOR_SIZE) return false;
    if (!is_power_of_two(v.sectors_per_cluster) || v.sectors_per_cluster > MAX_SECTORS_PER_CLUSTER) return false;
    if (v.reserved_sectors == 0 || v.fat_count == 0 || v.root_entry_count == 0 || v.sectors_per_fat == 0) {
        return false;
    }
    if (v.total_sectors > DISK_SECTOR_LIMIT) return false;
    vol_compute_geometry(v);
    if (v.first_data_sector >= v.total_sectors) return false;
    if (v.cluster_count < MIN_FAT16_CLUSTERS || v.cluster_count > MAX_FAT16_CLUSTERS) return false;
    if (v.sectors_per_fat * (SECTOR_SIZE / FAT_ENTRY_BYTES) < v.cluster_count + 2) return false;
    return true;
}

}  // namespace

bool vol_is_fat16_boot_sector(ConstSectorBuffer sector) {
    const ConstBootSector boot{sector};
    Geometry v{};
    return (boot.jump_opcode() == JUMP_SHORT || boot.jump_opcode() == JUMP_NEAR) && boot.has_signature() &&
           read_boot_parameters(boot, v);
}




void vol_compute_geometry(Geometry& v) {
    v.root_sectors = (v.root_entry_count * DIR_ENTRY_SIZE + v.bytes_per_sector - 1) / v.bytes_per_sector;
    v.root_start = v.hidden_sectors + v.reserved_sectors + v.fat_count * v.sectors_per_fat;
    v.first_data_sector = v.root_start + v.root_sectors;
    v.data_sectors = v.total_sectors - v.reserved_sectors - v.root_sectors -
                     v.fat_count * v.sectors_per_fat;
    v.cluster_count = v.data_sectors / v.sectors_per_cluster;
    v.fat1_start = v.hidden_sectors + v.reserved_sectors;
}
std::uint8_t vol_mount(VolumeState& v, std::uint8_t drive_index) {
    if (drive_index > MAX_DRIVE_INDEX) return FS_ERR;
    const std::uint8_t letter = static_cast<std::uint8_t>('C' + drive_index);
    // A drive recorded by a mount that failed is not mounted: read it again.
    if (v.drive_letter == letter && v.mounted) return FS_OK;

    // The storage as it stands, not what the cache remembers of it.
    std::array<std::uint8_t, SECTOR_SIZE> s;
    if (disk_read_sectors(v, s.data(), 0, 1) != FS_OK) return FS_ERR;
    const ConstBootSector boot{s};
    Geometry read{};
    const bool sound = read_boot_parameters(boot, read);
    // A master boot record is refused, unless sector 0 is plainly a FAT boot
    // sector (a jump, sound FAT16 parameters, the signature) whose boot code
    // happens to hold those bytes.
    const bool fat_boot_sector =
        (boot.jump_opcode() == JUMP_SHORT || boot.jump_opcode() == JUMP_NEAR) && boot.has_signature() && sound;
    const std::uint8_t indicator = boot.partition_boot_indicator();
    if (!fat_boot_sector && (indicator == PARTITION_INACTIVE || indicator == PARTITION_ACTIVE)) return FS_ERR;

    v.mounted = false;
    v.hidden_sectors = 0;
    v.total_sectors = read.total_sectors;
    v.fs_type = boot.partition_type();
    v.drive_letter = letter;
    if (!boot.has_signature()) return FS_ERR;
    if (!sound) return FS_ERR;  // nothing is computed from parameters we cannot serve

    static_cast<Geometry&>(v) = read;
    v.drive_letter = letter;
    v.fs_type = FAT16_TYPE_CODE;
    v.free_from = 2;
    v.mounted = true;
    // A volume first mounted here, by a question and not a reset, starts in
    // the root as a reset one does.
    if (v.cwd_path[0] == '\0') str_copy("C:\\", v.cwd_path.data());
    return FS_OK;
}

std::uint8_t fs_init(VolumeState& v, const MountOptions& options) {
    v.reason = FailReason::NONE;
    v.drive_letter = 0xFF;
    v.mounted = false;
    v.options = options;
    v.cwd_in_subdir = 0;
    str_copy("C:\\", v.cwd_path.data());
    // Files open on the volume are let go, and the cache forgotten, without
    // writing anything: a mount starts from what the storage holds (sync
    // first to keep what is not yet stored).
    for (FileState* f = v.open_files; f != nullptr;) {
        FileState* next = f->next_open;
        *f = FileState{};
        f = next;
    }
    v.open_files = nullptr;
    cache_forget(v);
    const std::uint8_t status = vol_mount(v, 0);
    return status == FS_OK ? FS_OK : refuse(v, FailReason::DAMAGED_VOLUME);
}

std::uint8_t vol_get_info(VolumeState& v, char drive_letter, std::uint32_t& capacity, std::uint32_t& free_space) {
    // Either case names the drive: the letters differ only in bit 5.
    const auto index = static_cast<std::uint8_t>((static_cast<std::uint8_t>(drive_letter) & ~0x20u) - 'C');
    if (index > MAX_DRIVE_INDEX) return FS_ERR;
    vol_mount(v, index);
    capacity = 0;
    free_space = 0;
    if (!v.mounted || v.fs_type != FAT16_TYPE_CODE) return FS_ERR;
    const std::uint32_t entries = v.cluster_count + 2;
    std::uint32_t free_clusters = 0;
    std::uint32_t entry = 0;
    for (std::uint32_t s = 0; entry < entries; ++s) {
        const CacheSector* slot = cache_sector(v, v.fat1_start + s, true);
        if (slot == nullptr) return FS_ERR;
        for (std::uint32_t off = 0; off < SECTOR_SIZE && entry < entries; off += FAT_ENTRY_BYTES, ++entry) {
            if (load_le16(&slot->bytes[off]) == FAT_FREE) ++free_clusters;
        }
    }
    free_space = free_clusters * v.sectors_per_cluster;
    capacity = v.total_sectors;
    return FS_OK;
}

}  // namespace fat16

namespace fat16 {

std::uint8_t vol_use_cache(VolumeState& v, std::span<CacheSector> sectors) {
    if (cache_write_back(v) != FS_OK) return FS_ERR;
    cache_forget(v);
    v.cache = sectors;
    cache_forget(v);
    return FS_OK;
}

std::uint8_t vol_sync(VolumeState& v) {
    v.reason = FailReason::NONE;
    std::uint8_t status = FS_OK;
    for (FileState* f = v.open_files; f != nullptr; f = f->next_open) {
        if (file_sync(*f) != FS_OK) status = FS_ERR;
    }
    if (cache_write_back(v) != FS_OK) return FS_ERR;
    // The port's own cache too, even when nothing was written since.
    return disk_sync(v) == FS_OK ? status : FS_ERR;
}

}  // namespace fat16
