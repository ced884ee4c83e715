// Public interface of the FAT16 library: status codes, constants and the
// operations offered to programs. Everything else lives in the per-area
// headers beside this one.
#pragma once

#include <array>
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
// The most sectors a volume spans: 4 GiB, the size FAT16's 65,524 clusters of
// 64 KiB come to. A larger boot sector is not mounted, a larger volume not
// formatted, and the programs' image does not grow past it. The storage
// itself is addressed by any 32-bit sector number (a card of up to 2 TiB),
// so a partition may lie anywhere on it.
inline constexpr std::uint32_t DISK_SECTOR_LIMIT = 8388608;
// Path and name limits count UTF-16 units, as long-name slots store them.
// A path counts from the root's backslash ("\A\B": a backslash before each
// element), without a drive prefix, and takes at most 259 units, for every
// operation alike (see the directories section).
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
// (IMAGE_SECTORS) when there is none. An image the program made afresh
// itself (an empty file) is opened as it is, for the program to fill.
// FS_OK, or FS_ERR with the host's reason in `disk_host_error` (disk.h); a
// half-made new image is removed. Each step is told to `report` when one is
// given; the library prints nothing. The image stays open until the program
// ends.
std::uint8_t disk_open_image(StartReport report = nullptr);
// Reads or writes one whole sector by its number in the volume (the image's
// sector number, unless a partition's window is set: disk.h), through the
// attached port (port.h). FS_OK, or FS_ERR for a sector past the image's or
// the window's end, no port, or a failed transfer; a failure also sets
// `disk_fault` (disk.h). Nothing else is touched.
std::uint8_t disk_read_sector(SectorBuffer buffer, std::uint32_t sector);
std::uint8_t disk_write_sector(ConstSectorBuffer buffer, std::uint32_t sector);

// ---- volume ---------------------------------------------------------------
// Formats the image when sector 0 lacks the boot signature 0x55 0xAA; a
// volume that has the signature is never touched. Always FS_OK: a sector 0
// that cannot be read is left alone, and the mount that follows fails.
// Each form is a fixed FormatRequest (below) for vol_format, as its program
// calls it:
// - volsmith's formats only when `type_code` is 6, a volume of exactly
//   `total_sectors` sectors with clusters of 64 sectors;
// - quickmint's formats the full image (IMAGE_SECTORS) with clusters of 8
//   sectors, and tells FORMATTED to `report` when it did.
// Both lay out one reserved sector, two tables of 256 sectors and 1,024 root
// entries, and clear sectors 1 to 9,999.
std::uint8_t vol_format_if_blank(std::uint8_t drive_index, std::uint8_t type_code,
                                 std::uint32_t total_sectors);
std::uint8_t vol_format_if_blank(StartReport report = nullptr);

// How a volume is served, chosen by the program when it mounts.
struct MountOptions {
    // A short name whose base or extension is all lower case ("readme.txt")
    // is stored upper case with the lower-case flags of its entry's byte 12
    // set, so that it lists as given. PCs keep such names so, hence the
    // default; false stores them upper case without the flags, and they list
    // upper case.
    bool keep_lower_case_names = true;
};
// Resets the library: the current folder becomes "C:\", both file slots are
// freed (without writing anything), and drive C: is mounted from sector 0.
// FS_OK, or FS_ERR when sector 0 is not a FAT16 volume this library can
// serve (a master boot record included); every operation then fails.
std::uint8_t fs_init(MountOptions options = {});
// Capacity and free space of drive C: to F: (either case; all four are the
// same image), both in sectors. FS_OK; FS_ERR with both set to 0 for any
// other letter, a volume that does not mount, or an unreadable table.
std::uint8_t vol_get_info(char drive_letter, std::uint32_t& capacity,
                          std::uint32_t& free_space);

