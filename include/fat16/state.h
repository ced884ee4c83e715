// What the library works on, held by its caller: a volume, the files open
// on it, a listing of a folder and a walk of the tree. The library keeps no
// state of its own; every operation is given the object it acts on. The
// fields are the library's: a caller creates these objects, hands them to
// the library's functions and reads nothing from them directly.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "fat16.h"
#include "port.h"

namespace fat16 {

// A volume's boot parameters and the sector numbers they give.
struct Geometry {
    // The byte-wide fields lead: small cores reach a byte at a small offset
    // in one instruction.
    std::uint8_t drive_letter;         // 'C' + drive index; 0xFF when none is mounted
    std::uint8_t fs_type;              // 6 after a good mount
    std::uint8_t sectors_per_cluster;
    std::uint8_t fat_count;
    std::uint32_t hidden_sectors;      // always 0: the volume starts at sector 0
    std::uint32_t total_sectors;
    std::uint32_t first_data_sector;   // sector of cluster 2
    std::uint32_t fat1_start;
    std::uint32_t root_start;
    std::uint32_t root_sectors;
    std::uint32_t cluster_count;       // data clusters are 2 .. cluster_count + 1
    std::uint32_t data_sectors;
    std::uint32_t bytes_per_sector;
    std::uint32_t reserved_sectors;
    std::uint32_t root_entry_count;
    std::uint32_t sectors_per_fat;
    // Every cluster below this one is in use: the free-cluster search starts
    // here. Allocation raises it past the cluster it gives out, a release
    // lowers it, and mounting or formatting sets it back to 2. It may lag
    // behind (a search then passes a few used entries), never run ahead.
    std::uint32_t free_from;
};

// A place in a folder: the slot a scan stands on.
struct DirCursor {
    std::uint32_t cluster;   // chain cluster holding `sector` (meaningful while in_chain)
    std::uint32_t sector;    // absolute sector of the current slot
    std::uint32_t offset;    // 0 .. 480, or 512 once a scan ran off the directory's end
    std::uint8_t in_chain;   // 0: root area; 1: a subdirectory's chain
};

// The entry a scan or a path's resolution last stood on.
struct FoundEntry {
    // The byte-wide fields lead (see VolumeFlags).
    std::uint8_t attr;
    // Set by a path's resolution: the last element spelled the entry's full
    // name (its long name, or the 8.3 name of an entry without one), not its alias.
    std::uint8_t by_full_name = 0;
    std::uint32_t first_cluster;
    std::uint32_t size;
    std::uint32_t entry_sector;
    std::uint32_t entry_offset;
};

struct VolumeState;

// One sector of a volume's cache of its table and folders: a copy of the
// volume's sector `sector`, written back when `dirty` (before it is reused,
// and at every sync), changed sectors in the order they were first changed.
struct CacheSector {
    static constexpr std::uint32_t EMPTY = 0xFFFFFFFF;
    std::uint32_t sector = EMPTY;
    std::uint32_t changed_at = 0;  // when it was first changed since its last write-back
    std::uint16_t last_use = 0;    // the slot unused longest is the one reused
    std::uint8_t dirty = 0;
    std::uint8_t table = 0;        // a sector of the first table: written back to every copy
    std::array<std::uint8_t, SECTOR_SIZE> bytes{};
};

// A file open on a volume. Any number may be open at once; all that are
// open on one file see its bytes and its size as they are written.
struct FileState {
    VolumeState* volume = nullptr;   // nullptr while closed
    FileState* next_open = nullptr;  // the volume's list of open files
    // The byte-wide fields come early: small cores load a byte in one
    // instruction only at the first few offsets of an object.
    std::uint8_t read_only = 0;
    std::uint8_t dirty = 0;
    // The entry does not yet record the size, first cluster or stamp.
    std::uint8_t entry_stale = 0;
    // The first cluster was given since the entry was last stored.
    std::uint8_t first_unrecorded = 0;
    // The file's bytes around its position, whole sectors of the caller's.
    std::span<std::uint8_t> window;
    std::uint32_t window_sector = 0; // file sector index of the window's first piece
    // Pieces from the first that hold the file's bytes: a window is read in
    // full only once access runs on past it, so a lone short read after a
    // seek reads no more than it needs.
    std::uint32_t window_pieces = 0;
    // A place in the chain: cluster `spot_cluster` is the file's cluster
    // number `spot_index`. Walks start there unless their target lies before.
    std::uint32_t spot_cluster = 0;
    std::uint32_t spot_index = 0;
    std::uint32_t size = 0;
    std::uint32_t position = 0;
    std::uint32_t first_cluster = 0;
    // The window's pieces dirty_first .. dirty_end - 1 hold bytes not yet
    // stored, the first of them from file byte `unstored_from` on.
    std::uint32_t dirty_first = 0;
    std::uint32_t dirty_end = 0;
    std::uint32_t unstored_from = 0;
    std::uint32_t clean_size = 0;    // the size when the window was last clean
    std::uint32_t entry_sector = 0;  // the file's short entry: its identity while open
    std::uint32_t entry_offset = 0;
};

// A listing of one folder, entry by entry.
struct ListingState {
    DirCursor at{};
    std::uint32_t folder_cluster = 0;  // the folder's first cluster, 0 for the root
    std::uint32_t slots = 0;           // slots stepped over so far
    // `at` stands on the entry returned last: the next call steps past it
    // first (so that the entry's details are read before the next sector).
    std::uint8_t on_entry = 0;
    FoundEntry last{};                 // the entry returned last
};

// Every element of a path takes at least two of its units ("\X"), so no
// folder a walk can enter lies deeper than this below the root.
inline constexpr std::uint32_t MAX_WALK_DEPTH = (MAX_PATH_LEN - 1) / 2;

// What the next step of a walk does.
enum class WalkPhase : std::uint8_t { DONE, RUNNING, REPORT_UNREADABLE, LEAVE_UNREADABLE };

// A depth-first walk of a volume's tree, but for the path of the folder it
// is in. It stays finite whatever the volume holds: a folder whose cluster is
// the one the walk is in or one of its ancestors is returned but not entered,
// and one walk enters no more folders than the volume has clusters.
struct WalkPlace {
    DirCursor at{};
    std::uint32_t folder_cluster = 0;   // the cursor's folder's first cluster (found's meanwhile)
    std::uint32_t path_length = 0;      // bytes of the folder's path, "C:\..."
    WalkPhase phase = WalkPhase::DONE;
    std::uint32_t dir_cluster = 0;      // first cluster of that folder, 0 for the root
    std::uint32_t slots = 0;            // slots stepped over in it
    std::array<std::uint16_t, MAX_WALK_DEPTH> ancestors{};
    std::uint32_t depth = 0;
    std::uint32_t entered = 0;
    FoundEntry last{};                  // the entry returned last
};

// A walk with the path of the folder it is in.
struct WalkState : WalkPlace {
    std::array<char, MAX_PATH_BYTES> path{};
};


// Why the last operation on a volume failed, as the engine saw it at the
// point of failure: set where the failure is found, reset when an operation
// starts. A transfer's failure overrides whatever was noted before it (the
// port's code is then in port_error); otherwise the first reason noted
// stands, since the deepest point of a failure is reached first.
enum class FailReason : std::uint8_t {
    NONE,
    NOT_FOUND,          // a path's element names no entry of its folder
    EXISTS,             // the name is held by an entry already
    NOT_A_FOLDER,       // an entry that had to be a folder is a file
    NOT_A_FILE,         // an entry that had to be a file is a folder
    NOT_EMPTY,          // a folder to be removed holds entries
    VOLUME_FULL,        // no free cluster
    FOLDER_FULL,        // a folder with no free slot that cannot grow (the root area)
    NAME_NOT_STORABLE,  // a name FAT cannot store
    PATH_TOO_LONG,      // past the path limit
    IN_USE,             // an open file, or the current folder or one above it
    DAMAGED_VOLUME,     // what the volume holds cannot be served
    IO_ERROR,           // a transfer failed
    NOT_MOUNTED,        // no volume is mounted
    INVALID_ARGUMENT,   // a request no volume could grant
};

// A volume's flags and the entry its scan found, ahead of its geometry, so
// that their bytes and the geometry's lie within the first 32: small cores
// load a byte in one instruction only at the first few offsets of an object.
struct VolumeFlags {
    bool mounted = false;                      // the geometry passed every check
    bool fault = false;                        // set by every failed transfer
    FailReason reason = FailReason::NONE;
    std::uint8_t cwd_in_subdir = 0;
    bool unsynced = false;                     // written to a port with a sync since its last sync
    // The entry the scan in progress, or a path's resolution, last stood on:
    // its attribute is read at every entry a scan passes.
    FoundEntry found{};
};

// A volume: its storage (a port, and the window of it the volume spans),
// its geometry once mounted, its current folder and the files open on it.
struct VolumeState : VolumeFlags, Geometry {
    // The fields used most come first: small cores load a word in one
    // instruction only at offsets below 128.

    // Where the scan in progress stands (what it found is with the flags).
    DirCursor cursor{};
    // Counts every step of a scan and is never reset: a scan bounds itself
    // by the difference between its value now and when it began.
    std::uint32_t slot_steps = 0;
    const SectorPort* port = nullptr;
    std::uint32_t window_first = 0;            // the port's sector of the volume's sector 0
    std::uint32_t cwd_cluster = 0;
    FileState* open_files = nullptr;
    std::uint32_t window_count = 0xFFFFFFFF;   // sectors of the window
    PortError port_error = PORT_OK;            // the port's code for the last failure
    ClockHook clock = nullptr;
    MountOptions options{};
    // The caller's cache of table and folder sectors; own_cache when the
    // caller gave none.
    std::span<CacheSector> cache{};
    std::uint32_t changes = 0;                 // counts first changes of cached sectors
    std::uint16_t cache_clock = 0;
    std::array<char, MAX_PATH_BYTES> cwd_path{};
    CacheSector own_cache{};
};

// Records `reason` unless an earlier point of this failure recorded one;
// FS_ERR, for a failure to return it. Out of line: a call is smaller than
// the test at each of the many places that refuse.
std::uint8_t refuse(VolumeState& v, FailReason reason);

}  // namespace fat16
