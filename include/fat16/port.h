// What a port supplies to the library, and nothing else: run transfers of
// its storage, its size, optionally a sync and a clock. A firmware build links
// the library with one port of its own (looping_port.h turns hardware that
// moves one sector per call into one); a host build has two, the image file
// and the in-memory test device (host_device.h).
#pragma once

#include <cstdint>

#include "fat16.h"

namespace fat16 {

// 0: done. Anything else is the port's own code for what went wrong (the host's errno on the host),
// which reaches the library's caller unchanged.
using PortError = std::int32_t;
inline constexpr PortError PORT_OK = 0;

// A sector store. Sectors are numbered from 0, the first sector of the
// storage, 512 bytes each. A transfer moves a run: `count` >= 1 contiguous
// sectors from `first_sector` on, held in one buffer of count * 512 bytes.
// Any 32-bit sector number may be asked for (a partition may lie anywhere on
// a card): a run that reaches past the storage's end fails before anything
// is moved. A failed read may have changed any of the buffer; a failed write
// may have written any prefix of the run, and nothing past it. `context` is
// handed back unchanged.
//
// Every function is called on the thread that called the library, one at a
// time; none calls the library itself (no re-entry, not even from an
// interrupt the port raised). A transfer has finished when it returns: the
// library takes a written run as written, unless the port has a sync, and
// then as written once a later sync has returned PORT_OK (its power-cut
// ordering rests on one or the other).
// The buffer belongs to the library or to its caller and is valid only
// during the call; it is byte-aligned, no more, so a port whose hardware
// needs aligned memory (DMA) copies through a buffer of its own. The
// functions are called at the library's deepest point: their own stack adds
// to its worst case (scripts/footprint.sh counts the example port's,
// firmware/ram_disk.h).
struct SectorPort {
    PortError (*read)(void* context, std::uint8_t* buffer, std::uint32_t first_sector, std::uint32_t count);
    PortError (*write)(void* context, const std::uint8_t* buffer, std::uint32_t first_sector, std::uint32_t count);
    // Optional (nullptr: every write is durable when it returns). After it returns PORT_OK every earlier write is durable.
    PortError (*sync)(void* context);
    // The storage's size in sectors, asked whenever the library needs it (an image file may be resized).
    std::uint32_t (*sector_count)(void* context);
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
// Like the transfers, it is called from within the library's operations,
// on their thread, and must not call the library.
using ClockHook = FatTimestamp (*)();

}  // namespace fat16
