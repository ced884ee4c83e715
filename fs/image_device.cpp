#include "host_device.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csetjmp>
#include <csignal>
#include <cstring>


namespace fat16 {

int disk_host_error = 0;

namespace {

// The image file is mapped once, so that a sector transfer is a copy in
// memory and costs no system call. A page the host cannot supply (a store
// into a hole that a full disk cannot back, or a page past the end of a file
// that another program has shrunk) raises SIGBUS; while a copy is under way
// that fault is caught and the sector is transferred again through the
// descriptor, which reports the cause. Sectors past the file's end or past
// the mapping, and every sector when the host grants no mapping at all (an
// address-space limit), go through positioned reads and writes.
// Every sector a port's 32-bit sector number reaches can be mapped.
constexpr std::uint64_t MAX_MAP_BYTES = (std::uint64_t{1} << 32) * SECTOR_SIZE;
constexpr std::uint64_t FULL_IMAGE_BYTES = std::uint64_t{IMAGE_SECTORS} * SECTOR_SIZE;
constexpr std::uint64_t HUGE_PAGE = std::uint64_t{2} << 20;

int image_fd = -1;
std::uint8_t* image_map = nullptr;
std::uint64_t map_bytes = 0;        // the mapping's length; 0 when there is none
std::uint64_t image_bytes = 0;      // the file's length
// The file's first bytes that the mapping serves: all of it, unless a write
// past the end could not be made whole.
std::uint64_t backed_bytes = 0;
bool image_is_device = false;       // a block device cannot grow, and has no holes
// An image opened by path keeps its length: a write past its end fails, as on
// a block device, instead of growing a file the caller sized.
bool image_fixed_length = false;
// Opened for reading only: the descriptor and the mapping cannot write, no
// block is reserved, and every write fails before it reaches the host.
bool image_read_only = false;

std::uint8_t fail(int host_error = 0) {
    disk_host_error = host_error;
    return FS_ERR;
}

// Set only while a copy to or from the mapping is under way on this thread:
// where the SIGBUS handler lands when that copy touches a page the host
// cannot supply.
thread_local sigjmp_buf* fault_landing = nullptr;
struct sigaction previous_bus_action {};
bool bus_handler_installed = false;

void on_bus_error(int number, siginfo_t* info, void* context) {
    const auto* at = static_cast<const std::uint8_t*>(info != nullptr ? info->si_addr : nullptr);
    if (fault_landing != nullptr && image_map != nullptr && at >= image_map && at < image_map + map_bytes) {
        siglongjmp(*fault_landing, 1);
    }
    // Not a fault of the image's mapping: what the program would have had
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

void install_bus_handler() {
    if (bus_handler_installed) return;
    struct sigaction action {};
    action.sa_sigaction = on_bus_error;
    sigemptyset(&action.sa_mask);
    // The landing keeps no signal mask (saving one costs a system call per
    // transfer), so SIGBUS must not be blocked while the handler runs.
    action.sa_flags = SA_SIGINFO | SA_NODEFER;
    if (sigaction(SIGBUS, &action, &previous_bus_action) == 0) bus_handler_installed = true;
}

void restore_bus_handler() {
    if (!bus_handler_installed) return;
    sigaction(SIGBUS, &previous_bus_action, nullptr);
    bus_handler_installed = false;
}

// One sector between the mapping and a buffer; false when the host could not
// supply the mapping's page, and then nothing was copied to the mapping (a
// sector never spans two pages).
bool guarded_copy(void* to, const void* from) {
    sigjmp_buf landing;
    if (sigsetjmp(landing, 0) != 0) {
        fault_landing = nullptr;
        return false;
    }
    fault_landing = &landing;
    std::memcpy(to, from, SECTOR_SIZE);
    fault_landing = nullptr;
    return true;
}

bool in_mapping(std::uint64_t start) {
    return start + SECTOR_SIZE <= backed_bytes && start + SECTOR_SIZE <= map_bytes;
}

// The file now ends at `bytes`, its new part written through the
// descriptor: when all that came before was reserved, so is all of it.
void grown_to(std::uint64_t bytes) {
    if (backed_bytes == image_bytes) backed_bytes = bytes;
    image_bytes = bytes;
}

// Reserves the blocks of the file's bytes `from` .. `to` - 1, holes of a
// sparse image included, growing the file when it is shorter. Returns 0 or
// the host's error number; refused, the reserved part stays what it was.
int reserve_blocks(std::uint64_t from, std::uint64_t to) {
    if (image_is_device || image_read_only) {
        backed_bytes = image_bytes;
        return 0;
    }
    if (to > from) {
        const int error = posix_fallocate(image_fd, static_cast<off_t>(from), static_cast<off_t>(to - from));
        if (error != 0) return error;
    }
    if (to > image_bytes) image_bytes = to;
    if (from <= backed_bytes && to > backed_bytes) backed_bytes = to;
    return 0;
}

bool write_fully(const std::uint8_t* data, std::uint64_t count, std::uint64_t at) {
    while (count > 0) {
        const ssize_t n = pwrite(image_fd, data, count, static_cast<off_t>(at));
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
ssize_t read_fully(std::uint8_t* data, std::uint64_t count, std::uint64_t at) {
    std::uint64_t done = 0;
    while (done < count) {
        const ssize_t n = pread(image_fd, data + done, count - done, static_cast<off_t>(at + done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return -1;
        if (n == 0) break;
        done += static_cast<std::uint64_t>(n);
    }
    return static_cast<ssize_t>(done);
}

// A write past the end of the file: zero bytes up to the sector, then the
// sector. Should the host refuse any of it, the file keeps its old length.
bool extend_with(const std::uint8_t* sector, std::uint64_t start) {
    const std::uint64_t old_end = image_bytes;
    const std::uint64_t old_backed = backed_bytes;
    int error = reserve_blocks(old_end, start);
    if (error == 0) {
        if (write_fully(sector, SECTOR_SIZE, start)) {
            grown_to(start + SECTOR_SIZE);
            return true;
        }
        error = errno;
    }
    (void)ftruncate(image_fd, static_cast<off_t>(old_end));
    image_bytes = old_end;
    backed_bytes = old_backed;
    errno = error;
    return false;
}

// Maps as much of the file as the volume can use: its length, or the full
// image that a shorter file is growing into. A refused mapping leaves every
// transfer to the descriptor.
void map_image() {
    std::uint64_t want = image_bytes > FULL_IMAGE_BYTES || image_fixed_length ? image_bytes : FULL_IMAGE_BYTES;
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
    const int protection = image_read_only ? PROT_READ : PROT_READ | PROT_WRITE;
    void* map = mmap(reinterpret_cast<void*>(aligned), want, protection, MAP_SHARED | MAP_FIXED, image_fd, 0);
    if (map == MAP_FAILED) {
        munmap(reinterpret_cast<void*>(aligned), want);
        return;
    }
    madvise(map, want, MADV_HUGEPAGE);  // a hint: refused, it changes nothing
    image_map = static_cast<std::uint8_t*>(map);
    map_bytes = want;
    install_bus_handler();
}

void unmap_image() {
    if (image_map != nullptr) munmap(image_map, map_bytes);
    image_map = nullptr;
    map_bytes = 0;
}

struct ImageMode {
    bool fixed_length;
    bool read_only;
};
constexpr ImageMode PROGRAM_IMAGE{false, false};

bool attach_image(int fd, ImageMode mode = PROGRAM_IMAGE) {
    image_fixed_length = mode.fixed_length;
    image_read_only = mode.read_only;
    struct stat st {};
    if (fstat(fd, &st) != 0) return false;
    if (S_ISBLK(st.st_mode)) {
        off_t end = lseek(fd, 0, SEEK_END);
        if (end < 0) return false;
        image_bytes = static_cast<std::uint64_t>(end);
        image_is_device = true;
    } else if (S_ISREG(st.st_mode)) {
        image_bytes = static_cast<std::uint64_t>(st.st_size);
        image_is_device = false;
    } else {
        errno = S_ISDIR(st.st_mode) ? EISDIR : ENOTBLK;
        return false;
    }
    image_fd = fd;
    backed_bytes = image_bytes;
    map_image();
    // The image serves the library unless a test has put another port in its
    // place; a new image is served whole, whatever window the last one had.
    if (disk_attached_port() == nullptr || disk_attached_port() == &IMAGE_PORT) disk_attach_port(&IMAGE_PORT);
    // The holes of an existing sparse image are left as they are: a store
    // into one that a full disk cannot back is caught (guarded_copy) and
    // reported by the descriptor, so an image of a large card costs no disk
    // beyond what is written to it.
    return true;
}

}  // namespace

std::uint8_t disk_close_image() {
    // What the mapping holds reaches the file, and the file the host's disk,
    // before the image is let go: a caller that is told FS_OK may cut the power.
    int error = 0;
    if (image_map != nullptr && !image_read_only && msync(image_map, map_bytes, MS_SYNC) != 0) error = errno;
    unmap_image();
    restore_bus_handler();
    // Closing the descriptor releases the image's lock.
    if (image_fd >= 0) {
        if (!image_read_only && fsync(image_fd) != 0 && error == 0 && errno != EINVAL) error = errno;
        if (close(image_fd) != 0 && error == 0 && errno != EINTR) error = errno;
    }
    image_fd = -1;
    image_bytes = 0;
    backed_bytes = 0;
    image_fixed_length = false;
    image_read_only = false;
    if (error == 0) return FS_OK;
    disk_host_error = error;
    return FS_ERR;
}

std::uint32_t disk_image_sectors() {
    if (image_fd < 0) return 0;
    const std::uint64_t sectors = image_bytes / SECTOR_SIZE;
    return sectors > 0xFFFFFFFF ? 0xFFFFFFFF : static_cast<std::uint32_t>(sectors);
}

bool disk_image_mapped() { return image_map != nullptr; }

namespace {

// Releases a descriptor that could not become the image; `created`: the
// file this call made, which holds nothing yet and is removed.
std::uint8_t open_failed(int fd, const char* created) {
    const int error = errno;
    if (fd >= 0) {
        if (image_fd == fd) {
            disk_close_image();
        } else {
            close(fd);
        }
        if (created != nullptr) unlink(created);
    }
    disk_host_error = error;
    return FS_ERR;
}

}  // namespace

std::uint8_t disk_open_image(StartReport report) {
    const auto tell = [report](StartEvent event) {
        if (report != nullptr) report(event);
    };
    disk_close_image();
    disk_host_error = 0;
    int fd = open(IMAGE_NAME, O_RDWR | O_CLOEXEC);
    if (fd >= 0) {
        if (attach_image(fd)) return FS_OK;
        const std::uint8_t status = open_failed(fd, nullptr);
        tell(StartEvent::OPEN_FAILED);
        return status;
    }
    fd = open(IMAGE_NAME, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0 || !attach_image(fd)) {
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
        const int error = reserve_blocks(image_bytes, std::uint64_t{end} * SECTOR_SIZE);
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

namespace {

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

std::uint8_t disk_open_image_at(const char* path, ImageAccess access) {
    disk_close_image();
    disk_host_error = 0;
    if (path == nullptr) return fail(EINVAL);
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
    if (fd < 0) return fail(errno);
    struct stat st {};
    if (fstat(fd, &st) != 0) return open_failed(fd, nullptr);
    if (!S_ISREG(st.st_mode) && !S_ISBLK(st.st_mode)) {
        errno = S_ISDIR(st.st_mode) ? EISDIR : ENOTBLK;
        return open_failed(fd, nullptr);
    }
    const int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return open_failed(fd, nullptr);
    if (!lock_image(fd, read_only)) return open_failed(fd, nullptr);
    if (!attach_image(fd, ImageMode{true, read_only})) return open_failed(fd, nullptr);
    return FS_OK;
}

std::uint8_t disk_create_image_at(const char* path, std::uint32_t sectors) {
    disk_close_image();
    disk_host_error = 0;
    if (path == nullptr || sectors == 0) return fail(EINVAL);
    const int fd = open(path, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) return fail(errno);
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
    if (!attach_image(fd, ImageMode{true, false})) return open_failed(fd, path);
    return FS_OK;
}

std::uint8_t disk_set_image_sectors(std::uint32_t sectors) {
    disk_host_error = 0;
    if (image_fd < 0) return fail(EBADF);
    if (image_read_only) return fail(EROFS);
    if (sectors == 0) return fail(EINVAL);
    const std::uint64_t bytes = std::uint64_t{sectors} * SECTOR_SIZE;
    // A device keeps its size: what fits it is served as it is.
    if (image_is_device) return bytes <= image_bytes ? FS_OK : fail(EINVAL);
    if (bytes == image_bytes) return FS_OK;
    // The mapping is made again for the new length; the descriptor, and with
    // it the file, its lock, mode and owner, stay.
    unmap_image();
    const std::uint64_t old_bytes = image_bytes;
    int error = 0;
    if (bytes > old_bytes) {
        // The new part's blocks are reserved, as a new image's are.
        error = posix_fallocate(image_fd, static_cast<off_t>(old_bytes), static_cast<off_t>(bytes - old_bytes));
        if (error != 0) (void)ftruncate(image_fd, static_cast<off_t>(old_bytes));
    } else if (ftruncate(image_fd, static_cast<off_t>(bytes)) != 0) {
        error = errno;
    }
    if (error == 0) {
        image_bytes = bytes;
        backed_bytes = bytes;
    }
    map_image();
    return error == 0 ? FS_OK : fail(error);
}

namespace {

// A sector the mapping could not supply, transferred through the descriptor
// instead: a full disk is then reported as such, and a sector that is no
// longer inside the file (another program shrank it) fails with EIO, the
// file left as that program left it.
std::uint8_t after_fault(std::uint8_t* read_into, const std::uint8_t* write_from, std::uint64_t start) {
    struct stat st {};
    if (fstat(image_fd, &st) != 0) return fail(errno);
    if (static_cast<std::uint64_t>(st.st_size) < start + SECTOR_SIZE) return fail(EIO);
    if (write_from != nullptr) return write_fully(write_from, SECTOR_SIZE, start) ? FS_OK : fail(errno);
    const ssize_t n = read_fully(read_into, SECTOR_SIZE, start);
    if (n < 0) return fail(errno);
    return n == static_cast<ssize_t>(SECTOR_SIZE) ? FS_OK : fail(EIO);
}

std::uint8_t image_read(void*, SectorBuffer buffer, std::uint32_t sector) {
    if (image_fd < 0) return fail();
    const std::uint64_t start = std::uint64_t{sector} * SECTOR_SIZE;
    if (in_mapping(start)) {
        if (guarded_copy(buffer.data(), image_map + start)) return FS_OK;
        return after_fault(buffer.data(), nullptr, start);
    }
    // A short read: what exists is read, the rest keeps its old bytes.
    const ssize_t n = read_fully(buffer.data(), SECTOR_SIZE, start);
    if (n < 0) return fail(errno);
    if (n < static_cast<ssize_t>(SECTOR_SIZE)) return fail();
    return FS_OK;
}

std::uint8_t image_write(void*, ConstSectorBuffer buffer, std::uint32_t sector) {
    if (image_fd < 0) return fail();
    if (image_read_only) return fail(EROFS);
    const std::uint64_t start = std::uint64_t{sector} * SECTOR_SIZE;
    if (in_mapping(start)) {
        if (guarded_copy(image_map + start, buffer.data())) return FS_OK;
        return after_fault(nullptr, buffer.data(), start);
    }
    if (start + SECTOR_SIZE > image_bytes) {
        if (image_is_device || image_fixed_length) return fail(ENOSPC);
        // A write past the end extends the file by exactly that sector, up
        // to the largest volume the library serves.
        if (sector >= DISK_SECTOR_LIMIT) return fail(EFBIG);
        return extend_with(buffer.data(), start) ? FS_OK : fail(errno);
    }
    return write_fully(buffer.data(), SECTOR_SIZE, start) ? FS_OK : fail(errno);
}

}  // namespace

const SectorPort IMAGE_PORT{image_read, image_write, nullptr};

}  // namespace fat16
