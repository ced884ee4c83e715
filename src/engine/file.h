// Files: the sector window, seek, read and write, on objects the caller owns.
#pragma once

#include <cstdint>

#include "engine.h"
#include "fat16.h"

namespace fat16 {

inline constexpr std::uint32_t WINDOW_NOT_LOADED = 0xFFFF;

// Whether a file other than `skip` is open on `v` at the short entry
// (entry_sector, entry_offset): such a file is neither deleted, renamed,
// moved nor replaced.
bool file_is_open(VolumeState& v, std::uint32_t entry_sector, std::uint32_t entry_offset,
                  const FileState* skip = nullptr);
std::uint8_t file_load_window(FileState& file);
std::uint8_t file_flush(FileState& file);

}  // namespace fat16
