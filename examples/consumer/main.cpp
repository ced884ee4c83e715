// The host's variant: the volume in an image file, made afresh.
//   consumer [IMAGE]     (default "consumer.img")
#include <cstdio>

#include <fat16/host_device.h>

#include "roundtrip.h"

int main(int argc, char** argv) {
    const char* path = argc > 1 ? argv[1] : "consumer.img";
    // 8 MiB: a small FAT16 volume, its blocks reserved as the image is made.
    constexpr std::uint32_t SECTORS = 16384;
    std::remove(path);
    fat16::ImageFile image;
    if (image.create_at(path, SECTORS) != fat16::FS_OK) {
        std::fprintf(stderr, "consumer: cannot create %s (errno %d)\n", path, image.error());
        return 1;
    }
    const consumer::Outcome outcome = consumer::format_write_read(image.port(), SECTORS);
    if (image.close() != fat16::FS_OK && outcome.status.ok()) {
        std::fprintf(stderr, "consumer: cannot close %s (errno %d)\n", path, image.error());
        return 1;
    }
    if (!outcome.status.ok()) {
        const std::string_view why = fat16::error_name(outcome.status.error());
        std::fprintf(stderr, "consumer: %.*s failed: %.*s\n", static_cast<int>(outcome.step.size()),
                     outcome.step.data(), static_cast<int>(why.size()), why.data());
        return 1;
    }
    std::printf("consumer: %s holds %.*s, %u bytes, read back whole\n", path,
                static_cast<int>(consumer::FILE_PATH.size()), consumer::FILE_PATH.data(), consumer::FILE_BYTES);
    return 0;
}
