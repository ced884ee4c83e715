// The host's two ports (port.h): image files, mapped into memory, and an
// in-memory test device with transfer counters and fault injection. Neither
// is part of a firmware build.
#pragma once

#include <array>
#include <cerrno>
#include <cstdint>
#include <limits>
#include <span>

#include "fat16.h"
#include "port.h"

namespace fat16 {

// How an image opened by path may be used.
enum class ImageAccess : std::uint8_t { READ_WRITE, READ_ONLY };

// An image file (or block device), owned by the caller: any number may be
// open at once, each with its own descriptor, mapping and lock, and each
// serves its own port. Its transfers answer the host's error number when the
// host gave one, and beside the host's own numbers:
//   EWOULDBLOCK  the image is locked by another open of it (another process
//                or another ImageFile): "the image is in use by another process"
//   EISDIR       the path names a folder
//   ENOTBLK      the path names neither a regular file nor a block device
//                (a FIFO, a character device such as /dev/zero, a socket)
//   EIO          a mapped sector is no longer inside the file: another
//                program shrank the image while it was open
//   EFBIG        a write would grow the programs' image past DISK_SECTOR_LIMIT
//   ENXIO        a read of a sector the file does not hold whole (error() 0)
//   EBADF        a transfer with no image open (error() 0)
// One object is used by one thread at a time, like the library.
class ImageFile {
public:
    constexpr ImageFile() = default;
    ~ImageFile() { close(); }
    ImageFile(const ImageFile&) = delete;
    ImageFile& operator=(const ImageFile&) = delete;

    // Opens the image file (or block device) at `path`, never creating it,
    // after closing whatever this object had open. READ_ONLY maps it for
    // reading only and refuses every write: not one byte of the file, nor its
    // modification time, changes (a write fails with EROFS). The image keeps
    // its length: a write past its end fails, as on a block device. A sparse
    // image's holes stay holes until they are written. FS_OK, or FS_ERR with
    // the host's reason in error(): EISDIR for a folder, ENOTBLK for anything
    // else that is neither a regular file nor a block device (a FIFO is
    // refused at once, never waited on).
    // The image is locked until close, with a lock on the open file (flock):
    // READ_WRITE exclusively, READ_ONLY shared, so readers run side by side
    // and a writer runs alone. Nothing waits: when another open of the image
    // holds a conflicting lock, FS_ERR at once with EWOULDBLOCK. A host file
    // system that keeps no locks serves the image unlocked.
    std::uint8_t open_at(const char* path, ImageAccess access);
    // Creates a new image file at `path` of `sectors` zero sectors, its blocks
    // reserved, and opens it read-write, locked as open_at locks it. FS_ERR
    // with the host's reason when the file exists or cannot be made whole (a
    // half-made file is removed).
    std::uint8_t create_at(const char* path, std::uint32_t sectors);
    // The programs' image: "fat16.img" in the working folder, opened or
    // created at its full size (IMAGE_SECTORS), as disk_open_image (fat16.h)
    // describes; it grows when a write lands past its end.
    std::uint8_t open_program_image(StartReport report);
    // Sets the length of the open read-write image to exactly `sectors`
    // sectors, in place: the same file (inode, mode, owner, links to it) and
    // the same lock. Growing reserves the new blocks as a new image's are;
    // shrinking drops what lies past the new end. FS_OK; FS_ERR with the
    // host's reason: EBADF with no image open, EROFS for a read-only one,
    // EINVAL for 0 sectors, ENOSPC (or EFBIG) when the host cannot give the
    // new part, the file then keeping its old length. A block device keeps
    // its size: FS_OK when `sectors` fits it, EINVAL otherwise.
    std::uint8_t set_sectors(std::uint32_t sectors);
    // The image's length in whole sectors (0 when none is open; 2^32 - 1 for
    // a larger one).
    std::uint32_t sectors() const;
    // Makes everything written to the image durable (msync and fsync): FS_OK,
    // or FS_ERR with the host's reason. Nothing to do for a read-only image.
    std::uint8_t sync();
    // Releases the image after making it durable (sync), and its lock. FS_OK,
    // or FS_ERR with the host's reason when it could not be made durable; the
    // image is released either way. Closing a closed object does nothing.
    std::uint8_t close();
    // True while the image is served through a mapping; false when the host
    // refused one and every transfer is a positioned read or write. While any
    // image is mapped, a SIGBUS handler is installed (the previous one is
    // restored when the last mapping goes): a page of a mapping that the host
    // cannot supply (the file shrunk by another program, a hole a full disk
    // cannot back) fails that one transfer instead of ending the program. Any
    // other SIGBUS is passed to the previous handler.
    bool mapped() const { return map_ != nullptr; }
    // The port serving this image, valid while the object lives; it works
    // whether or not an image is open (with none, every transfer fails).
    // Inline, so that a caller forwarding to it calls the image directly.
    // It has no sync: the mapping's writes reach the file in the order they
    // were made however the program ends, so the library's ordering needs
    // none, and a sync after every step would cost an msync and an fsync
    // each. The image is made durable by sync() and by its close.
    SectorPort port() { return SectorPort{port_read, port_write, nullptr, port_sectors, this}; }
    // The host's error number behind the last failure to open, create, resize,
    // sync or close the image or to transfer a run of it; 0 when the host gave
    // none (a transfer past the file's end, or with no image open).
    int error() const { return error_; }

private:
    struct Mode {
        bool fixed_length;
        bool read_only;
    };
    static PortError port_read(void* self, std::uint8_t* buffer, std::uint32_t first, std::uint32_t count) {
        return static_cast<ImageFile*>(self)->read(buffer, first, count);
    }
    static PortError port_write(void* self, const std::uint8_t* buffer, std::uint32_t first, std::uint32_t count) {
        return static_cast<ImageFile*>(self)->write(buffer, first, count);
    }
    static PortError port_sync(void* self);
    static std::uint32_t port_sectors(void* self);

