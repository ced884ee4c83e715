// Sector device: transfers as the library sees them, served by the attached
// port (port.h) within the volume's window.
#pragma once

#include <cstdint>

#include "engine.h"
#include "fat16.h"
#include "port.h"
#include "records.h"  // the little-endian helpers, used with every sector read

namespace fat16 {


// Moves the run of `count` sectors from the volume's sector `first` on
// (disk_read_sector's numbering) in one call to the port; `buffer` holds
// count * 512 bytes. The run is checked against the window as a whole: one
// that leaves it fails without reaching the port. A run of 0 sectors moves
// nothing and succeeds. FS_OK, or FS_ERR with the volume's fault and port error set; a failed write
// may have written any prefix of the run.
std::uint8_t disk_read_sectors(VolumeState& v, std::uint8_t* buffer, std::uint32_t first, std::uint32_t count);
std::uint8_t disk_write_sectors(VolumeState& v, const std::uint8_t* buffer, std::uint32_t first, std::uint32_t count);
// One sector of the cache's write-back: disk_write_sectors without the
// cache's coherence, which the slot written back needs no more than the
// bytes it already holds.
std::uint8_t disk_write_back_sector(VolumeState& v, const std::uint8_t* bytes, std::uint32_t sector);
// Makes every earlier write durable: FS_OK when the port has none to do (no
// sync), FS_ERR with the volume's fault and port error set when it fails or no port is attached.
std::uint8_t disk_sync(VolumeState& v);
// Reads the storage's own `sector`, whatever window is set (a partition
// table lies outside every partition).
std::uint8_t disk_read_storage_sector(VolumeState& v, SectorBuffer buffer, std::uint32_t sector);
// The attached storage's size in sectors, as its port tells it now; 0 with
// no port attached.
std::uint32_t disk_storage_sectors(const VolumeState& v);

// Confines the volume to the `count` sectors of the storage that start at
// `first` (a partition): the library's sector n is then the port's sector
// first + n, and a transfer at or past `count` (or past the port's last
// sector number) fails without reaching the port, so nothing outside the
// window is ever written. Attaching a port resets the window to the whole
// storage.
void disk_set_window(VolumeState& v, std::uint32_t first, std::uint32_t count);
// The port's sector number of the window's first sector.
std::uint32_t disk_window_first(VolumeState& v);

// The present moment from the installed clock, or all zeros without one.
FatTimestamp fs_clock_now(VolumeState& v);

}  // namespace fat16
