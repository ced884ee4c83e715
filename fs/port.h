// What a port supplies to the library, and nothing else: the two sector
// primitives of its storage and, optionally, a clock. A firmware build links
// the library with one port of its own; a host build has two, the image file
// and the in-memory test device (host_device.h).
#pragma once

#include <cstdint>

#include "fat16.h"

namespace fat16 {

// A sector store. Sectors are numbered from 0, the first sector of the
// storage, 512 bytes each. Each primitive moves one whole sector and answers
// FS_OK, or FS_ERR when the sector is past the storage's end or the transfer
// failed; on FS_ERR a read may have changed the buffer, a write may have
// changed that sector. Any 32-bit sector number may be asked for (a
// partition may lie anywhere on a card): a port checks it against its
// storage's end. `context` is handed back to both unchanged.
//
// The primitives are called on the thread that called the library, one at a
// time; they never call the library themselves, and have finished the
// transfer when they return: the library takes a written sector as written
// (its power-cut ordering rests on it).
// The buffer belongs to the library or to its caller and is valid only
// during the call; it is byte-aligned, no more, so a port whose hardware
// needs aligned memory (DMA) copies through a buffer of its own. They are
// called at the library's deepest point: their own stack adds to its worst
// case (scripts/footprint.sh counts the example port's, firmware/ram_disk.h).
struct SectorPort {
    std::uint8_t (*read_sector)(void* context, SectorBuffer buffer, std::uint32_t sector);
    std::uint8_t (*write_sector)(void* context, ConstSectorBuffer buffer, std::uint32_t sector);
    void* context;
};


// A moment as FAT directory entries store it.
struct FatTimestamp {
    std::uint16_t date;        // bits 15-9: years since 1980; 8-5: month 1-12; 4-0: day 1-31
    std::uint16_t time;        // bits 15-11: hours; 10-5: minutes; 4-0: seconds / 2
    std::uint8_t hundredths;   // 0-199: hundredths of a second past `time`'s even second
};

// Asked for the present moment whenever an entry is created or a file
// written. Without one (the default), every date and time is written as 0.
// Like the primitives, it is called from within the library's operations,
// on their thread, and must not call the library.
using ClockHook = FatTimestamp (*)();

}  // namespace fat16
