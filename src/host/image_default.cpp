// The programs' image: one ImageFile behind the free functions they call,
// its port attached as the library's storage when it opens.
#include <new>

#include "host_device.h"
#include "programs.h"

namespace fat16 {

int disk_host_error = 0;

namespace {

// Never destroyed: the image stays open until the program ends, as the
// programs expect, and no exit-time close races a late transfer.
union ProgramImage {
    constexpr ProgramImage() : image() {}
    ~ProgramImage() {}
    ImageFile image;
};
constinit ProgramImage program;

ImageFile& image() { return program.image; }

// The image's reason goes where the programs read it whenever it may have
// changed: on every open or resize, and on any failure.
std::uint8_t reported(std::uint8_t status) {
    disk_host_error = image().error();
    return status;
}

// The image serves the library unless a test has put another port in its
// place; a new image is served whole, whatever window the last one had.
std::uint8_t attached(std::uint8_t status) {
    if (status == FS_OK && (default_volume().port == nullptr || default_volume().port == &IMAGE_PORT)) {
        disk_attach_port(default_volume(), &IMAGE_PORT);
    }
    return reported(status);
}

PortError read(void*, std::uint8_t* buffer, std::uint32_t first, std::uint32_t count) {
    const PortError error = image().port().read(&image(), buffer, first, count);
    if (error != PORT_OK) reported(FS_ERR);
    return error;
}

PortError write(void*, const std::uint8_t* buffer, std::uint32_t first, std::uint32_t count) {
    const PortError error = image().port().write(&image(), buffer, first, count);
    if (error != PORT_OK) reported(FS_ERR);
    return error;
}

std::uint32_t sector_count(void*) { return image().sectors(); }

}  // namespace

// No sync, as the image file's own port (host_device.h).
const SectorPort IMAGE_PORT{read, write, nullptr, sector_count, nullptr};

std::uint8_t disk_open_image(StartReport report) { return attached(image().open_program_image(report)); }

std::uint8_t disk_open_image_at(const char* path, ImageAccess access) {
    return attached(image().open_at(path, access));
}

std::uint8_t disk_create_image_at(const char* path, std::uint32_t sectors) {
    return attached(image().create_at(path, sectors));
}

std::uint8_t disk_set_image_sectors(std::uint32_t sectors) { return reported(image().set_sectors(sectors)); }

std::uint32_t disk_image_sectors() { return image().sectors(); }

std::uint8_t disk_close_image() {
    const std::uint8_t status = image().close();
    return status == FS_OK ? FS_OK : reported(status);
}

bool disk_image_mapped() { return image().mapped(); }

}  // namespace fat16
