// The footprint image: a program that reaches every public operation the
// two programs use, so that the link keeps exactly what such a program
// needs of the library. It is linked and measured, never run.
#include <array>
#include <cstdint>

#include "board.h"
#include "fat16.h"
#include "port.h"
#include "programs.h"

namespace {

// Read from and written to through volatile, so that no call is dropped.
volatile std::uint32_t input;
volatile std::uint32_t sink;

std::array<std::uint8_t, fat16::SECTOR_SIZE> sector;
std::array<char, fat16::ENTRY_TEXT_BYTES> text;
std::array<char, 16> name{"NAME.TXT"};
std::array<std::uint8_t, 64> data;
// The image is linked for one program's settings: FIRMWARE_QUICKMINT picks
// quickmint's, with its ten-sector file windows.
#if FIRMWARE_QUICKMINT
std::array<std::uint8_t, 10 * fat16::SECTOR_SIZE> window0;
std::array<std::uint8_t, 10 * fat16::SECTOR_SIZE> window1;
#endif

fat16::PortError read_port(void*, std::uint8_t*, std::uint32_t, std::uint32_t) { return fat16::PORT_OK; }
fat16::PortError write_port(void*, const std::uint8_t*, std::uint32_t, std::uint32_t) { return fat16::PORT_OK; }
std::uint32_t port_sectors(void*) { return fat16::IMAGE_SECTORS; }
const fat16::SectorPort port{read_port, write_port, nullptr, port_sectors, nullptr};

}  // namespace

int firmware_main() {
    using namespace fat16;
    const char* path = input != 0 ? "C:\\A" : "B";
    disk_attach_port(&port);
    std::uint32_t total = 0;
    total += disk_read_sector(sector, input);
    total += disk_write_sector(sector, input);
#if FIRMWARE_QUICKMINT
    total += fs_use_file_windows(window0, window1);
    total += vol_format_if_blank();
    total += fs_init();
#else
    total += vol_format_if_blank(0, static_cast<std::uint8_t>(input), input);
    total += fs_init(MountOptions{.keep_lower_case_names = false});
#endif
    std::uint32_t capacity = 0;
    std::uint32_t free_space = 0;
    total += vol_get_info(static_cast<char>(input), capacity, free_space) + capacity + free_space;
    total += dir_make(path);
    total += file_create(path);
    total += file_delete(path);
    total += dir_remove(path);
    total += file_rename(path, path);
    total += dir_change(path, static_cast<std::uint8_t>(input));
    std::uint8_t attr = 0;
    total += dir_list_next(text, static_cast<std::uint8_t>(input), attr);
    total += walk_next(text, static_cast<std::uint8_t>(input), attr) + attr;
    total += file_find(name.data(), static_cast<std::uint8_t>(input), text);
    const std::uint8_t slot = file_open(path);
    total += file_seek(slot, static_cast<std::int32_t>(input), 0);
    total += file_read(slot, data.data(), input);
    total += file_write(slot, data.data(), input);
    std::uint32_t size = 0;
    total += file_size(slot, size) + size;
    total += file_close(slot);
    sink = total;
    return 0;
}
