// Operations on entries: making folders and files, deleting files, removing
// folders, renaming and moving.
//
// Write order is chosen so that a power cut between any two sector writes
// leaves every file reachable: a folder's cluster is allocated and its "."
// and ".." written before any entry names it; an entry is marked free before
// its clusters are released; a rename or a move writes the new entry before
// it marks the old one.
#include "dir.h"

#include <algorithm>
#include <array>

#include "cache.h"
#include "chain.h"
#include "disk.h"
#include "file.h"
#include "volume.h"

namespace fat16 {

namespace {

using Sector = std::array<std::uint8_t, SECTOR_SIZE>;
using PathCopy = std::array<char, MAX_PATH_BYTES>;

constexpr std::uint32_t NO_BACKSLASH = 0xFFFFFFFF;

// Index of the last backslash in `text`, or NO_BACKSLASH.
std::uint32_t last_backslash(const char* text) {
    std::uint32_t at = NO_BACKSLASH;
    for (std::uint32_t i = 0; text[i] != '\0'; ++i) {
        if (text[i] == '\\') at = i;
    }
    return at;
}

// Resolves a path with the given search kind; a read that failed on the way
// fails the resolution whatever it found.
std::uint8_t resolve(VolumeState& v, const char* path, Kind kind) {
    v.fault = false;
    const std::uint8_t status = path_resolve(v, path, kind);
    if (v.fault) return FS_ERR;
    return status == FS_OK ? FS_OK : FS_ERR;
}

// The folder the last resolution found is one with a cluster of its own.
std::uint8_t found_folder(VolumeState& v) {
    if ((v.found.attr & ATTR_DIRECTORY) == 0) return refuse(v, FailReason::NOT_A_FOLDER);
    if (!cluster_is_data(v, v.found.first_cluster)) return refuse(v, FailReason::DAMAGED_VOLUME);
    return FS_OK;
}

// Resolves the folder that holds the last element of `path` (whose last
// backslash is at `slash`) and checks that it is a folder: the root area, or
// a subfolder with a data cluster. The path is cut short in place while it
// is resolved, and given back whole.
std::uint8_t resolve_parent(VolumeState& v, char* path, std::uint32_t slash) {
    std::uint8_t status = FS_ERR;
    if (slash == NO_BACKSLASH) {
        status = resolve(v, v.cwd_path.data(), Kind::DIR);
    } else {
        // "\" and "C:\" keep their backslash: it is the root's own.
        const std::uint32_t end = slash == 0 || (slash == 2 && path[1] == ':') ? slash + 1 : slash;
        const char cut = path[end];
        path[end] = '\0';
        status = resolve(v, path, Kind::DIR);
        path[end] = cut;
    }
    if (status != FS_OK) return FS_ERR;
    return v.cursor.in_chain == 0 ? FS_OK : found_folder(v);
}

// Whether `path` names an entry: FS_OK when it does, FS_ERR when it surely
// does not. A read that failed on the way, or a path too long to resolve at
// all (a name made there could never be found by it), is reported as
// EXISTENCE_UNKNOWN so that no caller takes it for absence.
constexpr std::uint8_t EXISTENCE_UNKNOWN = FS_LAST_ELEMENT;
std::uint8_t path_exists(VolumeState& v, const char* path, Kind kind) {
    v.fault = false;
    const std::uint8_t status = path_resolve(v, path, kind);
    if (v.fault || status == FS_PATH_TOO_LONG) return EXISTENCE_UNKNOWN;
    if (status == FS_OK) return FS_OK;
    // Absence is the answer sought here, not a failure of the operation.
    v.reason = FailReason::NONE;
    return FS_ERR;
}

// Whether a caller's path is well-formed UTF-8 within a path's length.
bool path_well_formed(VolumeState& v, const char* path, TextSize& size) {
    std::uint32_t units = 0;
    return path != nullptr && path_measure(v, path, size, units) == FS_OK;
}

// Copies a caller's path into `copy`; FS_ERR when it is not well-formed UTF-8
// or longer than a path may be.
std::uint8_t copy_path(VolumeState& v, const char* path, PathCopy& copy) {
    TextSize size{};
    if (!path_well_formed(v, path, size)) return FS_ERR;
    std::copy(path, path + size.bytes + 1, copy.begin());
    return FS_OK;
}

// Makes a folder or an empty file named by `path`.
std::uint8_t create_by_path(VolumeState& v, const char* path, std::uint8_t attr) {
    v.reason = FailReason::NONE;
    if (!vol_mounted(v)) return refuse(v, FailReason::NOT_MOUNTED);
    PathCopy copy;
    if (copy_path(v, path, copy) != FS_OK) return FS_ERR;
    const std::uint32_t slash = last_backslash(copy.data());
    const char* name = copy.data() + (slash == NO_BACKSLASH ? 0 : slash + 1);
    if (!name_storable(name)) return refuse(v, FailReason::NAME_NOT_STORABLE);
    // A name is held by an entry of either kind.
    const std::uint8_t held = path_exists(v, copy.data(), Kind::ANY);
    if (held == FS_OK) return refuse(v, FailReason::EXISTS);
    if (held != FS_ERR) return FS_ERR;
    if (resolve_parent(v, copy.data(), slash) != FS_OK) return FS_ERR;
    return dir_create_entry(v, name, attr, 0, 0);
}

// Whether `target` is the current directory (by its path or by its cluster)
// or a folder above it: removing one of those would leave the current
// directory on a released cluster.
// (Inlined: the folder removal that every build links keeps its own copy.)
[[gnu::always_inline]] inline std::uint8_t holds_current_directory(VolumeState& v, std::uint32_t target, bool& held,
                                                                    SectorBuffer buffer) {
    held = false;
    if (v.cwd_in_subdir != 0 && climb_to_root(v, v.cwd_cluster, target, held, buffer) != FS_OK) return FS_ERR;
    if (held || v.cwd_in_subdir == 0) return FS_OK;
    const std::uint8_t status = path_exists(v, v.cwd_path.data(), Kind::DIR);
    if (status == EXISTENCE_UNKNOWN) return FS_ERR;
    if (status == FS_OK && v.cursor.in_chain != 0) return climb_to_root(v, v.found.first_cluster, target, held, buffer);
    return FS_OK;
}

// The short entry found at `at`, as stored. Out of line, so that its sector
// buffer is on the stack only while it reads.
using EntryCopy = std::array<std::uint8_t, DIR_ENTRY_SIZE>;
[[gnu::noinline]] std::uint8_t entry_copy(VolumeState& v, const FoundEntry& at, EntryCopy& copy) {
    Sector buffer;
    if (at.entry_offset > SECTOR_SIZE - DIR_ENTRY_SIZE || cache_read(v, buffer, at.entry_sector) != FS_OK) {
        return FS_ERR;
    }
    std::copy(buffer.begin() + at.entry_offset, buffer.begin() + at.entry_offset + DIR_ENTRY_SIZE, copy.begin());
    return FS_OK;
}

bool names_an_element(const char* path) { return path != nullptr && path_last_element(path)[0] != '\0'; }

// Finds the file the path names, closed: the found entry is its short entry
// and the cursor stands after it.
std::uint8_t find_closed(VolumeState& v, const char* path) {
    v.found.entry_sector = 0;
    if (!names_an_element(path)) return refuse(v, FailReason::NOT_A_FILE);
    if (resolve(v, path, Kind::FILE) != FS_OK) return FS_ERR;
    if (v.found.entry_sector == 0 || (v.found.attr & (ATTR_DIRECTORY | ATTR_VOLUME_LABEL)) != 0) {
        return refuse(v, FailReason::NOT_A_FILE);
    }
    if (file_is_open(v, v.found.entry_sector, v.found.entry_offset)) return refuse(v, FailReason::IN_USE);
    return FS_OK;
}

}  // namespace

const char* path_last_element(const char* text) {
    const std::uint32_t at = last_backslash(text);
    return at == NO_BACKSLASH ? text : text + at + 1;
}

// ---- creation ---------------------------------------------------------------------------

std::uint8_t dir_create_entry(VolumeState& v, const char* name, std::uint8_t attr, std::uint32_t first_cluster,
                              std::uint32_t size, EntrySpot skip, Alias alias_choice) {
    // Every caller has found the name storable: it is the last element of
    // a path it checked.
    if (!vol_mounted(v) || name == nullptr) return FS_ERR;
    const bool folder = (attr & ATTR_DIRECTORY) != 0 && first_cluster == 0;
    Sector buffer;
    std::uint8_t case_flags = 0;
    bool long_form = !fits_short_form(name, case_flags);
    // Without the mount option a short name is stored and shown upper case;
    // with it an all-lower-case part keeps its case through the flags.
    if (!v.options.keep_lower_case_names) case_flags = 0;

    // The new short entry: its 8.3 name, or the alias of its long name.
    std::array<std::uint8_t, DIR_ENTRY_SIZE> entry;
    const DirEntry made{entry};
    std::array<std::uint8_t, SHORT_NAME_BYTES> kept;
    FreeRun free_run{};
    free_run.wanted = long_form ? long_slot_count(name) + 1 : 1;
    if (alias_choice == Alias::KEEP) {
        if (skip.offset > SECTOR_SIZE - DIR_ENTRY_SIZE || cache_read(v, buffer, skip.sector) != FS_OK) {
            return FS_ERR;
        }
        const auto stored = ConstDirEntry{buffer.data() + skip.offset}.name();
        std::copy(stored.begin(), stored.end(), kept.begin());
    }
    if (!long_form) {
        // Stored upper case, as every short entry is.
        put_short_name(made.name(), name);
        for (std::uint8_t& b : made.name()) b = static_cast<std::uint8_t>(ascii_upper(static_cast<char>(b)));
        // A new spelling of an entry's own name keeps its 8.3 name: when the
        // short form would differ from it (it was an alias), the spelling
        // takes a long name over the kept one.
        if (alias_choice == Alias::KEEP && !std::equal(kept.begin(), kept.end(), entry.begin())) {
            long_form = true;
            free_run.wanted = long_slot_count(name) + 1;
            case_flags = 0;
        }
    }
    if (alias_choice == Alias::KEEP) std::copy(kept.begin(), kept.end(), made.name().begin());
    if (!long_form || alias_choice == Alias::KEEP) {
        // The 8.3 name or the kept one, which no other entry may hold.
        if (!short_name_free(v, entry.data(), buffer, skip, &free_run)) return refuse(v, FailReason::EXISTS);
    } else {
        std::uint32_t tail = 1;
        if (choose_alias_tail(v, name, buffer, tail, &free_run) != FS_OK) return FS_ERR;
        lfn_make_alias(name, tail, made.name());
    }

    std::uint32_t cluster = first_cluster;
    if (folder) {
        const std::uint32_t parent = v.cursor.in_chain != 0 ? v.found.first_cluster : 0;
        if (fat_alloc_cluster(v, cluster, Clear::FOLDER) != FS_OK) return FS_ERR;
        std::fill(buffer.begin(), buffer.end(), std::uint8_t{0});
        dir_build_short_entry(v, DirEntryBytes(buffer.data(), DIR_ENTRY_SIZE), "", cluster, 0, ATTR_DIRECTORY);
        buffer[0] = '.';
        dir_build_short_entry(v, DirEntryBytes(buffer.data() + DIR_ENTRY_SIZE, DIR_ENTRY_SIZE), "", parent, 0,
                              ATTR_DIRECTORY);
        buffer[DIR_ENTRY_SIZE] = '.';
        buffer[DIR_ENTRY_SIZE + 1] = '.';
        // Straight to the storage, like the clearing: the new folder's slots
        // are there before anything that names it.
        if (disk_write_sectors(v, buffer.data(), cluster_to_sector(v, cluster), 1) != FS_OK) {
            fat_free_chain(v, cluster);
            return FS_ERR;
        }
    }

    // The scan for the name's tail or its 8.3 form found a place for the
    // entry, unless the folder must grow.
    std::uint8_t status = FS_OK;
    if (free_run.found) {
        v.cursor = free_run.at;
    } else {
        status = dir_find_free_slots(v, free_run.wanted, buffer);
    }
    if (status == FS_OK) {
        put_entry_fields(v, entry, attr, cluster, size);
        made.set_case_flags(case_flags);
    }
    // The entry that the new one replaces (a rename, a move) lends it its
    // times.
    if (status == FS_OK && skip.offset < SECTOR_SIZE) {
        status = cache_read(v, buffer, skip.sector);
        const ConstDirEntry replaced{buffer.data() + skip.offset};
        std::copy(replaced.times().begin(), replaced.times().end(), made.times().begin());
    }
    if (status == FS_OK) status = dir_write_entry(v, long_form ? name : nullptr, entry, buffer);
    // No entry names the new folder's cluster: give it back.
    if (status != FS_OK && folder) fat_free_chain(v, cluster);
    return status == FS_OK ? FS_OK : FS_ERR;
}

static std::uint8_t dir_make_in_cache(VolumeState& v, const char* path, const char*) {
    return create_by_path(v, path, ATTR_DIRECTORY);
}

static std::uint8_t file_create_in_cache(VolumeState& v, const char* path, const char*) {
    return create_by_path(v, path, ATTR_ARCHIVE);
}

std::uint8_t dir_create_file_here(VolumeState& v, const char* path) {
    if (create_by_path(v, path, ATTR_ARCHIVE) != FS_OK) return FS_ERR;
    // The entry's writer leaves the cursor on the short entry it wrote.
    v.found = FoundEntry{};
    v.found.entry_sector = v.cursor.sector;
    v.found.entry_offset = v.cursor.offset;
    v.found.attr = ATTR_ARCHIVE;
    return FS_OK;
}

// ---- removal ------------------------------------------------------------------------------

static std::uint8_t file_delete_in_cache(VolumeState& v, const char* path, const char*) {
    v.reason = FailReason::NONE;
    if (!vol_mounted(v)) return refuse(v, FailReason::NOT_MOUNTED);
    if (find_closed(v, path) != FS_OK) return FS_ERR;
    const std::uint32_t first_cluster = v.found.first_cluster;
    Sector buffer;
    if (dir_mark_deleted(v, buffer) != FS_OK) return FS_ERR;
    // An empty file has no chain; a damaged link is left alone.
    if (!cluster_is_data(v, first_cluster)) return FS_OK;
    return fat_free_chain(v, first_cluster) == FS_OK ? FS_OK : FS_ERR;
}

static std::uint8_t dir_remove_in_cache(VolumeState& v, const char* path, const char*) {
    v.reason = FailReason::NONE;
    if (!vol_mounted(v)) return refuse(v, FailReason::NOT_MOUNTED);
    // The root is no entry: it cannot be removed.
    if (!names_an_element(path)) return refuse(v, FailReason::INVALID_ARGUMENT);
    if (resolve(v, path, Kind::DIR) != FS_OK) return FS_ERR;
    if (v.cursor.in_chain == 0) return refuse(v, FailReason::INVALID_ARGUMENT);
    if (found_folder(v) != FS_OK) return FS_ERR;
    const DirCursor at = v.cursor;
    const FoundEntry folder = v.found;
    Sector buffer;
    if (!folder_is_empty(v, folder.first_cluster, buffer)) return refuse(v, FailReason::NOT_EMPTY);
    bool held = false;
    if (holds_current_directory(v, folder.first_cluster, held, buffer) != FS_OK) return FS_ERR;
    if (held) return refuse(v, FailReason::IN_USE);
    v.cursor = at;
    v.found = folder;
    if (dir_mark_deleted(v, buffer) != FS_OK) return FS_ERR;
    return fat_free_chain(v, folder.first_cluster) == FS_OK ? FS_OK : FS_ERR;
}

namespace {

// Marks the entry the last resolution found deleted. Out of line, so that
// its sector buffer is on the stack only while it marks.
[[gnu::noinline]] std::uint8_t mark_found_deleted(VolumeState& v) {
    Sector buffer;
    return dir_mark_deleted(v, buffer);
}

bool same_spot(const FoundEntry& a, const FoundEntry& b) {
    return a.entry_sector == b.entry_sector && a.entry_offset == b.entry_offset;
}

// Whether the short entry at `at` still holds exactly `before`: the entry an
// operation found has neither moved nor changed since.
[[gnu::noinline]] bool entry_unchanged(VolumeState& v, const FoundEntry& at, const EntryCopy& before) {
    EntryCopy now{};
    return entry_copy(v, at, now) == FS_OK && now == before;
}

// Marks the entry whose short entry lies at `at` deleted, long-name slots
// and all. It is found by its place, not by a path: during a rename to
// another case of its name, the new entry answers to the same path.
std::uint8_t mark_spot_deleted(VolumeState& v, const FoundEntry& at) {
    // The marking starts where a reader that has just read the entry stands:
    // on the slot after it.
    v.cursor.sector = at.entry_sector;
    v.cursor.offset = at.entry_offset + DIR_ENTRY_SIZE;
    v.found.entry_sector = at.entry_sector;
    v.found.entry_offset = at.entry_offset;
    return mark_found_deleted(v);
}

// The same, only while the entry still holds `before`.
// The steps of a rename, a move and a replace are each stored before the
// next is taken, so that a step whose write fails is seen by the step that
// undoes it.
std::uint8_t mark_deleted_at(VolumeState& v, const FoundEntry& at, const EntryCopy& before) {
    if (!entry_unchanged(v, at, before)) return FS_ERR;
    if (mark_spot_deleted(v, at) != FS_OK) return FS_ERR;
    return cache_write_back_step(v);
}

// Writes `replacement` over the short entry at `at`, which must still hold
// `before`: one sector write.
[[gnu::noinline]] std::uint8_t rewrite_entry_at(VolumeState& v, const FoundEntry& at, const EntryCopy& before,
                                                const EntryCopy& replacement) {
    Sector buffer{};
    if (at.entry_offset > SECTOR_SIZE - DIR_ENTRY_SIZE || cache_read(v, buffer, at.entry_sector) != FS_OK) {
        return FS_ERR;
    }
    if (!std::equal(before.begin(), before.end(), buffer.begin() + at.entry_offset)) return FS_ERR;
    std::copy(replacement.begin(), replacement.end(), buffer.begin() + at.entry_offset);
    if (cache_write(v, buffer, at.entry_sector) != FS_OK) return FS_ERR;
    return cache_write_back_step(v);
}

// Whether the entry at `at` and the long-name slots in front of it lie in
// its own sector: those a marking of it walks over (every live long-name slot
// up to another entry or a free slot), or with `own_run` only those of its
// own run (up to the slot flagged as its run's first).
bool run_within_sector(VolumeState& v, const FoundEntry& at, bool own_run) {
    const CacheSector* slot = cache_sector(v, at.entry_sector, true);
    if (slot == nullptr || at.entry_offset > SECTOR_SIZE - DIR_ENTRY_SIZE) return false;
    for (std::uint32_t offset = at.entry_offset; offset >= DIR_ENTRY_SIZE; offset -= DIR_ENTRY_SIZE) {
        const ConstDirEntry before{slot->bytes.data() + offset - DIR_ENTRY_SIZE};
        if (!before.is_live_long_name_slot()) return true;
        if (own_run && (before.first_byte() & LFN_LAST_SLOT_FLAG) != 0) return true;
    }
    return false;
}

// The short entry dir_create_entry has just written, where the cursor
// stands, as stored. Should it not read back, it is taken back at once, by
// its place: the operation fails having changed nothing.
// The new entry is stored before the old one is marked, so that a failed
// write is seen by the step that undoes it; except where the new entry and
// the old one lie wholly in one sector: one write then takes both, and a
// failed write leaves the storage as it was.
std::uint8_t entry_just_made(VolumeState& v, FoundEntry& made, EntryCopy& bytes, const FoundEntry& old_entry) {
    made = FoundEntry{};
    made.entry_sector = v.cursor.sector;
    made.entry_offset = v.cursor.offset;
    // A create that changed another sector too began its entry in the
    // sector before (a cache of one slot may have written that part already)
    // or grew the folder, its entry then in a new cluster: neither qualifies.
    const bool with_old = made.entry_sector == old_entry.entry_sector && run_within_sector(v, made, true) &&
                          run_within_sector(v, old_entry, false);
    if ((with_old || cache_write_back_step(v) == FS_OK) && entry_copy(v, made, bytes) == FS_OK) return FS_OK;
    mark_spot_deleted(v, made);
    return FS_ERR;
}

// Whether the name at the end of `path` is free for the entry at `own`: FS_OK
// when no entry holds it (`alias` FRESH), or when `own` holds it as its own
// full name in another case (`alias` KEEP: the 8.3 name stays); FS_ERR when
// another entry holds it, `own` holds it as its alias, or that cannot be told.
std::uint8_t name_free_for(VolumeState& v, const char* path, const FoundEntry& own, Alias& alias) {
    alias = Alias::FRESH;
    v.found.by_full_name = 0;
    const std::uint8_t held = path_exists(v, path, Kind::ANY);
    if (held == FS_ERR) return FS_OK;
    if (held == FS_OK && same_spot(v.found, own) && v.found.by_full_name != 0) {
        alias = Alias::KEEP;
        return FS_OK;
    }
    return held == FS_OK ? refuse(v, FailReason::EXISTS) : FS_ERR;
}

// The end of a rename or a move, once the new entry stands: the old entry is
// marked deleted, or when that fails while it still stands, the new one is
// taken back (two entries sharing one chain would let a delete of either free
// the clusters the other names).
std::uint8_t retire_old_entry(VolumeState& v, const FoundEntry& old_entry, const EntryCopy& old_bytes, const FoundEntry& made,
                              const EntryCopy& made_bytes) {
    if (mark_deleted_at(v, old_entry, old_bytes) == FS_OK) return FS_OK;
    if (entry_unchanged(v, old_entry, old_bytes)) mark_deleted_at(v, made, made_bytes);
    return FS_ERR;
}

// A file the path names, closed: its place and its short entry as stored.
std::uint8_t find_closed_file(VolumeState& v, const char* path, FoundEntry& file, EntryCopy& bytes) {
    if (find_closed(v, path) != FS_OK) return FS_ERR;
    file = v.found;
    return entry_copy(v, file, bytes);
}

}  // namespace

static std::uint8_t file_rename_in_cache(VolumeState& v, const char* old_path, const char* new_path) {
    v.reason = FailReason::NONE;
    if (!vol_mounted(v)) return refuse(v, FailReason::NOT_MOUNTED);
    TextSize size{};
    if (!path_well_formed(v, old_path, size) || !path_well_formed(v, new_path, size)) return FS_ERR;
    // Only the new path's last element counts: the file keeps its folder, and
    // the name is stored as given, as a new file's is.
    if (!name_storable(path_last_element(new_path))) return refuse(v, FailReason::NAME_NOT_STORABLE);

    FoundEntry old_entry{};
    EntryCopy old_bytes{};
    if (find_closed_file(v, old_path, old_entry, old_bytes) != FS_OK) return FS_ERR;

    // The new name's full path, in the old file's folder.
    PathCopy full;
    const std::uint32_t slash = last_backslash(old_path);
    std::uint32_t n = 0;
    if (slash != NO_BACKSLASH) {
        std::copy(old_path, old_path + slash + 1, full.begin());
        n = slash + 1;
    } else {
        n = begin_path_in(full.data(), v.cwd_path.data());
    }
    const char* new_name = path_last_element(new_path);
    const std::uint32_t name_length = str_length(new_name);
    if (n + name_length + 1 > MAX_PATH_BYTES) return refuse(v, FailReason::PATH_TOO_LONG);
    std::copy(new_name, new_name + name_length + 1, full.begin() + n);
    new_name = full.data() + n;
    Alias alias = Alias::FRESH;
    if (name_free_for(v, full.data(), old_entry, alias) != FS_OK) return FS_ERR;

    // The new entry is written first: until the old one is marked, the file
    // has two names, never none. Its folder is the old path's, which `full`
    // begins with (the current folder's path for a bare name).
    if (resolve_parent(v, full.data(), n - 1) != FS_OK) return FS_ERR;
    // The old entry still stands: it does not hold the new short name.
    const std::uint8_t made = dir_create_entry(v, new_name, ATTR_ARCHIVE, old_entry.first_cluster, old_entry.size,
                                               EntrySpot{old_entry.entry_sector, old_entry.entry_offset}, alias);
    if (made != FS_OK) return FS_ERR;
    FoundEntry made_entry{};
    EntryCopy made_bytes{};
    if (entry_just_made(v, made_entry, made_bytes, old_entry) != FS_OK) return FS_ERR;
    return retire_old_entry(v, old_entry, old_bytes, made_entry, made_bytes);
}

// ---- replacing ------------------------------------------------------------------------

static std::uint8_t file_replace_in_cache(VolumeState& v, const char* source, const char* target) {
    v.reason = FailReason::NONE;
    if (!vol_mounted(v)) return refuse(v, FailReason::NOT_MOUNTED);
    FoundEntry from{};
    FoundEntry to{};
    EntryCopy from_bytes{};
    EntryCopy to_bytes{};
    if (find_closed_file(v, source, from, from_bytes) != FS_OK || find_closed_file(v, target, to, to_bytes) != FS_OK) {
        return FS_ERR;
    }
    if (same_spot(from, to)) return refuse(v, FailReason::INVALID_ARGUMENT);

    // The target's entry takes the source's chain, size and times in one
    // sector write: up to it the target holds its old bytes, from it the new.
    const ConstDirEntry new_content{from_bytes};
    EntryCopy replaced = to_bytes;
    const DirEntry entry{replaced};
    entry.set_first_cluster(new_content.first_cluster());
    entry.set_size(new_content.size());
    std::copy(new_content.times().begin(), new_content.times().end(), entry.times().begin());
    if (rewrite_entry_at(v, to, to_bytes, replaced) != FS_OK) return FS_ERR;

    // Then the source's name goes. Should it still stand after a failure, the
    // target gets its old entry back: two entries must not share one chain.
    if (mark_deleted_at(v, from, from_bytes) != FS_OK) {
        if (entry_unchanged(v, from, from_bytes)) rewrite_entry_at(v, to, replaced, to_bytes);
        return FS_ERR;
    }
    // Last, the old bytes' clusters, which nothing names any more.
    const std::uint32_t old_chain = ConstDirEntry{to_bytes}.first_cluster();
    if (!cluster_is_data(v, old_chain) || old_chain == new_content.first_cluster()) return FS_OK;
    return fat_free_chain(v, old_chain) == FS_OK ? FS_OK : FS_ERR;
}

// ---- moving ---------------------------------------------------------------------------

namespace {

// The cluster a folder's ".." names, kept in the second slot of the folder's
// first sector. FS_ERR when that slot holds no "..".
[[gnu::noinline]] std::uint8_t read_dotdot(VolumeState& v, std::uint32_t folder, std::uint32_t& parent) {
    Sector buffer{};
    if (cache_read(v, buffer, cluster_to_sector(v, folder)) != FS_OK) return FS_ERR;
    const ConstDirEntry dotdot{buffer.data() + DIR_ENTRY_SIZE};
    const auto name = dotdot.name();
    if (name[0] != '.' || name[1] != '.' || name[2] != ' ' || (dotdot.attr() & ATTR_DIRECTORY) == 0) return FS_ERR;
    parent = dotdot.first_cluster();
    return FS_OK;
}

[[gnu::noinline]] std::uint8_t write_dotdot(VolumeState& v, std::uint32_t folder, std::uint32_t parent) {
    Sector buffer{};
    if (cache_read(v, buffer, cluster_to_sector(v, folder)) != FS_OK) return FS_ERR;
    DirEntry{buffer.data() + DIR_ENTRY_SIZE}.set_first_cluster(parent);
    if (cache_write(v, buffer, cluster_to_sector(v, folder)) != FS_OK) return FS_ERR;
    return cache_write_back_step(v);
}

// Whether the folder at `moved` may leave its place for the folder at
// `new_parent`: neither the current folder nor one above it, and not into
// itself or below it (it would leave the tree). The cursor and the found
// entry are kept.
[[gnu::noinline]] bool folder_may_move(VolumeState& v, std::uint32_t moved, std::uint32_t new_parent) {
    const DirCursor at = v.cursor;
    const FoundEntry target = v.found;
    Sector buffer{};
    bool met = false;
    bool free_to_go = holds_current_directory(v, moved, met, buffer) == FS_OK && !met;
    if (met) refuse(v, FailReason::IN_USE);
    if (free_to_go && new_parent != 0) {
        free_to_go = climb_to_root(v, new_parent, moved, met, buffer) == FS_OK && !met;
        // Into itself or below it: the folder would leave the tree.
        if (met) refuse(v, FailReason::INVALID_ARGUMENT);
    }
    v.cursor = at;
    v.found = target;
    return free_to_go;
}

// The units the path of the entry just read adds to its folder's: a
// backslash and its full name.
std::uint32_t element_units(const char* name) { return 1 + text_units(name); }

// Whether every entry below the folder at `top` would stay within the path
// limit were the folder's path `units` long. The subtree is read depth first
// with nothing kept per level: a finished folder's parent is found by its
// "..", and the entry naming it there by its cluster. Anything a damaged
// volume can do ends the search with a no: a chain, a folder or a climb that
// does not add up, more folders entered than the volume has clusters, or a
// path grown past the limit (which a folder linked below itself makes).
// `outside`: a folder that must not lie in the subtree (where it is going):
// the climb by ".." that refuses a move below itself misses it when a ".."
// on the way is damaged, and the folder would be cut off from the root.
[[gnu::noinline]] bool subtree_fits(VolumeState& v, std::uint32_t top, std::uint32_t units, std::uint32_t outside) {
    if (top == outside) {
        refuse(v, FailReason::INVALID_ARGUMENT);
        return false;
    }
    std::array<char, NAME_BUFFER_BYTES> name;
    std::array<char, SHORT_TEXT_BYTES> short_name;
    std::uint32_t folder = top;
    std::uint32_t entered = 0;
    if (!folder_start(v, v.cursor, true, folder)) return false;
    std::uint32_t start = v.slot_steps;
    for (;;) {
        v.fault = false;
        const std::uint8_t status = dir_read_entry(v, name.data(), short_name.data(), Kind::ANY);
        if (v.fault || v.slot_steps - start > DIR_MAX_SLOTS) return false;
        if (status == FS_OK) {
            if (is_dot_name(name.data())) continue;
            const std::uint32_t length = units + element_units(name.data());
            if (length > PATH_LIMIT_UNITS) {
                refuse(v, FailReason::PATH_TOO_LONG);
                return false;
            }
            // A folder without a cluster of its own holds nothing anyone can reach.
            if ((v.found.attr & ATTR_DIRECTORY) == 0 || !cluster_is_data(v, v.found.first_cluster)) continue;
            if (v.found.first_cluster == outside) {
                refuse(v, FailReason::INVALID_ARGUMENT);
                return false;
            }
            if (++entered > v.cluster_count || !folder_start(v, v.cursor, true, v.found.first_cluster)) return false;
            folder = v.found.first_cluster;
            units = length;
            start = v.slot_steps;
            continue;
        }
        if (folder == top) return true;
        // Back up to the parent, after the entry naming the folder just read.
        std::uint32_t parent = 0;
        if (read_dotdot(v, folder, parent) != FS_OK || !folder_start(v, v.cursor, true, parent)) return false;
        start = v.slot_steps;
        for (;;) {
            if (dir_read_entry(v, name.data(), short_name.data(), Kind::ANY) != FS_OK ||
                v.slot_steps - start > DIR_MAX_SLOTS) {
                return false;
            }
            if ((v.found.attr & ATTR_DIRECTORY) != 0 && v.found.first_cluster == folder && !is_dot_name(name.data())) break;
        }
        const std::uint32_t left = element_units(name.data());
        if (left > units) return false;
        units -= left;
        folder = parent;
    }
}

}  // namespace

static std::uint8_t fs_move_in_cache(VolumeState& v, const char* old_path, const char* new_path) {
    v.reason = FailReason::NONE;
    if (!vol_mounted(v)) return refuse(v, FailReason::NOT_MOUNTED);
    TextSize size{};
    std::uint32_t new_units = 0;
    if (!path_well_formed(v, old_path, size) || path_measure(v, new_path, size, new_units) != FS_OK) return FS_ERR;
    // The root is no entry: it does not move.
    if (!names_an_element(old_path)) return refuse(v, FailReason::INVALID_ARGUMENT);
    if (!name_storable(path_last_element(new_path))) return refuse(v, FailReason::NAME_NOT_STORABLE);

    v.found.entry_sector = 0;
    if (resolve(v, old_path, Kind::ANY) != FS_OK) return FS_ERR;
    if (v.found.entry_sector == 0) return refuse(v, FailReason::INVALID_ARGUMENT);
    if ((v.found.attr & ATTR_VOLUME_LABEL) != 0) return refuse(v, FailReason::NOT_FOUND);
    const FoundEntry moved = v.found;
    const bool folder = (moved.attr & ATTR_DIRECTORY) != 0;
    if (folder && !cluster_is_data(v, moved.first_cluster)) return refuse(v, FailReason::DAMAGED_VOLUME);
    if (!folder && file_is_open(v, moved.entry_sector, moved.entry_offset)) return refuse(v, FailReason::IN_USE);
    EntryCopy stored{};
    if (entry_copy(v, moved, stored) != FS_OK) return FS_ERR;
    const ConstDirEntry entry{stored};
    std::uint32_t old_parent = 0;
    if (folder && read_dotdot(v, moved.first_cluster, old_parent) != FS_OK) return refuse(v, FailReason::DAMAGED_VOLUME);
    Alias alias = Alias::FRESH;
    if (name_free_for(v, new_path, moved, alias) != FS_OK) return FS_ERR;
    // The target folder, resolved from the new path cut short in place.
    PathCopy target;
    std::copy(new_path, new_path + size.bytes + 1, target.begin());
    const std::uint32_t slash = last_backslash(target.data());
    if (resolve_parent(v, target.data(), slash) != FS_OK) return FS_ERR;
    const std::uint32_t new_parent = v.cursor.in_chain != 0 ? v.found.first_cluster : 0;
    if (folder && !folder_may_move(v, moved.first_cluster, new_parent)) return FS_ERR;
    // Whatever the folder holds must stay within reach at its new place, and
    // the new place must not be inside it.
    if (folder) {
        // The entry is made where the resolution left the cursor.
        const DirCursor at = v.cursor;
        const FoundEntry parent = v.found;
        if (!subtree_fits(v, moved.first_cluster, new_units, new_parent)) return refuse(v, FailReason::DAMAGED_VOLUME);
        v.cursor = at;
        v.found = parent;
    }

    // The new entry first: until the old one is marked, the entry has two
    // names, never none. The old entry still stands: it does not hold the new
    // short name.
    const char* new_name = target.data() + (slash == NO_BACKSLASH ? 0 : slash + 1);
    if (dir_create_entry(v, new_name, entry.attr(), entry.first_cluster(), folder ? 0 : entry.size(),
                         EntrySpot{moved.entry_sector, moved.entry_offset}, alias) != FS_OK) {
        return FS_ERR;
    }
    FoundEntry made{};
    EntryCopy made_bytes{};
    if (entry_just_made(v, made, made_bytes, moved) != FS_OK) return FS_ERR;
    const bool repoint = folder && old_parent != new_parent;
    if (repoint && write_dotdot(v, moved.first_cluster, new_parent) != FS_OK) {
        mark_deleted_at(v, made, made_bytes);
        return FS_ERR;
    }
    if (mark_deleted_at(v, moved, stored) == FS_OK) return FS_OK;
    // The old entry could not be marked. While it still stands, the move is
    // taken back: two entries sharing one chain would let a delete of either
    // free the clusters the other names.
    if (entry_unchanged(v, moved, stored)) {
        if (repoint) write_dotdot(v, moved.first_cluster, old_parent);
        mark_deleted_at(v, made, made_bytes);
    }
    return FS_ERR;
}

namespace {

// An operation on names starts from a cache holding nothing unstored (what
// open files left there is stored first), and is stored when it returns: what
// it changed is written back, in order, failed or not. A write-back that
// fails is tried once more, so that a passing fault leaves the operation
// whole rather than half done (it is reported all the same); a lasting one
// leaves no more than a power cut at that write would, and the cache then
// forgets what it could not store.
// Every operation takes two paths; one on a single path ignores the second.
using OnNames = std::uint8_t (*)(VolumeState&, const char*, const char*);

std::uint8_t on_names(VolumeState& v, const char* first, const char* second, OnNames operation) {
    if (cache_write_back(v) != FS_OK) return FS_ERR;
    const std::uint8_t status = operation(v, first, second);
    if (cache_write_back(v) != FS_OK) {
        static_cast<void>(cache_write_back_step(v));
        return FS_ERR;
    }
    return status;
}

}  // namespace

std::uint8_t dir_make(VolumeState& v, const char* path) { return on_names(v, path, nullptr, dir_make_in_cache); }
std::uint8_t file_create(VolumeState& v, const char* path) { return on_names(v, path, nullptr, file_create_in_cache); }
std::uint8_t file_delete(VolumeState& v, const char* path) { return on_names(v, path, nullptr, file_delete_in_cache); }
std::uint8_t dir_remove(VolumeState& v, const char* path) { return on_names(v, path, nullptr, dir_remove_in_cache); }
std::uint8_t file_rename(VolumeState& v, const char* old_path, const char* new_path) {
    return on_names(v, old_path, new_path, file_rename_in_cache);
}
std::uint8_t file_replace(VolumeState& v, const char* source, const char* target) {
    return on_names(v, source, target, file_replace_in_cache);
}
std::uint8_t fs_move(VolumeState& v, const char* old_path, const char* new_path) {
    return on_names(v, old_path, new_path, fs_move_in_cache);
}

}  // namespace fat16
