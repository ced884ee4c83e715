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

// The host's error number behind the last failure to open, create or resize
// the image file or to transfer a sector of it; 0 when the host gave none (a
// transfer past the file's end). The programs name it in their messages.
// Beside the host's own numbers, the image device sets:
//   EWOULDBLOCK  the image is locked by another open of it (another process):
//                "the image is in use by another process"
//   EISDIR       the path names a folder
//   ENOTBLK      the path names neither a regular file nor a block device
//                (a FIFO, a character device such as /dev/zero, a socket)
//   EIO          a mapped sector is no longer inside the file: another
//                program shrank the image while it was open
//   EFBIG        a write would grow the programs' image past DISK_SECTOR_LIMIT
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
// keeps its length: a write past its end fails, as on a block device. A
// sparse image's holes stay holes until they are written. FS_OK, or FS_ERR
// with the host's reason in `disk_host_error`: EISDIR for a folder, ENOTBLK
// for anything else that is neither a regular file nor a block device (a
// FIFO is refused at once, never waited on).
// The image is locked until disk_close_image, with a lock on the open file
// (flock): READ_WRITE exclusively, READ_ONLY shared, so readers run side by
// side and a writer runs alone. Nothing waits: when another open of the
// image holds a conflicting lock, FS_ERR at once with EWOULDBLOCK. A host
// file system that keeps no locks serves the image unlocked.
std::uint8_t disk_open_image_at(const char* path, ImageAccess access);
// Creates a new image file at `path` of `sectors` zero sectors, its blocks
// reserved, and opens it read-write, locked as disk_open_image_at locks it.
// FS_ERR with the host's reason when the file exists or cannot be made whole
// (a half-made file is removed).
std::uint8_t disk_create_image_at(const char* path, std::uint32_t sectors);
// Sets the length of the open read-write image file to exactly `sectors`
// sectors, in place: the same file (inode, mode, owner, links to it) and the
// same lock. Growing reserves the new blocks as a new image's are; shrinking
// drops what lies past the new end. FS_OK; FS_ERR with the host's reason:
// EBADF with no image open, EROFS for a read-only one, EINVAL for 0 sectors,
// ENOSPC (or EFBIG) when the host cannot give the new part, the file then
// keeping its old length. A block device keeps its size: FS_OK when
// `sectors` fits it, EINVAL otherwise.
std::uint8_t disk_set_image_sectors(std::uint32_t sectors);
// The open image's length in whole sectors (0 when none is open; 2^32 - 1
// for a larger one).
std::uint32_t disk_image_sectors();

// Releases the image file after making everything written to it durable
// (msync and fsync), and its lock. FS_OK, or FS_ERR with the host's reason
// when it could not be made durable; the image is released either way.
std::uint8_t disk_close_image();

// True while the image file is served through a mapping; false when the host
// refused one and every transfer is a positioned read or write. While it is
// mapped, a SIGBUS handler is installed (the previous one is restored by
// disk_close_image): a page of the mapping that the host cannot supply (the
// file shrunk by another program, a hole a full disk cannot back) fails that
// one transfer instead of ending the program. Any other SIGBUS is passed to
// the previous handler.
bool disk_image_mapped();

}  // namespace fat16