// ---- partitions and formats of any size -----------------------------------
// One entry of a master boot record's partition table.
struct PartitionEntry {
    std::uint8_t boot_flag;      // 0x80: the active partition
    std::uint8_t type;           // 0: the entry is empty
    std::uint32_t first_sector;  // of the storage
    std::uint32_t sector_count;
};
using PartitionTable = std::array<PartitionEntry, 4>;
// Reads the storage's sector 0 (whatever window is set). FS_OK with its
// four entries when it is a master boot record: the signature 0x55 0xAA,
// every boot flag 0 or 0x80, and not a FAT boot sector. FS_ERR otherwise (a
// volume starts at sector 0, or the sector cannot be read). A FAT boot
// sector is known by the marks it keeps even when its parameters are
// damaged: a jump (0xEB ?? 0x90, or 0xE9) and either a sector size of 512
// to 4096 or "FAT" at byte 54 or 82. The entries are returned as stored,
// however they lie, for the caller to report.
std::uint8_t disk_read_partitions(PartitionTable& table);
// True for a FAT16 partition: type 0x04, 0x06 or 0x0E, or any entry whose
// first sector holds a valid FAT16 boot sector (read through the port).
bool disk_partition_is_fat16(const PartitionEntry& entry);
// Confines the volume to partition `index` (0-3) of the master boot record:
// every sector number the library uses is then relative to its first sector,
// and nothing outside it is ever written. The partition may lie anywhere on
// the storage (32-bit sector numbers: up to 2 TiB). FS_OK; FS_ERR when
// sector 0 is not a master boot record, the entry is empty (type 0), counts
// 0 sectors or starts at sector 0 (the table's own), or the partition ends
// past the storage's end (its last sector cannot be read, or lies past
// sector 2^32 - 1). Mount with fs_init afterwards.
std::uint8_t disk_use_partition(std::uint8_t index);

// What vol_format makes.
struct FormatRequest {
    std::uint32_t total_sectors;        // the volume's size, in sectors
    std::uint8_t sectors_per_cluster;   // 1, 2, 4 ... 128; 0: chosen as mkfs.fat chooses
    // Up to 11 printable ASCII characters, lower-case letters stored upper
    // case, not starting with a space, none of " * + , . / : ; < = > ? [ \ ] |;
    // nullptr or "": no label entry, and "NO NAME" in the boot sector.
    const char* label;
    std::uint32_t volume_id;            // the volume's serial number
    // A layout fixed by the caller in place of the one chosen for the size;
    // each 0: chosen. The cluster count they leave is checked as any other.
    std::uint16_t reserved_sectors = 0;
    std::uint16_t root_entries = 0;     // a multiple of 16: whole sectors
    std::uint16_t sectors_per_fat = 0;
    // Sectors 1 to this one are written zero (past the root area too, over
    // whatever an earlier volume left there); 0: up to the root's end.
    std::uint32_t clear_through = 0;
    // true: the volume's last sector is written first, so that a storage
    // too short for the volume refuses it before anything else is written.
    // false: the volume is written as far as the storage takes it (a short
    // image file grows to the cleared range, and does not mount).
    bool claim_whole_volume = true;
    // true: the boot sector as a PC's formatter writes it: the volume cut to
    // whole tracks, the disk's sectors per track and heads, the fixed disk's
    // drive number 0x80, a count that fits 16 bits kept there, "NO NAME"
    // without a label, and boot code that hands the start back to the
    // firmware. false: the programs' plain one: exactly `total_sectors` in
    // the 32-bit count, no disk geometry, drive number 0, the label field
    // and the boot code spaces.
    bool pc_boot_sector = true;
};
// The sectors per cluster mkfs.fat would choose for a FAT16 volume of
// `total_sectors`: 4, doubled while the volume would pass 65,524 clusters.
// Below the smallest volume mkfs.fat makes so (16,416 sectors), the largest
// smaller size that gives 4,085 clusters; 0 when no size gives FAT16 a
// valid cluster count.
std::uint8_t vol_default_cluster_sectors(std::uint32_t total_sectors);
// Formats a FAT16 volume of any size in the window (the whole storage, or a
// partition): boot sector with real geometry fields (hidden sectors = the
// window's first sector), both tables, an empty root with the label entry.
// The volume ends on a whole track, as mkfs.fat's do (up to 62 sectors
// short of `total_sectors`); reserved sectors, tables and root are whole
// clusters, so that the clusters are aligned to their size (unless the
// request fixes them). The volume passes fsck.fat -n with no note, and
// mtools reads it as it is. Written from the volume's last sector, through
// the tables and the root, to the boot sector last: a cut format leaves no
// volume that mounts over stale tables.
// FS_OK; FS_ERR, writing nothing, when the cluster count falls outside
// 4,085 .. 65,524 or outgrows the tables, the root entries are not whole
// sectors, the cluster size is not a power of two up to 128, the
// volume passes 4 GiB (DISK_SECTOR_LIMIT), or the label cannot be stored;
// FS_ERR when a write fails. The largest volume made has 65,524 clusters of
// 64 KiB (about 4 GiB). Mount with fs_init afterwards.
std::uint8_t vol_format(const FormatRequest& request);

