// Directories: the shared cursor and found entry, the current directory, the
// entry reader, path resolution, entry writers, listing and the tree walk.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "dir_text.h"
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
inline constexpr std::uint32_t SHORT_TEXT_BYTES = 12 * UTF8_BYTES_PER_UNIT + 1;

// The last element of an existence test: an entry of either kind holds a name.
inline constexpr std::uint8_t KIND_ANY = 0xFF;

// No directory holds more slots than this; a scan that steps further is going
// round a cycle in a damaged chain and is ended as if the directory ended.
inline constexpr std::uint32_t DIR_MAX_SLOTS = 65536;

using DirEntryBytes = std::span<std::uint8_t, DIR_ENTRY_SIZE>;
using ShortName = std::span<std::uint8_t, 11>;

// ---- shared state ----------------------------------------------------------------
struct DirCursor {
    std::uint32_t cluster;   // chain cluster holding `sector` (meaningful while in_chain)
    std::uint32_t sector;    // absolute sector of the current slot
    std::uint32_t offset;    // 0 .. 480, or 512 once a scan ran off the directory's end
    std::uint8_t in_chain;   // 0: root area; 1: a subdirectory's chain
};

struct FoundEntry {
    std::uint32_t first_cluster;
    std::uint32_t size;
    std::uint32_t entry_sector;
    std::uint32_t entry_offset;
    std::uint8_t attr;
};

struct SavedCursor {
    std::uint32_t cluster;
    std::uint32_t sector;
    std::uint32_t offset;
    std::uint32_t first_cluster;
    std::uint8_t in_chain;
    std::uint8_t search_kind;
    std::uint8_t element_kind;
};

inline constexpr std::uint8_t LIST_SLOT = 0;
inline constexpr std::uint8_t WALK_SLOT = 1;

extern DirCursor cursor;
extern FoundEntry found;
extern std::uint8_t search_kind;
extern std::uint8_t element_kind;

extern std::array<char, MAX_PATH_BYTES> cwd_path;
extern std::uint32_t cwd_cluster;
extern std::uint8_t cwd_in_subdir;

extern std::array<SavedCursor, 2> saved_cursor;
extern std::array<char, MAX_PATH_BYTES> walk_path;

// Counts every call of dir_next_slot and is never reset: a scan bounds itself
// by the difference between its value now and when the scan began.
extern std::uint32_t dir_slot_steps;

// ---- cursor and strings ------------------------------------------------------------
std::uint8_t dir_next_slot(SectorBuffer buffer);
// Upper-cases both texts (ASCII) in place, then compares them ignoring case.
std::uint8_t name_equal(char* a, char* b);
// Only 'a' to 'z' change case; every other byte stays as it is.
constexpr char ascii_upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }
std::uint8_t str_upper(char* text);
std::uint32_t str_length(const char* text);
std::uint8_t str_append(char* destination, const char* source);

// ---- entry reader --------------------------------------------------------------
// `name` (NAME_BUFFER_BYTES) receives the full name: the long name, or the
// 8.3 name with its dot and the case its entry's flags give it; `short_name`
// (SHORT_TEXT_BYTES) the alias of an entry with a long name, as stored, with
// its dot, and an empty text for an entry known by its 8.3 name alone.
std::uint8_t dir_read_entry(char* name, char* short_name, std::uint8_t take_all);
std::uint8_t dir_take_short_entry(SectorBuffer buffer, char* name, char* short_name);
// took_short is set when a dropped run ended on a plain entry taken by its 8.3 name.
std::uint8_t dir_take_long_entry(SectorBuffer buffer, char* name, char* short_name,
                                 bool& took_short);

// ---- path resolution ---------------------------------------------------------------
// The form of a path text, from its first characters: "C:\..." drive-absolute,
// "\..." root-absolute, a letter followed by ':' but no backslash malformed,
// anything else (including a first character that is not a letter) relative.
enum class PathForm : std::uint8_t { RELATIVE, ROOT_ABSOLUTE, DRIVE_ABSOLUTE, MALFORMED };
PathForm path_form(const char* path);

std::uint8_t path_resolve(const char* path);
std::uint8_t path_walk(const char* rest);
std::uint8_t path_next_element(const char* text, char* name, std::uint32_t& consumed);
std::uint8_t dir_find_element(const char* name);

// ---- free slots, short and long entries ---------------------------------------------
std::uint8_t dir_find_free_slots(std::uint32_t count, SectorBuffer buffer);
std::uint8_t dir_advance_slot(SectorBuffer buffer);
std::uint8_t dir_build_short_entry(DirEntryBytes entry, const char* name,
                                   std::uint32_t first_cluster, std::uint32_t size,
                                   std::uint8_t attr);
std::uint8_t dir_write_long_entry(const char* name, std::uint8_t attr,
                                  std::uint32_t first_cluster, SectorBuffer buffer,
                                  std::uint32_t size);
std::uint8_t lfn_make_alias(const char* name, ShortName alias);
// `piece` holds `length` UTF-16 units; the slot takes the first 13.
std::uint8_t lfn_fill_slot(DirEntryBytes slot, const char16_t* piece, std::uint32_t length,
                           std::uint8_t sequence, std::uint8_t checksum);

// ---- make, create, delete, rename ------------------------------------------------------
std::uint8_t dir_create_entry(const char* name, std::uint8_t attr,
                              std::uint32_t first_cluster, std::uint32_t size);
std::uint8_t dir_mark_deleted(SectorBuffer buffer);

// ---- listing and walk -----------------------------------------------------------------
std::uint8_t cursor_save(std::uint8_t slot);
std::uint8_t cursor_restore(std::uint8_t slot);
std::uint8_t walk_enter();
std::uint8_t walk_ascend();

}  // namespace fat16
