#include "disk.h"

#include "port.h"

namespace fat16 {

namespace {

constexpr std::uint32_t WHOLE_STORAGE = 0xFFFFFFFF;

std::uint8_t fail(VolumeState& v) {
    v.fault = true;
    return FS_ERR;
}

// The port's sector number for the volume's `sector`, or false when the
// sector lies outside the window (or past the last 32-bit sector number).
bool port_sector(VolumeState& v, std::uint32_t sector, std::uint32_t& at) {
    if (v.port == nullptr || sector >= v.window_count) return false;
    at = v.window_first + sector;
    return at >= v.window_first;
}

}  // namespace

void disk_attach_port(VolumeState& v, const SectorPort* new_port) {
    v.port = new_port;
    v.window_first = 0;
    v.window_count = WHOLE_STORAGE;
    v.mounted = false;
}

void disk_set_window(VolumeState& v, std::uint32_t first, std::uint32_t count) {
    v.window_first = first;
    v.window_count = count;
}

std::uint32_t disk_window_first(VolumeState& v) { return v.window_first; }

std::uint8_t disk_read_sector(VolumeState& v, SectorBuffer buffer, std::uint32_t sector) {
    std::uint32_t at = 0;
    if (!port_sector(v, sector, at) || v.port->read_sector(v.port->context, buffer, at) != FS_OK) return fail(v);
    return FS_OK;
}

std::uint8_t disk_write_sector(VolumeState& v, ConstSectorBuffer buffer, std::uint32_t sector) {
    std::uint32_t at = 0;
    if (!port_sector(v, sector, at) || v.port->write_sector(v.port->context, buffer, at) != FS_OK) return fail(v);
    return FS_OK;
}

void fs_set_clock(VolumeState& v, ClockHook clock) { v.clock = clock; }

FatTimestamp fs_clock_now(VolumeState& v) { return v.clock != nullptr ? v.clock() : FatTimestamp{}; }

}  // namespace fat16
