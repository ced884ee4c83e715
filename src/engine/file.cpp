#include "file.h"

#include <algorithm>
#include <cstring>

#include "chain.h"
#include "dir.h"
#include "disk.h"
#include "volume.h"

namespace fat16 {

namespace {

// Marks a window whose load failed. Unlike the mark set at open, no file
// position lies inside it (the last window of a 4 GiB file starts at sector
// 8,388,607), so nothing can mistake it for a loaded window.
constexpr std::uint32_t WINDOW_INVALID = 0xFFFFFFFF;

std::uint32_t window_bytes(const FileState& f) { return static_cast<std::uint32_t>(f.window.size()); }
std::uint32_t window_sectors(const FileState& f) { return window_bytes(f) / SECTOR_SIZE; }

bool window_holds_position(const FileState& f) {
    if (f.window_sector == WINDOW_INVALID) return false;
    // Every other window starts at a byte a 32-bit position can reach.
    const std::uint32_t start = f.window_sector * SECTOR_SIZE;
    return start <= f.position && f.position - start < window_bytes(f);
}

enum class Step { next, end, fault };

// Moves `cluster` to its successor. A damaged table (a free, reserved or bad
// cluster mark, or a number outside the data area) and an unreadable table
// sector are faults: the caller must neither read there nor grow the chain.
Step step_chain(VolumeState& v, std::uint32_t& cluster) {
    const std::uint32_t value = fat_next_cluster(v, cluster);
    if (cluster_is_data(v, value)) {
        cluster = value;
        return Step::next;
    }
    if (ends_file_chain(value)) return Step::end;
    return Step::fault;
}

struct WalkStart {
    std::uint32_t cluster;
    std::uint32_t steps;
};

// A walk continues from where the last walk of its kind stopped, unless the
// target lies before it: chains can only be followed forwards.
WalkStart walk_start(const FileState& f, bool for_load, std::uint32_t target) {
    const std::uint32_t index = for_load ? f.load_index : f.flush_index;
    const std::uint32_t cluster = for_load ? f.load_cluster : f.flush_cluster;
    if (index <= target) return {cluster, target - index};
    return {f.first_cluster, target};
}

void restart_caches(FileState& f) {
    f.flush_cluster = f.load_cluster = f.first_cluster;
    f.flush_index = f.load_index = 0;
}

void clear_pieces(FileState& f, std::uint32_t from_piece) {
    std::fill(f.window.begin() + from_piece * SECTOR_SIZE, f.window.end(), std::uint8_t{0});
}

SectorBuffer piece(FileState& f, std::uint32_t k) {
    return SectorBuffer{f.window.data() + k * SECTOR_SIZE, SECTOR_SIZE};
}

// Whether the window's pieces from `from_piece` on hold bytes of the file:
// past the chain's end they would, only on a damaged volume whose chain
// stops short of the size. Such bytes are not there to be read as zeros.
bool file_reaches(const FileState& f, std::uint32_t from_piece) {
    return (std::uint64_t{f.window_sector} + from_piece) * SECTOR_SIZE < f.size;
}

// Reads the sectors of the window that lie inside the file's chain. Pieces
// past the chain's end are cleared; FS_ERR when the file's size reaches them.
std::uint8_t read_window(VolumeState& v, FileState& f) {
    const std::uint32_t spc = v.sectors_per_cluster;
    const std::uint32_t target = f.window_sector / spc;
    WalkStart w = walk_start(f, true, target);
    // No chain is longer than the volume has clusters, so a target beyond
    // that lies past the end of any chain, even a damaged cyclic one.
    if (w.cluster == 0 || target >= chain_step_limit(v)) {
        if (file_reaches(f, 0)) return FS_ERR;
        clear_pieces(f, 0);
        return FS_OK;
    }
    if (!cluster_is_data(v, w.cluster)) return FS_ERR;
    std::uint32_t cluster = w.cluster;
    for (std::uint32_t i = 0; i < w.steps; ++i) {
        const Step s = step_chain(v, cluster);
        if (s == Step::fault) return FS_ERR;
        if (s == Step::end) {
            // The chain's last cluster is where the next load past the end
            // starts: a file being appended to is not walked again from the
            // last load inside it for every window.
            f.load_cluster = cluster;
            f.load_index = target - w.steps + i;
            if (file_reaches(f, 0)) return FS_ERR;
            clear_pieces(f, 0);
            return FS_OK;
        }
    }
    f.load_cluster = cluster;
    f.load_index = target;
    for (std::uint32_t k = 0; k < window_sectors(f); ++k) {
        const std::uint32_t in_cluster = (f.window_sector + k) % spc;
        if (k > 0 && in_cluster == 0) {
            const Step s = step_chain(v, cluster);
            if (s == Step::fault) return FS_ERR;
            if (s == Step::end) {
                if (file_reaches(f, k)) return FS_ERR;
                clear_pieces(f, k);
                return FS_OK;
            }
        }
        if (disk_read_sector(v, piece(f, k), cluster_to_sector(v, cluster) + in_cluster) != FS_OK) {
            return FS_ERR;
        }
    }
    return FS_OK;
}

// The fields of its short entry that a file's write-back keeps up to date.
enum class EntryField { FIRST_CLUSTER, SIZE };

// Stores a field of the file's short entry. The size is written only when
// it changed; the first cluster is written every time it is given.
std::uint8_t store_entry_field(VolumeState& v, const FileState& f, EntryField field, std::uint32_t value,
                               SectorBuffer scratch) {
    if (f.entry_offset > SECTOR_SIZE - DIR_ENTRY_SIZE) return FS_ERR;
    if (disk_read_sector(v, scratch, f.entry_sector) != FS_OK) return FS_ERR;
    const DirEntry entry{scratch.data() + f.entry_offset};
    const bool size = field == EntryField::SIZE;
    const std::uint32_t stored = size ? entry.size() : entry.first_cluster();
    // The write that stores the size also stamps the modification, when a
    // clock is installed; then the entry is written even when the size stays.
    if (size && !stamp_entry(v, DirEntryBytes(scratch.data() + f.entry_offset, DIR_ENTRY_SIZE), false) &&
        stored == value) {
        return FS_OK;
    }
    if (size) {
        entry.set_size(value);
    } else {
        entry.set_first_cluster(value);
    }
    return disk_write_sector(v, scratch, f.entry_sector);
}

// Clusters that one write-back gave the file. When the write-back fails
// before the size is stored, they are given back, so that the chain never
// runs past what the stored size covers by a whole cluster.
struct Growth {
    bool new_first = false;      // the file had no cluster before
    bool first_recorded = false; // ... and the entry now names it
    std::uint32_t grown_after = 0;  // last cluster before the first extension
    std::uint32_t first_new = 0;    // first cluster added by extension
};

void undo_growth(VolumeState& v, FileState& f, const Growth& g, SectorBuffer scratch) {
    if (g.new_first) {
        // The entry lets go of the chain before the chain is freed: should
        // either step fail, what is left is a lost cluster, not a file whose
        // chain is free.
        if (!g.first_recorded ||
            store_entry_field(v, f, EntryField::FIRST_CLUSTER, 0, scratch) == FS_OK) {
            fat_free_chain(v, f.first_cluster);
        }
        f.first_cluster = 0;
    } else if (g.grown_after != 0) {
        if (fat_end_chain_at(v, g.grown_after, scratch) == FS_OK) fat_free_chain(v, g.first_new);
    }
    restart_caches(f);
}

// Steps to the next cluster of the chain for a write-back, growing the
// chain when it ends here.
std::uint8_t advance_or_grow(VolumeState& v, std::uint32_t& cluster, Growth& g, SectorBuffer scratch) {
    const std::uint32_t previous = cluster;
    const Step s = step_chain(v, cluster);
    if (s == Step::next) return FS_OK;
    if (s == Step::fault) return FS_ERR;
    std::uint32_t added = 0;
    const std::uint8_t status = fat_extend_chain(v, previous, added, scratch);
    if (status != FS_OK) {
        // The link may have reached the first table before a later copy
        // failed: the chain then runs on into the new cluster, which must be
        // given back with the rest.
        std::uint32_t linked = previous;
        if (step_chain(v, linked) != Step::next) return FS_ERR;
        added = linked;
    }
    if (g.grown_after == 0) {
        g.grown_after = previous;
        g.first_new = added;
    }
    cluster = added;
    return status;
}

std::uint8_t write_back(VolumeState& v, FileState& f, Growth& g, SectorBuffer scratch) {
    if (f.window_sector == WINDOW_INVALID) return FS_ERR;
    if (f.first_cluster == 0) {
        std::uint32_t first = 0;
        if (fat_alloc_cluster(v, first, scratch) != FS_OK) return FS_ERR;
        f.first_cluster = first;
        g.new_first = true;
        if (store_entry_field(v, f, EntryField::FIRST_CLUSTER, first, scratch) != FS_OK) {
            return FS_ERR;
        }
        g.first_recorded = true;
        restart_caches(f);
    }
    const std::uint32_t spc = v.sectors_per_cluster;
    const std::uint32_t target = f.window_sector / spc;
    if (target >= chain_step_limit(v)) return FS_ERR;  // more than the volume holds
    const WalkStart w = walk_start(f, false, target);
    if (!cluster_is_data(v, w.cluster)) return FS_ERR;
    std::uint32_t cluster = w.cluster;
    for (std::uint32_t i = 0; i < w.steps; ++i) {
        if (advance_or_grow(v, cluster, g, scratch) != FS_OK) return FS_ERR;
    }
    f.flush_cluster = cluster;
    f.flush_index = target;
    for (std::uint32_t k = 0; k < window_sectors(f); ++k) {
        const std::uint32_t in_cluster = (f.window_sector + k) % spc;
        if (k > 0 && in_cluster == 0 && advance_or_grow(v, cluster, g, scratch) != FS_OK) {
            return FS_ERR;
        }
        if (disk_write_sector(v, piece(f, k), cluster_to_sector(v, cluster) + in_cluster) != FS_OK) {
            return FS_ERR;
        }
        // Pieces wholly past the end of the file are not written, and the
        // chain is not grown for them.
        if ((std::uint64_t{f.window_sector} + k + 1) * SECTOR_SIZE >= f.size) break;
    }
    // The size goes last: it never covers bytes that are not on the volume.
    return store_entry_field(v, f, EntryField::SIZE, f.size, scratch);
}

}  // namespace


// Whether a file other than `skip` is open on `v` at the short entry
// (entry_sector, entry_offset).
bool file_is_open(VolumeState& v, std::uint32_t entry_sector, std::uint32_t entry_offset, const FileState* skip) {
    for (const FileState* f = v.open_files; f != nullptr; f = f->next_open) {
        if (f != skip && f->entry_sector == entry_sector && f->entry_offset == entry_offset) return true;
    }
    return false;
}

namespace {

void link_open(VolumeState& v, FileState& f) {
    f.volume = &v;
    f.next_open = v.open_files;
    v.open_files = &f;
}

void unlink_open(FileState& f) {
    if (f.volume == nullptr) return;
    for (FileState** at = &f.volume->open_files; *at != nullptr; at = &(*at)->next_open) {
        if (*at == &f) {
            *at = f.next_open;
            break;
        }
    }
    f.volume = nullptr;
    f.next_open = nullptr;
}

// What a write-back of `writer` stored is what every other file open on the
// same entry sees at once: its size and first cluster, and, in a window
// that overlaps the sectors written, the bytes (the window is loaded again).
void share_write_back(FileState& writer, std::uint32_t first_sector, std::uint32_t sectors) {
    for (FileState* f = writer.volume->open_files; f != nullptr; f = f->next_open) {
        if (f == &writer || f->entry_sector != writer.entry_sector || f->entry_offset != writer.entry_offset) continue;
        f->size = writer.size;
        if (f->first_cluster != writer.first_cluster) {
            f->first_cluster = writer.first_cluster;
            restart_caches(*f);
            f->window_sector = WINDOW_INVALID;
        }
        const std::uint32_t f_sectors = window_sectors(*f);
        if (f->window_sector != WINDOW_INVALID && f->window_sector < first_sector + sectors &&
            first_sector < f->window_sector + f_sectors) {
            f->window_sector = WINDOW_INVALID;
        }
    }
}

// Opens the file whose entry `entry` describes in `f`, at position 0 with
// its first window loaded.
std::uint8_t open_entry(VolumeState& v, FileState& f, std::span<std::uint8_t> window, const FoundEntry& entry,
                        bool read_only) {
    f = FileState{};
    f.window = window;
    f.window_sector = WINDOW_NOT_LOADED;
    f.first_cluster = entry.first_cluster;
    restart_caches(f);
    f.size = entry.size;
    f.entry_sector = entry.entry_sector;
    f.entry_offset = entry.entry_offset;
    f.read_only = read_only || file_is_open(v, f.entry_sector, f.entry_offset, nullptr) ? 1 : 0;
    link_open(v, f);
    // A file whose first sector cannot be read is not opened.
    if (file_load_window(f) != FS_OK) {
        unlink_open(f);
        return FS_ERR;
    }
    return FS_OK;
}

bool usable_window(std::span<std::uint8_t> window) {
    return !window.empty() && window.size() % SECTOR_SIZE == 0 && window.size() <= 0x7FFFFFFF;
}

}  // namespace

std::uint8_t file_open(VolumeState& v, FileState& f, std::span<std::uint8_t> window, const char* path,
                       OpenMode mode) {
    v.reason = FailReason::NONE;
    if (path == nullptr || f.volume != nullptr || !usable_window(window)) return refuse(v, FailReason::INVALID_ARGUMENT);
    // A path that names no entry ("C:\", "") resolves without touching the
    // found entry: these marks keep the last search's file from being opened.
    v.found.entry_sector = 0;
    v.found.attr = ATTR_DIRECTORY;
    if (path_resolve(v, path, Kind::FILE) != FS_OK) return FS_ERR;
    if (v.found.entry_sector == 0 || (v.found.attr & ATTR_DIRECTORY) != 0) return refuse(v, FailReason::NOT_A_FILE);
    return open_entry(v, f, window, v.found, mode == OpenMode::READ_ONLY);
}

std::uint8_t file_open_listed(VolumeState& v, FileState& f, std::span<std::uint8_t> window,
                              const EntryDetails& listed) {
    v.reason = FailReason::NONE;
    if (f.volume != nullptr || !usable_window(window)) return refuse(v, FailReason::INVALID_ARGUMENT);
    if (!vol_mounted(v)) return refuse(v, FailReason::NOT_MOUNTED);
    if (listed.entry_sector < v.root_start || listed.entry_offset > SECTOR_SIZE - DIR_ENTRY_SIZE ||
        listed.entry_offset % DIR_ENTRY_SIZE != 0) {
        return refuse(v, FailReason::NOT_FOUND);
    }
    std::array<std::uint8_t, SECTOR_SIZE> sector{};
    if (disk_read_sector(v, sector, listed.entry_sector) != FS_OK) return FS_ERR;
    // The entry must still be the live file the listing gave.
    const ConstDirEntry entry{sector.data() + listed.entry_offset};
    if (entry.ends_folder() || entry.is_deleted() || entry.is_long_name_slot() ||
        (entry.attr() & (ATTR_DIRECTORY | ATTR_VOLUME_LABEL)) != 0 || entry.first_cluster() != listed.first_cluster ||
        entry.size() != listed.size) {
        return refuse(v, FailReason::NOT_FOUND);
    }
    FoundEntry at{};
    at.first_cluster = entry.first_cluster();
    at.size = entry.size();
    at.entry_sector = listed.entry_sector;
    at.entry_offset = listed.entry_offset;
    at.attr = entry.attr();
    return open_entry(v, f, window, at, true);
}

std::uint8_t file_sync(FileState& f) {
    if (f.volume == nullptr) return FS_ERR;
    if (f.dirty == 1 && file_flush(f) != FS_OK) return FS_ERR;
    return disk_sync(*f.volume);
}

std::uint8_t file_close(FileState& f) {
    if (f.volume == nullptr) return FS_ERR;
    const std::uint8_t synced = file_sync(f);
    unlink_open(f);
    f.dirty = 0;
    return synced;
}

std::uint8_t file_size(const FileState& f, std::uint32_t& size) {
    if (f.volume == nullptr) return FS_NOT_OPEN;
    size = f.size;
    return FS_OK;
}

std::uint8_t file_load_window(FileState& f) {
    if (f.volume == nullptr) return FS_ERR;
    if (window_holds_position(f)) return FS_OK;
    if (f.dirty == 1 && file_flush(f) != FS_OK) return FS_ERR;
    f.window_sector = f.position / window_bytes(f) * window_sectors(f);
    if (read_window(*f.volume, f) != FS_OK) {
        f.window_sector = WINDOW_INVALID;
        return FS_ERR;
    }
    return FS_OK;
}

std::uint8_t file_flush(FileState& f) {
    if (f.volume == nullptr) return FS_ERR;
    std::array<std::uint8_t, SECTOR_SIZE> scratch;
    Growth g;
    if (write_back(*f.volume, f, g, scratch) != FS_OK) {
        undo_growth(*f.volume, f, g, scratch);
        return FS_ERR;
    }
    f.dirty = 0;
    share_write_back(f, f.window_sector, window_sectors(f));
    return FS_OK;
}

std::uint8_t file_seek(FileState& f, std::int32_t offset, std::uint8_t origin) {
    if (f.volume == nullptr) return FS_ERR;
    f.volume->reason = FailReason::NONE;
    std::uint32_t target = 0;
    switch (origin) {
        case 0:
            if (offset < 0 || static_cast<std::uint32_t>(offset) >= f.size) return FS_ERR;
            target = static_cast<std::uint32_t>(offset);
            break;
        case 1:
            // A move before the start wraps to a huge position and fails the
            // same test as a move past the end.
            target = f.position + static_cast<std::uint32_t>(offset);
            if (target >= f.size) return FS_ERR;
            break;
        case 2: {
            // Even the most negative offset's magnitude fits 32 bits.
            const std::uint32_t back = 0u - static_cast<std::uint32_t>(offset);
            if (offset > 0 || back > f.size) return FS_ERR;
            target = f.size - back;
            break;
        }
        default:
            return FS_ERR;
    }
    f.position = target;
    return file_load_window(f);
}

std::uint32_t file_read(FileState& f, std::uint8_t* buffer, std::uint32_t count) {
    if (f.volume == nullptr || buffer == nullptr) return 0;
    f.volume->reason = FailReason::NONE;
    const std::uint32_t wanted = std::min(count, f.size - f.position);
    std::uint32_t done = 0;
    while (done < wanted) {
        // A no-op while the window holds the position; after a failed load
        // it tries again rather than hand out bytes the window does not hold.
        if (file_load_window(f) != FS_OK) break;
        const std::uint32_t off = f.position % window_bytes(f);
        const std::uint32_t n = std::min(wanted - done, window_bytes(f) - off);
        std::memcpy(buffer + done, f.window.data() + off, n);
        f.position += n;
        done += n;
    }
    return done;
}

std::uint32_t file_write(FileState& f, const std::uint8_t* buffer, std::uint32_t count) {
    if (f.volume == nullptr || buffer == nullptr) return 0;
    f.volume->reason = FailReason::NONE;
    if (f.read_only == 1) {
        refuse(*f.volume, FailReason::IN_USE);
        return 0;
    }
    // A file's size is a 32-bit count.
    const std::uint32_t wanted = std::min(count, ~std::uint32_t{0} - f.position);
    if (wanted == 0) return 0;
    if (file_load_window(f) != FS_OK) return 0;

    const std::uint32_t start = f.position;
    const std::uint32_t size_before = f.size;
    std::uint32_t committed = 0;  // bytes whose window has been written back
    std::uint32_t pending = 0;    // bytes in the window, not yet written back
    bool failed = false;
    for (;;) {
        const std::uint32_t off = f.position % window_bytes(f);
        const std::uint32_t n = std::min(wanted - committed - pending, window_bytes(f) - off);
        std::memcpy(f.window.data() + off, buffer + committed + pending, n);
        f.position += n;
        pending += n;
        f.dirty = 1;
        f.size = std::max(f.size, f.position);
        // Every call ends with a write-back, and so does every full window
        // before the next one is loaded.
        if (file_flush(f) != FS_OK) {
            failed = true;
            break;
        }
        committed += pending;
        pending = 0;
        if (committed == wanted) break;
        if (file_load_window(f) != FS_OK) {
            failed = true;
            break;
        }
    }
    if (failed) {
        // Bytes that did not reach the volume are not counted, and neither
        // the position nor the size covers them. The window is dropped so
        // that no later write-back stores bytes the caller was told were
        // not written.
        f.position = start + committed;
        f.size = std::max(size_before, f.position);
        f.dirty = 0;
        f.window_sector = WINDOW_INVALID;
    }
    return committed;
}

}  // namespace fat16
