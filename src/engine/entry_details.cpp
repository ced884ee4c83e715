// The details of an entry (size, attribute, times), for the caller that
// asks for them: by path, or for what a listing just returned.
#include <array>

#include "cache.h"
#include "dir.h"
#include "disk.h"
#include "volume.h"

namespace fat16 {

// The details of the short entry the found entry's position names; FS_ERR
// when that slot holds no live entry (a stale position).
std::uint8_t details_at(VolumeState& v, const FoundEntry& at, EntryDetails& details) {
    details = EntryDetails{};
    if (!vol_mounted(v) || at.entry_sector == 0 || at.entry_offset > SECTOR_SIZE - DIR_ENTRY_SIZE) return FS_ERR;
    std::array<std::uint8_t, SECTOR_SIZE> sector;
    if (cache_read(v, sector, at.entry_sector) != FS_OK) return FS_ERR;
    const ConstDirEntry entry{sector.data() + at.entry_offset};
    if (entry.ends_folder() || entry.is_deleted() || entry.is_long_name_slot()) return FS_ERR;
    details.size = (entry.attr() & ATTR_DIRECTORY) != 0 ? 0 : entry.size();
    details.attr = entry.attr();
    details.created_date = static_cast<std::uint16_t>(entry.created_date());
    details.created_time = static_cast<std::uint16_t>(entry.created_time());
    details.created_hundredths = entry.created_hundredths();
    details.modified_date = static_cast<std::uint16_t>(entry.modified_date());
    details.modified_time = static_cast<std::uint16_t>(entry.modified_time());
    details.accessed_date = static_cast<std::uint16_t>(entry.accessed_date());
    details.first_cluster = entry.first_cluster();
    details.entry_sector = at.entry_sector;
    details.entry_offset = at.entry_offset;
    return FS_OK;
}

std::uint8_t fs_stat(VolumeState& v, const char* path, EntryDetails& details) {
    details = EntryDetails{};
    v.reason = FailReason::NONE;
    if (!vol_mounted(v)) return refuse(v, FailReason::NOT_MOUNTED);
    if (path == nullptr || path[0] == '\0') return refuse(v, FailReason::INVALID_ARGUMENT);
    // A path that names no entry (the root) resolves without touching the
    // found entry's position.
    v.found.entry_sector = 0;
    v.fault = false;
    if (path_resolve(v, path, Kind::ANY) != FS_OK || v.fault) return FS_ERR;
    if (v.found.entry_sector == 0) {
        if (v.cursor.in_chain != 0) return FS_ERR;
        details.attr = ATTR_DIRECTORY;
        return FS_OK;
    }
    return details_at(v, v.found, details);
}

std::uint8_t dir_listed_details(VolumeState& v, const ListingState& listing, EntryDetails& details) {
    return details_at(v, listing.last, details);
}

std::uint8_t walk_details(VolumeState& v, const WalkState& walk, EntryDetails& details) {
    return details_at(v, walk.last, details);
}

}  // namespace fat16
