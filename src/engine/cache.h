// The volume's cache of table and folder sectors: write-back, its slots the
// caller's (or the one the volume holds). Changed sectors reach the storage
// in the order they were changed, a sector changed again while no other
// changed since taking both changes in one write; so the storage passes only
// through states the operations' own order passes through. File data never
// passes through it: runs move between the caller's buffers and the port,
// and keep the cache coherent with what they move.
#pragma once

#include <cstdint>

#include "fat16.h"
#include "state.h"

namespace fat16 {

// The slot holding the volume's `sector`, after the sector has been read
// into it when `load`. nullptr when a read or the write-back of the slot it
// reuses failed. Valid until the next call on the cache.
CacheSector* cache_sector(VolumeState& v, std::uint32_t sector, bool load);
// The same, for a change that cache_changed then records: a sector that
// would otherwise take its new change ahead of changes made since its
// earlier ones is written back first, with them. A caller about to
// overwrite all 512 bytes passes `load` false.
CacheSector* cache_sector_to_change(VolumeState& v, std::uint32_t sector, bool load);
void cache_changed(VolumeState& v, CacheSector& slot);
// A whole sector read or written through the cache: the way the engine
// reaches table and folder sectors (disk_read_sector and disk_write_sector
// go to the storage itself).
std::uint8_t cache_read(VolumeState& v, SectorBuffer buffer, std::uint32_t sector);
std::uint8_t cache_write(VolumeState& v, ConstSectorBuffer buffer, std::uint32_t sector);

// Writes every changed slot back, in order, each write made durable (the
// port's sync, when it has one) before the next, and the file data written
// straight to the storage before the first.
std::uint8_t cache_write_back(VolumeState& v);
// The same for one step of an operation that undoes its earlier steps when
// a later one fails: a failed write-back forgets every change not stored, so
// that the undoing reads what the storage holds.
std::uint8_t cache_write_back_step(VolumeState& v);
// Forgets every slot without writing (the storage or its layout changed).
void cache_forget(VolumeState& v);

// What a run moved straight between a caller's buffer and the storage did.
enum class Direct : std::uint8_t { READ, WRITTEN, WRITE_FAILED };
// Keeps the cache coherent with such a run (one the window let through):
// a run read takes the bytes of the changed slots holding its sectors, which
// are newer; slots holding sectors of a run written take the new bytes and
// are no longer changed, and after a failed write, which may have stored any
// part of the run, they are forgotten.
void cache_after_direct(VolumeState& v, std::uint8_t* buffer, std::uint32_t first, std::uint32_t count,
                        Direct direct);

// Makes every write so far durable when the port keeps writes in a volatile
// cache of its own (it has a sync), and only when something was written
// since the last time.
std::uint8_t disk_barrier(VolumeState& v);

}  // namespace fat16
