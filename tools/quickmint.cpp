// quickmint: builds a fresh FAT16 image "fat16.img" in the current working
// directory, with clusters of eight sectors and one test file in its root.
//
// Standard output carries the program's own console text and nothing else;
// diagnostics go to standard error.
#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <span>

#include "console.h"
#include "host_device.h"
#include "fat16.h"

using namespace fat16;

namespace {

constexpr const char* PROGRAM = "quickmint";

constexpr const char* TEST_FILE = "test.txt";
constexpr std::uint32_t TEST_CHUNK = 4096;
constexpr int TEST_CHUNKS = 4;

// Zero bytes: sector 0 of the new image then lacks the boot signature, so the
// formatter takes the image for blank, and the test file is all zeros.
std::array<std::uint8_t, 65536> fill{};

// The file windows: ten sectors each, so that a 4,096-byte piece of the
// test file is written back in one window or two rather than eight sectors
// one at a time.
constexpr std::uint32_t WINDOW_SECTORS = 10;
std::array<std::uint8_t, WINDOW_SECTORS * SECTOR_SIZE> window0;
std::array<std::uint8_t, WINDOW_SECTORS * SECTOR_SIZE> window1;

// Why the image file could not be made or written, as the host put it.
const char* host_reason() { return disk_host_error != 0 ? std::strerror(disk_host_error) : "unknown cause"; }

// Replaces any image in the folder with an empty file, which the library
// then opens as it is (rather than making one of its own, full of zeros).
bool make_empty_image() {
    const int fd = open(IMAGE_NAME, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) {
        disk_host_error = errno;
        print_start_event(StartEvent::OPEN_FAILED);
        return false;
    }
    close(fd);
    return true;
}

}  // namespace

int main() {
    if (!make_empty_image() || disk_open_image(print_start_event) != FS_OK) {
        complain(PROGRAM, "cannot create %s: %s", IMAGE_NAME, host_reason());
        return 1;
    }

    std::printf("make fat16.img in progress!");
    const ConstSectorBuffer sector_fill = std::span(fill).first<SECTOR_SIZE>();
    for (std::uint32_t sector = 0; sector < IMAGE_SECTORS; ++sector) {
        if (sector % 1000 == 0) std::printf("#");
        if (disk_write_sector(sector_fill, sector) != FS_OK) {
            complain(PROGRAM, "cannot write sector %u of %s: %s", static_cast<unsigned>(sector), IMAGE_NAME,
                     host_reason());
            return 1;
        }
    }

    vol_format_if_blank(print_start_event);
    const std::uint8_t mounted = fs_init();
    fs_use_file_windows(window0, window1);
    std::uint32_t capacity = 0;
    std::uint32_t free_space = 0;
    vol_get_info('c', capacity, free_space);
    std::printf("Volume Capacity: %ld\n", static_cast<long>(capacity));
    std::printf("Volume FreeSpace: %ld\n", static_cast<long>(free_space));

    int status = 0;
    if (mounted != FS_OK) {
        complain(PROGRAM, "%s holds no FAT16 volume that can be mounted", IMAGE_NAME);
        status = 1;
    } else {
        file_create(TEST_FILE);
        const std::uint8_t slot = file_open(TEST_FILE);
        if (slot == NO_SLOT) {
            complain(PROGRAM, "cannot open %s in the image", TEST_FILE);
            status = 1;
        } else {
            std::uint32_t written = 0;
            for (int chunk = 0; chunk < TEST_CHUNKS; ++chunk) {
                written += file_write(slot, fill.data(), TEST_CHUNK);
            }
            file_close(slot);
            if (written < TEST_CHUNK * TEST_CHUNKS) {
                complain(PROGRAM, "%s holds only %u of %u bytes", TEST_FILE, static_cast<unsigned>(written),
                         static_cast<unsigned>(TEST_CHUNK * TEST_CHUNKS));
                status = 1;
            }
        }
    }

    pause_for_key();
    return status;
}
