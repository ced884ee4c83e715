#include "cache.h"

#include <algorithm>
#include <cstring>

#include "disk.h"

namespace fat16 {

namespace {

[[gnu::noinline]] std::span<CacheSector> slots(VolumeState& v) {
    return v.cache.empty() ? std::span<CacheSector>(&v.own_cache, 1) : v.cache;
}

bool is_table_sector(const VolumeState& v, std::uint32_t sector) {
    return v.mounted && sector >= v.fat1_start && sector - v.fat1_start < v.sectors_per_fat;
}

// A table sector goes to the same place in every copy. No other slot holds
// any of these sectors (only the first table is read through the cache), so
// the writes leave the cache as it is.
std::uint8_t write_slot(VolumeState& v, CacheSector& slot) {
    const std::uint32_t copies = slot.table != 0 ? v.fat_count : 1;
    for (std::uint32_t k = 0; k < copies; ++k) {
        const std::uint32_t at = slot.sector + k * v.sectors_per_fat;
        if (disk_write_back_sector(v, slot.bytes.data(), at) != FS_OK) return FS_ERR;
    }
    slot.dirty = 0;
    return FS_OK;
}

// The changed slot first changed earliest, if it changed no later than `limit`.
CacheSector* earliest_change(VolumeState& v, std::uint32_t limit) {
    CacheSector* first = nullptr;
    for (CacheSector& s : slots(v)) {
        if (s.dirty != 0 && s.changed_at <= limit && (first == nullptr || s.changed_at < first->changed_at)) first = &s;
    }
    return first;
}

// Writes back, in order, every slot changed no later than `limit`. A write
// that fails stops the write-back there: that slot and every later change
// stay changed, in their order, for the next write-back to try again, so the
// storage never takes a later change without the earlier ones.
std::uint8_t write_back_through(VolumeState& v, std::uint32_t limit) {
    for (CacheSector* s = earliest_change(v, limit); s != nullptr; s = earliest_change(v, limit)) {
        if (disk_barrier(v) != FS_OK || write_slot(v, *s) != FS_OK) return FS_ERR;
    }
    return FS_OK;
}

}  // namespace

CacheSector* cache_sector(VolumeState& v, std::uint32_t sector, bool load) {
    const std::span<CacheSector> all = slots(v);
    CacheSector* victim = &all[0];
    CacheSector* held = nullptr;
    for (CacheSector& s : all) {
        if (s.sector == sector) {
            held = &s;
            break;
        }
        // The slot unused longest, by the age its stamp gives (stamps wrap).
        const std::uint16_t age = static_cast<std::uint16_t>(v.cache_clock - s.last_use);
        const std::uint16_t victim_age = static_cast<std::uint16_t>(v.cache_clock - victim->last_use);
        if (s.sector == CacheSector::EMPTY || (victim->sector != CacheSector::EMPTY && age > victim_age)) victim = &s;
    }
    if (held == nullptr) {
        if (victim->dirty != 0 && write_back_through(v, victim->changed_at) != FS_OK) return nullptr;
        victim->sector = CacheSector::EMPTY;
        if (load && disk_read_sectors(v, victim->bytes.data(), sector, 1) != FS_OK) return nullptr;
        victim->sector = sector;
        victim->table = is_table_sector(v, sector) ? 1 : 0;
        held = victim;
    }
    held->last_use = ++v.cache_clock;
    return held;
}

CacheSector* cache_sector_to_change(VolumeState& v, std::uint32_t sector, bool load) {
    CacheSector* slot = cache_sector(v, sector, load);
    if (slot == nullptr || slot->dirty == 0 || slot->changed_at == v.changes) return slot;
    // Others changed since: this sector's earlier change goes first, then theirs.
    const std::uint32_t at = slot->sector;
    if (write_back_through(v, v.changes) != FS_OK) return nullptr;
    return cache_sector(v, at, load);
}

void cache_changed(VolumeState& v, CacheSector& slot) {
    if (slot.dirty != 0) return;
    slot.dirty = 1;
    slot.changed_at = ++v.changes;
}

std::uint8_t cache_write_back(VolumeState& v) {
    if (write_back_through(v, v.changes) != FS_OK) return FS_ERR;
    v.changes = 0;  // nothing is changed: the count starts again, far from wrapping
    return disk_barrier(v);
}

namespace {

// Forgets every slot, or only the changed ones.
void forget(VolumeState& v, bool changed_only) {
    for (CacheSector& s : slots(v)) {
        if (changed_only && s.dirty == 0) continue;
        s.sector = CacheSector::EMPTY;
        s.dirty = 0;
    }
}

}  // namespace

std::uint8_t cache_write_back_step(VolumeState& v) {
    if (cache_write_back(v) == FS_OK) return FS_OK;
    forget(v, true);
    // Clusters the forgotten changes gave out are free on the storage: the
    // free-cluster search must not start past them.
    v.free_from = 2;
    return FS_ERR;
}

void cache_forget(VolumeState& v) { forget(v, false); }

void cache_after_direct(VolumeState& v, std::uint8_t* buffer, std::uint32_t first, std::uint32_t count,
                        Direct direct) {
    for (CacheSector& s : slots(v)) {
        // An empty slot's number lies past every run the window lets through.
        if (s.sector < first || s.sector - first >= count) continue;
        std::uint8_t* bytes = buffer + (s.sector - first) * SECTOR_SIZE;
        if (direct == Direct::READ) {
            if (s.dirty != 0) std::memcpy(bytes, s.bytes.data(), SECTOR_SIZE);
            continue;
        }
        if (direct == Direct::WRITTEN) {
            std::memcpy(s.bytes.data(), bytes, SECTOR_SIZE);
        } else {
            s.sector = CacheSector::EMPTY;
        }
        s.dirty = 0;
    }
}

std::uint8_t disk_barrier(VolumeState& v) {
    if (!v.unsynced) return FS_OK;
    if (disk_sync(v) != FS_OK) return FS_ERR;
    v.unsynced = false;
    return FS_OK;
}

}  // namespace fat16
