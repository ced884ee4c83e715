#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csetjmp>
#include <csignal>
#include <cstring>
#include <mutex>

#include "host_device.h"

namespace fat16 {

namespace {

// An image file is mapped once, so that a transfer of a few sectors (the
// table's, a folder's) is a copy in memory and costs no system call; long
// runs go through the descriptor (DESCRIPTOR_RUN_SECTORS). A page the host
// cannot supply (a store into a hole that a full disk cannot back, or a page
// past the end of a file that another program has shrunk) raises SIGBUS;
// while a copy is under way that fault is caught and the sector is
// transferred again through the descriptor, which reports the cause. Sectors
// past the file's end or past the mapping, and every sector when the host
// grants no mapping at all (an address-space limit), go through positioned
// reads and writes.
// Every sector a port's 32-bit sector number reaches can be mapped.
constexpr std::uint64_t MAX_MAP_BYTES = (std::uint64_t{1} << 32) * SECTOR_SIZE;
constexpr std::uint64_t FULL_IMAGE_BYTES = std::uint64_t{IMAGE_SECTORS} * SECTOR_SIZE;
constexpr std::uint64_t HUGE_PAGE = std::uint64_t{2} << 20;
// Runs of 64 KiB or more (a file's bytes moved in large pieces; the table's
// and the folders' sectors come one at a time) go through the descriptor.
// A store into a page of the mapping that the host already caches is a
// fault of its own, and on a virtual machine that keeps shadow page tables
// a fault costs more than copying the page: 55 MiB put into an image made
// by another program took 230 ms of processor time through the mapping and
// 66 ms through positioned writes. Shorter runs stay in the mapping, where
// a new image's pages come in 2 MiB pieces (MADV_HUGEPAGE): volsmith's
// copies, in runs of 78 sectors, cost more through the descriptor.
constexpr std::uint32_t DESCRIPTOR_RUN_SECTORS = 128;

// ---- the SIGBUS guard: the one part shared by every image ----------------

// A copy to or from a mapping under way on this thread: where the handler
// lands when the copy touches a page of that mapping the host cannot supply.
struct GuardedCopy {
    sigjmp_buf landing;
    const std::uint8_t* map;
    std::uint64_t map_bytes;
};
thread_local GuardedCopy* copy_in_progress = nullptr;

// The handler is installed while any image is mapped; what it replaced is
// put back when the last mapping goes.
struct sigaction previous_bus_action {};
std::mutex mappings_lock;
std::uint32_t open_mappings = 0;
bool bus_handler_installed = false;

void on_bus_error(int number, siginfo_t* info, void* context) {
    const auto* at = static_cast<const std::uint8_t*>(info != nullptr ? info->si_addr : nullptr);
    GuardedCopy* copy = copy_in_progress;
    if (copy != nullptr && at >= copy->map && at < copy->map + copy->map_bytes) siglongjmp(copy->landing, 1);
    // Not a fault of an image's mapping: what the program would have had
    // without us.
    if ((previous_bus_action.sa_flags & SA_SIGINFO) != 0) {
        if (previous_bus_action.sa_sigaction != nullptr) previous_bus_action.sa_sigaction(number, info, context);
        return;
    }
    if (previous_bus_action.sa_handler != SIG_DFL && previous_bus_action.sa_handler != SIG_IGN) {
        previous_bus_action.sa_handler(number);
        return;
    }
    // The default: the faulting access runs again and ends the program.
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    sigaction(SIGBUS, &fallback, nullptr);
}

void mapping_opened() {
    const std::lock_guard<std::mutex> hold(mappings_lock);
    ++open_mappings;
    if (bus_handler_installed) return;
    struct sigaction action {};
    action.sa_sigaction = on_bus_error;
    sigemptyset(&action.sa_mask);
    // The landing keeps no signal mask (saving one costs a system call per
    // transfer), so SIGBUS must not be blocked while the handler runs.
    action.sa_flags = SA_SIGINFO | SA_NODEFER;
    if (sigaction(SIGBUS, &action, &previous_bus_action) == 0) bus_handler_installed = true;
}

void mapping_closed() {
    const std::lock_guard<std::mutex> hold(mappings_lock);
    if (--open_mappings > 0 || !bus_handler_installed) return;
    sigaction(SIGBUS, &previous_bus_action, nullptr);
    bus_handler_installed = false;
}

// Copies `bytes`, whole sectors, between a mapping and a buffer, a sector at
// a time. Returns the bytes copied before a page the host could not supply
// (all of them when none failed); nothing of the sector that met it reached
// the mapping, since a sector never spans two pages.
std::uint64_t guarded_copy(std::uint8_t* to, const std::uint8_t* from, std::uint64_t bytes, const std::uint8_t* map,
                           std::uint64_t map_bytes) {
    GuardedCopy copy;
    copy.map = map;
    copy.map_bytes = map_bytes;
    volatile std::uint64_t done = 0;
    if (sigsetjmp(copy.landing, 0) != 0) {
        copy_in_progress = nullptr;
        return done;
    }
    copy_in_progress = &copy;
    if (bytes == SECTOR_SIZE) {
        // One sector, the most frequent run, without the count the loop
        // keeps in memory for the landing.
        std::memcpy(to, from, SECTOR_SIZE);
    } else {
        while (done < bytes) {
            std::memcpy(to + done, from + done, SECTOR_SIZE);
            done = done + SECTOR_SIZE;
        }
    }
    copy_in_progress = nullptr;
    return bytes;
}

// Takes the image's lock on a descriptor of it: shared for reading, exclusive
// for writing, without waiting. A host whose file system keeps no locks
// serves the image unlocked rather than not at all.
bool lock_image(int fd, bool shared) {
    while (flock(fd, (shared ? LOCK_SH : LOCK_EX) | LOCK_NB) != 0) {
        if (errno == EINTR) continue;
        if (errno == ENOLCK || errno == EOPNOTSUPP || errno == ENOTSUP) return true;
        if (errno == EAGAIN) errno = EWOULDBLOCK;
        return false;
    }
    return true;
}

}  // namespace

// ---- opening and closing ----------------------------------------------------

std::uint8_t ImageFile::failed(int host_error) {
    error_ = host_error;
    return FS_ERR;
}

// The host's reason when it gave one; otherwise a code of the image's own,
// while error() stays 0, as the programs' messages expect.
PortError ImageFile::transfer_failed(int host_error, PortError without_host) {
    error_ = host_error;
    return host_error != 0 ? host_error : without_host;
}

bool ImageFile::in_mapping(std::uint64_t start, std::uint64_t bytes) const {
    return start + bytes <= backed_bytes_ && start + bytes <= map_bytes_;
}

// Reserves the blocks of the file's bytes `from` .. `to` - 1, holes of a
// sparse image included, growing the file when it is shorter. Returns 0 or
// the host's error number; refused, the reserved part stays what it was.
int ImageFile::reserve_blocks(std::uint64_t from, std::uint64_t to) {
    if (is_device_ || read_only_) {
        backed_bytes_ = bytes_;
        return 0;
    }
    if (to > from) {
        const int error = posix_fallocate(fd_, static_cast<off_t>(from), static_cast<off_t>(to - from));
        if (error != 0) return error;
    }
    if (to > bytes_) bytes_ = to;
    if (from <= backed_bytes_ && to > backed_bytes_) backed_bytes_ = to;
    return 0;
}

bool ImageFile::write_fully(const std::uint8_t* data, std::uint64_t count, std::uint64_t at) const {
    while (count > 0) {
        const ssize_t n = pwrite(fd_, data, count, static_cast<off_t>(at));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (n == 0) errno = ENOSPC;
            return false;
        }
        data += n;
        count -= static_cast<std::uint64_t>(n);
        at += static_cast<std::uint64_t>(n);
    }
    return true;
}

