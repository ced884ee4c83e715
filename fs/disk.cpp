#include "disk.h"

#include "port.h"

namespace fat16 {

bool disk_fault = false;

namespace {

const SectorPort* port = nullptr;
// The volume's sectors within the storage: the library's sector n is the
// port's sector window_first + n, and n must stay below window_count.
std::uint32_t window_first = 0;
constexpr std::uint32_t WHOLE_STORAGE = 0xFFFFFFFF;
std::uint32_t window_count = WHOLE_STORAGE;
ClockHook clock_hook = nullptr;

std::uint8_t fail() {
    disk_fault = true;
    return FS_ERR;
}

// The port's sector number for the volume's `sector`, or false when the
// sector lies outside the window (or past the last 32-bit sector number).
bool port_sector(std::uint32_t sector, std::uint32_t& at) {
    if (port == nullptr || sector >= window_count) return false;
    at = window_first + sector;
    return at >= window_first;
}

}  // namespace

void disk_attach_port(const SectorPort* new_port) {
    port = new_port;
    window_first = 0;
    window_count = WHOLE_STORAGE;
}

const SectorPort* disk_attached_port() { return port; }

void disk_set_window(std::uint32_t first, std::uint32_t count) {
    window_first = first;
    window_count = count;
}

std::uint32_t disk_window_first() { return window_first; }

std::uint8_t disk_read_sector(SectorBuffer buffer, std::uint32_t sector) {
    std::uint32_t at = 0;
    if (!port_sector(sector, at) || port->read_sector(port->context, buffer, at) != FS_OK) return fail();
    return FS_OK;
}

std::uint8_t disk_write_sector(ConstSectorBuffer buffer, std::uint32_t sector) {
    std::uint32_t at = 0;
    if (!port_sector(sector, at) || port->write_sector(port->context, buffer, at) != FS_OK) return fail();
    return FS_OK;
}

void fs_set_clock(ClockHook clock) { clock_hook = clock; }

FatTimestamp fs_clock_now() { return clock_hook != nullptr ? clock_hook() : FatTimestamp{}; }

}  // namespace fat16
