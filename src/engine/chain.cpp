#include "chain.h"

#include <algorithm>
#include <array>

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

// Writes one sector of the first table and the same bytes to that sector of
// every further copy.
std::uint8_t write_all_copies(VolumeState& v, ConstSectorBuffer buffer, std::uint32_t first_copy_sector) {
    std::uint8_t status = FS_OK;
    for (std::uint32_t k = 0; k < v.fat_count; ++k) {
        if (disk_write_sector(v, buffer, first_copy_sector + k * v.sectors_per_fat) != FS_OK) {
            status = FS_ERR;
        }
    }
    return status;
}

// Sets one entry in every copy, each copy's sector read and patched in turn.
std::uint8_t patch_entry_in_every_copy(VolumeState& v, std::uint32_t cluster, std::uint32_t value, SectorBuffer scratch) {
    const std::uint32_t t = entry_sector(v, cluster);
    for (std::uint32_t k = 0; k < v.fat_count; ++k) {
        const std::uint32_t copy_sector = t + k * v.sectors_per_fat;
        if (disk_read_sector(v, scratch, copy_sector) != FS_OK) return FS_ERR;
        set_entry(scratch.data(), entry_offset(cluster), value);
        if (disk_write_sector(v, scratch, copy_sector) != FS_OK) return FS_ERR;
    }
    return FS_OK;
}

// Zeroes every sector of `cluster`. The zeroes are made on the stack: a
// zeroed sector kept in ROM costs a small board more than the frame.
std::uint8_t clear_cluster(VolumeState& v, std::uint32_t cluster) {
    const std::array<std::uint8_t, SECTOR_SIZE> zeroes{};
    const std::uint32_t first = cluster_to_sector(v, cluster);
    std::uint8_t status = FS_OK;
    for (std::uint32_t i = 0; i < v.sectors_per_cluster; ++i) {
        if (disk_write_sector(v, zeroes, first + i) != FS_OK) status = FS_ERR;
    }
    return status;
}

// The first of entries first .. last - 1 that holds `value`, the table read
// a sector at a time into `scratch` (which then holds that entry's sector):
// its number, `last` when none does, FAT_BAD_READ when a sector could not be
// read.
std::uint32_t find_entry(VolumeState& v, SectorBuffer scratch, std::uint32_t first, std::uint32_t last, std::uint32_t value) {
    std::uint32_t loaded = ~0u;
    for (std::uint32_t i = first; i < last; ++i) {
        const std::uint32_t s = entry_sector(v, i);
        if (s != loaded) {
            if (disk_read_sector(v, scratch, s) != FS_OK) return FAT_BAD_READ;
            loaded = s;
        }
        if (entry_in(scratch.data(), entry_offset(i)) == value) return i;
    }
    return last;
}

