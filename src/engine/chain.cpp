#include "chain.h"

#include <algorithm>
#include <array>

#include "cache.h"
#include "disk.h"
#include "volume.h"

namespace fat16 {

namespace {

constexpr std::uint32_t ENTRIES_PER_FAT_SECTOR = SECTOR_SIZE / FAT_ENTRY_BYTES;

std::uint32_t entry_sector(VolumeState& v, std::uint32_t cluster) {
    return v.fat1_start + cluster / ENTRIES_PER_FAT_SECTOR;
}
std::uint32_t entry_offset(std::uint32_t cluster) {
    return (cluster % ENTRIES_PER_FAT_SECTOR) * FAT_ENTRY_BYTES;
}
std::uint32_t entry_in(const std::uint8_t* sector, std::uint32_t offset) {
    return load_le16(sector + offset);
}
void set_entry(std::uint8_t* sector, std::uint32_t offset, std::uint32_t value) {
    store_le16(sector + offset, value);
}

// The entry of `cluster` in the first table, through the cache; FAT_BAD_READ
// when its sector cannot be read. The cache writes each table sector to
// every copy.
std::uint32_t read_entry(VolumeState& v, std::uint32_t cluster) {
    const CacheSector* slot = cache_sector(v, entry_sector(v, cluster), true);
    return slot != nullptr ? entry_in(slot->bytes.data(), entry_offset(cluster)) : FAT_BAD_READ;
}

std::uint8_t set_entry_of(VolumeState& v, std::uint32_t cluster, std::uint32_t value) {
    CacheSector* slot = cache_sector_to_change(v, entry_sector(v, cluster), true);
    if (slot == nullptr) return FS_ERR;
    set_entry(slot->bytes.data(), entry_offset(cluster), value);
    cache_changed(v, *slot);
    return FS_OK;
}

// Zeroes every sector of a cluster that is to be read as a folder, straight
// to the storage and ahead of any change that gives the cluster out. The
// zeroes are made on the stack: a zeroed sector kept in ROM costs a small
// board more than the frame.
std::uint8_t clear_cluster(VolumeState& v, std::uint32_t cluster) {
    const std::array<std::uint8_t, SECTOR_SIZE> zeroes{};
    const std::uint32_t first = cluster_to_sector(v, cluster);
    for (std::uint32_t i = 0; i < v.sectors_per_cluster; ++i) {
        if (disk_write_sectors(v, zeroes.data(), first + i, 1) != FS_OK) return FS_ERR;
    }
    return FS_OK;
}

// The first of entries first .. last - 1 that holds `value`: its number,
// `last` when none does, FAT_BAD_READ when a sector could not be read.
std::uint32_t find_entry(VolumeState& v, std::uint32_t first, std::uint32_t last, std::uint32_t value) {
    std::uint32_t i = first;
    while (i < last) {
        const CacheSector* slot = cache_sector(v, entry_sector(v, i), true);
        if (slot == nullptr) return FAT_BAD_READ;
        const std::uint32_t sector_end = std::min(last, (i / ENTRIES_PER_FAT_SECTOR + 1) * ENTRIES_PER_FAT_SECTOR);
        for (; i < sector_end; ++i) {
            if (entry_in(slot->bytes.data(), entry_offset(i)) == value) return i;
        }
    }
    return last;
}

// First fit: the lowest free cluster (entries 0 and 1 are reserved even when
// a damaged table shows them free). Every cluster below the volume's
// `free_from` is in use, so the search starts there, and a run of
// allocations passes over the table about once instead of once per cluster.
// A volume that looks full from there is searched again from the start, so
// that even a bound gone wrong never reports a volume full that is not.
std::uint8_t find_free(VolumeState& v, std::uint32_t& cluster) {
    const std::uint32_t entries = v.cluster_count + 2;
    const std::uint32_t from = std::clamp(v.free_from, std::uint32_t{2}, entries);
    std::uint32_t i = find_entry(v, from, entries, FAT_FREE);
    if (i == entries) {
        i = find_entry(v, 2, from, FAT_FREE);
        if (i == from) return refuse(v, FailReason::VOLUME_FULL);
    }
    if (i == FAT_BAD_READ) return FS_ERR;
    cluster = i;
    return FS_OK;
}

// A cluster given out: the search need not look at it again.
void given_out(VolumeState& v, std::uint32_t cluster) {
    if (v.free_from <= cluster) v.free_from = cluster + 1;
}

}  // namespace

bool cluster_is_data(VolumeState& v, std::uint32_t cluster) {
    return vol_mounted(v) && cluster >= 2 && cluster <= v.cluster_count + 1;
}


std::uint32_t fat_next_cluster(VolumeState& v, std::uint32_t cluster) {
    if (!vol_mounted(v) || cluster > v.cluster_count + 1) return FAT_BAD_READ;
    return read_entry(v, cluster);
}

std::uint32_t cluster_to_sector(VolumeState& v, std::uint32_t cluster) {
    return (cluster - 2) * v.sectors_per_cluster + v.first_data_sector;
}

namespace {

// The lowest free cluster, given out behind `after` (0: as a chain of its
// own), before what followed it. A folder's cluster is cleared while the
// table still shows it free: a folder never reaches stale slots, even when
// the power goes between two of these writes. A file's is not: its size
// never covers bytes not written. The new cluster's own entry is set before
// the link to it; when the two share a table sector, one write takes both.
std::uint8_t give_cluster(VolumeState& v, std::uint32_t after, std::uint32_t& new_cluster, Clear clear) {
    // The link's sector first (a walk to the chain's end has just read it),
    // then the free entry's: each is read once when the two differ.
    const std::uint32_t old_next = after != 0 ? read_entry(v, after) : FAT_END_OF_CHAIN;
    if (old_next == FAT_BAD_READ) return FS_ERR;
    std::uint32_t i = 0;
    if (find_free(v, i) != FS_OK) return FS_ERR;
    if (clear == Clear::FOLDER && clear_cluster(v, i) != FS_OK) return FS_ERR;
    if (set_entry_of(v, i, old_next) != FS_OK) return FS_ERR;
    given_out(v, i);
    if (after != 0 && set_entry_of(v, after, i) != FS_OK) return FS_ERR;
    new_cluster = i;
    return FS_OK;
}

}  // namespace

std::uint8_t fat_alloc_cluster(VolumeState& v, std::uint32_t& new_cluster, Clear clear) {
    if (!vol_mounted(v)) return FS_ERR;
    return give_cluster(v, 0, new_cluster, clear);
}

std::uint8_t fat_extend_chain(VolumeState& v, std::uint32_t after, std::uint32_t& new_cluster, Clear clear) {
    if (!cluster_is_data(v, after)) return FS_ERR;
    return give_cluster(v, after, new_cluster, clear);
}

std::uint8_t fat_end_chain_at(VolumeState& v, std::uint32_t cluster) {
    if (!cluster_is_data(v, cluster)) return FS_ERR;
    return set_entry_of(v, cluster, FAT_END_OF_CHAIN);
}

std::uint8_t fat_free_chain(VolumeState& v, std::uint32_t first_cluster) {
    std::uint32_t c = first_cluster;
    // A damaged table cannot make this run forever or touch entries 0 and 1:
    // the walk stops at anything that is not a data cluster, and a cycle
    // meets an entry it has already freed.
    for (std::uint32_t steps = 0; steps <= chain_step_limit(v); ++steps) {
        if (!cluster_is_data(v, c)) return FS_ERR;
        const std::uint32_t next = read_entry(v, c);
        if (next == FAT_BAD_READ) return FS_ERR;
        // Lowered before the write: should it fail part way, the bound
        // still lies at or below every free cluster.
        if (c < v.free_from) v.free_from = c;
        if (set_entry_of(v, c, FAT_FREE) != FS_OK) return FS_ERR;
        if (stops_release(next)) return FS_OK;
        if (next == FAT_FREE) return FS_OK;  // damaged: the chain ends in a free entry
        c = next;
    }
    return FS_ERR;
}

std::uint32_t fat_find_predecessor(VolumeState& v, std::uint32_t cluster) {
    if (!vol_mounted(v)) return FAT_BAD_READ;
    const std::uint32_t entries = v.cluster_count + 2;
    const std::uint32_t at = find_entry(v, 0, entries, cluster);
    return at == entries ? FAT_NOT_FOUND : at;
}

}  // namespace fat16
