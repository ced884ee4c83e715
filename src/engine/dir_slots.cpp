// Slots of a folder: the scans over its short entries, the free-slot search
// and the step that grows a full folder, writing a long-name run, the
// emptiness test, the climb along "..", and marking an entry deleted.
#include <algorithm>
#include <array>
#include <bitset>

#include "cache.h"
#include "chain.h"
#include "dir.h"
#include "disk.h"
#include "volume.h"

namespace fat16 {

namespace {

// An alias keeps at least "~1" after the characters of its name.
constexpr std::uint32_t MAX_ALIAS_BASE = SHORT_BASE_BYTES - 2;
// A FAT folder holds at most 65,536 slots, so the lowest tail no entry holds
// is at most 65,537: tails are sought up to there.
constexpr std::uint32_t TAILS_TRACKED = 65538;
// Tails are sought a window at a time: one scan of the folder marks the
// tails of the window its entries hold. A window that is all taken is
// followed by a scan for the next, so at most 65 scans, and one as long as
// a name has fewer than 1,024 aliases in the folder.
constexpr std::uint32_t TAIL_WINDOW = 1024;
// Longest backward walk while marking: a 255-character name needs 20
// long-name slots; stale slots of an earlier deleted name may precede them.
constexpr std::uint32_t MARK_WALK_LIMIT = 128;

// Puts `at` on a folder's first sector and reads it into `buffer`; false
// when the folder has no sector to start at or it cannot be read.
bool folder_read_first(VolumeState& v, DirCursor& at, bool in_chain, std::uint32_t first_cluster, SectorBuffer buffer) {
    return folder_start(v, at, in_chain, first_cluster) && cache_read(v, buffer, at.sector) == FS_OK;
}

bool in_root_area(VolumeState& v, std::uint32_t sector) {
    return sector >= v.root_start && sector < v.root_start + v.root_sectors;
}

// Reads the sectors of a folder in turn, from its first, handing each to
// visit(at), which answers whether the scan goes on. FS_OK at the folder's
// end or where visit stops it; FS_ERR when a sector or the table cannot be
// read, or the chain is longer than the volume (a cycle).
template <typename VisitSector>
std::uint8_t scan_sectors(VolumeState& v, bool in_chain, std::uint32_t first_cluster, SectorBuffer buffer, VisitSector visit) {
    DirCursor at{};
    if (!folder_read_first(v, at, in_chain, first_cluster, buffer)) return FS_ERR;
    std::uint32_t clusters = 0;
    while (visit(at)) {
        const Step step = folder_next_sector(v, at, buffer, &clusters);
        if (step != Step::MOVED) return step == Step::END ? FS_OK : FS_ERR;
    }
    return FS_OK;
}

// Slots of the folder's space after the one at (at, offset): the rest of its
// sector, then the rest of its cluster or of the root area.
std::uint32_t slots_after(VolumeState& v, const DirCursor& at, std::uint32_t offset) {
    std::uint32_t first = 0;
    const std::uint32_t count = folder_sectors(v, at, first);
    const std::uint32_t last_sector = first + count - 1;
    const std::uint32_t in_sector = (SECTOR_SIZE - offset) / DIR_ENTRY_SIZE - 1;
    return in_sector + (last_sector > at.sector ? (last_sector - at.sector) * ENTRIES_PER_SECTOR : 0);
}

// Follows the runs of free slots a scan passes.
void note_free_slot(VolumeState& v, FreeRun& run, const DirCursor& at, std::uint32_t offset, const std::uint8_t* slot) {
    const ConstDirEntry entry{slot};
    if (!entry.ends_folder() && !entry.is_deleted()) {
        run.length = 0;
        return;
    }
    if (run.length == 0) run.at = DirCursor{at.cluster, at.sector, offset, at.in_chain};
    run.length += entry.ends_folder() ? 1 + slots_after(v, at, offset) : 1;
    run.found = run.length >= run.wanted;
}

// Calls visit(slot, spot) for every slot of the folder the last resolution
// named, up to the slot that ends it; `run`, when given, gets the first run
// of free slots long enough.
template <typename Visit>
std::uint8_t scan_slots(VolumeState& v, SectorBuffer buffer, Visit visit, FreeRun* run = nullptr) {
    return scan_sectors(v, v.cursor.in_chain != 0, v.found.first_cluster, buffer, [&](const DirCursor& at) {
        for (std::uint32_t offset = 0; offset < SECTOR_SIZE; offset += DIR_ENTRY_SIZE) {
            const std::uint8_t* slot = buffer.data() + offset;
            if (run != nullptr && !run->found) note_free_slot(v, *run, at, offset, slot);
            if (ConstDirEntry{slot}.ends_folder()) return false;
            visit(slot, EntrySpot{at.sector, offset});
        }
        return true;
    });
}

// A volume label names the volume, not an entry: it holds no name. Long-name
// slots carry the label's bit too.
bool is_named_entry(ConstDirEntry entry) { return !entry.is_deleted() && (entry.attr() & ATTR_VOLUME_LABEL) == 0; }

// Calls visit(name, spot) for every live short entry (aliases included) of
// the folder the last resolution named, up to the slot that ends it.
template <typename Visit>
std::uint8_t scan_short_entries(VolumeState& v, SectorBuffer buffer, Visit visit, FreeRun* run) {
    return scan_slots(
        v, buffer,
        [&](const std::uint8_t* slot, EntrySpot spot) {
            const ConstDirEntry entry{slot};
            if (is_named_entry(entry)) visit(entry.name(), spot);
        },
        run);
}

// The longest text an alias spells as a path element: "NAME~N.EXT".
constexpr std::uint32_t ALIAS_TEXT_CHARS = SHORT_NAME_BYTES + 1;

// A long name that could spell an alias, as name comparisons fold it: the
// whole name in one slot, at most ALIAS_TEXT_CHARS characters, each folding
// to ASCII. Anything longer, or holding a character that stays past ASCII,
// can equal no alias. `length` 0: the slot holds no such name.
struct AliasLikeName {
    std::array<std::uint8_t, ALIAS_TEXT_CHARS> folded;
    std::uint32_t length;
    std::uint8_t checksum;
};

// Reads a slot as the entry reader would read a run of that one slot.
void read_alias_like(ConstLfnSlot slot, AliasLikeName& out) {
    out.length = 0;
    // A run is one slot only when it begins with the slot flagged last and
    // numbered 1; any other slot starts or continues a longer run.
    if (!slot.is_last() || slot.sequence() != 1) return;
    std::uint32_t n = 0;
    for (; n < LFN_CHARS_PER_SLOT && slot.unit(n) != 0; ++n) {
        const char32_t c = fold_case(slot.unit(n));
        if (n == ALIAS_TEXT_CHARS || c >= 0x80) return;
        out.folded[n] = static_cast<std::uint8_t>(c);
    }
    out.length = n;
    out.checksum = slot.checksum();
}

// The tail N for which `name` reads as the alias "BASE~N.EXT" (the alias's
// own extension), or 0 when it spells none of them. The name part is put in
// an 8.3 name's place, so that it is judged as a stored alias is.
std::uint32_t tail_spelled(const AliasLikeName& name, const std::uint8_t* alias, const std::uint8_t* base,
                           std::uint32_t base_len) {
    std::uint32_t ext_len = SHORT_EXTENSION_BYTES;
    while (ext_len != 0 && alias[SHORT_BASE_BYTES + ext_len - 1] == ' ') --ext_len;
    std::uint32_t name_len = name.length;
    if (ext_len != 0) {
        if (name_len < ext_len + 1) return 0;
        name_len -= ext_len + 1;
        if (name.folded[name_len] != '.' ||
            !same_ignoring_case(name.folded.data() + name_len + 1, alias + SHORT_BASE_BYTES, ext_len)) {
            return 0;
        }
    }
    if (name_len > SHORT_BASE_BYTES) return 0;
    std::array<std::uint8_t, SHORT_BASE_BYTES> stored;
    stored.fill(' ');
    for (std::uint32_t i = 0; i < name_len; ++i) {
        // An alias holds no space ('_' stands for it): "SAB~1 " would
        // otherwise pass for "SAB~1" padded.
        if (name.folded[i] == ' ') return 0;
        stored[i] = name.folded[i];
    }
    return alias_tail_held(stored.data(), base, base_len);
}

}  // namespace

std::uint8_t choose_alias_tail(VolumeState& v, const char* name, SectorBuffer buffer, std::uint32_t& tail,
                               FreeRun* run) {
    std::array<std::uint8_t, SHORT_NAME_BYTES> alias;
    lfn_make_alias(name, 1, alias);
    // The alias's name part before its tail "~1": at most six characters,
    // which may hold a '~' of the name's own.
    std::uint32_t base_len = MAX_ALIAS_BASE;
    while (base_len != 0 && alias[base_len] != '~') --base_len;
    const std::uint8_t* base = alias.data();
    const std::uint32_t last = std::min(TAILS_TRACKED - 1, MAX_ALIAS_TAIL);
    for (std::uint32_t low = 1; low <= last; low += TAIL_WINDOW) {
        std::bitset<TAIL_WINDOW> taken;
        const auto take = [&](std::uint32_t held) {
            if (held >= low && held - low < TAIL_WINDOW) taken.set(held - low);
        };
        // A tail is taken by an alias or short entry that holds it, and by a
        // long name that spells the alias it would make: the path element
        // "NAME~N.EXT" would then name two entries. The one slot before a
        // short entry is that entry's long name when it carries its checksum.
        AliasLikeName before{};
        const std::uint8_t status = scan_slots(v, buffer, [&](const std::uint8_t* slot, EntrySpot) {
            const ConstDirEntry entry{slot};
            if (entry.is_live_long_name_slot()) {
                read_alias_like(ConstLfnSlot{slot}, before);
                return;
            }
            if (!is_named_entry(entry)) {
                before.length = 0;
                return;
            }
            const ShortNameView stored = entry.name();
            if (before.length != 0 && before.checksum == lfn_checksum(stored)) {
                take(tail_spelled(before, alias.data(), base, base_len));
            }
            before.length = 0;
            if (same_ignoring_case(stored.data() + SHORT_BASE_BYTES, alias.data() + SHORT_BASE_BYTES,
                                   SHORT_EXTENSION_BYTES)) {
                take(alias_tail_held(stored.data(), base, base_len));
            }
        }, run);
        if (status != FS_OK) return FS_ERR;
        for (std::uint32_t n = low; n <= last && n - low < TAIL_WINDOW; ++n) {
            if (!taken.test(n - low)) {
                tail = n;
                return FS_OK;
            }
        }
    }
    return FS_ERR;
}

bool short_name_free(VolumeState& v, const std::uint8_t* name, SectorBuffer buffer, EntrySpot skip, FreeRun* run) {
    bool taken = false;
    const std::uint8_t status = scan_short_entries(
        v, buffer,
        [&](ShortNameView held_name, EntrySpot spot) {
            if (spot.sector == skip.sector && spot.offset == skip.offset) return;
            if (same_ignoring_case(held_name.data(), name, SHORT_NAME_BYTES)) taken = true;
        },
        run);
    return status == FS_OK && !taken;
}

bool folder_is_empty(VolumeState& v, std::uint32_t first_cluster, SectorBuffer buffer) {
    bool empty = true;
    // "." and ".." take the first two slots.
    std::uint32_t from = 2 * DIR_ENTRY_SIZE;
    const std::uint8_t status = scan_sectors(v, true, first_cluster, buffer, [&](const DirCursor&) {
        for (std::uint32_t offset = from; offset < SECTOR_SIZE; offset += DIR_ENTRY_SIZE) {
            const ConstDirEntry entry{buffer.data() + offset};
            if (!entry.ends_folder() && !entry.is_deleted()) empty = false;
        }
        from = 0;
        return empty;
    });
    return status == FS_OK && empty;
}

std::uint8_t climb_to_root(VolumeState& v, std::uint32_t start, std::uint32_t target, bool& met, SectorBuffer buffer) {
    static constexpr std::array<std::uint8_t, SHORT_NAME_BYTES> dotdot = {'.', '.', ' ', ' ', ' ', ' ',
                                                                          ' ', ' ', ' ', ' ', ' '};
    std::uint32_t c = start;
    for (std::uint32_t steps = 0; steps <= chain_step_limit(v); ++steps) {
        if (c == target) {
            met = true;
            return FS_OK;
        }
        if (!cluster_is_data(v, c)) return FS_OK;
        if (cache_read(v, buffer, cluster_to_sector(v, c)) != FS_OK) return FS_ERR;
        const ConstDirEntry parent{buffer.data() + DIR_ENTRY_SIZE};
        const auto stored = parent.name();
        if (!std::equal(dotdot.begin(), dotdot.end(), stored.begin()) || (parent.attr() & ATTR_DIRECTORY) == 0) {
            return FS_OK;
        }
        c = parent.first_cluster();
        if (c == 0) return FS_OK;
    }
    return FS_OK;
}

// ---- free slots -----------------------------------------------------------------

std::uint8_t dir_advance_slot(VolumeState& v, SectorBuffer buffer, std::uint32_t& clusters) {
    v.cursor.offset += DIR_ENTRY_SIZE;
    if (v.cursor.offset < SECTOR_SIZE) return FS_OK;
    return folder_grow_to_next_sector(v, v.cursor, buffer, &clusters) == Step::MOVED ? FS_OK : FS_ERR;
}

std::uint8_t dir_find_free_slots(VolumeState& v, std::uint32_t count, SectorBuffer buffer) {
    // An unmounted volume has no folder to start.
    if (count == 0) count = 1;
    if (!folder_read_first(v, v.cursor, v.cursor.in_chain != 0, v.found.first_cluster, buffer)) return FS_ERR;
    std::uint32_t clusters = 0;
    DirCursor start = v.cursor;
    std::uint32_t run = 0;
    for (;;) {
        const std::uint8_t b = buffer[v.cursor.offset];
        if (b == SLOT_END || b == SLOT_DELETED) {
            if (run == 0) start = v.cursor;
            if (++run >= count) {
                v.cursor.cluster = start.cluster;
                v.cursor.sector = start.sector;
                v.cursor.offset = start.offset;
                return FS_OK;
            }
        } else {
            run = 0;
        }
        // The root area has no more slots, or the folder cannot grow: a
        // growth refused for want of a cluster has said so already.
        if (dir_advance_slot(v, buffer, clusters) != FS_OK) return refuse(v, FailReason::FOLDER_FULL);
    }
}

std::uint8_t dir_write_entry(VolumeState& v, const char* long_name, ConstDirEntryBytes entry, SectorBuffer buffer) {
    std::array<char16_t, MAX_LONG_NAME> units;
    std::uint32_t length = 0;
    if (long_name != nullptr &&
        (utf8_to_utf16(long_name, units.data(), MAX_LONG_NAME, length) != FS_OK || length == 0)) {
        return FS_ERR;
    }
    const std::uint32_t pieces = (length + LFN_CHARS_PER_SLOT - 1) / LFN_CHARS_PER_SLOT;
    const std::uint8_t checksum = lfn_checksum(ConstDirEntry{entry}.name());
    std::uint32_t clusters = 0;
    if (cache_read(v, buffer, v.cursor.sector) != FS_OK) return FS_ERR;
    for (std::uint32_t k = pieces; k >= 1; --k) {
        const auto sequence = static_cast<std::uint8_t>(k == pieces ? k | LFN_LAST_SLOT_FLAG : k);
        const std::uint32_t from = (k - 1) * LFN_CHARS_PER_SLOT;
        lfn_fill_slot(DirEntryBytes(buffer.data() + v.cursor.offset, DIR_ENTRY_SIZE), units.data() + from,
                      length - from, sequence, checksum);
        if (cache_write(v, buffer, v.cursor.sector) != FS_OK) return FS_ERR;
        // The free-slot search secured the whole run, so this never grows the folder.
        if (dir_advance_slot(v, buffer, clusters) != FS_OK) return FS_ERR;
    }
    std::copy(entry.begin(), entry.end(), buffer.begin() + v.cursor.offset);
    return cache_write(v, buffer, v.cursor.sector);
}

// ---- marking ------------------------------------------------------------------------

std::uint8_t dir_mark_deleted(VolumeState& v, SectorBuffer buffer) {
    if (!vol_mounted(v)) return FS_ERR;
    std::uint32_t sector = v.cursor.sector;
    std::uint32_t offset = v.cursor.offset;
    if (offset > SECTOR_SIZE || offset % DIR_ENTRY_SIZE != 0) return FS_ERR;
    // The cluster is taken from the sector: after the folder's very last slot
    // the cursor's own cluster field holds the end-of-chain value instead.
    const bool root = in_root_area(v, sector);
    std::uint32_t cluster = 0;
    if (!root) {
        if (sector < v.first_data_sector) return FS_ERR;
        cluster = (sector - v.first_data_sector) / v.sectors_per_cluster + 2;
        if (!cluster_is_data(v, cluster)) return FS_ERR;
    }
    if (cache_read(v, buffer, sector) != FS_OK) return FS_ERR;
    // 0x00 keeps the folder's end where nothing follows the entry; after the
    // very last slot a following cluster may exist, so 0xE5 is the safe mark.
    const std::uint8_t mark = (offset < SECTOR_SIZE && buffer[offset] == SLOT_END) ? SLOT_END : SLOT_DELETED;
    bool short_marked = false;
    // Only a sector whose slots were marked is written: a run that begins a
    // sector leaves the one before it as it is.
    bool marked_here = false;
    for (std::uint32_t steps = 0; steps < MARK_WALK_LIMIT; ++steps) {
        if (offset == 0) {
            if (marked_here && cache_write(v, buffer, sector) != FS_OK) return FS_ERR;
            marked_here = false;
            if (root) {
                if (sector == v.root_start) return short_marked ? FS_OK : FS_ERR;
                --sector;
            } else if (sector == cluster_to_sector(v, cluster)) {
                // A folder's clusters mostly follow each other: the one before
                // is tried before a search of the whole table.
                const std::uint32_t previous = cluster_is_data(v, cluster - 1) && fat_next_cluster(v, cluster - 1) == cluster
                                                   ? cluster - 1
                                                   : fat_find_predecessor(v, cluster);
                if (previous == FAT_BAD_READ) return FS_ERR;
                // FAT_NOT_FOUND is also a cluster number: confirm the link.
                if (!cluster_is_data(v, previous) || fat_next_cluster(v, previous) != cluster) {
                    return short_marked ? FS_OK : FS_ERR;
                }
                cluster = previous;
                sector = cluster_to_sector(v, cluster) + v.sectors_per_cluster - 1;
            } else {
                --sector;
            }
            offset = SECTOR_SIZE;
            if (cache_read(v, buffer, sector) != FS_OK) return FS_ERR;
        }
        offset -= DIR_ENTRY_SIZE;
        const DirEntry slot{buffer.data() + offset};
        if (!short_marked) {
            // The first slot reached must be the entry the resolution found.
            if (sector != v.found.entry_sector || offset != v.found.entry_offset) return FS_ERR;
            slot.set_first_byte(mark);
            short_marked = true;
            marked_here = true;
        } else if (slot.is_live_long_name_slot()) {
            slot.set_first_byte(mark);
            marked_here = true;
        } else {
            break;  // the entry in front of the run, or a free slot, stays as it is
        }
    }
    return marked_here ? cache_write(v, buffer, sector) : FS_OK;
}

}  // namespace fat16
