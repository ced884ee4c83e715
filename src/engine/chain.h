// Cluster chains: FAT entries, cluster addressing, allocation and release.
#pragma once

#include <cstdint>

#include "engine.h"
#include "fat16.h"

namespace fat16 {

// ---- table values ---------------------------------------------------------------
// Each entry of the table is 16 bits, little-endian.
inline constexpr std::uint32_t FAT_ENTRY_BYTES = 2;
inline constexpr std::uint32_t FAT_FREE = 0x0000;
inline constexpr std::uint32_t FAT_RESERVED_LOW = 0x0001;
inline constexpr std::uint32_t FAT_RESERVED_HIGH_FIRST = 0xFFF0;  // 0xFFF0 .. 0xFFF6
inline constexpr std::uint32_t FAT_BAD_CLUSTER = 0xFFF7;
inline constexpr std::uint32_t FAT_END_FIRST = 0xFFF8;            // 0xFFF8 .. 0xFFFF
inline constexpr std::uint32_t FAT_END_OF_CHAIN = 0xFFFF;         // the end mark this library writes
// Returned by fat_next_cluster when the table sector could not be read or the
// cluster's entry lies outside the table: above every 16-bit entry value, so
// every classification below treats it as "no next cluster". Code that would
// grow a chain at its end must test for it and give up instead.
inline constexpr std::uint32_t FAT_BAD_READ = 0x10000;
inline constexpr std::uint32_t FAT_NOT_FOUND = 255;  // fat_find_predecessor's answer
// No FAT16 volume has more than 65,524 clusters, numbered from 2: no entry
// above this value can name a cluster.
inline constexpr std::uint32_t FAT_HIGHEST_CLUSTER_NUMBER = 0xFFF5;

enum class FatValue : std::uint8_t { FREE, NEXT, RESERVED, BAD, END, UNREADABLE };

// What an entry value means on its own. The high reserved values 0xFFF0 ..
// 0xFFF5 are also cluster numbers on the largest volumes: code following a
// chain asks cluster_is_data first and classifies only what it refuses.
constexpr FatValue classify_fat_value(std::uint32_t value) {
    if (value == FAT_FREE) return FatValue::FREE;
    if (value == FAT_RESERVED_LOW) return FatValue::RESERVED;
    if (value < FAT_RESERVED_HIGH_FIRST) return FatValue::NEXT;
    if (value < FAT_BAD_CLUSTER) return FatValue::RESERVED;
    if (value == FAT_BAD_CLUSTER) return FatValue::BAD;
    if (value <= FAT_END_OF_CHAIN) return FatValue::END;
    return FatValue::UNREADABLE;
}
static_assert(classify_fat_value(0x0002) == FatValue::NEXT && classify_fat_value(0xFFEF) == FatValue::NEXT);
static_assert(classify_fat_value(0xFFF6) == FatValue::RESERVED && classify_fat_value(FAT_BAD_READ) == FatValue::UNREADABLE);

// A file's chain (the sector window) ends at an end mark, and also at the bad
// mark and the reserved values from 0xFFF4 on: the window takes them for the
// file's end, not for damage that would stop a read or a write.
inline constexpr std::uint32_t FILE_CHAIN_END_FIRST = 0xFFF4;
constexpr bool ends_file_chain(std::uint32_t value) {
    switch (classify_fat_value(value)) {
        case FatValue::END:
        case FatValue::BAD: return true;
        case FatValue::RESERVED: return value >= FILE_CHAIN_END_FIRST;
        default: return false;
    }
}
static_assert(!ends_file_chain(0xFFF3) && ends_file_chain(0xFFF4) && ends_file_chain(0xFFFF) &&
              !ends_file_chain(FAT_BAD_READ));

// A release stops after the cluster whose entry holds a value that can name
// no cluster on any volume (0xFFF6 and up): the end and bad marks, the last
// reserved value and an unreadable entry.
constexpr bool stops_release(std::uint32_t value) { return value > FAT_HIGHEST_CLUSTER_NUMBER; }
static_assert(!stops_release(0xFFF5) && stops_release(0xFFF6) && stops_release(FAT_BAD_CLUSTER) &&
              stops_release(0xFFFF) && stops_release(FAT_BAD_READ));

// ---- chains ---------------------------------------------------------------------
// True for a data cluster of the mounted volume: 2 .. cluster_count + 1.
bool cluster_is_data(VolumeState& v, std::uint32_t cluster);
// Longest chain a walk may follow before it is taken for a cycle.
inline std::uint32_t chain_step_limit(const VolumeState& v) { return v.cluster_count; }

// The entry of `cluster` in the first table (through the volume's cache),
// or FAT_BAD_READ.
std::uint32_t fat_next_cluster(VolumeState& v, std::uint32_t cluster);
// The first sector of a data cluster.
std::uint32_t cluster_to_sector(VolumeState& v, std::uint32_t cluster);

// Whether a cluster given out is cleared first: a folder's is, since its
// slots are read up to an end mark; a file's is not, since its size never
// covers bytes not written.
enum class Clear : std::uint8_t { FILE, FOLDER };
// Gives the lowest free cluster a chain of its own (marked the end): FS_OK
// with `new_cluster` set, or FS_ERR.
std::uint8_t fat_alloc_cluster(VolumeState& v, std::uint32_t& new_cluster, Clear clear);
// Links the lowest free cluster behind `after`, before what followed it:
// FS_OK with `new_cluster` set, or FS_ERR.
std::uint8_t fat_extend_chain(VolumeState& v, std::uint32_t after, std::uint32_t& new_cluster, Clear clear);
// Makes `cluster` the last of its chain again; what followed it is left for
// fat_free_chain.
std::uint8_t fat_end_chain_at(VolumeState& v, std::uint32_t cluster);
// Table changes go through the volume's cache, which writes them to every
// copy of the table.
// Frees the chain from `first_cluster` on in every copy: FS_OK, or FS_ERR when
// a transfer failed or the chain left the data clusters or ran too long.
std::uint8_t fat_free_chain(VolumeState& v, std::uint32_t first_cluster);
// The lowest cluster whose entry holds `cluster`; FAT_NOT_FOUND when none
// does, FAT_BAD_READ when the table could not be read.
std::uint32_t fat_find_predecessor(VolumeState& v, std::uint32_t cluster);

}  // namespace fat16
