// The library for C++ callers: a volume, the files open on it, a listing of
// a folder and a walk of the tree, as objects that own their state (no heap,
// no exceptions) and answer with results that carry what went wrong.
//
// Every object holds the engine's state for it as a member, so it lives
// where its caller puts it (a global, the stack, inside another object).
// None can be copied or moved: a volume is pointed at by the files open on
// it, and an open file is linked into its volume's list by its address.
// Files, listings and walks must not outlive their volume; a volume that
// ends with files still open closes them (each synced).
//
// Paths are UTF-8 texts, "C:\A\B", "\A\B" or "A\B" (from the current folder),
// elements matched ignoring case; each is copied with its terminator into a
// bounded buffer on the stack, so a path of more than MAX_PATH_BYTES - 1 bytes
// is refused with Error::path_too_long before the volume is asked.
// One object is used by one thread at a time, like the storage's port.
#pragma once

#include <array>
#include <cstdint>
#include <iterator>
#include <span>
#include <string_view>

#include "engine.h"

namespace fat16 {

// Why an operation failed. Each is what the library found at the point of
// failure, never a guess made afterwards.
enum class Error : std::uint8_t {
    none,               // no failure
    not_found,          // an element of the path names no entry (a missing partition too)
    exists,             // another entry holds the name (full, 8.3 or alias; any case)
    not_a_folder,       // the path goes through, or names, a file where a folder is needed
    not_a_file,         // the path names a folder (or the root) where a file is needed
    not_empty,          // the folder to remove holds entries
    volume_full,        // no free cluster left
    folder_full,        // the folder has no free slot and cannot grow: the root area (its
                        // size is fixed), or a folder whose chain breaks off
    name_not_storable,  // FAT cannot store the name (empty, ".", "..", a trailing dot
                        // or space, a forbidden character, over 255 units, not UTF-8)
    path_too_long,      // the path (or one the operation would make) passes 259 units
    in_use,             // an open file, or the current folder or one above it
    damaged_volume,     // what the volume holds cannot be served (its boot sector, a chain, a folder)
    io_error,           // the port failed a transfer; Status::port_error() is its code
    not_mounted,        // no volume is mounted
    invalid_argument,   // a request no volume could grant (a bad seek, a malformed path,
                        // a window not of whole sectors, the root as an entry, ...)
};

// The name of an error, for messages ("not_found", ...).
constexpr std::string_view error_name(Error error) {
    constexpr std::string_view names[] = {"none",          "not_found",     "exists",        "not_a_folder",
                                          "not_a_file",    "not_empty",     "volume_full",   "folder_full",
                                          "name_not_storable", "path_too_long", "in_use",    "damaged_volume",
                                          "io_error",      "not_mounted",   "invalid_argument"};
    const auto at = static_cast<std::uint8_t>(error);
    return at < std::size(names) ? names[at] : std::string_view("unknown");
}

// An operation's outcome: success, or an Error with, for io_error, the code
// the port gave (the host's errno on the host; 0 when the run fell outside
// the storage or no port was given).
class [[nodiscard]] Status {
public:
    constexpr Status() = default;
    constexpr explicit Status(Error error, PortError port_error = PORT_OK) : error_(error), port_error_(port_error) {}
    constexpr bool ok() const { return error_ == Error::none; }
    constexpr explicit operator bool() const { return ok(); }
    constexpr Error error() const { return error_; }
    constexpr PortError port_error() const { return port_error_; }
    friend constexpr bool operator==(const Status& a, const Status& b) = default;
    friend constexpr bool operator==(const Status& a, Error b) { return a.error_ == b; }

private:
    Error error_ = Error::none;
    PortError port_error_ = PORT_OK;
};

// A value, or the Status of the failure that left none. `T` must be
// default-constructible; value() of a failed result is that default value.
template <class T>
class [[nodiscard]] Result {
public:
    constexpr Result(T value) : value_(value) {}
    // A failure; a Status that is ok() here makes a result holding T{}.
    constexpr Result(Status failure) : status_(failure) {}
    constexpr bool ok() const { return status_.ok(); }
    constexpr explicit operator bool() const { return ok(); }
    constexpr const T& value() const { return value_; }
    constexpr const T& operator*() const { return value_; }
    constexpr const T* operator->() const { return &value_; }
    constexpr T value_or(T fallback) const { return ok() ? value_ : fallback; }
    constexpr Status status() const { return status_; }
    constexpr Error error() const { return status_.error(); }

private:
    T value_{};
    Status status_{};
};

// Where File::seek counts from.
enum class Whence : std::uint8_t { start, current, end };

// A mounted FAT16 volume on a port's storage (port.h), with its current
// folder. Holds no storage of its own: the port, and whatever it reaches,
// must outlive the mount. Destroying it closes the files still open on it
// (syncing them), then forgets the port.
class Volume {
public:
    constexpr Volume() = default;
    ~Volume();
    Volume(const Volume&) = delete;
    Volume& operator=(const Volume&) = delete;

