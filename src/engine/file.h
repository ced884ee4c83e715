// Files: the sector window, seek, read and write, on objects the caller owns.
#pragma once

#include <cstdint>

#include "engine.h"
#include "fat16.h"

namespace fat16 {

// The window of a file that has loaded none yet, or lost the one it had.
inline constexpr std::uint32_t WINDOW_NOT_LOADED = 0xFFFFFFFF;

// Whether a file other than `skip` is open on `v` at the short entry
// (entry_sector, entry_offset): such a file is neither deleted, renamed,
// moved nor replaced.
bool file_is_open(VolumeState& v, std::uint32_t entry_sector, std::uint32_t entry_offset,
                  const FileState* skip = nullptr);
// file_open of a file that exists (any mode but CREATE_NEW): the programs'
// open, which makes no file and so links none of the making.
std::uint8_t file_open_existing(VolumeState& v, FileState& file, std::span<std::uint8_t> window, const char* path,
                                bool read_only);
// Loads the window that holds the file's position (its bytes not yet stored
// written back first).
std::uint8_t file_load_window(FileState& file);
// Writes the window's bytes not yet stored to the file's chain (grown as
// they need), without its entry: file_sync records the entry.
std::uint8_t file_flush(FileState& file);

}  // namespace fat16
