#include "host_device.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "profile.h"

namespace fat16 {

int disk_host_error = 0;

namespace {

// The image file is mapped once, so that a sector transfer is a copy in
// memory and costs no system call. A store into a page that the host cannot
// back would kill the program instead of failing, so the mapping serves only
// the part of the file whose blocks are reserved. Sectors past that part,
// past the file's end or past the mapping, and every sector when the host
// grants no mapping at all (an address-space limit), go through positioned
// reads and writes, which report a full host disk as a failed transfer.
constexpr std::uint64_t MAX_MAP_BYTES = std::uint64_t{DISK_SECTOR_LIMIT} * SECTOR_SIZE;
constexpr std::uint64_t FULL_IMAGE_BYTES = std::uint64_t{IMAGE_SECTORS} * SECTOR_SIZE;
constexpr std::uint64_t HUGE_PAGE = std::uint64_t{2} << 20;

int image_fd = -1;
std::uint8_t* image_map = nullptr;
std::uint64_t map_bytes = 0;        // the mapping's length; 0 when there is none
std::uint64_t image_bytes = 0;      // the file's length
std::uint64_t backed_bytes = 0;     // the file's first bytes, whose blocks are reserved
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
        errno = ENOTBLK;
        return false;
    }
    image_fd = fd;
    backed_bytes = 0;
    map_image();
    // The image serves the library unless a test has put another port in its
    // place; a new image is served whole, whatever window the last one had.
    if (disk_attached_port() == nullptr || disk_attached_port() == &IMAGE_PORT) disk_attach_port(&IMAGE_PORT);
    // The holes of an existing sparse image are filled now, while a refusal
    // costs nothing but speed: without it every transfer goes through the
    // descriptor, and a write into a hole on a full disk fails there. A
    // read-only image needs none: a hole reads as zeros through the mapping.
    if (image_read_only) {
        backed_bytes = image_bytes;
    } else {
        (void)reserve_blocks(0, image_bytes);
    }
    return true;
}

}  // namespace

std::uint8_t disk_close_image() {
    // What the mapping holds reaches the file, and the file the host's disk,
    // before the image is let go: a caller that is told FS_OK may cut the power.
    int error = 0;
    if (image_map != nullptr) {
        if (!image_read_only && msync(image_map, map_bytes, MS_SYNC) != 0) error = errno;
        munmap(image_map, map_bytes);
    }
    if (image_fd >= 0) {
        if (!image_read_only && fsync(image_fd) != 0 && error == 0 && errno != EINVAL) error = errno;
        if (close(image_fd) != 0 && error == 0 && errno != EINTR) error = errno;
    }
    image_map = nullptr;
    map_bytes = 0;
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
    int fd = -1;
    if constexpr (!PROFILE.fresh_image) {
        fd = open(IMAGE_NAME, O_RDWR | O_CLOEXEC);
        if (fd >= 0) {
            if (attach_image(fd)) return FS_OK;
            const std::uint8_t status = open_failed(fd, nullptr);
            tell(StartEvent::OPEN_FAILED);
            return status;
        }
    }
    fd = open(IMAGE_NAME, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0 || !attach_image(fd)) {
        // A file this call made for a new image is removed again; a build
        // that always makes a fresh image may have truncated one that was
        // there before, and leaves it.
        const std::uint8_t status = open_failed(fd, !PROFILE.fresh_image && fd >= 0 ? IMAGE_NAME : nullptr);
        tell(StartEvent::OPEN_FAILED);
        return status;
    }
    // A fresh image is left empty: its program fills it.
    if constexpr (PROFILE.fresh_image) return FS_OK;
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

std::uint8_t disk_open_image_at(const char* path, ImageAccess access) {
    disk_close_image();
    disk_host_error = 0;
    if (path == nullptr) return fail(EINVAL);
    const bool read_only = access == ImageAccess::READ_ONLY;
    int fd = -1;
    if (read_only) {
        // Reading must not even touch the access time where the host lets us.
        fd = open(path, O_RDONLY | O_CLOEXEC | O_NOATIME);
        if (fd < 0 && errno == EPERM) fd = open(path, O_RDONLY | O_CLOEXEC);
    } else {
        fd = open(path, O_RDWR | O_CLOEXEC);
    }
    if (fd < 0) return fail(errno);
    if (!attach_image(fd, ImageMode{true, read_only})) return open_failed(fd, nullptr);
    return FS_OK;
}

std::uint8_t disk_create_image_at(const char* path, std::uint32_t sectors) {
    disk_close_image();
    disk_host_error = 0;
    if (path == nullptr || sectors == 0) return fail(EINVAL);
    const int fd = open(path, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) return fail(errno);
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

namespace {

std::uint8_t image_read(void*, SectorBuffer buffer, std::uint32_t sector) {
    if (image_fd < 0) return fail();
    const std::uint64_t start = std::uint64_t{sector} * SECTOR_SIZE;
    if (in_mapping(start)) {
        std::memcpy(buffer.data(), image_map + start, SECTOR_SIZE);
        return FS_OK;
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
        std::memcpy(image_map + start, buffer.data(), SECTOR_SIZE);
        return FS_OK;
    }
    if (start + SECTOR_SIZE > image_bytes) {
        if (image_is_device || image_fixed_length) return fail(ENOSPC);
        // A write past the end extends the file by exactly that sector.
        return extend_with(buffer.data(), start) ? FS_OK : fail(errno);
    }
    return write_fully(buffer.data(), SECTOR_SIZE, start) ? FS_OK : fail(errno);
}

}  // namespace

const SectorPort IMAGE_PORT{image_read, image_write, nullptr};

}  // namespace fat16