    // Mounts the volume at the storage's sector 0 as drive C:, its root the
    // current folder. A mounted volume is let go first. in_use while files
    // are open on this volume (nothing changes); damaged_volume when sector 0
    // is no FAT16 volume this library serves (a master boot record, FAT12 or
    // FAT32, damaged parameters); io_error when it cannot be read. The port
    // stays given after a failure, for format().
    Status mount(const SectorPort& port, const MountOptions& options = {});
    // The same for partition `index` (0-3) of the master boot record at the
    // storage's sector 0: nothing outside the partition is ever read or
    // written. invalid_argument for an index above 3; not_found when sector 0
    // is no master boot record or the entry is empty, starts at sector 0 or
    // ends past the storage; io_error when the table or the partition's last
    // sector cannot be read; then as mount. After a failure of the partition
    // itself no storage stays given (format() answers not_mounted), so that
    // nothing outside a partition is ever formatted; after a failure of the
    // mount the partition stays given, for format().
    Status mount_partition(const SectorPort& port, std::uint8_t index, const MountOptions& options = {});
    // Formats the storage (or partition) the last mount was given, whether
    // or not that mount succeeded, then mounts it with that mount's options.
    // not_mounted when no mount was asked for; in_use while files are open;
    // invalid_argument for a request that gives no FAT16 volume (see
    // vol_format in fat16.h); io_error when a write fails.
    Status format(const FormatRequest& request);
    bool mounted() const { return state_.mounted; }

    // Makes an empty folder or an empty file named by the path's last
    // element. not_found / not_a_folder when the folder it goes in does not
    // resolve; exists when any entry holds the name; name_not_storable;
    // volume_full; folder_full; path_too_long; io_error.
    Status make_folder(std::string_view path);
    Status create_file(std::string_view path);
    // Deletes a closed file: not_found; not_a_file for a folder; in_use while
    // the file is open; io_error.
    Status remove_file(std::string_view path);
    // Removes an empty folder: not_found; not_a_folder for a file;
    // invalid_argument for the root; not_empty; in_use for the current
    // folder or one above it; io_error.
    Status remove_folder(std::string_view path);
    // Renames a closed file within its folder; only `new_name`'s last element
    // counts. not_found; not_a_file; in_use; exists; name_not_storable;
    // path_too_long; volume_full or folder_full (the folder cannot take the
    // longer name).
    Status rename(std::string_view path, std::string_view new_name);
    // Moves a file or a folder to `new_path` (another folder, another name
    // or both). As rename, and: invalid_argument for the root or a target
    // inside the moved folder; in_use for the current folder or one above
    // it; path_too_long when an entry inside the folder would pass the limit.
    Status move(std::string_view path, std::string_view new_path);
    // Gives the closed file `target` the bytes of the closed file `source`,
    // whose name goes (see file_replace in fat16.h). not_found; not_a_file;
    // in_use; invalid_argument when both name one entry; io_error.
    Status replace(std::string_view source, std::string_view target);
    // Makes the folder `path` names the current folder: not_found;
    // not_a_folder; path_too_long when the current folder's path would pass
    // the limit. Nothing changes on a failure.
    Status change_folder(std::string_view path);
    // Makes the current folder's parent the current folder: not_found at the
    // root, or when the current folder no longer resolves.
    Status change_to_parent();
    // The current folder's path, "C:\...", valid until it next changes.
    std::string_view current_folder() const { return dir_current(state_); }
    // The entry `path` names (the root: the folder attribute, all else 0).
    // not_found; not_a_folder; path_too_long; io_error.
    Result<EntryDetails> stat(std::string_view path);
    // The volume's geometry, free space and label: not_mounted; io_error.
    Result<VolumeInfo> describe();
    // The clock that stamps this volume's entries as they are made and its
    // files as they are written (port.h's ClockHook); nullptr, the default,
    // writes every date and time as 0. It stays through mounts and formats.
    void set_clock(ClockHook clock) { fs_set_clock(state_, clock); }
    // Gives the volume the caller's sectors as its cache of table and folder
    // sectors (empty: one sector of its own). More sectors spare reads of
    // folders and of the table. io_error when writes the old cache held
    // could not be stored (the old cache then stays).
    Status use_cache(std::span<CacheSector> sectors);
    // Stores everything written on the volume and not yet stored: the open
    // files' bytes, sizes and chains, the cached table and folder sectors;
    // then the port's sync. not_mounted; io_error.
    Status sync();

