// Files: open-file slots, the sector window, seek, read and write.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "fat16.h"

namespace fat16 {

inline constexpr std::uint32_t WINDOW_NOT_LOADED = 0xFFFF;

struct FileSlot {
    std::uint8_t in_use;
    std::uint32_t window_sector;   // file sector index of the window's first piece
    // Where the last write-back and the last load walk stopped in the chain,
    // and the index of that cluster in it: the next walk of that kind starts
    // there instead of at the first cluster.
    std::uint32_t flush_cluster;
    std::uint32_t flush_index;
    std::uint32_t load_cluster;
    std::uint32_t load_index;
    // Whole sectors of the file from window_sector on: the library's own
    // one-sector buffer, or one the program handed (fs_use_file_windows).
    std::span<std::uint8_t> window;
    std::uint32_t size;
    std::uint32_t position;
    std::uint32_t first_cluster;
    std::uint8_t read_only;
    std::uint8_t dirty;
    std::uint32_t entry_sector;    // the file's short entry: its identity while open
    std::uint32_t entry_offset;
};

extern std::array<FileSlot, MAX_OPEN_FILES> file_slots;

std::uint8_t slot_acquire();
std::uint8_t slot_release(std::uint8_t slot);
// Whether a slot other than `skip` holds the file whose short entry lies at
// (entry_sector, entry_offset).
bool file_is_open(std::uint32_t entry_sector, std::uint32_t entry_offset,
                          std::uint8_t skip);
std::uint8_t file_load_window(std::uint8_t slot);
std::uint8_t file_flush(std::uint8_t slot);

}  // namespace fat16