// The mounted volume as `info` reports it.
struct VolumeInfo {
    std::uint32_t total_sectors;
    std::uint32_t hidden_sectors;
    std::uint32_t reserved_sectors;
    std::uint32_t fat_count;
    std::uint32_t sectors_per_fat;
    std::uint32_t root_entry_count;
    std::uint32_t sectors_per_cluster;
    std::uint32_t cluster_count;
    std::uint32_t free_clusters;
    std::uint32_t volume_id;
    char label[12];                     // the root's label entry, else the boot sector's; NUL-ended
};
// FS_OK, or FS_ERR when no volume is mounted or its table cannot be read.
std::uint8_t vol_describe(VolumeInfo& info);

// ---- directories ----------------------------------------------------------
// Paths are UTF-8 texts: "C:\A\B" (drive C: to F:), "\A\B" from the root, or
// "A\B" from the current folder. The limit of 259 UTF-16 units counts the
// path from the root's backslash: "C:\A\B" and "\A\B" both count 4 units,
// and a relative path counts the current folder's path, a backslash and
// itself. What a path within it names can be made, entered (the current
// folder is kept with its "C:" prefix, 261 units at most), listed, walked,
// opened and removed alike; a longer path fails with FS_ERR. Elements are
// matched whole, ignoring case by Unicode's simple upper-case mapping over the
// Basic Multilingual Plane, against an entry's long name and its 8.3 name (an
// alias included). "." and ".." are never elements. A long name that holds a
// character FAT forbids in one, or that is "." or "..", is no name: its entry
// goes by its 8.3 name, as if the slots were not there. A read that fails on
// the way fails the operation.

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
// none. A new name that differs from the file's own full name only in case
// changes the case stored, and the 8.3 name stays as it is: a spelling
// whose short form would differ from it is stored as a long name over it.
// FS_ERR for a folder, an open file, a name another entry of the folder
// holds (or the file's own alias), or an unstorable name.
std::uint8_t file_rename(const char* old_path, const char* new_path);
// `up` 0: makes the folder `path` names the current folder (path, cluster
// and flag change together); FS_ERR when it does not resolve to a folder or
// its path would pass the limit (259 units without the drive prefix). `up` non-zero: goes to the parent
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
// limit (counted, as every path is, without the drive prefix) are returned
// but not entered; one walk enters no more folders than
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