    // The engine's volume object, for the operations of engine.h that this
    // class does not wrap.
    VolumeState& state() { return state_; }

private:
    friend class File;
    friend class Dir;
    friend class Walk;
    // The failure the engine recorded in `state_` for its last operation;
    // `fallback` when it recorded none.
    Status failure(Error fallback) const;
    Status attach_and_mount(const SectorPort& port, const MountOptions& options, std::uint8_t partition);

    VolumeState state_{};
    MountOptions options_{};
    std::uint8_t partition_ = NO_PARTITION;
    static constexpr std::uint8_t NO_PARTITION = 0xFF;
};

// A file open on a volume, read and written through a window of the
// caller's: whole sectors, at least one, the caller's for as long as the
// file is open (a larger window takes fewer chain walks and write-backs).
// Any number may be open at once; all open on one file see its bytes and
// size as they are written. Closed when destroyed.
class File {
public:
    constexpr File() = default;
    ~File() { static_cast<void>(close()); }
    File(const File&) = delete;
    File& operator=(const File&) = delete;

    // Opens the file `path` names at position 0 (nothing is read until the
    // first read). A file already open in another object is opened
    // read-only, as is every file with OpenMode::READ_ONLY. OpenMode::
    // CREATE_NEW makes the file first (exists when any entry holds the name;
    // as create_file otherwise) and opens it for writing, in one pass over
    // its folder; the new entry is stored with the first sync. invalid_argument when this object
    // is open or the window is not whole sectors; not_found; not_a_file for
    // a folder; not_a_folder for a path through a file; path_too_long;
    // io_error.
    Status open(Volume& volume, std::string_view path, std::span<std::uint8_t> window,
                OpenMode mode = OpenMode::READ_WRITE);
    // Opens read-only, at position 0, the file whose entry a listing or a
    // walk gave (Entry::details), or stat: by the entry's place rather than
    // by its name, so that two entries a damaged folder shows under one name
    // are each opened as themselves. invalid_argument when this object is
    // open or the window is not whole sectors; not_mounted; not_found when
    // the entry there is no longer that live file (the first cluster and
    // size listed); io_error; damaged_volume when its chain does not reach
    // its first window.
    Status open_listed(Volume& volume, const EntryDetails& listed, std::span<std::uint8_t> window);
    // Copies bytes from the position on into `buffer`: how many, which is 0
    // only at the end of the file (or for an empty buffer). Bytes read before
    // a failure are returned; a read that can return none fails: io_error, or
    // damaged_volume when the chain ends before the size. not_mounted when
    // the file is not open.
    Result<std::uint32_t> read(std::span<std::uint8_t> buffer);
    // Writes all of `bytes` at the position, growing the file as needed (the
    // clusters are taken now, so a full volume fails this write). Whole
    // sectors of a write at least as large as the window reach the storage
    // now; the rest waits in the window, and the size reaches the file's entry
    // at the next sync or the close. On a failure the position and the size
    // cover only the bytes the file holds: volume_full; io_error; in_use for a file opened read-only because
    // another object has it open; invalid_argument for one opened
    // READ_ONLY; not_mounted when the file is not open.
    Status write(std::span<const std::uint8_t> bytes);
    // Moves the position to `offset` from the start (0 .. size - 1), from the
    // position (the result 0 .. size - 1) or from the end (-size .. 0; the
    // only way to the end, where a write appends), walking the chain to it
    // through the cached table; its bytes are read by the next read, or not
    // at all when a write fills them. invalid_argument, the position
    // unchanged, for any other; damaged_volume when the chain does not reach
    // the position; io_error when the table cannot be read.
    Status seek(std::int32_t offset, Whence whence = Whence::start);
    // The size recorded for the file; 0 when it is not open.
    std::uint32_t size() const { return state_.volume != nullptr ? state_.size : 0; }
    std::uint32_t position() const { return state_.position; }
    bool is_open() const { return state_.volume != nullptr; }
    bool read_only() const { return state_.read_only != 0; }
    // Stores the bytes written so far, then the chain, then the size in the
    // file's entry, then asks the port to sync: once it succeeds, they
    // survive a power cut. not_mounted when the file is not open; io_error.
    Status sync();
    // Syncs, then closes the file (closed even when the sync fails; its
    // failure is returned). Closing a closed file does nothing and succeeds.
    Status close();

private:
    FileState state_{};
    OpenMode mode_ = OpenMode::READ_WRITE;
};

// ---- the storage and names, before and beside a volume ----------------------------

// Reads the master boot record at sector 0 of `port`'s storage: its four
// entries as stored, however they lie (an empty entry has type 0), for the
// caller to judge. not_found when sector 0 is no master boot record (no
// signature 0x55 0xAA, a boot flag other than 0 or 0x80, or a FAT boot
// sector: a volume starting at sector 0); io_error when it cannot be read.
Result<PartitionTable> read_partition_table(const SectorPort& port);
// Whether partition `entry` of `port`'s storage holds FAT16: its type says
// so (0x04, 0x06 or 0x0E), or its first sector is a FAT16 boot sector this
// library serves. False for an empty entry, and when that sector cannot be
// read.
bool partition_is_fat16(const SectorPort& port, const PartitionEntry& entry);

// The upper-case partner every comparison of names uses: Unicode's simple
// upper-case mapping over the Basic Multilingual Plane, as PCs fold names
// (U+00E9 to U+00C9, U+03C9 to U+03A9, U+0131 to 'I'); any other value stays
// as it is, and folding twice changes nothing. Two names are one name in a
// folder when their characters fold alike, one by one.
char32_t fold_case(char32_t c);

// One entry of a listing or a walk.
struct Entry {
    // A listing: the entry's full name. A walk: its path, "C:\...". Valid
    // until the next call on the listing or the walk that gave it.
    std::string_view name;
    EntryDetails details{};
    bool is_folder() const { return (details.attr & ATTR_DIRECTORY) != 0; }
};

// A listing of one folder, entry by entry ("." and "..", long-name slots,
// deleted slots and the label passed over). Holds nothing on the volume: it
// is closed by being forgotten. It reads its folder as it stands at each
// call.
class Dir {
public:
    constexpr Dir() = default;
    ~Dir() { close(); }
    Dir(const Dir&) = delete;
    Dir& operator=(const Dir&) = delete;