// Reads what the file holds of `count` bytes at `at`; the rest of the
// buffer keeps its bytes. Returns the number read, or -1.
std::int64_t ImageFile::read_fully(std::uint8_t* data, std::uint64_t count, std::uint64_t at) const {
    std::uint64_t done = 0;
    while (done < count) {
        const ssize_t n = pread(fd_, data + done, count - done, static_cast<off_t>(at + done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return -1;
        if (n == 0) break;
        done += static_cast<std::uint64_t>(n);
    }
    return static_cast<std::int64_t>(done);
}

// A write reaching past the end of the file: zero bytes up to `start`, then
// the data. Should the host refuse any of it, the file keeps its old length.
bool ImageFile::extend_with(const std::uint8_t* data, std::uint64_t start, std::uint64_t bytes) {
    const std::uint64_t old_end = bytes_;
    const std::uint64_t old_backed = backed_bytes_;
    int error = reserve_blocks(old_end, start);
    if (error == 0) {
        if (write_fully(data, bytes, start)) {
            // The new part written through the descriptor: when all that came
            // before was reserved, so is all of it.
            if (backed_bytes_ == bytes_) backed_bytes_ = start + bytes;
            bytes_ = start + bytes;
            return true;
        }
        error = errno;
    }
    (void)ftruncate(fd_, static_cast<off_t>(old_end));
    bytes_ = old_end;
    backed_bytes_ = old_backed;
    errno = error;
    return false;
}

// Maps as much of the file as the volume can use: its length, or the full
// image that a shorter file is growing into. A refused mapping leaves every
// transfer to the descriptor.
void ImageFile::map() {
    std::uint64_t want = bytes_ > FULL_IMAGE_BYTES || fixed_length_ ? bytes_ : FULL_IMAGE_BYTES;
    if (want > MAX_MAP_BYTES) want = MAX_MAP_BYTES;
    if (want == 0) return;
    want = (want + HUGE_PAGE - 1) & ~(HUGE_PAGE - 1);
    // The view starts on a huge-page boundary and asks for huge pages: the
    // host then maps the image in 2 MiB pieces where it can, instead of
    // taking a fault for every 4 KiB page that is first written.
    void* area = mmap(nullptr, want + HUGE_PAGE, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (area == MAP_FAILED) return;
    const std::uintptr_t start = reinterpret_cast<std::uintptr_t>(area);
    const std::uintptr_t aligned = (start + HUGE_PAGE - 1) & ~(HUGE_PAGE - 1);
    if (aligned > start) munmap(area, aligned - start);
    munmap(reinterpret_cast<void*>(aligned + want), start + HUGE_PAGE - aligned);
    const int protection = read_only_ ? PROT_READ : PROT_READ | PROT_WRITE;
    void* view = mmap(reinterpret_cast<void*>(aligned), want, protection, MAP_SHARED | MAP_FIXED, fd_, 0);
    if (view == MAP_FAILED) {
        munmap(reinterpret_cast<void*>(aligned), want);
        return;
    }
    madvise(view, want, MADV_HUGEPAGE);  // a hint: refused, it changes nothing
    map_ = static_cast<std::uint8_t*>(view);
    map_bytes_ = want;
    mapping_opened();
}

void ImageFile::unmap() {
    if (map_ == nullptr) return;
    munmap(map_, map_bytes_);
    map_ = nullptr;
    map_bytes_ = 0;
    mapping_closed();
}

bool ImageFile::attach(int fd, Mode mode) {
    fixed_length_ = mode.fixed_length;
    read_only_ = mode.read_only;
    struct stat st {};
    if (fstat(fd, &st) != 0) return false;
    if (S_ISBLK(st.st_mode)) {
        off_t end = lseek(fd, 0, SEEK_END);
        if (end < 0) return false;
        bytes_ = static_cast<std::uint64_t>(end);
        is_device_ = true;
    } else if (S_ISREG(st.st_mode)) {
        bytes_ = static_cast<std::uint64_t>(st.st_size);
        is_device_ = false;
    } else {
        errno = S_ISDIR(st.st_mode) ? EISDIR : ENOTBLK;
        return false;
    }
    fd_ = fd;
    backed_bytes_ = bytes_;
    map();
    // The holes of an existing sparse image are left as they are: a store
    // into one that a full disk cannot back is caught (guarded_copy) and
    // reported by the descriptor, so an image of a large card costs no disk
    // beyond what is written to it.
    return true;
}

std::uint8_t ImageFile::close() {
    // What the mapping holds reaches the file, and the file the host's disk,
    // before the image is let go: a caller that is told FS_OK may cut the power.
    int error = 0;
    if (map_ != nullptr && !read_only_ && msync(map_, map_bytes_, MS_SYNC) != 0) error = errno;
    unmap();
    // Closing the descriptor releases the image's lock.
    if (fd_ >= 0) {
        if (!read_only_ && fsync(fd_) != 0 && error == 0 && errno != EINVAL) error = errno;
        if (::close(fd_) != 0 && error == 0 && errno != EINTR) error = errno;
    }
    fd_ = -1;
    bytes_ = 0;
    backed_bytes_ = 0;
    fixed_length_ = false;
    read_only_ = false;
    return error == 0 ? FS_OK : failed(error);
}

std::uint32_t ImageFile::sectors() const {
    if (fd_ < 0) return 0;
    const std::uint64_t sectors = bytes_ / SECTOR_SIZE;
    return sectors > 0xFFFFFFFF ? 0xFFFFFFFF : static_cast<std::uint32_t>(sectors);
}

// Releases a descriptor that could not become the image; `created`: the
// file this call made, which holds nothing yet and is removed.
std::uint8_t ImageFile::open_failed(int fd, const char* created) {
    const int error = errno;
    if (fd >= 0) {
        if (fd_ == fd) {
            close();
        } else {
            ::close(fd);
        }
        if (created != nullptr) unlink(created);
    }
    return failed(error);
}

std::uint8_t ImageFile::open_program_image(StartReport report) {
    const auto tell = [report](StartEvent event) {
        if (report != nullptr) report(event);
    };
    close();
    error_ = 0;
    constexpr Mode PROGRAM_IMAGE{false, false};
    int fd = open(IMAGE_NAME, O_RDWR | O_CLOEXEC);
    if (fd >= 0) {
        if (attach(fd, PROGRAM_IMAGE)) return FS_OK;
        const std::uint8_t status = open_failed(fd, nullptr);
        tell(StartEvent::OPEN_FAILED);
        return status;
    }
    fd = open(IMAGE_NAME, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0 || !attach(fd, PROGRAM_IMAGE)) {
        // A file this call made for a new image is removed again.
        const std::uint8_t status = open_failed(fd, fd >= 0 ? IMAGE_NAME : nullptr);
        tell(StartEvent::OPEN_FAILED);
        return status;
    }
    tell(StartEvent::CREATING);
    // The fill is zero bytes: the file grows by a thousand sectors at each
    // step, its blocks reserved as it goes, so that a host disk without room
    // stops the creation here instead of a later write into the mapping.
    for (std::uint32_t s = 0; s < IMAGE_SECTORS; s += 1000) {
        tell(StartEvent::CREATE_PROGRESS);
        const std::uint32_t end = s + 1000 < IMAGE_SECTORS ? s + 1000 : IMAGE_SECTORS;
        const int error = reserve_blocks(bytes_, std::uint64_t{end} * SECTOR_SIZE);
        if (error != 0) {
            errno = error;
            const std::uint8_t status = open_failed(fd, IMAGE_NAME);
            tell(StartEvent::CREATE_FAILED);
            return status;
        }
    }
    tell(StartEvent::CREATED);
    return FS_OK;
}

std::uint8_t ImageFile::open_at(const char* path, ImageAccess access) {
    close();
    error_ = 0;
    if (path == nullptr) return failed(EINVAL);
    const bool read_only = access == ImageAccess::READ_ONLY;
    // Without O_NONBLOCK the open of a FIFO waits for a writer, forever; what
    // is neither a regular file nor a block device is refused once it is open.
    int fd = -1;
    if (read_only) {
        // Reading must not even touch the access time where the host lets us.
        fd = open(path, O_RDONLY | O_CLOEXEC | O_NOATIME | O_NONBLOCK);
        if (fd < 0 && errno == EPERM) fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    } else {
        fd = open(path, O_RDWR | O_CLOEXEC | O_NONBLOCK);
    }
    if (fd < 0) return failed(errno);
    struct stat st {};
    if (fstat(fd, &st) != 0) return open_failed(fd, nullptr);
    if (!S_ISREG(st.st_mode) && !S_ISBLK(st.st_mode)) {
        errno = S_ISDIR(st.st_mode) ? EISDIR : ENOTBLK;
        return open_failed(fd, nullptr);
    }
    const int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return open_failed(fd, nullptr);
    if (!lock_image(fd, read_only)) return open_failed(fd, nullptr);
    if (!attach(fd, Mode{true, read_only})) return open_failed(fd, nullptr);
    return FS_OK;
}

std::uint8_t ImageFile::create_at(const char* path, std::uint32_t sectors) {
    close();
    error_ = 0;
    if (path == nullptr || sectors == 0) return failed(EINVAL);
    const int fd = open(path, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) return failed(errno);
    // Another program that opened the new file first owns it now: it is
    // left to that program, not removed.
    if (!lock_image(fd, false)) return open_failed(fd, nullptr);
    // Every block is reserved before the image is used: a host disk without
    // room refuses it here, not at a later store into the mapping.
    const int error = posix_fallocate(fd, 0, static_cast<off_t>(std::uint64_t{sectors} * SECTOR_SIZE));
    if (error != 0) {
        errno = error;
        return open_failed(fd, path);
    }
    if (!attach(fd, Mode{true, false})) return open_failed(fd, path);
    return FS_OK;
}

std::uint8_t ImageFile::set_sectors(std::uint32_t sectors) {
    error_ = 0;
    if (fd_ < 0) return failed(EBADF);
    if (read_only_) return failed(EROFS);
    if (sectors == 0) return failed(EINVAL);
    const std::uint64_t bytes = std::uint64_t{sectors} * SECTOR_SIZE;
    // A device keeps its size: what fits it is served as it is.
    if (is_device_) return bytes <= bytes_ ? FS_OK : failed(EINVAL);
    if (bytes == bytes_) return FS_OK;
    // The mapping is made again for the new length; the descriptor, and with
    // it the file, its lock, mode and owner, stay.
    unmap();
    const std::uint64_t old_bytes = bytes_;
    int error = 0;
    if (bytes > old_bytes) {
        // The new part's blocks are reserved, as a new image's are.
        error = posix_fallocate(fd_, static_cast<off_t>(old_bytes), static_cast<off_t>(bytes - old_bytes));
        if (error != 0) (void)ftruncate(fd_, static_cast<off_t>(old_bytes));
    } else if (ftruncate(fd_, static_cast<off_t>(bytes)) != 0) {
        error = errno;
    }
    if (error == 0) {
        bytes_ = bytes;
        backed_bytes_ = bytes;
    }
    map();
    return error == 0 ? FS_OK : failed(error);
}

std::uint8_t ImageFile::sync() { return port_sync(this) == PORT_OK ? FS_OK : FS_ERR; }

// ---- transfers --------------------------------------------------------------

// A sector the mapping could not supply, transferred through the descriptor
// instead: a full disk is then reported as such, and a sector that is no
// longer inside the file (another program shrank it) fails with EIO, the
// file left as that program left it.
PortError ImageFile::after_fault(std::uint8_t* read_into, const std::uint8_t* write_from, std::uint64_t start) {
    struct stat st {};
    if (fstat(fd_, &st) != 0) return transfer_failed(errno, EIO);
    if (static_cast<std::uint64_t>(st.st_size) < start + SECTOR_SIZE) return transfer_failed(EIO, EIO);
    if (write_from != nullptr) return write_fully(write_from, SECTOR_SIZE, start) ? PORT_OK : transfer_failed(errno, EIO);
    const std::int64_t n = read_fully(read_into, SECTOR_SIZE, start);
    if (n < 0) return transfer_failed(errno, EIO);
    return n == std::int64_t{SECTOR_SIZE} ? PORT_OK : transfer_failed(EIO, EIO);
}

PortError ImageFile::read(std::uint8_t* buffer, std::uint32_t first, std::uint32_t count) {
    if (fd_ < 0) return transfer_failed(0, EBADF);
    const std::uint64_t start = std::uint64_t{first} * SECTOR_SIZE;
    const std::uint64_t bytes = std::uint64_t{count} * SECTOR_SIZE;
    // A run whose last sector lies wholly past the file's end is refused
    // whole; one the file holds part of is read as far as the file goes.
    if (start + bytes - SECTOR_SIZE >= bytes_) return transfer_failed(0, ENXIO);
    // A long run through the descriptor. One read short (another program
    // shrank the image) is taken again below, which tells the sectors still
    // there from those gone.
    if (count >= DESCRIPTOR_RUN_SECTORS && start + bytes <= bytes_ &&
        read_fully(buffer, bytes, start) == static_cast<std::int64_t>(bytes)) {
        return PORT_OK;
    }
    // The usual short run lies wholly in the mapping: one guarded copy. One
    // that met a page the host could not supply is taken again sector by
    // sector.
    if (in_mapping(start, bytes) && guarded_copy(buffer, map_ + start, bytes, map_, map_bytes_) == bytes) {
        return PORT_OK;
    }
    return read_rest(buffer, start, bytes);
}

// Out of line, so that the usual run above pays for none of this.
[[gnu::noinline]] PortError ImageFile::read_rest(std::uint8_t* buffer, std::uint64_t start, std::uint64_t bytes) {
    std::uint64_t done = 0;
    // The mapping serves a prefix of the file, so the run's mapped sectors
    // come first, the rest from the descriptor.
    while (done < bytes && in_mapping(start + done, SECTOR_SIZE)) {
        const std::uint64_t mapped = std::min(bytes - done, (std::min(backed_bytes_, map_bytes_) - start - done) /
                                                                 SECTOR_SIZE * SECTOR_SIZE);
        const std::uint64_t copied = guarded_copy(buffer + done, map_ + start + done, mapped, map_, map_bytes_);
        done += copied;
        if (copied == mapped) continue;
        const PortError error = after_fault(buffer + done, nullptr, start + done);
        if (error != PORT_OK) return error;
        done += SECTOR_SIZE;
    }
    if (done == bytes) return PORT_OK;
    // A short read: what exists is read, the rest keeps its old bytes.
    const std::int64_t n = read_fully(buffer + done, bytes - done, start + done);
    if (n < 0) return transfer_failed(errno, EIO);
    if (static_cast<std::uint64_t>(n) < bytes - done) return transfer_failed(0, ENXIO);
    return PORT_OK;
}

PortError ImageFile::write(const std::uint8_t* buffer, std::uint32_t first, std::uint32_t count) {
    if (fd_ < 0) return transfer_failed(0, EBADF);
    if (read_only_) return transfer_failed(EROFS, EROFS);
    const std::uint64_t start = std::uint64_t{first} * SECTOR_SIZE;
    const std::uint64_t bytes = std::uint64_t{count} * SECTOR_SIZE;
    if (count >= DESCRIPTOR_RUN_SECTORS && start + bytes <= bytes_) {
        // Written past the end of a file that another program shrank, a
        // positioned write would grow it again: such a run is left to the
        // mapping below, which fails the sectors that are gone and leaves
        // the file as that program left it. A device cannot shrink.
        struct stat st {};
        if (is_device_ || (fstat(fd_, &st) == 0 && static_cast<std::uint64_t>(st.st_size) >= start + bytes)) {
            return write_fully(buffer, bytes, start) ? PORT_OK : transfer_failed(errno, EIO);
        }
    }
    // As for a read: the usual run in one guarded copy; writing a sector
    // again with the same bytes is harmless should it have to be retaken.
    if (in_mapping(start, bytes) && guarded_copy(map_ + start, buffer, bytes, map_, map_bytes_) == bytes) {
        return PORT_OK;
    }
    return write_rest(buffer, start, bytes);
}

[[gnu::noinline]] PortError ImageFile::write_rest(const std::uint8_t* buffer, std::uint64_t start,
                                                  std::uint64_t bytes) {
    const bool extends = start + bytes > bytes_;
    if (extends) {
        if (is_device_ || fixed_length_) return transfer_failed(ENOSPC, ENOSPC);
        // A write past the end extends the file by exactly the run, up to the
        // largest volume the library serves.
        if ((start + bytes) / SECTOR_SIZE > DISK_SECTOR_LIMIT) return transfer_failed(EFBIG, EFBIG);
    }
    std::uint64_t done = 0;
    while (done < bytes && in_mapping(start + done, SECTOR_SIZE)) {
        const std::uint64_t mapped = std::min(bytes - done, (std::min(backed_bytes_, map_bytes_) - start - done) /
                                                                 SECTOR_SIZE * SECTOR_SIZE);
        const std::uint64_t copied = guarded_copy(map_ + start + done, buffer + done, mapped, map_, map_bytes_);
        done += copied;
        if (copied == mapped) continue;
        const PortError error = after_fault(nullptr, buffer + done, start + done);
        if (error != PORT_OK) return error;
        done += SECTOR_SIZE;
    }
    if (done == bytes) return PORT_OK;
    if (extends) return extend_with(buffer + done, start + done, bytes - done) ? PORT_OK : transfer_failed(errno, EIO);
    return write_fully(buffer + done, bytes - done, start + done) ? PORT_OK : transfer_failed(errno, EIO);
}

PortError ImageFile::port_sync(void* self) {
    ImageFile& image = *static_cast<ImageFile*>(self);
    if (image.fd_ < 0) return image.transfer_failed(0, EBADF);
    if (image.read_only_) return PORT_OK;
    if (image.map_ != nullptr && msync(image.map_, image.map_bytes_, MS_SYNC) != 0) return image.transfer_failed(errno, EIO);
    if (fsync(image.fd_) != 0 && errno != EINVAL) return image.transfer_failed(errno, EIO);
    return PORT_OK;
}

std::uint32_t ImageFile::port_sectors(void* self) { return static_cast<const ImageFile*>(self)->sectors(); }

}  // namespace fat16
