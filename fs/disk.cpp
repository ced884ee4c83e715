/*
 * Routes sector transfers to the attached port after shifting them into the volume's window.
 * Whole-run reads and writes pass through one range check, and the single-sector calls are runs of
 * one. Failures set a flag that nothing here clears, so a caller must clear it before the
 * operations it wants to judge.
 */
#include "disk.h"

#include "port.h"

namespace fat16 {

bool disk_fault = false;
PortError disk_port_error = PORT_OK;

namespace {

const SectorPort* port = nullptr;
// The volume's sectors within the storage: the library's sector n is the
// port's sector window_first + n, and n must stay below window_count.
std::uint32_t window_first = 0;
constexpr std::uint32_t WHOLE_STORAGE = 0xFFFFFFFF;
std::uint32_t window_count = WHOLE_STORAGE;
ClockHook clock_hook = nullptr;

// Refusals made before the port is called pass PORT_OK, so disk_port_error then holds no port
// error although disk_fault is set.
std::uint8_t fail(PortError error) {
    disk_fault = true;
    disk_port_error = error;
    return FS_ERR;
}

std::uint8_t outcome(PortError error) { return error == PORT_OK ? FS_OK : fail(error); }

// The port's sector number of the volume's sector `first`, or false when the
// run of `count` sectors from it leaves the window (or the 32-bit sector
// numbers).
bool port_run(std::uint32_t first, std::uint32_t count, std::uint32_t& at) {
    // Testing first before subtracting keeps window_count - first from wrapping. With a window of
    // 50 sectors, first 48 allows count 2 but not 3.
    if (port == nullptr || first >= window_count || count > window_count - first) return false;
    at = window_first + first;
    // A sum below window_first has wrapped past 32 bits. count must be at least 1 here, or count -
    // 1 wraps; both callers return early for 0.
    return at >= window_first && count - 1 <= WHOLE_STORAGE - at;
}

}  // namespace

// A window set earlier is lost here, so disk_set_window must come after attaching.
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

std::uint8_t disk_read_sectors(std::uint8_t* buffer, std::uint32_t first, std::uint32_t count) {
    if (count == 0) return FS_OK;
    std::uint32_t at = 0;
    if (!port_run(first, count, at)) return fail(PORT_OK);
    return outcome(port->read(port->context, buffer, at, count));
}

std::uint8_t disk_write_sectors(const std::uint8_t* buffer, std::uint32_t first, std::uint32_t count) {
    if (count == 0) return FS_OK;
    std::uint32_t at = 0;
    if (!port_run(first, count, at)) return fail(PORT_OK);
    return outcome(port->write(port->context, buffer, at, count));
}

std::uint8_t disk_read_sector(SectorBuffer buffer, std::uint32_t sector) {
    return disk_read_sectors(buffer.data(), sector, 1);
}

std::uint8_t disk_write_sector(ConstSectorBuffer buffer, std::uint32_t sector) {
    return disk_write_sectors(buffer.data(), sector, 1);
}

std::uint8_t disk_sync() {
    if (port == nullptr) return fail(PORT_OK);
    // A port may leave sync null, which counts as success.
    return port->sync == nullptr ? FS_OK : outcome(port->sync(port->context));
}

// The sector number goes to the port unshifted and unchecked against the window, so sectors
// outside the volume can be read.
std::uint8_t disk_read_storage_sector(SectorBuffer buffer, std::uint32_t sector) {
    if (port == nullptr) return fail(PORT_OK);
    return outcome(port->read(port->context, buffer.data(), sector, 1));
}

std::uint32_t disk_storage_sectors() { return port != nullptr ? port->sector_count(port->context) : 0; }

void fs_set_clock(ClockHook clock) { clock_hook = clock; }

FatTimestamp fs_clock_now() { return clock_hook != nullptr ? clock_hook() : FatTimestamp{}; }

}  // namespace fat16
