#include "disk.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstring>

namespace fat16 {

bool disk_fault = false;

namespace {

// The image file is mapped once over the whole addressable range, so that a
// sector transfer is a copy in memory and costs no system call. Pages of the
// mapping beyond the file's end are never touched: the file is extended
// through its descriptor first, and its blocks are reserved, so that a full
// host disk is reported as a failed write rather than a fault on the mapping.
constexpr std::uint64_t MAP_BYTES = std::uint64_t{DISK_SECTOR_LIMIT} * SECTOR_SIZE;
constexpr std::uintptr_t HUGE_PAGE = std::uintptr_t{2} << 20;

int image_fd = -1;
std::uint8_t* image_map = nullptr;
std::uint64_t image_bytes = 0;      // the file's length
bool image_is_device = false;       // a block device cannot grow
TestDevice* test_device = nullptr;

std::uint8_t fail() {
    disk_fault = true;
    return FS_ERR;
}

// Allocates the blocks of the file's first `bytes` (holes of a sparse image
// included) where the host allows it; refused, it changes nothing.
void reserve_blocks(std::uint64_t bytes) {
    if (!image_is_device) (void)fallocate(image_fd, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(bytes));
}

// Extends the file with zero bytes up to `bytes`, through the descriptor, so
// that a full host disk is reported here and not as a fault on the mapping.
bool fill_to(std::uint64_t bytes) {
    static const std::array<std::uint8_t, SECTOR_SIZE> zeros{};
    while (image_bytes < bytes) {
        const std::uint64_t n = bytes - image_bytes < SECTOR_SIZE ? bytes - image_bytes : SECTOR_SIZE;
        if (pwrite(image_fd, zeros.data(), n, static_cast<off_t>(image_bytes)) != static_cast<ssize_t>(n)) {
            return false;
        }
        image_bytes += n;
    }
    return true;
}

bool attach_image(int fd) {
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
        return false;
    }
    // The view starts on a huge-page boundary and asks for huge pages: the
    // host then maps the image in 2 MiB pieces where it can, instead of
    // taking a fault for every 4 KiB page that is first written.
    void* area = mmap(nullptr, MAP_BYTES + HUGE_PAGE, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (area == MAP_FAILED) return false;
    const std::uintptr_t start = reinterpret_cast<std::uintptr_t>(area);
    const std::uintptr_t aligned = (start + HUGE_PAGE - 1) & ~(HUGE_PAGE - 1);
    if (aligned > start) munmap(area, aligned - start);
    munmap(reinterpret_cast<void*>(aligned + MAP_BYTES), start + HUGE_PAGE - aligned);
    void* map = mmap(reinterpret_cast<void*>(aligned), MAP_BYTES, PROT_READ | PROT_WRITE,
                     MAP_SHARED | MAP_FIXED, fd, 0);
    if (map == MAP_FAILED) {
        munmap(reinterpret_cast<void*>(aligned), MAP_BYTES);
        return false;
    }
    madvise(map, MAP_BYTES, MADV_HUGEPAGE);  // a hint: refused, it changes nothing
    image_fd = fd;
    image_map = static_cast<std::uint8_t*>(map);
    // Fill any holes of an existing sparse image now, while a failure is
    // still harmless.
    reserve_blocks(image_bytes);
    return true;
}

std::uint8_t test_read(SectorBuffer buffer, std::uint32_t sector) {
    TestDevice& dev = *test_device;
    ++dev.reads;
    std::uint64_t start = std::uint64_t{sector} * SECTOR_SIZE;
    if (dev.reads == dev.fail_read_at ||
        (dev.fail_every_read_from != 0 && dev.reads >= dev.fail_every_read_from) ||
        start + SECTOR_SIZE > dev.image.size()) {
        return fail();
    }
    if (sector < dev.sector_reads.size()) ++dev.sector_reads[sector];
    std::memcpy(buffer.data(), dev.image.data() + start, SECTOR_SIZE);
    return FS_OK;
}

std::uint8_t test_write(ConstSectorBuffer buffer, std::uint32_t sector) {
    TestDevice& dev = *test_device;
    ++dev.writes;
    std::uint64_t start = std::uint64_t{sector} * SECTOR_SIZE;
    if (dev.writes == dev.fail_write_at ||
        (dev.fail_every_write_from != 0 && dev.writes >= dev.fail_every_write_from) ||
        start + SECTOR_SIZE > dev.image.size()) {
        return fail();
    }
    if (dev.writes > dev.power_cut_after) {
        ++dev.dropped_writes;
        return FS_OK;
    }
    if (sector < dev.sector_writes.size()) ++dev.sector_writes[sector];
    std::memcpy(dev.image.data() + start, buffer.data(), SECTOR_SIZE);
    return FS_OK;
}

}  // namespace

void disk_use_test_device(TestDevice* device) { test_device = device; }

void disk_close_image() {
    if (image_map != nullptr) munmap(image_map, MAP_BYTES);
    if (image_fd >= 0) close(image_fd);
    image_map = nullptr;
    image_fd = -1;
    image_bytes = 0;
}

std::uint8_t disk_open_image() {
    disk_close_image();
#if FAT16_QUICKMINT
    int fd = open(IMAGE_NAME, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0 || !attach_image(fd)) {
        if (fd >= 0) close(fd);
        std::printf("Open file %s failed!\n", IMAGE_NAME);
        return FS_ERR;
    }
    return FS_OK;
#else
    int fd = open(IMAGE_NAME, O_RDWR | O_CLOEXEC);
    if (fd >= 0) {
        if (attach_image(fd)) return FS_OK;
        close(fd);
        std::printf("Open file %s failed!\n", IMAGE_NAME);
        return FS_ERR;
    }
    fd = open(IMAGE_NAME, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0 || !attach_image(fd)) {
        if (fd >= 0) close(fd);
        std::printf("Open file %s failed!\n", IMAGE_NAME);
        return FS_ERR;
    }
    std::printf("make fat16.img in progress!\n");
    // The fill is zero bytes, so the image grows by one sector at a time in
    // appearance only: the file is given its full length as the marks go by.
    for (std::uint32_t s = 0; s < IMAGE_SECTORS; ++s) {
        if (s % 1000 == 0) std::printf("#");
    }
    const std::uint64_t full = std::uint64_t{IMAGE_SECTORS} * SECTOR_SIZE;
    if (ftruncate(fd, static_cast<off_t>(full)) != 0) {
        std::printf("\nOpen file %s failed!\n", IMAGE_NAME);
        disk_close_image();
        return FS_ERR;
    }
    image_bytes = full;
    reserve_blocks(full);
    std::printf("\nmake fat16.img complete\n");
    return FS_OK;
#endif
}

std::uint8_t disk_read_sector(SectorBuffer buffer, std::uint32_t sector) {
    if (test_device != nullptr) return test_read(buffer, sector);
    if (image_map == nullptr || sector >= DISK_SECTOR_LIMIT) return fail();
    std::uint64_t start = std::uint64_t{sector} * SECTOR_SIZE;
    if (start + SECTOR_SIZE > image_bytes) {
        // A short read: what exists is read, the rest keeps its old bytes.
        if (start < image_bytes) std::memcpy(buffer.data(), image_map + start, image_bytes - start);
        return fail();
    }
    std::memcpy(buffer.data(), image_map + start, SECTOR_SIZE);
    return FS_OK;
}

std::uint8_t disk_write_sector(ConstSectorBuffer buffer, std::uint32_t sector) {
    if (test_device != nullptr) return test_write(buffer, sector);
    if (image_map == nullptr || sector >= DISK_SECTOR_LIMIT) return fail();
    std::uint64_t start = std::uint64_t{sector} * SECTOR_SIZE;
    if (start + SECTOR_SIZE > image_bytes && !image_is_device) {
        // A write past the end extends the file by exactly that sector: one
        // positioned write does both, and reports a full host disk.
        if (start > image_bytes && !fill_to(start)) return fail();
        if (pwrite(image_fd, buffer.data(), SECTOR_SIZE, static_cast<off_t>(start)) != SECTOR_SIZE) {
            return fail();
        }
        image_bytes = start + SECTOR_SIZE;
        return FS_OK;
    }
    if (start + SECTOR_SIZE > image_bytes) return fail();
    std::memcpy(image_map + start, buffer.data(), SECTOR_SIZE);
    return FS_OK;
}

}  // namespace fat16
