// The programs' functions: each is the engine's operation on the default
// volume, a file slot being one of two file objects kept here.
#include "programs.h"

#include <algorithm>
#include <array>

#include "dir.h"
#include "disk.h"
#include "file.h"

namespace fat16 {

namespace {

// The single volume behind the functions below. They share its state, so the entry that
// dir_listed_details reads from its found field is the one left by the latest call that set it.
VolumeState default_state{};
// A slot is free exactly while its volume pointer is null; open_slot and free_slot both go by that
// and no separate flag is kept.
std::array<FileState, MAX_OPEN_FILES> slots{};
// Each slot's own one-sector window, or the larger one the program handed.
std::array<std::array<std::uint8_t, SECTOR_SIZE>, MAX_OPEN_FILES> own_windows{};
// These are views, not storage. The list names two windows, so a larger MAX_OPEN_FILES would need
// more entries here, or the added slots would start with an empty window.
std::array<std::span<std::uint8_t>, MAX_OPEN_FILES> windows{std::span<std::uint8_t>(own_windows[0]),
                                                           std::span<std::uint8_t>(own_windows[1])};
// The largest window a program may hand a slot.
constexpr std::uint32_t MAX_WINDOW_SECTORS = 128;
// The position of a listing and of a walk is kept between calls, one of each, so starting a second
// listing loses the place of the first. A walk has its own state and does not disturb it.
ListingState listing{};
WalkState walk{};

// Returns null both for a number out of range and for a slot with no open file, so callers need
// one test. The range is checked first because slots[slot] may not be indexed otherwise.
FileState* open_slot(std::uint8_t slot) {
    if (slot >= MAX_OPEN_FILES || slots[slot].volume == nullptr) return nullptr;
    return &slots[slot];
}

// The lowest free slot, or NO_SLOT.
std::uint8_t free_slot() {
    // Finding a slot does not reserve it: it stays free until an open sets its volume, so two
    // searches with no open between them give the same number.
    for (std::uint8_t i = 0; i < MAX_OPEN_FILES; ++i) {
        if (slots[i].volume == nullptr) return i;
    }
    return NO_SLOT;
}

}  // namespace

VolumeState& default_volume() { return default_state; }
// A reference cannot say "none", so a number out of range gives slot 0. Whether the slot is open
// is not checked here.
FileState& program_file(std::uint8_t slot) { return slots[slot < MAX_OPEN_FILES ? slot : 0]; }

// Passing default_state selects the engine's overload of the same name. Without that argument the
// call would choose this function again and recurse without end; the same holds for the wrappers
// below.
void disk_attach_port(const SectorPort* port) { disk_attach_port(default_state, port); }
void fs_set_clock(ClockHook clock) { fs_set_clock(default_state, clock); }

std::uint8_t disk_read_sector(SectorBuffer buffer, std::uint32_t sector) {
    return disk_read_sector(default_state, buffer, sector);
}
std::uint8_t disk_write_sector(ConstSectorBuffer buffer, std::uint32_t sector) {
    return disk_write_sector(default_state, buffer, sector);
}

std::uint8_t vol_format_if_blank(StartReport report) { return vol_format_if_blank(default_state, report); }
std::uint8_t vol_format_if_blank(std::uint8_t drive_index, std::uint8_t type_code, std::uint32_t total_sectors) {
    return vol_format_if_blank(default_state, drive_index, type_code, total_sectors);
}

std::uint8_t fs_init(MountOptions options) { return fs_init(default_state, options); }

// Checks both slots before changing either, so a refusal leaves both windows as they were. The
// spans are kept, not copied: the caller's memory must outlive its use as a window. An empty span
// gives the slot its own one-sector window back.
std::uint8_t fs_use_file_windows(std::span<std::uint8_t> slot0, std::span<std::uint8_t> slot1) {
    const std::span<std::uint8_t> given[MAX_OPEN_FILES] = {slot0, slot1};
    for (std::uint8_t slot = 0; slot < MAX_OPEN_FILES; ++slot) {
        const std::size_t bytes = given[slot].size();
        // Whole sectors only: 128 sectors pass, 129 are refused, and so is one sector plus a byte.
        // An empty span passes, as 0 is a multiple of anything.
        if (bytes % SECTOR_SIZE != 0 || bytes > MAX_WINDOW_SECTORS * SECTOR_SIZE) return FS_ERR;
        // An open file's bytes live in its window.
        if (slots[slot].volume != nullptr) return FS_ERR;
    }
    for (std::uint8_t slot = 0; slot < MAX_OPEN_FILES; ++slot) {
        windows[slot] = given[slot].empty() ? std::span<std::uint8_t>(own_windows[slot]) : given[slot];
    }
    return FS_OK;
}
std::uint8_t vol_get_info(char drive_letter, std::uint32_t& capacity, std::uint32_t& free_space) {
    return vol_get_info(default_state, drive_letter, capacity, free_space);
}
std::uint8_t disk_read_partitions(PartitionTable& table) { return disk_read_partitions(default_state, table); }
bool disk_partition_is_fat16(const PartitionEntry& entry) { return disk_partition_is_fat16(default_state, entry); }
std::uint8_t disk_use_partition(std::uint8_t index) { return disk_use_partition(default_state, index); }
std::uint8_t vol_format(const FormatRequest& request) { return vol_format(default_state, request); }
std::uint8_t vol_describe(VolumeInfo& info) { return vol_describe(default_state, info); }

std::uint8_t dir_make(const char* path) { return dir_make(default_state, path); }
std::uint8_t file_create(const char* path) { return file_create(default_state, path); }
std::uint8_t file_delete(const char* path) { return file_delete(default_state, path); }
std::uint8_t dir_remove(const char* path) { return dir_remove(default_state, path); }
std::uint8_t file_rename(const char* old_path, const char* new_path) {
    return file_rename(default_state, old_path, new_path);
}
std::uint8_t fs_move(const char* old_path, const char* new_path) { return fs_move(default_state, old_path, new_path); }
std::uint8_t file_replace(const char* source, const char* target) {
    return file_replace(default_state, source, target);
}
std::uint8_t dir_change(const char* path, std::uint8_t up) { return dir_change(default_state, path, up); }
std::uint8_t fs_stat(const char* path, EntryDetails& details) { return fs_stat(default_state, path, details); }

// A resume of 0 starts the listing and 1 continues it from the position held in listing.
std::uint8_t dir_list_next(EntryText text, std::uint8_t resume, std::uint8_t& attr) {
    return dir_list_next(default_state, listing, text, resume, attr);
}
std::uint8_t walk_next(EntryText text, std::uint8_t resume, std::uint8_t& attr) {
    return walk_next(default_state, walk, text, resume, attr);
}
std::uint8_t file_find(char* name, std::uint8_t anywhere, EntryText text) {
    return file_find(default_state, name, anywhere, text);
}
// The entry a listing, the walk or a search returned last.
std::uint8_t dir_listed_details(EntryDetails& details) { return details_at(default_state, default_state.found, details); }

std::uint8_t file_open(const char* path) {
    const std::uint8_t slot = free_slot();
    // The NO_SLOT test must come first, since it keeps NO_SLOT from being used as an index. A full
    // table and a failed open both return NO_SLOT, so the caller cannot tell them apart. The
    // window is handed over here, at open time.
    if (slot == NO_SLOT || file_open_existing(default_state, slots[slot], windows[slot], path, false) != FS_OK) {
        return NO_SLOT;
    }
    return slot;
}
std::uint8_t file_open_listed(const EntryDetails& listed) {
    const std::uint8_t slot = free_slot();
    // Same order as in file_open, but the file is named by an entry's details instead of a path.
    if (slot == NO_SLOT || file_open_listed(default_state, slots[slot], windows[slot], listed) != FS_OK) {
        return NO_SLOT;
    }
    return slot;
}
std::uint8_t file_close(std::uint8_t slot) {
    FileState* f = open_slot(slot);
    return f != nullptr ? file_close(*f) : FS_ERR;
}
std::uint8_t file_seek(std::uint8_t slot, std::int32_t offset, std::uint8_t origin) {
    FileState* f = open_slot(slot);
    return f != nullptr ? file_seek(*f, offset, origin) : FS_ERR;
}
std::uint32_t file_read(std::uint8_t slot, std::uint8_t* buffer, std::uint32_t count) {
    FileState* f = open_slot(slot);
    // A slot that is not open yields 0, the same count as a read that moved nothing.
    return f != nullptr ? file_read(*f, buffer, count) : 0;
}
// A written sector is in the image when the call returns: each write ends
// with a sync, and counts only the bytes the sync stored.
std::uint32_t file_write(std::uint8_t slot, const std::uint8_t* buffer, std::uint32_t count) {
    FileState* f = open_slot(slot);
    if (f == nullptr) return 0;
    // Taken before the write, because after a failed sync only the distance the position has moved
    // from here tells how much was stored.
    const std::uint32_t start = f->position;
    const std::uint32_t written = file_write(*f, buffer, count);
    if (file_sync(*f) == FS_OK) return written;
    // With a start of 1000 and 600 bytes written, a position of 1200 after the failed sync gives
    // min(600, 200) = 200. The comparison guards the unsigned subtraction: at position 900 it
    // would wrap to a huge number and min would report all 600.
    return f->position > start ? std::min(written, f->position - start) : 0;
}
std::uint8_t file_size(std::uint8_t slot, std::uint32_t& size) {
    FileState* f = open_slot(slot);
    // Unlike close and seek, which answer FS_ERR, this reports a slot with no open file as
    // FS_NOT_OPEN and leaves size untouched.
    return f != nullptr ? file_size(*f, size) : FS_NOT_OPEN;
}

}  // namespace fat16
