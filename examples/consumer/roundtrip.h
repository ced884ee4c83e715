// What this example asks of the library, on whatever storage its port
// serves: a fresh volume, a file written into a folder, the file read back.
#pragma once

#include <cstdint>
#include <string_view>

#include <fat16/fat16.hpp>

namespace consumer {

// The file's bytes: lines "sample 0001" to "sample 0300", 3,600 bytes, so
// that the file spans several sectors.
inline constexpr std::uint32_t LINES = 300;
inline constexpr std::uint32_t LINE_BYTES = 12;
inline constexpr std::uint32_t FILE_BYTES = LINES * LINE_BYTES;
inline constexpr std::string_view FILE_PATH = "\\logs\\first day.txt";

// Formats the storage behind `port` (`sectors` long) as one FAT16 volume,
// writes FILE_PATH and reads it back. The failed step's name and why, or an
// empty step and an ok status when every byte came back.
struct Outcome {
    std::string_view step;
    fat16::Status status;
};
Outcome format_write_read(const fat16::SectorPort& port, std::uint32_t sectors);

}  // namespace consumer
