#include "dir.h"

#include "chain.h"
#include "disk.h"
#include "volume.h"

namespace fat16 {

DirCursor cursor{};
FoundEntry found{};
std::uint8_t search_kind = 0;
std::uint8_t element_kind = 0;

std::array<char, MAX_PATH_BYTES> cwd_path{};
std::uint32_t cwd_cluster = 0;
std::uint8_t cwd_in_subdir = 0;

std::array<SavedCursor, 2> saved_cursor{};
std::array<char, MAX_PATH_BYTES> walk_path{};

std::uint32_t dir_slot_steps = 0;

namespace {

constexpr std::uint32_t LAST_SLOT_OFFSET = SECTOR_SIZE - DIR_ENTRY_SIZE;

// The cursor has run off its directory: it keeps its sector and shows 512.
std::uint8_t directory_ended() {
    cursor.offset = SECTOR_SIZE;
    return FS_ERR;
}

// Slot 0 of the sector the cursor has just moved to: read it, then the same
// end test as within a sector.
std::uint8_t enter_sector(SectorBuffer buffer) {
    cursor.offset = 0;
    if (disk_read_sector(buffer, cursor.sector) != FS_OK) return FS_ERR;
    return buffer[0] == 0 && buffer[1] == 0 ? FS_ERR : FS_OK;
}

}  // namespace

std::uint8_t dir_next_slot(SectorBuffer buffer) {
    ++dir_slot_steps;
    if (!vol_mounted()) return directory_ended();
    cursor.offset += DIR_ENTRY_SIZE;
    if (cursor.offset <= LAST_SLOT_OFFSET) {
        const std::uint8_t* slot = buffer.data() + cursor.offset;
        return slot[0] == 0 && slot[1] == 0 ? FS_ERR : FS_OK;
    }

    if (cursor.in_chain == 0) {
        const std::uint32_t last = volume.root_start + volume.root_sectors - 1;
        // A cursor outside the root area (a stale or damaged position) ends
        // the scan rather than reading whatever lies beyond it.
        if (cursor.sector < volume.root_start || cursor.sector >= last) return directory_ended();
        ++cursor.sector;
        return enter_sector(buffer);
    }

    if (!cluster_is_data(cursor.cluster)) return directory_ended();
    const std::uint32_t first = cluster_to_sector(cursor.cluster);
    if (cursor.sector < first || cursor.sector - first >= volume.sectors_per_cluster) {
        return directory_ended();
    }
    if (cursor.sector - first + 1 < volume.sectors_per_cluster) {
        ++cursor.sector;
        return enter_sector(buffer);
    }
    cursor.cluster = fat_next_cluster(cursor.cluster);
    // The end of the chain, a free or reserved entry, an unreadable table, or
    // a number past the volume's clusters: nothing more belongs to it.
    if (cursor.cluster < 2 || cursor.cluster > 0xFFF7 || !cluster_is_data(cursor.cluster)) {
        return directory_ended();
    }
    cursor.sector = cluster_to_sector(cursor.cluster);
    return enter_sector(buffer);
}

std::uint8_t str_upper(char* text) {
    for (; *text != '\0'; ++text) *text = ascii_upper(*text);
    return 0;
}

std::uint32_t str_length(const char* text) {
    std::uint32_t n = 0;
    while (text[n] != '\0') ++n;
    return n;
}

std::uint8_t str_append(char* destination, const char* source) {
    str_copy(source, destination + str_length(destination));
    return 0;
}

std::uint8_t name_equal(char* a, char* b) {
    str_upper(a);
    str_upper(b);
    return text_equal_folded(a, b) ? 0 : 0xFF;
}

}  // namespace fat16