    // Starts listing the folder `path` names; an empty path lists the current
    // folder. not_found; not_a_folder; path_too_long; io_error.
    Status open(Volume& volume, std::string_view path);
    // The next entry into `entry`: true with one, false at the end (and on
    // every later call). io_error when a sector could not be read (not taken
    // for the end); invalid_argument when not open.
    Result<bool> next(Entry& entry);
    void close() { volume_ = nullptr; }

private:
    Volume* volume_ = nullptr;
    ListingState listing_{};
    std::array<char, MAX_NAME_BYTES> name_{};
};

// A depth-first walk of the whole tree of a volume, a folder's entries right
// after it; the current folder is neither used nor changed. It ends on any
// volume, however damaged. Closed by being forgotten.
class Walk {
public:
    constexpr Walk() = default;
    Walk(const Walk&) = delete;
    Walk& operator=(const Walk&) = delete;

    // Starts a walk of `volume` from its root.
    void start(Volume& volume);
    // The next entry into `entry` (its name the full path): true with one,
    // false at the end. io_error for a folder that could not be read, whose
    // path `entry` then holds; the walk goes on after it at the next call.
    // invalid_argument when not started.
    Result<bool> next(Entry& entry);

private:
    Volume* volume_ = nullptr;
    WalkState walk_{};
    bool resume_ = false;
    std::array<char, ENTRY_TEXT_BYTES> text_{};
};

}  // namespace fat16
