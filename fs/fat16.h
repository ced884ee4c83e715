// Public interface of the FAT16 library: status codes, constants and the
// operations offered to programs. Everything else lives in the per-area
// headers beside this one.
#pragma once

#include <cstdint>
#include <span>

namespace fat16 {

// ---- status codes --------------------------------------------------------
inline constexpr std::uint8_t FS_OK = 0x00;
inline constexpr std::uint8_t FS_ERR = 0xFF;
inline constexpr std::uint8_t FS_NOT_OPEN = 0xFE;
inline constexpr std::uint8_t FS_LAST_ELEMENT = 0xFD;
inline constexpr std::uint8_t FS_PATH_TOO_LONG = 0xFA;
inline constexpr std::uint8_t FS_AT_ROOT = 0x55;
// A sector could not be read: the listing or the walk reports the folder it
// could not read to its end, rather than taking the failure for that end.
inline constexpr std::uint8_t FS_IO_ERROR = 0xFC;

// ---- sizes ---------------------------------------------------------------
inline constexpr std::uint32_t SECTOR_SIZE = 512;
inline constexpr std::uint32_t IMAGE_SECTORS = 483328;  // 0x76000
// Path and name limits count UTF-16 units, as long-name slots store them.
inline constexpr std::uint32_t MAX_PATH_LEN = 260;      // 259 units + NUL
inline constexpr std::uint32_t MAX_NAME_LEN = 255;
// Texts are UTF-8: one UTF-16 unit takes at most three bytes of it (a pair
// of surrogate units, four), so the buffers are sized from the unit limits.
inline constexpr std::uint32_t UTF8_BYTES_PER_UNIT = 3;
inline constexpr std::uint32_t MAX_PATH_BYTES = (MAX_PATH_LEN - 1) * UTF8_BYTES_PER_UNIT + 1;
inline constexpr std::uint32_t MAX_NAME_BYTES = MAX_NAME_LEN * UTF8_BYTES_PER_UNIT + 1;
inline constexpr const char* IMAGE_NAME = "fat16.img";

inline constexpr std::uint8_t KIND_FILE = 3;
inline constexpr std::uint8_t KIND_DIR = 16;

inline constexpr std::uint8_t ATTR_DIRECTORY = 0x10;
inline constexpr std::uint8_t ATTR_ARCHIVE = 0x20;

inline constexpr std::uint8_t MAX_OPEN_FILES = 2;
inline constexpr std::uint8_t NO_SLOT = 0xFF;  // file_open's failure value

// Room for the text that a listing, the walk or file_find writes: the
// directory's path, a backslash, and the entry's name with its terminator,
// which the reader writes in place; all of it UTF-8.
inline constexpr std::uint32_t ENTRY_TEXT_BYTES = (MAX_PATH_BYTES - 1) + 1 + MAX_NAME_BYTES;
using EntryText = std::span<char, ENTRY_TEXT_BYTES>;

using SectorBuffer = std::span<std::uint8_t, SECTOR_SIZE>;
using ConstSectorBuffer = std::span<const std::uint8_t, SECTOR_SIZE>;

// ---- sector device -------------------------------------------------------
// What opening the image and formatting it come to, told to the program
// as it happens, so that the program can show it.
enum class StartEvent : std::uint8_t {
    OPEN_FAILED,      // the image can be neither opened nor created
    CREATING,         // there is no image: a new one is being made
    CREATE_PROGRESS,  // the next 1,000 sectors of the new image are being reserved
    CREATE_FAILED,    // the new image could not be made whole, and is removed
    CREATED,          // the new image has its full size
    FORMATTED,        // a blank image has been formatted
};
using StartReport = void (*)(StartEvent event);

// Opens "fat16.img" in the working folder, or creates it at its full size
// (IMAGE_SECTORS) when there is none (the quick build always makes it
// afresh). FS_OK, or FS_ERR with the host's reason in `disk_host_error`
// (disk.h); a half-made new image is removed. Each step is told to `report`
// when one is given; the library prints nothing. The image stays open until
// the program ends.
std::uint8_t disk_open_image(StartReport report = nullptr);
// Reads or writes one whole sector by its number in the volume (the image's
// sector number, unless a partition's window is set: disk.h), through the
// attached port (port.h). FS_OK, or FS_ERR for a sector past the image's or
// the window's end, no port, or a failed transfer; a failure also sets
// `disk_fault` (disk.h). Nothing else is touched.
std::uint8_t disk_read_sector(SectorBuffer buffer, std::uint32_t sector);
std::uint8_t disk_write_sector(ConstSectorBuffer buffer, std::uint32_t sector);

// ---- volume ---------------------------------------------------------------
// Formats the image when sector 0 lacks the boot signature 0x55 0xAA (the
// normal build only when `type_code` is 6, with `total_sectors` sectors; the
// quick build always with its own settings, telling FORMATTED to `report`);
// a volume that has the signature is never touched. Always FS_OK: a sector 0
// that cannot be read is left alone, and the mount that follows fails. The
// two builds' forms differ as their programs call them (see profile.h).
#if FAT16_QUICKMINT
std::uint8_t vol_format_if_blank(StartReport report = nullptr);
#else
std::uint8_t vol_format_if_blank(std::uint8_t drive_index, std::uint8_t type_code,
                                 std::uint32_t total_sectors);
#endif
// Resets the library: the current folder becomes "C:\", both file slots are
// freed (without writing anything), and drive C: is mounted from sector 0.
// FS_OK, or FS_ERR when sector 0 is not a FAT16 volume this library can
// serve (a master boot record included); every operation then fails.
std::uint8_t fs_init();
// Capacity and free space of drive C: to F: (either case; all four are the
// same image), both in sectors. FS_OK; FS_ERR with both set to 0 for any
// other letter, a volume that does not mount, or an unreadable table.
std::uint8_t vol_get_info(char drive_letter, std::uint32_t& capacity,
                          std::uint32_t& free_space);

// ---- directories ----------------------------------------------------------
// Paths are UTF-8 texts of at most 259 UTF-16 units: "C:\A\B" (drive C: to
// F:), "\A\B" from the root, or "A\B" from the current folder. Elements are
// matched whole, ignoring the case of ASCII and Latin-1 letters, against an
// entry's long name and its 8.3 name (an alias included). "." and ".." are
// never elements. A read that fails on the way fails the operation.

// Makes an empty folder (with its "." and "..") or an empty file (first
// cluster 0, size 0) named by the path's last element, in the folder the rest
// names. FS_OK; FS_ERR when the folder does not resolve, any entry already
// holds the name (either kind, any case, full or 8.3 name), the name cannot
// be stored (empty, "." or "..", a trailing space or dot, a control byte or
// one of " * / : < > ? \ |, over 255 units, not UTF-8), the folder or the
// volume is full, or a write fails (a new folder's cluster is then given
// back). A name that fits the 8.3 form in one case per part gets one short
// entry; any other gets long-name slots and an upper-case alias "NAME~N".
std::uint8_t dir_make(const char* path);
std::uint8_t file_create(const char* path);
// Deletes a file: its entry and long-name slots are marked free, then its
// clusters released. FS_ERR for a folder, a label, a file open in a slot,
// a path ending in a backslash, or a name that does not resolve.
std::uint8_t file_delete(const char* path);
// Removes an empty folder (nothing but "." and ".."). FS_ERR for the root,
// a file, a folder holding any live entry, the current folder or one above
// it, or a name that does not resolve.
std::uint8_t dir_remove(const char* path);
// Renames a file within its folder: only `new_path`'s last element counts,
// stored as given (case kept). The new entry is written before the old one
// is marked, so a power cut leaves the file under one name or both, never
// none. FS_ERR for a folder, an open file, a name any entry of the folder
// already holds (the file's own names included), or an unstorable name.
std::uint8_t file_rename(const char* old_path, const char* new_path);
// `up` 0: makes the folder `path` names the current folder (path, cluster
// and flag change together); FS_ERR when it does not resolve to a folder or
// the resulting path would pass 259 units. `up` non-zero: goes to the parent
// (`path` is ignored); FS_AT_ROOT at the root, FS_ERR when the current
// folder no longer resolves.
std::uint8_t dir_change(const char* path, std::uint8_t up);
// Lists the current folder one entry per call: `resume` 0 starts afresh, any
// other value continues where the last call stopped, whatever ran between.
// `text` gets the folder's path, a backslash and the entry's full name;
// `attr` its attribute byte. "." and "..", long-name slots, deleted slots and
// the volume label are never returned. FS_OK with an entry; FS_ERR at the
// end (and on every later call), or when the current folder cannot be
// entered; FS_IO_ERROR when a sector could not be read before the end.
std::uint8_t dir_list_next(EntryText text, std::uint8_t resume, std::uint8_t& attr);
// Walks the whole tree of drive C: depth first, a folder's entries right
// after it, one entry per call; `resume` as for the listing, the current
// folder neither used nor changed. `text` gets the entry's full path. A
// folder that is the walk's own folder or one above it (a damaged volume),
// one that its path resolves elsewhere, and one whose path would pass the
// limit are returned but not entered; one walk enters no more folders than
// the volume has clusters, so it ends on any volume. FS_OK with an entry;
// FS_ERR at the end; FS_IO_ERROR with an unreadable folder's path (`attr`
// 0x10), after which the walk goes on after that folder in its parent.
std::uint8_t walk_next(EntryText text, std::uint8_t resume, std::uint8_t& attr);
// Finds a file by name. `anywhere` 0: in the current folder, by path rules
// (the name may be a long or an 8.3 name). `anywhere` non-zero: the first
// file in walk order whose full name equals `name`, ignoring case; `name` is
// upper-cased in place (ASCII letters) by the comparison, and the returned
// path's last element too. FS_OK with the full path in `text` (and the file
// as the found entry); FS_ERR when there is none. The current folder stays.
std::uint8_t file_find(char* name, std::uint8_t anywhere, EntryText text);

// ---- files ------------------------------------------------------------------
// Opens a file (never a folder) at position 0 and loads its first window.
// Returns the slot, 0 .. MAX_OPEN_FILES - 1, or NO_SLOT when the path does
// not resolve to a file, no slot is free, or its first sector cannot be
// read. A file already open in the other slot is opened read-only there.
std::uint8_t file_open(const char* path);
// Frees the slot; writes nothing (every file_write ended with a write-back).
// FS_OK, or FS_ERR when the slot was not open.
std::uint8_t file_close(std::uint8_t slot);
// Moves the position: `origin` 0 from the start (offset 0 .. size - 1),
// 1 from the position (the result 0 .. size - 1), 2 from the end (offset
// -size .. 0; offset 0 is the only way to reach the end, where a write
// appends). Loads the window that holds the new position. FS_ERR, position
// unchanged, for anything else, an origin above 2 or a slot not open.
std::uint8_t file_seek(std::uint8_t slot, std::int32_t offset, std::uint8_t origin);
// Copies up to `count` bytes from the position on; returns how many, fewer
// only at the end of the file or when a sector cannot be read; 0 for a slot
// not open or a null buffer.
std::uint32_t file_read(std::uint8_t slot, std::uint8_t* buffer, std::uint32_t count);
// Writes `count` bytes at the position, growing the file as needed, and
// writes them back to the volume before returning. Returns the bytes that
// reached the volume: fewer when it fills or a transfer fails, and then
// neither the position nor the size covers the rest; 0 for a read-only
// slot, a slot not open or a null buffer. The entry's size follows.
std::uint32_t file_write(std::uint8_t slot, const std::uint8_t* buffer, std::uint32_t count);
// The size recorded for the file open in `slot`: FS_OK, or FS_NOT_OPEN.
std::uint8_t file_size(std::uint8_t slot, std::uint32_t& size);

}  // namespace fat16
