// The library's operations on objects its caller owns: a volume (state.h)
// and the files, listings and walks on it. Each does what the programs'
// operation of the same name does (fat16.h), on the volume it is given;
// nothing done on one volume touches another.
#pragma once

#include <cstdint>
#include <span>

#include "fat16.h"
#include "port.h"
#include "state.h"

namespace fat16 {

// ---- storage ----------------------------------------------------------------
// Makes `port` the storage of `v` (nullptr: none, and every transfer fails).
// The port must outlive its attachment. The window is reset to the whole
// storage and the volume is unmounted.
void disk_attach_port(VolumeState& v, const SectorPort* port);
// The clock that stamps `v`'s entries; nullptr: every date and time is 0.
void fs_set_clock(VolumeState& v, ClockHook clock);
// One sector of the volume's window, straight from or to the storage (a
// changed sector the volume's cache holds is newer than the storage's, and
// a sector written here replaces what the cache holds of it).
std::uint8_t disk_read_sector(VolumeState& v, SectorBuffer buffer, std::uint32_t sector);
std::uint8_t disk_write_sector(VolumeState& v, ConstSectorBuffer buffer, std::uint32_t sector);
std::uint8_t disk_read_partitions(VolumeState& v, PartitionTable& table);
bool disk_partition_is_fat16(VolumeState& v, const PartitionEntry& entry);
std::uint8_t disk_use_partition(VolumeState& v, std::uint8_t index);

// ---- volume -----------------------------------------------------------------
std::uint8_t vol_format_if_blank(VolumeState& v, StartReport report);
std::uint8_t vol_format_if_blank(VolumeState& v, std::uint8_t drive_index, std::uint8_t type_code,
                                 std::uint32_t total_sectors);
std::uint8_t vol_format(VolumeState& v, const FormatRequest& request);
// Mounts the volume of the window's sector 0 as drive C:, with `options`:
// the current folder becomes its root. Files open on `v` must be closed first.
std::uint8_t fs_init(VolumeState& v, const MountOptions& options = MountOptions{});
std::uint8_t vol_get_info(VolumeState& v, char drive_letter, std::uint32_t& capacity,
                          std::uint32_t& free_space);
std::uint8_t vol_describe(VolumeState& v, VolumeInfo& info);
// Gives `v` the caller's sectors as its cache of table and folder sectors
// (empty: the one sector the volume holds itself). The sectors must outlive
// their use. A cache holding writes not yet stored is written back first:
// FS_ERR when that fails (the old cache then stays).
std::uint8_t vol_use_cache(VolumeState& v, std::span<CacheSector> sectors);
// Stores everything written on `v` that is not yet on its storage: every
// open file's bytes, size and chain, the cached table and folder sectors,
// then the port's own sync. FS_OK, or FS_ERR when a transfer failed.
std::uint8_t vol_sync(VolumeState& v);

// ---- names and folders -------------------------------------------------------
std::uint8_t dir_make(VolumeState& v, const char* path);
std::uint8_t file_create(VolumeState& v, const char* path);
std::uint8_t file_delete(VolumeState& v, const char* path);
std::uint8_t dir_remove(VolumeState& v, const char* path);
std::uint8_t file_rename(VolumeState& v, const char* old_path, const char* new_path);
std::uint8_t fs_move(VolumeState& v, const char* old_path, const char* new_path);
std::uint8_t file_replace(VolumeState& v, const char* source, const char* target);
std::uint8_t dir_change(VolumeState& v, const char* path, std::uint8_t up);
std::uint8_t fs_stat(VolumeState& v, const char* path, EntryDetails& details);
// The current folder's path, "C:\..." (valid until the next dir_change).
const char* dir_current(const VolumeState& v);

// ---- listings -----------------------------------------------------------------
// Starts listing the folder `path` names (nullptr: the current folder).
// FS_OK; FS_ERR when it does not resolve to a folder; FS_IO_ERROR when a
// read failed on the way.
std::uint8_t dir_open(VolumeState& v, ListingState& listing, const char* path);
// The folder's next entry: `name` (NAME_BUFFER_BYTES, all of which the reader
// uses as its work area) gets its full name, `attr` its attribute byte. "."
// and "..", long-name slots, deleted slots and the label are passed over.
// FS_OK; FS_ERR at the end; FS_IO_ERROR when a sector could not be read.
std::uint8_t dir_next(VolumeState& v, ListingState& listing, char* name, std::uint8_t& attr);
// The details of the entry dir_next returned last.
std::uint8_t dir_listed_details(VolumeState& v, const ListingState& listing, EntryDetails& details);
// As the programs' dir_list_next, with the listing's place kept in `listing`.
std::uint8_t dir_list_next(VolumeState& v, ListingState& listing, EntryText text, std::uint8_t resume,
                           std::uint8_t& attr);

// ---- walks ----------------------------------------------------------------------
// The tree of drive C: depth first, `resume` 0 starting afresh; as the
// programs' walk_next, with the walk's place kept in `walk`.
std::uint8_t walk_next(VolumeState& v, WalkState& walk, EntryText text, std::uint8_t resume, std::uint8_t& attr);
// The details of the entry walk_next returned last.
std::uint8_t walk_details(VolumeState& v, const WalkState& walk, EntryDetails& details);
// As the programs' file_find; a search of the whole tree uses a walk of its
// own, so a walk in progress is left as it was.
std::uint8_t file_find(VolumeState& v, char* name, std::uint8_t anywhere, EntryText text);

// ---- files -----------------------------------------------------------------------
// CREATE_NEW makes a new empty file by the path's last element (refused when
// any entry holds the name) and opens it for writing, in one pass over its
// folder; the new entry is stored with the file's first sync.
enum class OpenMode : std::uint8_t { READ_WRITE, READ_ONLY, CREATE_NEW };
// Opens the file `path` names in `file`, its window `window` (whole sectors,
// at least one, the caller's for as long as the file is open), at position 0.
// A file already open in another object is opened read-only. The object is
// linked into the volume's list of open files until file_close (or fs_init
// of its volume): close it before it ends. FS_OK; FS_ERR
// when the path does not resolve to a file, `file` is open already, the
// window is not whole sectors, or the first sector cannot be read.
std::uint8_t file_open(VolumeState& v, FileState& file, std::span<std::uint8_t> window, const char* path,
                       OpenMode mode = OpenMode::READ_WRITE);
// Opens read-only the file whose entry a listing or a walk returned, by the
// entry's place (see the programs' file_open_listed).
std::uint8_t file_open_listed(VolumeState& v, FileState& file, std::span<std::uint8_t> window,
                              const EntryDetails& listed);
// Stores the file's bytes written so far, then its chain, then its entry
// (size, first cluster, modification stamp), then the port's sync: once it
// returns FS_OK they survive a power cut. FS_ERR when a transfer failed or
// the file is not open.
std::uint8_t file_sync(FileState& file);
// Syncs the file, then closes it. The file is closed even when the sync
// failed (FS_ERR then).
std::uint8_t file_close(FileState& file);
std::uint8_t file_seek(FileState& file, std::int32_t offset, std::uint8_t origin);
std::uint32_t file_read(FileState& file, std::uint8_t* buffer, std::uint32_t count);
std::uint32_t file_write(FileState& file, const std::uint8_t* buffer, std::uint32_t count);
std::uint8_t file_size(const FileState& file, std::uint32_t& size);

}  // namespace fat16
