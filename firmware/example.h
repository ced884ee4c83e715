// What the firmware example does with its RAM disk, kept apart from the
// board's start-up so that a host test can run the very same sequence.
#pragma once

#include <cstdint>

#include "ram_disk.h"

namespace fat16::firmware {

// The steps of the example in order; run_example answers the first that
// failed, or DONE.
enum class ExampleStep : std::uint8_t {
    FORMAT,      // format the blank disk and mount it
    INFO,        // capacity and free space as formatted
    MAKE_FOLDER,
    CREATE_FILE,
    WRITE_FILE,  // written in pieces that do not match the sector size
    READ_FILE,   // read back in other pieces, every byte compared, then the end
    LIST_FOLDER, // the folder lists the file
    DONE,
};

inline constexpr const char* EXAMPLE_FOLDER = "C:\\Sensor logs";
inline constexpr const char* EXAMPLE_FILE = "C:\\Sensor logs\\Readings.txt";
inline constexpr std::uint32_t EXAMPLE_FILE_BYTES = 1300;

// The byte at `offset` of the example's file.
constexpr std::uint8_t example_byte(std::uint32_t offset) {
    return static_cast<std::uint8_t>((offset * 7 + offset / 251 + 1) & 0xFF);
}

// Whose settings the example runs with: volsmith's (its blank format, short
// names upper case) or quickmint's (its quick format, lower case kept). The
// file windows are the caller's to hand (fs_use_file_windows).
enum class ExampleSettings : std::uint8_t { VOLSMITH, QUICKMINT };

// Attaches `disk`, which must read as zeros, and runs the sequence on it.
ExampleStep run_example(RamDisk& disk, ExampleSettings settings);

// The step's name, for a report.
const char* example_step_name(ExampleStep step);

}  // namespace fat16::firmware