// Date and time fields of an entry, as port.h's FatTimestamp holds them.
struct EntryDetails {
    std::uint32_t size;
    std::uint8_t attr;
    std::uint16_t created_date;
    std::uint16_t created_time;
    std::uint8_t created_hundredths;
    std::uint16_t modified_date;
    std::uint16_t modified_time;
    std::uint16_t accessed_date;
    // The entry's first cluster as stored (0 for an empty file), and the
    // place of its short entry: the volume's sector number and the byte
    // offset in it. Two paths that give the same place name the same entry.
    std::uint32_t first_cluster;
    std::uint32_t entry_sector;
    std::uint32_t entry_offset;
};
// The entry that `path` names (file or folder; "\" or "C:\" is the root:
// attribute ATTR_DIRECTORY, everything else 0, the place fields included).
// FS_OK or FS_ERR.
std::uint8_t fs_stat(const char* path, EntryDetails& details);
// The entry that the last dir_list_next or walk_next returned with FS_OK,
// asked right after it (any operation that resolves a path in between
// moves what this reads). FS_OK, or FS_ERR when there is none.
std::uint8_t dir_listed_details(EntryDetails& details);
// Moves a file or a folder to `new_path`: another folder, another name, or
// both (the name stored as given). The entry keeps its clusters, size,
// attributes and times; a folder's ".." is pointed at its new parent. The new
// entry is written before the old one is marked, so a power cut leaves it
// under one name or both. A new name that only changes the case of the
// entry's own full name in its folder changes the case stored, as
// file_rename does. FS_ERR, writing nothing, for the root, an open file, the
// current folder or one above it, a name another entry of the target folder
// holds (or the entry's own alias), a target folder inside the moved folder,
// an unstorable name, and a folder holding any entry whose path would then
// pass the path limit (its subtree is read first, within the bounds that the
// walk keeps; a damaged subtree refuses the move).
std::uint8_t fs_move(const char* old_path, const char* new_path);
// Replaces the file `target` by the file `source`, anywhere on the volume:
// the target keeps its name, place and attribute and takes the source's
// clusters, size and times; the source's name is gone; the target's old
// clusters are released. Three steps, in this order: the target's short
// entry is rewritten in one sector write, then the source's entry and its
// long-name slots are marked free, then the old chain is released. So a
// power cut or a kill at any point leaves the target with its old bytes or
// its new bytes, whole: between the first two writes, two entries name the
// new chain (as a rename cut between its writes leaves them), and the old
// chain is lost clusters until released; fsck.fat repairs both. FS_ERR,
// writing nothing, when either path does not resolve to a file, either is
// open, or both name the same entry; FS_ERR when a write fails, with the
// target whole (its old entry is written back when the source still stands).
std::uint8_t file_replace(const char* source, const char* target);

// ---- files ------------------------------------------------------------------
// An open file is read and written through its slot's window: the sectors
// around the position, loaded from the chain and written back whole. Each
// slot has a one-sector window of the library's own; a program that moves
// larger pieces hands each slot a buffer of whole sectors (up to 128), and
// the file then takes one chain walk and one write-back per window instead
// of per sector. An empty span gives the slot back its own window. The
// buffers must outlive their use. FS_OK; FS_ERR, changing neither slot,
// when a buffer is not whole sectors or is larger, or a slot is open.
std::uint8_t fs_use_file_windows(std::span<std::uint8_t> slot0, std::span<std::uint8_t> slot1);
// Opens a file (never a folder) at position 0 and loads its first window.
// Returns the slot, 0 .. MAX_OPEN_FILES - 1, or NO_SLOT when the path does
// not resolve to a file, no slot is free, or its first sector cannot be
// read. A file already open in the other slot is opened read-only there.
std::uint8_t file_open(const char* path);
// Opens for reading the file whose entry a listing or the walk returned
// (dir_listed_details, fs_stat), by the entry's place rather than by its
// name: two entries a damaged folder shows under one name are each opened
// as themselves. NO_SLOT when the entry there is no longer that live file
// (same first cluster and size), no slot is free, or a read fails. The slot
// is read-only.
std::uint8_t file_open_listed(const EntryDetails& listed);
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
