// The one way every scan steps through a folder: the root area sector by
// sector, a subfolder along its chain.
#include "dir.h"

#include "cache.h"
#include "chain.h"
#include "disk.h"
#include "volume.h"

namespace fat16 {

namespace {

constexpr std::uint32_t LAST_SLOT_OFFSET = SECTOR_SIZE - DIR_ENTRY_SIZE;

Step enter_sector(VolumeState& v, DirCursor& at, std::uint32_t sector, SectorBuffer buffer) {
    at.sector = sector;
    at.offset = 0;
    return cache_read(v, buffer, sector) == FS_OK ? Step::MOVED : Step::FAULT;
}

}  // namespace

std::uint32_t folder_sectors(VolumeState& v, const DirCursor& at, std::uint32_t& first) {
    if (at.in_chain == 0) {
        first = v.root_start;
        return v.root_sectors;
    }
    first = cluster_to_sector(v, at.cluster);
    return cluster_is_data(v, at.cluster) ? v.sectors_per_cluster : 0;
}

bool folder_start(VolumeState& v, DirCursor& at, bool in_chain, std::uint32_t first_cluster) {
    at.offset = 0;
    at.in_chain = in_chain ? 1 : 0;
    if (!in_chain) {
        at.sector = v.root_start;
        return vol_mounted(v);
    }
    if (!cluster_is_data(v, first_cluster)) return false;
    at.cluster = first_cluster;
    at.sector = cluster_to_sector(v, first_cluster);
    return true;
}

namespace {

// The step of folder_next_sector; at a regular end of the chain (its end
// mark) `regular_end` is set, and the stepper that grows folders takes over.
// The table is read through `buffer`, which is about to take the next sector.
Step step_to_next_sector(VolumeState& v, DirCursor& at, SectorBuffer buffer, std::uint32_t* clusters, bool& regular_end) {
    regular_end = false;
    if (!vol_mounted(v)) return Step::END;
    std::uint32_t first = 0;
    const std::uint32_t count = folder_sectors(v, at, first);
    // A position outside its sectors (a stale or damaged one) ends the scan
    // rather than reading whatever lies beyond it.
    if (at.sector < first || at.sector - first >= count) return Step::END;
    if (at.sector - first + 1 < count) return enter_sector(v, at, at.sector + 1, buffer);
    if (at.in_chain == 0) return Step::END;

    if (clusters != nullptr && ++*clusters > chain_step_limit(v)) return Step::FAULT;
    at.cluster = fat_next_cluster(v, at.cluster);
    const FatValue value = classify_fat_value(at.cluster);
    if (value == FatValue::UNREADABLE) return Step::FAULT;
    if (value == FatValue::NEXT && cluster_is_data(v, at.cluster)) {
        return enter_sector(v, at, cluster_to_sector(v, at.cluster), buffer);
    }
    // The end of the chain, a free, reserved or bad entry, or a number past
    // the volume's clusters: nothing more belongs to the folder. Only a
    // regular end is ever grown; a damaged link is left as it is.
    regular_end = value == FatValue::END;
    return Step::END;
}

}  // namespace

Step folder_next_sector(VolumeState& v, DirCursor& at, SectorBuffer buffer, std::uint32_t* clusters) {
    bool regular_end = false;
    return step_to_next_sector(v, at, buffer, clusters, regular_end);
}

Step folder_grow_to_next_sector(VolumeState& v, DirCursor& at, SectorBuffer buffer, std::uint32_t* clusters) {
    const std::uint32_t last = at.cluster;
    bool regular_end = false;
    const Step step = step_to_next_sector(v, at, buffer, clusters, regular_end);
    if (!regular_end) return step;
    std::uint32_t added = 0;
    if (fat_extend_chain(v, last, added, Clear::FOLDER) != FS_OK) return Step::FAULT;
    at.cluster = added;
    return enter_sector(v, at, cluster_to_sector(v, added), buffer);
}

std::uint8_t dir_next_slot(VolumeState& v, SectorBuffer buffer) {
    ++v.slot_steps;
    if (!vol_mounted(v)) {
        v.cursor.offset = SECTOR_SIZE;
        return FS_ERR;
    }
    v.cursor.offset += DIR_ENTRY_SIZE;
    // The reader bounds its scans by slots (dir_slot_steps), not by clusters.
    if (v.cursor.offset > LAST_SLOT_OFFSET && folder_next_sector(v, v.cursor, buffer, nullptr) != Step::MOVED) {
        // Off the folder's end the cursor keeps its sector and shows 512; on
        // a sector that could not be read it stands at that sector's slot 0.
        if (v.cursor.offset != 0) v.cursor.offset = SECTOR_SIZE;
        return FS_ERR;
    }
    const std::uint8_t* slot = buffer.data() + v.cursor.offset;
    return slot[0] == 0 && slot[1] == 0 ? FS_ERR : FS_OK;
}

}  // namespace fat16