// First fit: the lowest free cluster (entries 0 and 1 are reserved even when
// a damaged table shows them free). Every cluster below the volume's
// `free_from` is in use, so the search starts there, and a run of
// allocations passes over the table about once instead of once per cluster.
// A volume that looks full from there is searched again from the start, so
// that even a bound gone wrong never reports a volume full that is not.
// On success `scratch` holds the table sector of the free entry.
std::uint8_t find_free(VolumeState& v, SectorBuffer scratch, std::uint32_t& cluster) {
    const std::uint32_t entries = v.cluster_count + 2;
    const std::uint32_t from = std::clamp(v.free_from, std::uint32_t{2}, entries);
    std::uint32_t i = find_entry(v, scratch, from, entries, FAT_FREE);
    if (i == entries) {
        i = find_entry(v, scratch, 2, from, FAT_FREE);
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


std::uint32_t fat_next_cluster(VolumeState& v, std::uint32_t cluster, SectorBuffer scratch) {
    if (!vol_mounted(v) || cluster > v.cluster_count + 1) return FAT_BAD_READ;
    if (disk_read_sector(v, scratch, entry_sector(v, cluster)) != FS_OK) return FAT_BAD_READ;
    return entry_in(scratch.data(), entry_offset(cluster));
}

std::uint32_t fat_next_cluster(VolumeState& v, std::uint32_t cluster) {
    std::array<std::uint8_t, SECTOR_SIZE> sector;
    return fat_next_cluster(v, cluster, sector);
}

std::uint32_t cluster_to_sector(VolumeState& v, std::uint32_t cluster) {
    return (cluster - 2) * v.sectors_per_cluster + v.first_data_sector;
}

std::uint8_t fat_alloc_cluster(VolumeState& v, std::uint32_t& new_cluster, SectorBuffer scratch) {
    if (!vol_mounted(v)) return FS_ERR;
    std::uint32_t i = 0;
    if (find_free(v, scratch, i) != FS_OK) return FS_ERR;
    // Cleared while the table still shows it free, as an extension does: a
    // cluster that the table gives out never holds stale bytes, even when the
    // power goes between two of these writes.
    if (clear_cluster(v, i) != FS_OK) return FS_ERR;
    set_entry(scratch.data(), entry_offset(i), FAT_END_OF_CHAIN);
    if (write_all_copies(v, scratch, entry_sector(v, i)) != FS_OK) return FS_ERR;
    given_out(v, i);
    std::fill(scratch.begin(), scratch.end(), std::uint8_t{0});
    new_cluster = i;
    return FS_OK;
}

std::uint8_t fat_extend_chain(VolumeState& v, std::uint32_t after, std::uint32_t& new_cluster,
                              SectorBuffer scratch) {
    if (!cluster_is_data(v, after)) return FS_ERR;
    std::uint32_t i = 0;
    if (find_free(v, scratch, i) != FS_OK) return FS_ERR;
    // A chain grown one cluster at a time mostly takes the cluster next to
    // its last: both entries then lie in the sector just read, and one write
    // per copy sets the new entry and the link together.
    const bool one_sector = entry_sector(v, after) == entry_sector(v, i);
    const std::uint32_t old_next =
        one_sector ? entry_in(scratch.data(), entry_offset(after)) : fat_next_cluster(v, after);
    if (old_next == FAT_BAD_READ) return FS_ERR;
    // The new cluster is cleared while nothing refers to it yet, so that a
    // chain never reaches a cluster holding stale bytes, even when the power
    // goes between two of these writes.
    if (clear_cluster(v, i) != FS_OK) return FS_ERR;
    set_entry(scratch.data(), entry_offset(i), old_next);
    if (one_sector) set_entry(scratch.data(), entry_offset(after), i);
    if (write_all_copies(v, scratch, entry_sector(v, i)) != FS_OK) return FS_ERR;
    given_out(v, i);
    if (!one_sector && patch_entry_in_every_copy(v, after, i, scratch) != FS_OK) return FS_ERR;
    std::fill(scratch.begin(), scratch.end(), std::uint8_t{0});
    new_cluster = i;
    return FS_OK;
}

std::uint8_t fat_end_chain_at(VolumeState& v, std::uint32_t cluster, SectorBuffer scratch) {
    if (!cluster_is_data(v, cluster)) return FS_ERR;
    return patch_entry_in_every_copy(v, cluster, FAT_END_OF_CHAIN, scratch);
}

std::uint8_t fat_free_chain(VolumeState& v, std::uint32_t first_cluster) {
    std::array<std::uint8_t, SECTOR_SIZE> sector;
    std::uint32_t c = first_cluster;
    // A damaged table cannot make this run forever or touch entries 0 and 1:
    // the walk stops at anything that is not a data cluster, and a cycle
    // meets an entry it has already freed.
    for (std::uint32_t steps = 0; steps <= chain_step_limit(v); ++steps) {
        if (!cluster_is_data(v, c)) return FS_ERR;
        const std::uint32_t s = entry_sector(v, c);
        if (disk_read_sector(v, sector, s) != FS_OK) return FS_ERR;
        const std::uint32_t next = entry_in(sector.data(), entry_offset(c));
        set_entry(sector.data(), entry_offset(c), FAT_FREE);
        // Lowered before the write: should it fail part way, the bound
        // still lies at or below every free cluster.
        if (c < v.free_from) v.free_from = c;
        if (write_all_copies(v, sector, s) != FS_OK) return FS_ERR;
        if (stops_release(next)) return FS_OK;
        if (classify_fat_value(next) == FatValue::FREE) return FS_OK;  // damaged: the chain ends in a free entry
        c = next;
    }
    return FS_ERR;
}

std::uint32_t fat_find_predecessor(VolumeState& v, std::uint32_t cluster) {
    if (!vol_mounted(v)) return FAT_BAD_READ;
    std::array<std::uint8_t, SECTOR_SIZE> sector;
    const std::uint32_t entries = v.cluster_count + 2;
    const std::uint32_t at = find_entry(v, sector, 0, entries, cluster);
    return at == entries ? FAT_NOT_FOUND : at;
}

}  // namespace fat16
