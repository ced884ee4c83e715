// The host's two ports (port.h): the image file, mapped into memory, and an
// in-memory test device with transfer counters and fault injection. Neither
// is part of a firmware build.
#pragma once

#include <cstdint>
#include <limits>
#include <span>

#include "disk.h"

namespace fat16 {

// The image file's port. disk_open_image attaches it when no other port is
// attached.
extern const SectorPort IMAGE_PORT;

// The host's error number behind the last failure to open or create the
// image file or to transfer a sector of it; 0 when the host gave none (a
// transfer past the file's end). The programs name it in their messages.
extern int disk_host_error;

// An image held in memory, owned by the caller. While attached, every sector
// transfer goes to it instead of the image file.
struct TestDevice {
    std::span<std::uint8_t> image;            // whole sectors; a transfer past its end fails
    std::span<std::uint32_t> sector_reads;    // optional, one counter per sector
    std::span<std::uint32_t> sector_writes;   // optional, one counter per sector
    std::uint64_t reads = 0;                  // read transfers attempted
    std::uint64_t writes = 0;                 // write transfers attempted
    std::uint64_t fail_read_at = 0;           // the n-th read (1-based) fails; 0: never
    std::uint64_t fail_write_at = 0;          // the n-th write (1-based) fails; 0: never
    std::uint64_t fail_every_read_from = 0;   // reads from the n-th on fail; 0: never
    std::uint64_t fail_every_write_from = 0;  // writes from the n-th on fail; 0: never
    // Writes that land before the power goes; later writes are silently
    // dropped (they report success, as a cut device would not be asked again).
    std::uint64_t power_cut_after = std::numeric_limits<std::uint64_t>::max();
    std::uint64_t dropped_writes = 0;
};

// Attaches a test device (nullptr detaches it; transfers then go to the image
// file again). The device must outlive its attachment.
void disk_use_test_device(TestDevice* device);

// How an image opened by path may be used.
enum class ImageAccess : std::uint8_t { READ_WRITE, READ_ONLY };
// Opens the image file (or block device) at `path`, never creating it, and
// attaches it when no other port is attached. READ_ONLY maps it for reading
// only and refuses every write with FS_ERR: not one byte of the file, nor
// its modification time, changes (a write fails with EROFS). The image
// keeps its length: a write past its end fails, as on a block device. FS_OK,
// or FS_ERR with the host's reason in `disk_host_error` (ENOTBLK for what is
// neither a regular file nor a block device).
std::uint8_t disk_open_image_at(const char* path, ImageAccess access);
// Creates a new image file at `path` of `sectors` zero sectors, its blocks
// reserved, and opens it read-write. FS_ERR with the host's reason when the
// file exists or cannot be made whole (a half-made file is removed).
std::uint8_t disk_create_image_at(const char* path, std::uint32_t sectors);
// The open image's length in whole sectors (0 when none is open).
std::uint32_t disk_image_sectors();

// Releases the image file after making everything written to it durable
// (msync and fsync). FS_OK, or FS_ERR with the host's reason when it could
// not be made durable; the image is released either way.
std::uint8_t disk_close_image();

// True while the image file is served through a mapping; false when the host
// refused one and every transfer is a positioned read or write.
bool disk_image_mapped();

}  // namespace fat16
