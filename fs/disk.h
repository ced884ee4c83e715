// Sector device: the two sector primitives as the library sees them, served
// by the attached port (port.h) within the volume's window.
#pragma once

#include <cstdint>

#include "fat16.h"
#include "port.h"
#include "records.h"  // the little-endian helpers, used with every sector read

namespace fat16 {

// Largest sector number the device addresses: sector x 512 must stay a
// non-negative 32-bit file offset.
inline constexpr std::uint32_t DISK_SECTOR_LIMIT = 4194304;

// Set by either primitive whenever a transfer fails. Operations that must not
// take a failed read for an absent entry clear it first and test it after.
extern bool disk_fault;

// The port that transfers go to, or nullptr.
const SectorPort* disk_attached_port();

// Confines the volume to the `count` sectors of the storage that start at
// `first` (a partition): the library's sector n is then the port's sector
// first + n, and a transfer at or past `count` fails without reaching the
// port, so nothing outside the window is ever written. Attaching a port
// resets the window to the whole storage.
void disk_set_window(std::uint32_t first, std::uint32_t count);
// The port's sector number of the window's first sector.
std::uint32_t disk_window_first();

// The present moment from the installed clock, or all zeros without one.
FatTimestamp fs_clock_now();

}  // namespace fat16
