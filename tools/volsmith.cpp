// volsmith: exercises the FAT16 library end to end on "fat16.img" in the
// current working directory.
#include <cstdio>

#include "fat16.h"

using namespace fat16;

int main() {
    if (disk_open_image() != FS_OK) return 1;
    vol_format_if_blank(0, 6, IMAGE_SECTORS);
    const std::uint8_t mounted = fs_init();
    std::uint32_t capacity = 0;
    std::uint32_t free_space = 0;
    vol_get_info('c', capacity, free_space);
    std::printf("Volume Capacity: %ld\n", static_cast<long>(capacity));
    std::printf("Volume FreeSpace: %ld\n", static_cast<long>(free_space));
    std::fflush(stdout);
    char pause = 0;
    (void)std::scanf("%c", &pause);
    if (mounted != FS_OK) {
        std::fprintf(stderr, "volsmith: %s holds no FAT16 volume that can be mounted\n", IMAGE_NAME);
        return 1;
    }
    return 0;
}
