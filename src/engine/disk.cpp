/*
 * Checks each run of sectors against the volume's window, turns it into the port's numbering and
 * moves it, recording failures in the volume's state. Direct reads and writes and the cache's
 * write-backs all pass through move_run, which tells the cache about the first two. Single-sector
 * copies through the cache reach the port only when the cache itself needs it. Reads of the
 * storage's own sectors bypass both window and cache.
 */
#include "disk.h"

#include <cstring>

#include "cache.h"
#include "port.h"

namespace fat16 {

namespace {

// As a window's count this does not reflect the port's real size: a run past the storage's end
// passes port_run and is left to the port to fail.
constexpr std::uint32_t WHOLE_STORAGE = 0xFFFFFFFF;

std::uint8_t fail(VolumeState& v, PortError error) {
    v.fault = true;
    v.port_error = error;
    v.reason = FailReason::IO_ERROR;
    return FS_ERR;
}

std::uint8_t outcome(VolumeState& v, PortError error) { return error == PORT_OK ? FS_OK : fail(v, error); }

// The port's sector number of the volume's sector `first`, or false when the
// run of `count` sectors from it leaves the window (or the 32-bit sector
// numbers).
bool port_run(const VolumeState& v, std::uint32_t first, std::uint32_t count, std::uint32_t& at) {
    // Subtracting avoids the overflow of first + count. In a window of 50 sectors, a run of 2 from
    // sector 48 fits, while a run of 3 exceeds the 2 left.
    if (v.port == nullptr || first >= v.window_count || count > v.window_count - first) return false;
    at = v.window_first + first;
    // The first test catches a wrapped sum, the second a run whose last sector would pass
    // 0xFFFFFFFF. `count` must not be 0 here, as count - 1 would wrap.
    return at >= v.window_first && count - 1 <= WHOLE_STORAGE - at;
}

}  // namespace

// The first reason stays: an IO_ERROR set by fail survives a caller's later, more general refusal.
std::uint8_t refuse(VolumeState& v, FailReason reason) {
    if (v.reason == FailReason::NONE) v.reason = reason;
    return FS_ERR;
}

void disk_attach_port(VolumeState& v, const SectorPort* new_port) {
    // A volume's sector number names another sector once the port or window changes, so cached
    // sectors cannot be kept.
    cache_forget(v);
    v.unsynced = false;
    v.port = new_port;
    v.window_first = 0;
    v.window_count = WHOLE_STORAGE;
    v.mounted = false;
}

void disk_set_window(VolumeState& v, std::uint32_t first, std::uint32_t count) {
    cache_forget(v);
    v.window_first = first;
    v.window_count = count;
}

std::uint32_t disk_window_first(VolumeState& v) { return v.window_first; }

namespace {

enum class Move : std::uint8_t { READ, WRITE, WRITE_BACK };

// A run moved through the port, the cache kept coherent with it (but for
// the cache's own write-back, which passes a slot's own bytes). The buffer
// of a run written is only read.
std::uint8_t move_run(VolumeState& v, std::uint8_t* buffer, std::uint32_t first, std::uint32_t count, Move move) {
    if (count == 0) return FS_OK;
    std::uint32_t at = 0;
    // PORT_OK as the port error, with the fault set, tells a run refused here from one the port
    // failed.
    if (!port_run(v, first, count, at)) return fail(v, PORT_OK);
    PortError error = PORT_OK;
    if (move == Move::READ) {
        error = v.port->read(v.port->context, buffer, at, count);
    } else {
        // Set before the write, because a failed one may still have stored part of the run.
        if (v.port->sync != nullptr) v.unsynced = true;
        error = v.port->write(v.port->context, buffer, at, count);
    }
    const std::uint8_t status = outcome(v, error);
    if (move == Move::WRITE) {
        cache_after_direct(v, buffer, first, count, status == FS_OK ? Direct::WRITTEN : Direct::WRITE_FAILED);
    } else if (move == Move::READ && status == FS_OK) {
        cache_after_direct(v, buffer, first, count, Direct::READ);
    }
    return status;
}

}  // namespace

std::uint8_t disk_read_sectors(VolumeState& v, std::uint8_t* buffer, std::uint32_t first, std::uint32_t count) {
    return move_run(v, buffer, first, count, Move::READ);
}

std::uint8_t disk_write_sectors(VolumeState& v, const std::uint8_t* buffer, std::uint32_t first, std::uint32_t count) {
    return move_run(v, const_cast<std::uint8_t*>(buffer), first, count, Move::WRITE);
}

std::uint8_t disk_write_back_sector(VolumeState& v, const std::uint8_t* bytes, std::uint32_t sector) {
    return move_run(v, const_cast<std::uint8_t*>(bytes), sector, 1, Move::WRITE_BACK);
}

std::uint8_t disk_read_sector(VolumeState& v, SectorBuffer buffer, std::uint32_t sector) {
    return disk_read_sectors(v, buffer.data(), sector, 1);
}

std::uint8_t disk_write_sector(VolumeState& v, ConstSectorBuffer buffer, std::uint32_t sector) {
    return disk_write_sectors(v, buffer.data(), sector, 1);
}

std::uint8_t cache_read(VolumeState& v, SectorBuffer buffer, std::uint32_t sector) {
    const CacheSector* slot = cache_sector(v, sector, true);
    if (slot == nullptr) return FS_ERR;
    std::memcpy(buffer.data(), slot->bytes.data(), SECTOR_SIZE);
    return FS_OK;
}

std::uint8_t cache_write(VolumeState& v, ConstSectorBuffer buffer, std::uint32_t sector) {
    // A sector outside the window is refused now, not at its write-back.
    std::uint32_t at = 0;
    if (!port_run(v, sector, 1, at)) return fail(v, PORT_OK);
    // All 512 bytes are replaced below, so the slot's earlier content does not matter.
    CacheSector* slot = cache_sector_to_change(v, sector, false);
    if (slot == nullptr) return FS_ERR;
    std::memcpy(slot->bytes.data(), buffer.data(), SECTOR_SIZE);
    cache_changed(v, *slot);
    return FS_OK;
}

std::uint8_t disk_sync(VolumeState& v) {
    if (v.port == nullptr) return fail(v, PORT_OK);
    // Changed sectors still in the cache are not written by this; they need cache_write_back
    // first.
    return v.port->sync == nullptr ? FS_OK : outcome(v, v.port->sync(v.port->context));
}

std::uint8_t disk_read_storage_sector(VolumeState& v, SectorBuffer buffer, std::uint32_t sector) {
    if (v.port == nullptr) return fail(v, PORT_OK);
    return outcome(v, v.port->read(v.port->context, buffer.data(), sector, 1));
}

std::uint32_t disk_storage_sectors(const VolumeState& v) {
    return v.port != nullptr ? v.port->sector_count(v.port->context) : 0;
}

void fs_set_clock(VolumeState& v, ClockHook clock) { v.clock = clock; }

FatTimestamp fs_clock_now(VolumeState& v) { return v.clock != nullptr ? v.clock() : FatTimestamp{}; }

}  // namespace fat16
