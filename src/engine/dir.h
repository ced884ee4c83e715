// Directories: the shared cursor and found entry, the current directory, the
// entry reader, path resolution, entry writers, listing and the tree walk.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "dir_text.h"
#include "engine.h"
#include "fat16.h"
#include "records.h"

namespace fat16 {

// ---- on-disk records (layouts in records.h) ------------------------------------
inline constexpr std::uint32_t ENTRIES_PER_SECTOR = SECTOR_SIZE / DIR_ENTRY_SIZE;
inline constexpr std::uint32_t MAX_LONG_NAME = MAX_NAME_LEN;
inline constexpr std::uint32_t MAX_LFN_SLOTS = 20;

// Buffers handed to the entry reader: the entry's full name, and its 8.3
// name with the dot ("NAME~1.EXT" for an alias), both UTF-8.
inline constexpr std::uint32_t NAME_BUFFER_BYTES = MAX_NAME_BYTES;
inline constexpr std::uint32_t SHORT_TEXT_BYTES = (SHORT_NAME_BYTES + 1) * UTF8_BYTES_PER_UNIT + 1;

// An 8.3 name's eleven bytes: the name part, then the extension.
inline constexpr std::uint32_t SHORT_BASE_BYTES = 8;
inline constexpr std::uint32_t SHORT_EXTENSION_BYTES = SHORT_NAME_BYTES - SHORT_BASE_BYTES;

// No directory holds more slots than this; a scan that steps further is going
// round a cycle in a damaged chain and is ended as if the directory ended.
inline constexpr std::uint32_t DIR_MAX_SLOTS = 65536;

// The entries a search takes for a path's final element: files, folders, or
// either (an existence test, and the listing). Every other element is a folder.
// The entry reader also takes EVERY: either kind, as a path's search reads
// its folder (it tells an entry of the other kind from none), the size taken
// as for a file.
enum class Kind : std::uint8_t { FILE = KIND_FILE, DIR = KIND_DIR, ANY = 0xFF, EVERY = 0xFE };

using DirEntryBytes = std::span<std::uint8_t, DIR_ENTRY_SIZE>;
using ConstDirEntryBytes = std::span<const std::uint8_t, DIR_ENTRY_SIZE>;
using ShortName = std::span<std::uint8_t, SHORT_NAME_BYTES>;
using ShortNameView = std::span<const std::uint8_t, SHORT_NAME_BYTES>;

// ---- stepping through a folder ------------------------------------------------------
// Every scan of a folder, forward, goes through these two: the root area is
// a run of sectors, a subfolder a chain of clusters.
//
// Puts `at` on the first slot of a folder (reading nothing): the root area,
// or the chain beginning at `first_cluster`. False when that is no data cluster.
bool folder_start(VolumeState& v, DirCursor& at, bool in_chain, std::uint32_t first_cluster);

// The sectors the folder place `at` lies among, from `first`: the root
// area, or the cluster it names in a subfolder's chain; 0 when that is no
// data cluster.
std::uint32_t folder_sectors(VolumeState& v, const DirCursor& at, std::uint32_t& first);

enum class Step : std::uint8_t {
    MOVED,  // `at` stands on slot 0 of the next sector, which `buffer` holds
    END,    // nothing follows: the root area's last sector, the chain's last
            // cluster, a free, reserved or bad link, or a position outside the folder
    FAULT,  // the table or the sector could not be read, or the chain is longer
            // than the volume has clusters (a cycle)
};
enum class Grow : std::uint8_t { NO, YES };  // YES: a chain's end gets a cleared cluster

// Moves `at` from its sector to the next of its folder and reads that one
// into `buffer`, which also serves to read the table (and is the scratch a
// growth uses): unless the step MOVED, `buffer` no longer holds the sector
// `at` left. Leaving the last sector of a cluster sets `at.cluster` to its
// table value whatever it is, and counts the cluster in `clusters` when
// given: past chain_step_limit() the chain is taken for a cycle. A FAULT on
// the sector read leaves `at` on that sector.
Step folder_next_sector(VolumeState& v, DirCursor& at, SectorBuffer buffer, std::uint32_t* clusters);
// The same, but a chain's regular end gets a cleared cluster, and `at` moves
// onto it. Kept apart so that the scans that only read never reach the
// allocator, nor its stack.
Step folder_grow_to_next_sector(VolumeState& v, DirCursor& at, SectorBuffer buffer, std::uint32_t* clusters);
inline Step folder_next_sector(VolumeState& v, DirCursor& at, SectorBuffer buffer, std::uint32_t* clusters, Grow grow) {
    return grow == Grow::YES ? folder_grow_to_next_sector(v, at, buffer, clusters)
                             : folder_next_sector(v, at, buffer, clusters);
}

// The reader's step to the next slot of `cursor`: FS_ERR past the folder's
// end (offset 512), or on a slot whose first two bytes are zero.
std::uint8_t dir_next_slot(VolumeState& v, SectorBuffer buffer);

// ---- entry reader --------------------------------------------------------------
// `name` (NAME_BUFFER_BYTES, every one of which the reader uses as its work
// area, whatever the name's length) receives the full name: the long name,
// or the 8.3 name with its dot and the case its entry's flags give it;
// `short_name` (SHORT_TEXT_BYTES) the alias of an entry with a long name, as
// stored, with its dot, and an empty text for an entry known by its 8.3 name
// alone.
// `offered`: the entries returned (volume labels never are); a short entry's
// size is taken into `found` only when files are sought (FILE, EVERY).
// `place`: where the cursor is left, and where the scan starts.
enum class Place : std::uint8_t {
    PAST,     // on the slot after the entry returned
    ON,       // on the entry returned (the caller steps past it later)
    NEXT_ON,  // the same, the scan starting past the slot at the cursor (the
              // entry returned last)
};
std::uint8_t dir_read_entry(VolumeState& v, char* name, char* short_name, Kind offered, Place place = Place::PAST);

// ---- path resolution ---------------------------------------------------------------
// The form of a path text, from its first characters: "C:\..." drive-absolute,
// "\..." root-absolute, a letter followed by ':' but no backslash malformed,
// anything else (including a first character that is not a letter) relative.
enum class PathForm : std::uint8_t { RELATIVE, ROOT_ABSOLUTE, DRIVE_ABSOLUTE, MALFORMED };
PathForm path_form(const char* path);

// The path limit counts a path from the root's backslash ("\A\B"), without
// its drive prefix, the same for every operation: what can be made can be
// entered, listed and walked. The current folder's path is kept with its
// prefix ("C:\A\B"), which a path buffer has room for.
inline constexpr std::uint32_t PATH_LIMIT_UNITS = MAX_PATH_LEN - 1;
inline constexpr std::uint32_t DRIVE_PREFIX_UNITS = 2;  // "C:"
// Measures a caller's path: `size` its text, `units` its length as the limit
// counts it (a relative path's with the current folder's path before it),
// both meaningful on FS_OK; FS_ERR for no text, a text that is not UTF-8 or
// a malformed drive; FS_PATH_TOO_LONG past the limit.
std::uint8_t path_measure(VolumeState& v, const char* path, TextSize& size, std::uint32_t& units);

// `kind` is what the final element must be; every other element is a folder.
std::uint8_t path_resolve(VolumeState& v, const char* path, Kind kind);
// The element at the start of `text` (`name` views it there) and where the
// next one begins; FS_LAST_ELEMENT when it is the path's last.
std::uint8_t path_next_element(const char* text, std::string_view& name, std::uint32_t& consumed);

// ---- names: what is storable, short forms, aliases, slots -----------------------------
// Every name accepted here is reached again by the path element that spells it.
bool name_storable(const char* name);
// Whether the name takes the short form (see dir_names.cpp); `flags` gets
// the case flags of the parts that are all lower case.
bool fits_short_form(const char* name, std::uint8_t& flags);
std::uint32_t long_slot_count(const char* name);
// An alias's numeric tail: "~" and up to six digits.
inline constexpr std::uint32_t MAX_ALIAS_TAIL = 999999;
// The alias `name` takes with numeric tail `tail` (1 .. 999,999). FS_ERR when
// the extension lost characters (the alias is written all the same).
std::uint8_t lfn_make_alias(const char* name, std::uint32_t tail, ShortName alias);
// The tail an existing short name holds if it is an alias of the name part
// `base` (alias bytes, at most six matter) with a tail of any width; 0 if none.
std::uint32_t alias_tail_held(const std::uint8_t* name, const std::uint8_t* base,
                              std::uint32_t base_len);
// The eleven bytes of the 8.3 name `name` spells, each part padded with
// spaces, its case as given.
void put_short_name(ShortName stored, const char* name);
std::uint8_t dir_build_short_entry(VolumeState& v, DirEntryBytes entry, const char* name,
                                   std::uint32_t first_cluster, std::uint32_t size,
                                   std::uint8_t attr);
// Every field of a short entry after its name, the times stamped as made now
// (all zero without a clock).
void put_entry_fields(VolumeState& v, DirEntryBytes entry, std::uint8_t attr, std::uint32_t first_cluster,
                      std::uint32_t size);
// Stamps the entry from the clock, as made (creation, modification, access)
// or as written (modification, access); false, the entry untouched, without
// a clock.
bool stamp_entry(VolumeState& v, DirEntryBytes entry, bool made);
// `piece` holds `length` UTF-16 units; the slot takes the first 13.
std::uint8_t lfn_fill_slot(DirEntryBytes slot, const char16_t* piece, std::uint32_t length,
                           std::uint8_t sequence, std::uint8_t checksum);
bool same_ignoring_case(const std::uint8_t* a, const std::uint8_t* b, std::uint32_t n);

// ---- slots: free runs, scans, marking -----------------------------------------------
// An entry's place: while a rename writes its new entry the old one still
// stands, and is passed over by the short-name check.
struct EntrySpot {
    std::uint32_t sector;
    std::uint32_t offset;
};
inline constexpr EntrySpot NO_SPOT{0, SECTOR_SIZE};

std::uint8_t dir_find_free_slots(VolumeState& v, std::uint32_t count, SectorBuffer buffer);
// Makes the empty file `path` names, as file_create does, but leaves the
// change in the volume's cache; the found entry becomes the new one.
std::uint8_t dir_create_file_here(VolumeState& v, const char* path);
// The first run of `wanted` free slots that a scan for a new entry's name
// passed, so that the entry needs no scan of its own: when `found`, `at`
// stands on the run's first slot. Slots past the folder's end mark count as
// free up to the end of the space the folder holds.
struct FreeRun {
    std::uint32_t wanted = 1;
    std::uint32_t length = 0;
    DirCursor at{};
    bool found = false;
};
// Steps the cursor to the folder's next slot, a chain's end growing, on a
// mounted volume.
std::uint8_t dir_advance_slot(VolumeState& v, SectorBuffer buffer, std::uint32_t& clusters);
// Writes a new entry at the cursor, where free slots are secured for it:
// the slots of `long_name` (nullptr: none, an entry known by its 8.3 name
// alone), then the short entry `entry`, whose name is the long name's alias.
// The cursor is left on the short entry. The volume must be mounted.
std::uint8_t dir_write_entry(VolumeState& v, const char* long_name, ConstDirEntryBytes entry, SectorBuffer buffer);
// The lowest tail no short entry or alias of the target folder holds for
// `name`, and whose alias text ("NAME~N.EXT") no long name of the folder
// spells, letter case aside.
std::uint8_t choose_alias_tail(VolumeState& v, const char* name, SectorBuffer buffer, std::uint32_t& tail,
                               FreeRun* run = nullptr);
// Whether no short entry or alias of the target folder other than the one at
// `skip` surely holds these eleven bytes (letter case aside): a folder that
// cannot be read whole answers no.
bool short_name_free(VolumeState& v, const std::uint8_t* name, SectorBuffer buffer, EntrySpot skip,
                     FreeRun* run = nullptr);
// Whether every slot of the folder after "." and ".." is surely free: a
// folder that cannot be read whole answers no.
bool folder_is_empty(VolumeState& v, std::uint32_t first_cluster, SectorBuffer buffer);
// Follows ".." from `start` up to the root; sets `met` when `target` is on the way.
std::uint8_t climb_to_root(VolumeState& v, std::uint32_t start, std::uint32_t target, bool& met,
                           SectorBuffer buffer);
std::uint8_t dir_mark_deleted(VolumeState& v, SectorBuffer buffer);

// ---- make, create, delete, rename ------------------------------------------------------
// The alias a long name takes: a fresh one (the lowest free tail), or, for
// a new spelling of the replaced entry's own name (another case of it), that
// entry's short name, which the new entry then keeps whatever its form: a
// spelling whose short form would differ takes a long name over it.
enum class Alias : std::uint8_t { FRESH, KEEP };
// A folder given no cluster gets a new one with its "." and ".."; one given
// its cluster (a move) keeps it. An entry made while the one at `skip` stands
// (a rename, a move) takes that entry's times instead of being stamped anew.
// `name` must be storable (name_storable). On success the cursor stands on
// the new short entry.
std::uint8_t dir_create_entry(VolumeState& v, const char* name, std::uint8_t attr, std::uint32_t first_cluster,
                              std::uint32_t size, EntrySpot skip = NO_SPOT, Alias alias = Alias::FRESH);

// ---- listing and walk -----------------------------------------------------------------
// Puts a path (at most MAX_PATH_BYTES - 1 bytes of it) into `text` with its
// terminator; returns its length.
std::uint32_t put_path(char* text, const char* path);
// Where the last element of a path starts: after its last backslash.
const char* path_last_element(const char* text);
// Puts a folder's path and one separating backslash into `text`; returns
// where a name in that folder goes.
std::uint32_t begin_path_in(char* text, const char* folder);
std::uint8_t walk_enter(VolumeState& v, const char* path);
// The details of the live short entry at `at`'s place; FS_ERR for a stale place.
std::uint8_t details_at(VolumeState& v, const FoundEntry& at, EntryDetails& details);
std::uint8_t walk_ascend(VolumeState& v, WalkPlace& walk, char* path);

}  // namespace fat16