    PortError read(std::uint8_t* buffer, std::uint32_t first, std::uint32_t count);
    PortError write(const std::uint8_t* buffer, std::uint32_t first, std::uint32_t count);
    PortError read_rest(std::uint8_t* buffer, std::uint64_t start, std::uint64_t bytes);
    PortError write_rest(const std::uint8_t* buffer, std::uint64_t start, std::uint64_t bytes);
    PortError transfer_failed(int host_error, PortError without_host);
    std::uint8_t failed(int host_error);
    std::uint8_t open_failed(int fd, const char* created);
    bool attach(int fd, Mode mode);
    void map();
    void unmap();
    bool in_mapping(std::uint64_t start, std::uint64_t bytes) const;
    int reserve_blocks(std::uint64_t from, std::uint64_t to);
    bool write_fully(const std::uint8_t* data, std::uint64_t count, std::uint64_t at) const;
    std::int64_t read_fully(std::uint8_t* data, std::uint64_t count, std::uint64_t at) const;
    bool extend_with(const std::uint8_t* data, std::uint64_t start, std::uint64_t bytes);
    PortError after_fault(std::uint8_t* read_into, const std::uint8_t* write_from, std::uint64_t start);

    int fd_ = -1;
    std::uint8_t* map_ = nullptr;
    std::uint64_t map_bytes_ = 0;     // the mapping's length; 0 when there is none
    std::uint64_t bytes_ = 0;         // the file's length
    // The file's first bytes that the mapping serves: all of it, unless a
    // write past the end could not be made whole.
    std::uint64_t backed_bytes_ = 0;
    bool is_device_ = false;          // a block device cannot grow, and has no holes
    // An image opened by path keeps its length: a write past its end fails, as
    // on a block device, instead of growing a file the caller sized.
    bool fixed_length_ = false;
    // Opened for reading only: the descriptor and the mapping cannot write, no
    // block is reserved, and every write fails before it reaches the host.
    bool read_only_ = false;
    int error_ = 0;
};

// ---- the programs' image ----------------------------------------------------
// One image file, the programs' own, behind free functions: each acts on it
// as the ImageFile member of the same name does, and leaves its error() in
// disk_host_error, which the programs name in their messages.

// Its port. disk_open_image and the two below attach it when no other port
// is attached (a test device stays attached).
extern const SectorPort IMAGE_PORT;
extern int disk_host_error;
std::uint8_t disk_open_image_at(const char* path, ImageAccess access);
std::uint8_t disk_create_image_at(const char* path, std::uint32_t sectors);
std::uint8_t disk_set_image_sectors(std::uint32_t sectors);
std::uint32_t disk_image_sectors();
// Releases the image (ImageFile::close).
std::uint8_t disk_close_image();
bool disk_image_mapped();

// ---- the test device -----------------------------------------------------------
// A sector write held in the test device's volatile cache: what the sector
// held before it, and what it wrote.
struct PendingWrite {
    std::uint32_t sector;
    std::array<std::uint8_t, SECTOR_SIZE> before;
    std::array<std::uint8_t, SECTOR_SIZE> written;
};

// An image held in memory, owned by the caller. Counters and faults count
// sectors, each sector of a run in turn, so a fault can fall on any sector
// of a run: the sectors before it are moved, then the call fails (an
// injected failure) or the rest is silently dropped (a power cut).
struct TestDevice {
    std::span<std::uint8_t> image;            // whole sectors; a run reaching past its end fails whole
    std::span<std::uint32_t> sector_reads;    // optional, one counter per sector
    std::span<std::uint32_t> sector_writes;   // optional, one counter per sector
    std::uint64_t reads = 0;                  // sectors asked to be read
    std::uint64_t writes = 0;                 // sectors asked to be written
    std::uint64_t read_calls = 0;             // runs asked to be read
    std::uint64_t write_calls = 0;            // runs asked to be written
    std::uint64_t sync_calls = 0;
    std::uint64_t fail_read_at = 0;           // the n-th sector read (1-based) fails; 0: never
    std::uint64_t fail_write_at = 0;          // the n-th sector written (1-based) fails; 0: never
    std::uint64_t fail_every_read_from = 0;   // reads from the n-th sector on fail; 0: never
    std::uint64_t fail_every_write_from = 0;  // writes from the n-th sector on fail; 0: never
    std::uint64_t fail_sync_at = 0;           // the n-th sync (1-based) fails; 0: never
    PortError fault_code = EIO;               // what an injected failure reports
    PortError past_end_code = ENXIO;          // what a run past the end reports
    // Sectors written before the power goes; later ones are silently dropped
    // (they report success, as a cut device would not be asked again). The
    // power goes right after the last of them: a sync asked later is dropped
    // too, and what a volatile cache holds stays at risk.
    std::uint64_t power_cut_after = std::numeric_limits<std::uint64_t>::max();
    std::uint64_t dropped_writes = 0;         // sectors
    // A volatile write cache, on while the log is given (the caller's
    // memory). Every sector written since the last sync that returned
    // PORT_OK is pending: reads see it, as a real device's do, but a power
    // cut may lose it, and test_device_power_up decides which pending writes
    // reach the medium. A write that finds the log full first makes every
    // pending write durable, as a device writes out a full cache.
    std::span<PendingWrite> volatile_log;
    std::uint64_t pending = 0;                // entries of the log in use, in the order written
};

// The power comes back after a cut (or is cut now and comes back): of the
// pending writes, the first `kept` reach the medium and the rest are lost.
// A sector written several times since the last sync holds what its last
// surviving write wrote, or what it held at that sync when none survives.
// Nothing is pending afterwards, and power_cut_after no longer cuts.
void test_device_power_up_keeping_first(TestDevice& device, std::uint64_t kept);
// The same, each pending write surviving or not by a coin that `seed` fixes.
void test_device_power_up_keeping_random(TestDevice& device, std::uint64_t seed);

// The port serving `device`, which must outlive it.
SectorPort test_device_port(TestDevice& device);

// Attaches a test device (nullptr detaches it; transfers then go to the
// programs' image again). The device must outlive its attachment.
void disk_use_test_device(TestDevice* device);

}  // namespace fat16
