#include "file.h"

#include <algorithm>
#include <cstring>

#include "cache.h"
#include "chain.h"
#include "dir.h"
#include "disk.h"
#include "volume.h"

namespace fat16 {

namespace {

std::uint32_t window_bytes(const FileState& f) { return static_cast<std::uint32_t>(f.window.size()); }
std::uint32_t window_sectors(const FileState& f) { return window_bytes(f) / SECTOR_SIZE; }

// No file sector reaches the mark of a window not loaded, so that the tests
// below take that window for one that lies past every sector.
static_assert(0xFFFFFFFFu / SECTOR_SIZE < WINDOW_NOT_LOADED);

bool window_holds(const FileState& f, std::uint32_t file_sector) {
    return file_sector >= f.window_sector && file_sector - f.window_sector < f.window_pieces;
}

// Whether the rest of a request, `left` bytes from the file's position, goes
// straight between the caller's buffer and the storage: whole sectors, at
// least a window of them, not in the window.
bool goes_straight(const FileState& f, std::uint32_t left) {
    return f.position % SECTOR_SIZE == 0 && left >= window_bytes(f) && !window_holds(f, f.position / SECTOR_SIZE);
}

// Sectors from the position's that a request of `left` bytes touches.
std::uint32_t sectors_touched(const FileState& f, std::uint32_t left) {
    return static_cast<std::uint32_t>((std::uint64_t{f.position % SECTOR_SIZE} + left + SECTOR_SIZE - 1) / SECTOR_SIZE);
}

// Sectors of a run that may go straight between the caller's buffer and the
// storage from `file_sector` on: up to the window, whose pieces may be newer.
std::uint32_t sectors_before_window(const FileState& f, std::uint32_t file_sector, std::uint32_t sectors) {
    if (f.window_sector <= file_sector) return sectors;
    return std::min(sectors, f.window_sector - file_sector);
}

std::uint8_t* piece(FileState& f, std::uint32_t k) { return f.window.data() + k * SECTOR_SIZE; }

std::uint64_t piece_start(const FileState& f, std::uint32_t k) {
    return (std::uint64_t{f.window_sector} + k) * SECTOR_SIZE;
}

enum class Link { next, end, fault };

// Moves `cluster` to its successor. A damaged table (a free, reserved or bad
// cluster mark, or a number outside the data area) and an unreadable table
// sector are faults: the caller must neither read there nor grow the chain.
Link step_chain(VolumeState& v, std::uint32_t& cluster) {
    const std::uint32_t value = fat_next_cluster(v, cluster);
    if (cluster_is_data(v, value)) {
        cluster = value;
        return Link::next;
    }
    if (ends_file_chain(value)) return Link::end;
    return Link::fault;
}

// Cluster number `index` of the file's chain, walked from the file's spot
// when that lies at or before it (so a file read or written in order walks
// its chain once), else from the first cluster. With `grow`, a chain that
// ends before it is extended, and a file without a cluster gets its first.
// The spot is left at the last cluster reached.
Link find_cluster(VolumeState& v, FileState& f, std::uint32_t index, bool grow, std::uint32_t& cluster) {
    // No chain is longer than the volume has clusters, so an index beyond
    // that lies past the end of any chain, even a damaged cyclic one.
    if (index >= chain_step_limit(v)) {
        if (!grow) return Link::end;
        refuse(v, FailReason::VOLUME_FULL);
        return Link::fault;
    }
    if (f.first_cluster == 0) {
        if (!grow) return Link::end;
        std::uint32_t first = 0;
        if (fat_alloc_cluster(v, first, Clear::FILE) != FS_OK) return Link::fault;
        f.first_cluster = first;
        f.first_unrecorded = 1;
        f.entry_stale = 1;
        f.spot_cluster = first;
        f.spot_index = 0;
    }
    const bool from_spot = f.spot_cluster != 0 && f.spot_index <= index;
    std::uint32_t at = from_spot ? f.spot_index : 0;
    std::uint32_t c = from_spot ? f.spot_cluster : f.first_cluster;
    if (!cluster_is_data(v, c)) return Link::fault;
    while (at < index) {
        const std::uint32_t previous = c;
        const Link s = step_chain(v, c);
        if (s == Link::fault) return Link::fault;
        if (s == Link::end) {
            if (!grow) return Link::end;
            if (fat_extend_chain(v, previous, c, Clear::FILE) != FS_OK) return Link::fault;
        }
        ++at;
        f.spot_cluster = c;
        f.spot_index = at;
    }
    f.spot_cluster = c;
    f.spot_index = at;
    cluster = c;
    return Link::next;
}

// The run of the file's sectors from `file_sector` on, at most `wanted`,
// that lie one after another on the storage, across clusters that follow
// each other: its first sector and length.
Link find_run(VolumeState& v, FileState& f, std::uint32_t file_sector, std::uint32_t wanted, bool grow,
              std::uint32_t& first, std::uint32_t& count) {
    const std::uint32_t spc = v.sectors_per_cluster;
    std::uint32_t index = file_sector / spc;
    std::uint32_t cluster = 0;
    const Link s = find_cluster(v, f, index, grow, cluster);
    if (s != Link::next) return s;
    first = cluster_to_sector(v, cluster) + file_sector % spc;
    count = std::min(wanted, spc - file_sector % spc);
    while (count < wanted) {
        std::uint32_t next = 0;
        const Link ahead = find_cluster(v, f, index + 1, grow, next);
        // A transfer that failed on the way is reported now, not passed over
        // by the next run; a damaged chain or a full volume ends the run here
        // and is reported by the next.
        if (ahead == Link::fault && v.reason == FailReason::IO_ERROR) return Link::fault;
        if (ahead != Link::next || next != cluster + 1) break;
        cluster = next;
        ++index;
        count += std::min(spc, wanted - count);
    }
    return Link::next;
}

// Cuts the chain back to the clusters the size needs, giving back those a
// failed write had added. A first cluster that no stored entry names goes
// too; one that the entry names stays, so that it never names a free one.
void trim_chain(VolumeState& v, FileState& f) {
    if (f.first_cluster == 0) return;
    const std::uint32_t cluster_bytes = v.sectors_per_cluster * SECTOR_SIZE;
    const std::uint32_t needed = f.size / cluster_bytes + (f.size % cluster_bytes != 0 ? 1 : 0);
    if (needed == 0 && f.first_unrecorded != 0) {
        static_cast<void>(fat_free_chain(v, f.first_cluster));
        f.first_cluster = 0;
        f.first_unrecorded = 0;
        f.spot_cluster = f.spot_index = 0;
        return;
    }
    std::uint32_t last = 0;
    if (find_cluster(v, f, needed == 0 ? 0 : needed - 1, false, last) != Link::next) return;
    const std::uint32_t next = fat_next_cluster(v, last);
    if (cluster_is_data(v, next) && fat_end_chain_at(v, last) == FS_OK) static_cast<void>(fat_free_chain(v, next));
}

// What every other file open on the same entry sees of a store by `writer`
// at once: its size and first cluster, and, in a window that overlaps the
// sectors stored, the bytes (the window is loaded again).
void share_store(FileState& writer, std::uint32_t first_sector, std::uint32_t sectors) {
    for (FileState* f = writer.volume->open_files; f != nullptr; f = f->next_open) {
        if (f == &writer || f->entry_sector != writer.entry_sector || f->entry_offset != writer.entry_offset) continue;
        f->size = f->clean_size = writer.size;
        if (f->first_cluster != writer.first_cluster) {
            f->first_cluster = writer.first_cluster;
            f->spot_cluster = f->spot_index = 0;
            f->window_sector = WINDOW_NOT_LOADED;
        }
        if (f->window_sector < first_sector + sectors && first_sector < f->window_sector + f->window_pieces) {
            f->window_sector = WINDOW_NOT_LOADED;
        }
    }
}

// A store of the window that failed: its bytes not yet stored are lost, so
// neither the size nor the position covers them any more, and the clusters
// given for them go back.
void lose_unstored(VolumeState& v, FileState& f) {
    f.size = std::min(f.size, f.clean_size);
    f.position = std::min(f.position, std::min(f.unstored_from, f.size));
    f.dirty = 0;
    f.window_sector = WINDOW_NOT_LOADED;
    f.entry_stale = 1;
    trim_chain(v, f);
}

// Writes the window's pieces that hold bytes not yet stored, in runs; the
// pieces wholly past the end of the file are not written.
std::uint8_t store_window(FileState& f) {
    if (f.dirty == 0) return FS_OK;
    VolumeState& v = *f.volume;
    if (f.window_sector == WINDOW_NOT_LOADED) return FS_ERR;
    const std::uint64_t window_start = piece_start(f, 0);
    const std::uint64_t file_pieces = f.size > window_start ? (f.size - window_start + SECTOR_SIZE - 1) / SECTOR_SIZE : 0;
    const auto end = static_cast<std::uint32_t>(std::min<std::uint64_t>(f.dirty_end, file_pieces));
    for (std::uint32_t k = f.dirty_first; k < end;) {
        std::uint32_t first = 0;
        std::uint32_t count = 0;
        if (find_run(v, f, f.window_sector + k, end - k, true, first, count) != Link::next ||
            disk_write_sectors(v, piece(f, k), first, count) != FS_OK) {
            lose_unstored(v, f);
            return FS_ERR;
        }
        k += count;
    }
    f.dirty = 0;
    f.clean_size = f.size;
    f.entry_stale = 1;
    share_store(f, f.window_sector + f.dirty_first, end - std::min(end, f.dirty_first));
    return FS_OK;
}

// Whether piece `k` is filled whole by the bytes from `fill_from` up to
// `fill_end`, which a write is about to put there.
bool filled_whole(const FileState& f, std::uint32_t k, std::uint32_t fill_from, std::uint32_t fill_end) {
    const std::uint64_t start = piece_start(f, k);
    return start >= fill_from && start + SECTOR_SIZE <= fill_end;
}

// Reads the window's pieces `from` .. `end` - 1. Pieces wholly past the end
// of the file are cleared, and those a write fills whole (the bytes from
// `fill_from` up to `fill_end`) are left as they are: neither is read. The
// rest is read in runs. FS_ERR when the chain ends before the size reaches a
// piece: such bytes are not there to be read as zeros.
std::uint8_t read_pieces(FileState& f, std::uint32_t from, std::uint32_t end, std::uint32_t fill_from,
                         std::uint32_t fill_end) {
    for (std::uint32_t k = from; k < end;) {
        if (piece_start(f, k) >= f.size) {
            std::fill(f.window.begin() + k * SECTOR_SIZE, f.window.begin() + end * SECTOR_SIZE, std::uint8_t{0});
            break;
        }
        if (filled_whole(f, k, fill_from, fill_end)) {
            ++k;
            continue;
        }
        std::uint32_t wanted = 1;
        while (k + wanted < end && piece_start(f, k + wanted) < f.size &&
               !filled_whole(f, k + wanted, fill_from, fill_end)) {
            ++wanted;
        }
        std::uint32_t first = 0;
        std::uint32_t count = 0;
        if (find_run(*f.volume, f, f.window_sector + k, wanted, false, first, count) != Link::next ||
            disk_read_sectors(*f.volume, piece(f, k), first, count) != FS_OK) {
            return FS_ERR;
        }
        k += count;
    }
    return FS_OK;
}

// Makes the window hold file sector `sector` and as many of the `need`
// sectors from it as it has room for. Access that runs on from the window's
// last piece reads ahead to the window's end; any other access reads only
// what it needs, so a short read after a seek costs what it touches. The
// window grows in place while its buffer reaches; otherwise its bytes not
// yet stored are written back and it moves to start at `sector`.
std::uint8_t load_window(FileState& f, std::uint32_t sector, std::uint32_t need, std::uint32_t fill_from,
                         std::uint32_t fill_end) {
    const std::uint32_t pieces = window_sectors(f);
    const bool loaded = f.window_sector != WINDOW_NOT_LOADED;
    std::uint32_t at = sector - f.window_sector;
    const bool onward = loaded && at == f.window_pieces;
    if (!loaded || at > f.window_pieces || at >= pieces) {
        if (store_window(f) != FS_OK) return FS_ERR;
        f.window_sector = sector;
        f.window_pieces = 0;
        at = 0;
    }
    // A piece that fails to read leaves the pieces before it held.
    const std::uint32_t end = onward ? pieces : std::min(pieces, at + need);
    if (end <= f.window_pieces) return FS_OK;
    if (read_pieces(f, f.window_pieces, end, fill_from, fill_end) != FS_OK) return FS_ERR;
    f.window_pieces = end;
    return FS_OK;
}

// Stores the bytes other files open on the same entry hold unstored, so
// that a read sees them.
void store_others(FileState& reader) {
    for (FileState* f = reader.volume->open_files; f != nullptr; f = f->next_open) {
        if (f != &reader && f->dirty != 0 && f->entry_sector == reader.entry_sector &&
            f->entry_offset == reader.entry_offset) {
            static_cast<void>(store_window(*f));
        }
    }
}

// Records the size, the first cluster and, with a clock, the modification
// in the file's entry, through the cache.
std::uint8_t store_entry(VolumeState& v, FileState& f) {
    if (f.entry_stale == 0) return FS_OK;
    if (f.entry_offset > SECTOR_SIZE - DIR_ENTRY_SIZE) return FS_ERR;
    CacheSector* slot = cache_sector_to_change(v, f.entry_sector, true);
    if (slot == nullptr) return FS_ERR;
    const DirEntry entry{slot->bytes.data() + f.entry_offset};
    const bool stamped = stamp_entry(v, DirEntryBytes(slot->bytes.data() + f.entry_offset, DIR_ENTRY_SIZE), false);
    if (stamped || entry.size() != f.size || entry.first_cluster() != f.first_cluster) {
        entry.set_size(f.size);
        entry.set_first_cluster(f.first_cluster);
        cache_changed(v, *slot);
    }
    f.entry_stale = 0;
    return FS_OK;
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

// Opens the file whose entry `entry` describes in `f`, at position 0 with
// its first window loaded.
std::uint8_t open_entry(VolumeState& v, FileState& f, std::span<std::uint8_t> window, const FoundEntry& entry,
                        bool read_only) {
    f = FileState{};
    f.window = window;
    f.window_sector = WINDOW_NOT_LOADED;
    f.first_cluster = entry.first_cluster;
    f.size = f.clean_size = entry.size;
    f.entry_sector = entry.entry_sector;
    f.entry_offset = entry.entry_offset;
    // Another object open on the file knows its size and chain as written,
    // which its entry records only at the next sync.
    for (const FileState* other = v.open_files; other != nullptr; other = other->next_open) {
        if (other->entry_sector == f.entry_sector && other->entry_offset == f.entry_offset) {
            f.first_cluster = other->first_cluster;
            f.size = f.clean_size = other->size;
            f.read_only = 1;
        }
    }
    if (read_only) f.read_only = 1;
    // Nothing is read until the first read or write; a file whose bytes lie
    // on no cluster is not opened.
    if (f.size != 0 && !cluster_is_data(v, f.first_cluster)) return refuse(v, FailReason::DAMAGED_VOLUME);
    link_open(v, f);
    return FS_OK;
}

bool usable_window(std::span<std::uint8_t> window) {
    return !window.empty() && window.size() % SECTOR_SIZE == 0 && window.size() <= 0x7FFFFFFF;
}

// The start of an open by path: a request no volume could grant is refused.
std::uint8_t open_requested(VolumeState& v, const FileState& f, std::span<std::uint8_t> window, const char* path) {
    v.reason = FailReason::NONE;
    if (path == nullptr || f.volume != nullptr || !usable_window(window)) return refuse(v, FailReason::INVALID_ARGUMENT);
    return FS_OK;
}

}  // namespace

std::uint8_t file_open_existing(VolumeState& v, FileState& f, std::span<std::uint8_t> window, const char* path,
                                bool read_only) {
    if (open_requested(v, f, window, path) != FS_OK) return FS_ERR;
    // A path that names no entry ("C:\", "") resolves without touching the
    // found entry: these marks keep the last search's file from being opened.
    v.found.entry_sector = 0;
    v.found.attr = ATTR_DIRECTORY;
    if (path_resolve(v, path, Kind::FILE) != FS_OK) return FS_ERR;
    if (v.found.entry_sector == 0 || (v.found.attr & ATTR_DIRECTORY) != 0) return refuse(v, FailReason::NOT_A_FILE);
    return open_entry(v, f, window, v.found, read_only);
}

std::uint8_t file_open(VolumeState& v, FileState& f, std::span<std::uint8_t> window, const char* path,
                       OpenMode mode) {
    if (mode != OpenMode::CREATE_NEW) return file_open_existing(v, f, window, path, mode == OpenMode::READ_ONLY);
    if (open_requested(v, f, window, path) != FS_OK) return FS_ERR;
    if (dir_create_file_here(v, path) != FS_OK) {
        // Whatever the failed creation changed is stored, as a failed
        // file_create stores it.
        static_cast<void>(cache_write_back(v));
        return FS_ERR;
    }
    return open_entry(v, f, window, v.found, false);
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
    if (cache_read(v, sector, listed.entry_sector) != FS_OK) return FS_ERR;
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
    VolumeState& v = *f.volume;
    // The bytes, then (in the cache's order) the chain, then the entry.
    if (store_window(f) != FS_OK || store_entry(v, f) != FS_OK || cache_write_back(v) != FS_OK) return FS_ERR;
    f.first_unrecorded = 0;
    return FS_OK;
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
    return load_window(f, f.position / SECTOR_SIZE, 1, 0, 0);
}

std::uint8_t file_flush(FileState& f) {
    if (f.volume == nullptr) return FS_ERR;
    return store_window(f);
}

std::uint8_t file_seek(FileState& f, std::int32_t offset, std::uint8_t origin) {
    if (f.volume == nullptr) return FS_ERR;
    VolumeState& v = *f.volume;
    v.reason = FailReason::NONE;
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
    // The walk to the position's cluster, through the cached table; its
    // bytes are read by the next read, or not at all when a write fills them.
    if (target == f.size && target % (v.sectors_per_cluster * SECTOR_SIZE) == 0) return FS_OK;
    std::uint32_t cluster = 0;
    return find_cluster(v, f, target / SECTOR_SIZE / v.sectors_per_cluster, false, cluster) == Link::next
               ? FS_OK
               : refuse(v, FailReason::DAMAGED_VOLUME);
}

std::uint32_t file_read(FileState& f, std::uint8_t* buffer, std::uint32_t count) {
    if (f.volume == nullptr || buffer == nullptr) return 0;
    VolumeState& v = *f.volume;
    v.reason = FailReason::NONE;
    store_others(f);
    const std::uint32_t wanted = std::min(count, f.size - std::min(f.position, f.size));
    std::uint32_t done = 0;
    while (done < wanted) {
        const std::uint32_t sector = f.position / SECTOR_SIZE;
        // A read at least as large as the window goes straight to the
        // caller's buffer; a smaller one through the window.
        if (goes_straight(f, wanted - done)) {
            const std::uint32_t sectors = sectors_before_window(f, sector, (wanted - done) / SECTOR_SIZE);
            std::uint32_t first = 0;
            std::uint32_t run = 0;
            if (find_run(v, f, sector, sectors, false, first, run) != Link::next) {
                refuse(v, FailReason::DAMAGED_VOLUME);
                break;
            }
            if (disk_read_sectors(v, buffer + done, first, run) != FS_OK) break;
            f.position += run * SECTOR_SIZE;
            done += run * SECTOR_SIZE;
            continue;
        }
        if (load_window(f, sector, sectors_touched(f, wanted - done), 0, 0) != FS_OK) break;
        const std::uint32_t off = f.position - f.window_sector * SECTOR_SIZE;
        const std::uint32_t n = std::min(wanted - done, f.window_pieces * SECTOR_SIZE - off);
        std::memcpy(buffer + done, f.window.data() + off, n);
        f.position += n;
        done += n;
    }
    return done;
}

std::uint32_t file_write(FileState& f, const std::uint8_t* buffer, std::uint32_t count) {
    if (f.volume == nullptr || buffer == nullptr) return 0;
    VolumeState& v = *f.volume;
    v.reason = FailReason::NONE;
    if (f.read_only == 1) {
        refuse(v, FailReason::IN_USE);
        return 0;
    }
    // A file's size is a 32-bit count.
    const std::uint32_t wanted = std::min(count, ~std::uint32_t{0} - f.position);
    const std::uint32_t start = f.position;
    std::uint32_t done = 0;
    while (done < wanted) {
        const std::uint32_t sector = f.position / SECTOR_SIZE;
        // Whole sectors of a write at least as large as the window go
        // straight to the storage, in runs; the rest gathers in the window,
        // stored when it moves on or at the next sync.
        if (goes_straight(f, wanted - done)) {
            const std::uint32_t sectors = sectors_before_window(f, sector, (wanted - done) / SECTOR_SIZE);
            std::uint32_t first = 0;
            std::uint32_t run = 0;
            if (store_window(f) != FS_OK) break;
            if (find_run(v, f, sector, sectors, true, first, run) != Link::next ||
                disk_write_sectors(v, buffer + done, first, run) != FS_OK) {
                trim_chain(v, f);
                break;
            }
            f.position += run * SECTOR_SIZE;
            done += run * SECTOR_SIZE;
            f.size = f.clean_size = std::max(f.size, f.position);
            f.entry_stale = 1;
            share_store(f, sector, run);
            continue;
        }
        if (load_window(f, sector, sectors_touched(f, wanted - done), f.position, f.position + (wanted - done)) !=
            FS_OK) {
            break;
        }
        // The cluster the bytes go to is there before they are taken, as
        // on a PC: a full volume or a damaged chain fails this write, not
        // the next sync.
        const std::uint32_t cluster_bytes = v.sectors_per_cluster * SECTOR_SIZE;
        std::uint32_t cluster = 0;
        if (find_cluster(v, f, f.position / cluster_bytes, true, cluster) != Link::next) break;
        const std::uint32_t off = f.position - f.window_sector * SECTOR_SIZE;
        const std::uint32_t n =
            std::min({wanted - done, f.window_pieces * SECTOR_SIZE - off, cluster_bytes - f.position % cluster_bytes});
        const std::uint32_t first_piece = off / SECTOR_SIZE;
        const std::uint32_t end_piece = (off + n + SECTOR_SIZE - 1) / SECTOR_SIZE;
        if (f.dirty == 0) {
            f.dirty = 1;
            f.dirty_first = first_piece;
            f.dirty_end = end_piece;
            f.unstored_from = f.position;
            f.clean_size = f.size;
        } else {
            f.dirty_first = std::min(f.dirty_first, first_piece);
            f.dirty_end = std::max(f.dirty_end, end_piece);
            f.unstored_from = std::min(f.unstored_from, f.position);
        }
        std::memcpy(f.window.data() + off, buffer + done, n);
        f.position += n;
        done += n;
        if (f.position > f.size) {
            f.size = f.position;
            // Others open on the file see its size at once (its bytes when
            // they read: store_others).
            for (FileState* other = v.open_files; other != nullptr; other = other->next_open) {
                if (other != &f && other->entry_sector == f.entry_sector && other->entry_offset == f.entry_offset) {
                    other->size = f.size;
                }
            }
        }
        f.entry_stale = 1;
    }
    // A failed store may have taken back bytes an earlier call counted.
    return f.position > start ? f.position - start : 0;
}

}  // namespace fat16
