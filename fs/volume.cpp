#include "volume.h"

#include <cstring>

#include "disk.h"
#include "dir.h"
#include "file.h"
#include "profile.h"

namespace fat16 {

Volume volume{};
std::array<std::uint8_t, SECTOR_SIZE> boot_template{};

namespace {

// Set only by a mount whose boot parameters passed every check; everything
// that computes sector numbers from the geometry relies on it.
bool geometry_valid = false;

constexpr std::uint32_t FIRST_FAT_SECTOR = 1;
constexpr std::uint32_t SECOND_FAT_SECTOR = 257;

bool has_signature(const std::array<std::uint8_t, SECTOR_SIZE>& sector) {
    return sector[510] == 0x55 && sector[511] == 0xAA;
}

bool is_power_of_two(std::uint32_t v) { return v != 0 && (v & (v - 1)) == 0; }

// The geometry a boot sector describes, or false when it is not a FAT16
// volume this library can serve without damaging it.
struct Geometry {
    std::uint32_t total_sectors;
    std::uint32_t root_sectors;
    std::uint32_t first_data_sector;
    std::uint32_t data_sectors;
    std::uint32_t cluster_count;
};

bool fat16_geometry(const std::array<std::uint8_t, SECTOR_SIZE>& s, Geometry& g) {
    const std::uint32_t bytes_per_sector = load_le16(&s[11]);
    const std::uint32_t sectors_per_cluster = s[13];
    const std::uint32_t reserved = load_le16(&s[14]);
    const std::uint32_t fats = s[16];
    const std::uint32_t root_entries = load_le16(&s[17]);
    const std::uint32_t per_fat = load_le16(&s[22]);
    const std::uint32_t total16 = load_le16(&s[19]);
    g.total_sectors = total16 != 0 ? total16 : load_le32(&s[32]);

    if (bytes_per_sector != SECTOR_SIZE) return false;
    if (!is_power_of_two(sectors_per_cluster) || sectors_per_cluster > 128) return false;
    if (reserved == 0 || fats == 0 || root_entries == 0 || per_fat == 0) return false;
    if (g.total_sectors > DISK_SECTOR_LIMIT) return false;
    g.root_sectors = (root_entries * 32 + SECTOR_SIZE - 1) / SECTOR_SIZE;
    g.first_data_sector = reserved + fats * per_fat + g.root_sectors;
    if (g.first_data_sector >= g.total_sectors) return false;
    g.data_sectors = g.total_sectors - g.first_data_sector;
    g.cluster_count = g.data_sectors / sectors_per_cluster;
    if (g.cluster_count < MIN_FAT16_CLUSTERS || g.cluster_count > MAX_FAT16_CLUSTERS) return false;
    if (per_fat * (SECTOR_SIZE / 2) < g.cluster_count + 2) return false;
    return true;
}

// A FAT boot sector of its own: a jump, sound FAT16 parameters, the signature.
bool is_fat16_boot_sector(const std::array<std::uint8_t, SECTOR_SIZE>& s) {
    Geometry g{};
    return (s[0] == 0xEB || s[0] == 0xE9) && has_signature(s) && fat16_geometry(s, g);
}

}  // namespace

bool vol_mounted() { return geometry_valid; }

std::uint8_t str_copy(const char* source, char* destination) {
    std::size_t i = 0;
    do {
        destination[i] = source[i];
    } while (source[i++] != '\0');
    return FS_OK;
}

void vol_clear_fats() {
    volume.free_from = 2;
    std::array<std::uint8_t, SECTOR_SIZE> buffer{};
    for (std::uint32_t s = 1; s <= FORMAT_CLEARED_SECTORS; ++s) disk_write_sector(buffer, s);
    buffer[0] = 0xF8;
    buffer[1] = 0xFF;
    buffer[2] = 0xFF;
    buffer[3] = 0xFF;
    disk_write_sector(buffer, FIRST_FAT_SECTOR);
    disk_write_sector(buffer, SECOND_FAT_SECTOR);
}

void vol_write_boot_sector(std::uint32_t total_sectors) {
    auto& b = boot_template;
    const std::uint8_t jump[] = {0xEB, 0x3C, 0x90};
    std::memcpy(&b[0], jump, sizeof jump);
    std::memcpy(&b[3], "kelvoran", 8);
    b[11] = 0x00;
    b[12] = 0x02;  // 512 bytes per sector
    b[13] = FORMAT_SECTORS_PER_CLUSTER;
    b[14] = 0x01;
    b[15] = 0x00;  // one reserved sector
    b[16] = 0x02;  // two FATs
    b[17] = 0x00;
    b[18] = 0x04;  // 1024 root entries
    b[19] = 0x00;
    b[20] = 0x00;  // the count is in the 32-bit field
    b[21] = 0xF8;
    b[22] = 0x00;
    b[23] = 0x01;  // 256 sectors per FAT
    store_le32(&b[32], total_sectors);
    b[36] = 0x00;
    b[37] = 0x00;
    b[38] = 0x29;
    const std::uint8_t serial[] = {0xB9, 0xD2, 0x8F, 0xA8};
    std::memcpy(&b[39], serial, sizeof serial);
    std::memset(&b[43], ' ', 11);
    std::memcpy(&b[54], "FAT16   ", 8);
    std::memset(&b[62], 0x20, 448);
    b[510] = 0x55;
    b[511] = 0xAA;
    disk_write_sector(boot_template, 0);
    vol_clear_fats();
}

namespace {

// Formats the image when its sector 0 lacks the boot signature and the type
// code is FAT16's; true when it did. An unreadable sector 0 is left alone.
bool format_if_blank(std::uint8_t type_code, std::uint32_t total_sectors) {
    std::array<std::uint8_t, SECTOR_SIZE> sector{};
    if (disk_read_sector(sector, 0) != FS_OK) return false;
    if (has_signature(sector)) return false;
    if (type_code != FAT16_TYPE_CODE) return false;
    vol_write_boot_sector(total_sectors);
    return true;
}

}  // namespace

// The quick builder formats any blank image, for the full image size, and
// says so; the exerciser's form is told the type code and the size.
#if FAT16_QUICKMINT
std::uint8_t vol_format_if_blank(StartReport report) {
    if (format_if_blank(FAT16_TYPE_CODE, IMAGE_SECTORS) && report != nullptr) report(StartEvent::FORMATTED);
    return FS_OK;
}
#else
std::uint8_t vol_format_if_blank(std::uint8_t /*drive_index*/, std::uint8_t type_code,
                                 std::uint32_t total_sectors) {
    format_if_blank(type_code, total_sectors);
    return FS_OK;
}
#endif

void vol_compute_geometry() {
    Volume& v = volume;
    v.root_sectors = (v.root_entry_count * 32 + v.bytes_per_sector - 1) / v.bytes_per_sector;
    v.root_start = v.hidden_sectors + v.reserved_sectors + v.fat_count * v.sectors_per_fat;
    v.first_data_sector = v.root_start + v.root_sectors;
    v.data_sectors = v.total_sectors - v.reserved_sectors - v.root_sectors -
                     v.fat_count * v.sectors_per_fat;
    v.cluster_count = v.data_sectors / v.sectors_per_cluster;
    v.fat1_start = v.hidden_sectors + v.reserved_sectors;
}

std::uint8_t vol_mount(std::uint8_t drive_index) {
    if (drive_index > MAX_DRIVE_INDEX) return FS_ERR;
    const std::uint8_t letter = static_cast<std::uint8_t>('C' + drive_index);
    // A drive recorded by a mount that failed is not mounted: read it again.
    if (volume.drive_letter == letter && geometry_valid) return FS_OK;

    std::array<std::uint8_t, SECTOR_SIZE> s{};
    if (disk_read_sector(s, 0) != FS_OK) return FS_ERR;
    // A master boot record is refused, unless sector 0 is plainly a FAT boot
    // sector whose boot code happens to hold those bytes.
    if (!is_fat16_boot_sector(s) && (s[446] == 0x00 || s[446] == 0x80)) return FS_ERR;

    geometry_valid = false;
    Geometry g{};
    const bool sound = fat16_geometry(s, g);
    volume.hidden_sectors = 0;
    volume.total_sectors = g.total_sectors;
    volume.fs_type = s[450];
    volume.drive_letter = letter;
    if (!has_signature(s)) return FS_ERR;
    if (!sound) return FS_ERR;  // nothing is computed from parameters we cannot serve

    volume.bytes_per_sector = load_le16(&s[11]);
    volume.sectors_per_cluster = s[13];
    volume.reserved_sectors = load_le16(&s[14]);
    volume.fat_count = s[16];
    volume.root_entry_count = load_le16(&s[17]);
    volume.sectors_per_fat = load_le16(&s[22]);
    volume.fs_type = FAT16_TYPE_CODE;
    vol_compute_geometry();
    volume.free_from = 2;
    geometry_valid = true;
    return FS_OK;
}

std::uint8_t fs_init() {
    volume.drive_letter = 0xFF;
    geometry_valid = false;
    cwd_in_subdir = 0;
    str_copy("C:\\", cwd_path.data());
    for (FileSlot& slot : file_slots) {
        slot.in_use = 0;
        slot.dirty = 0;
    }
    return vol_mount(0);
}

std::uint8_t vol_get_info(char drive_letter, std::uint32_t& capacity, std::uint32_t& free_space) {
    if (drive_letter >= 'c' && drive_letter <= 'f') drive_letter = static_cast<char>(drive_letter - 'a' + 'A');
    if (drive_letter < 'C' || drive_letter > 'F') return FS_ERR;
    vol_mount(static_cast<std::uint8_t>(drive_letter - 'C'));
    if (!geometry_valid || volume.fs_type != FAT16_TYPE_CODE) {
        capacity = 0;
        free_space = 0;
        return FS_ERR;
    }
    std::array<std::uint8_t, SECTOR_SIZE> sector{};
    const std::uint32_t entries = volume.cluster_count + 2;
    std::uint32_t free_clusters = 0;
    std::uint32_t entry = 0;
    for (std::uint32_t s = 0; entry < entries; ++s) {
        if (disk_read_sector(sector, volume.fat1_start + s) != FS_OK) {
            capacity = 0;
            free_space = 0;
            return FS_ERR;
        }
        for (std::uint32_t off = 0; off < SECTOR_SIZE && entry < entries; off += 2, ++entry) {
            if (sector[off] == 0 && sector[off + 1] == 0) ++free_clusters;
        }
    }
    free_space = free_clusters * volume.sectors_per_cluster;
    capacity = volume.total_sectors;
    return FS_OK;
}

}  // namespace fat16
