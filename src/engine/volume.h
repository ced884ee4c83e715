// Volume: boot sector, formatter, mount, geometry and free space.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <span>

#include "fat16.h"
#include "state.h"

namespace fat16 {


inline constexpr std::uint8_t FAT16_TYPE_CODE = 6;
inline constexpr std::uint32_t FORMAT_CLEARED_SECTORS = 9999;  // the blank format's: sectors 1 .. 9,999
inline constexpr std::uint32_t MIN_FAT16_CLUSTERS = 4085;
inline constexpr std::uint32_t MAX_FAT16_CLUSTERS = 65524;
inline constexpr std::uint8_t MAX_DRIVE_INDEX = 3;  // F:

// What every formatter of this library writes alike.
inline constexpr std::uint8_t FORMAT_JUMP[] = {0xEB, 0x3C, 0x90};  // to the boot code at 62
inline constexpr char FORMAT_OEM_NAME[] = "kelvoran";
inline constexpr std::uint8_t FORMAT_FAT_COUNT = 2;
inline constexpr std::uint8_t FORMAT_MEDIA = 0xF8;
inline constexpr char FORMAT_FS_TYPE[] = "FAT16   ";
inline constexpr std::uint8_t FORMAT_FILLER = 0x20;  // the programs' label and boot code: spaces
// The largest cluster the geometry accepts: 128 sectors.
inline constexpr std::uint32_t MAX_SECTORS_PER_CLUSTER = 128;

// Copies a text of exactly N characters into a boot sector's field.
template <std::size_t N>
constexpr void put_text(std::span<std::uint8_t, N> field, const char (&text)[N + 1]) {
    std::copy(text, text + N, field.begin());
}

constexpr bool is_power_of_two(std::uint32_t v) { return v != 0 && (v & (v - 1)) == 0; }

// The serial number of every volume the programs' blank format makes.
inline constexpr std::uint32_t BLANK_FORMAT_SERIAL = 0xA88FD2B9;  // B9 D2 8F A8
// What the programs' blank format (vol_format_if_blank) asks of vol_format:
// a volume of exactly `total_sectors`, one reserved sector, two tables of
// 256 sectors, 1,024 root entries, sectors 1 .. 9,999 cleared, the plain
// boot sector, and no claim on the volume's last sector. Inline: the blank
// format's writer then takes these as constants.
constexpr FormatRequest vol_blank_format_request(std::uint32_t total_sectors, std::uint8_t sectors_per_cluster) {
    FormatRequest request{total_sectors, sectors_per_cluster, nullptr, BLANK_FORMAT_SERIAL};
    request.reserved_sectors = 1;
    request.root_entries = 1024;
    request.sectors_per_fat = 256;
    request.clear_through = FORMAT_CLEARED_SECTORS;
    request.pc_boot_sector = false;
    request.claim_whole_volume = false;
    return request;
}
// Mounts the volume of sector 0 as drive 'C' + drive_index: FS_OK or FS_ERR.
std::uint8_t vol_mount(VolumeState& v, std::uint8_t drive_index);
// Derives the sector numbers and the cluster count of `v` from its boot
// parameters.
void vol_compute_geometry(Geometry& v);
// Copies `source` with its terminator; always FS_OK.

// True for a boot sector this library mounts: a jump, the signature, and
// sound FAT16 parameters.
bool vol_is_fat16_boot_sector(ConstSectorBuffer sector);

// True while a volume is mounted with a valid geometry (every operation that
// uses the geometry checks this first).
inline bool vol_mounted(const VolumeState& v) { return v.mounted; }
// Forgets the mounted geometry (a format is changing it): every operation
// fails until the next mount.
inline void vol_unmount(VolumeState& v) { v.mounted = false; }

}  // namespace fat16
