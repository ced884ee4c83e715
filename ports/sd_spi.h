// An SD card in SPI mode as a port (port.h), over a byte bus the board
// supplies: the start-up that brings any SD card (version 1, version 2
// standard or high capacity) to transfer state, single and multiple block
// transfers, and a sync that waits out the card's programming.
//
// Waits are bounded by counts of bytes clocked while polling, not by a
// clock: the port needs nothing from the board but the bus. A byte takes 8
// periods of the clock, so a budget of B bytes waits at least B * 8 / rate
// seconds; SdSpiLimits' defaults give the times cards are allowed at 25 MHz,
// and a board with a slower fast clock waits longer with them, never less.
//
// No heap, no exceptions; every function runs on the caller's thread, as
// port.h asks.
#pragma once

#include <cstdint>

#include "port.h"

namespace fat16 {

// What a board supplies. Every function is called with `context`.
struct SpiBus {
    // Clocks `count` bytes: sends out[i] (0xFF for every byte when `out` is
    // nullptr) and stores what the card sent back in in[i] (nothing when
    // `in` is nullptr). Returns once every byte has been clocked.
    void (*exchange)(void* context, const std::uint8_t* out, std::uint8_t* in, std::uint32_t count);
    // Drives the card's chip select: true selects the card.
    void (*select)(void* context, bool selected);
    // false: the start-up clock, 100 to 400 kHz; true: the transfer clock,
    // up to 25 MHz.
    void (*fast_clock)(void* context, bool fast);
    void* context;
};

// Poll budgets, in bytes clocked while waiting (see above).
struct SdSpiLimits {
    // Tries of ACMD41 until the card leaves idle: 1 s at 400 kHz.
    std::uint32_t start_bytes = 50'000;
    // Bytes after a command before its response (cards answer within 8).
    std::uint32_t response_bytes = 16;
    // Before a read's data token: 100 ms at 25 MHz.
    std::uint32_t token_bytes = 312'500;
    // While the card is busy programming: 500 ms at 25 MHz.
    std::uint32_t busy_bytes = 1'562'500;
};

// Commands sent since the counters were last zeroed (the program may zero
// them whenever it likes, to measure a stretch of work).
struct SdSpiCounters {
    std::uint32_t read_single = 0;     // CMD17
    std::uint32_t read_multiple = 0;   // CMD18
    std::uint32_t stop = 0;            // CMD12, which ends every CMD18
    std::uint32_t write_single = 0;    // CMD24
    std::uint32_t write_multiple = 0;  // CMD25 (ended by the stop token, not a command)
    std::uint32_t other = 0;           // the start-up's commands, CMD13 in a sync
    std::uint32_t sectors_read = 0;
    std::uint32_t sectors_written = 0;
};

enum class SdCardType : std::uint8_t {
    none,         // not started, or the start-up failed
    v1_standard,  // version 1: byte addresses
    v2_standard,  // version 2, standard capacity (up to 2 GiB): byte addresses
    v2_high,      // version 2, high capacity: block addresses
};

// A card on a bus. Filled in by sd_spi_start; the caller sets `bus` and, if
// it likes, `limits`, and may read or zero `counters` at any time.
struct SdSpi {
    SpiBus bus{};
    SdSpiLimits limits{};
    SdCardType type = SdCardType::none;
    std::uint32_t sectors = 0;  // the card's size, from its CSD register
    SdSpiCounters counters{};
    std::uint32_t clocked = 0;  // bytes clocked so far, wrapping: what the budgets count
};

// ---- errors -------------------------------------------------------------------------
// Every failure is one PortError, never 0: its kind in bits 0-7, the index
// of the command it happened under in bits 8-15 (25 for a CMD25's blocks
// and stop token), and a detail in bits 16-23 (what the card answered, where
// the kind says so; else 0). Any failure leaves the card deselected, with a
// run that was open stopped (CMD12, or the stop token after CMD25).
enum class SdFailure : std::uint8_t {
    no_card = 1,     // CMD0 never answered "idle"; detail: its last answer (0xFF: none)
    unusable_card,   // CMD8 echoed another pattern (detail: the echoed check byte), or the
                     // CSD is of no known structure (detail: its first byte)
    start_timeout,   // ACMD41 still answered "idle" when start_bytes ran out
    no_response,     // no response within response_bytes (a command's R1, a block's data response)
    command_error,   // the response has an error bit (an ACMD41 refused by a card that is
                     // no SD card among them); detail: the R1
    token_timeout,   // no data token within token_bytes
    data_error,      // an error token, or a byte that is no token, instead of data; detail: it
    write_rejected,  // the data response refused the block; detail: the response
    busy_timeout,    // the card stayed busy past busy_bytes
    write_failed,    // a sync's CMD13 found an error; detail: the status' second byte
    past_end,        // the run reaches past the card's last sector: nothing was sent
    not_started,     // no successful sd_spi_start yet: nothing was sent
};

constexpr PortError sd_error(SdFailure kind, std::uint8_t command, std::uint8_t detail = 0) {
    return static_cast<PortError>(static_cast<std::uint32_t>(kind) | (std::uint32_t{command} << 8) |
                                  (std::uint32_t{detail} << 16));
}
constexpr SdFailure sd_failure(PortError error) { return static_cast<SdFailure>(error & 0xFF); }
constexpr std::uint8_t sd_failure_command(PortError error) { return static_cast<std::uint8_t>((error >> 8) & 0xFF); }
constexpr std::uint8_t sd_failure_detail(PortError error) { return static_cast<std::uint8_t>((error >> 16) & 0xFF); }

// ---- the card -----------------------------------------------------------------------

// Brings the card to transfer state: at least 74 clocks deselected at the
// slow clock, CMD0 to idle, CMD8 (version 2 or 1), ACMD41 until ready
// (asking for high capacity on version 2), CMD58 for the capacity class,
// CMD16 512 on a byte-addressed card, then the fast clock and CMD9 for the
// size. PORT_OK, or the failure, with `type` none. May be called again at any
// time (after a card change, or to recover from anything).
PortError sd_spi_start(SdSpi& card);

// The port's functions, with an SdSpi as their context. A run of one sector
// is one CMD17 or CMD24; a longer one is one CMD18 ended by CMD12, or one
// CMD25 ended by the stop token (a read run that ends at the card's last
// sector reads that sector with a CMD17 of its own, since a card reads ahead
// while the stop is on its way). A write returns once the card has accepted
// the last block, without waiting for it to be programmed: the next command
// or a sync waits for that.
PortError sd_spi_read(void* context, std::uint8_t* buffer, std::uint32_t first_sector, std::uint32_t count);
PortError sd_spi_write(void* context, const std::uint8_t* buffer, std::uint32_t first_sector, std::uint32_t count);
// Waits until the card is no longer busy, then asks its status (CMD13): once
// it returns PORT_OK, every write before it is stored.
PortError sd_spi_sync(void* context);
std::uint32_t sd_spi_sector_count(void* context);

// The port of `card`, which must outlive it.
inline SectorPort sd_spi_port(SdSpi& card) {
    return SectorPort{sd_spi_read, sd_spi_write, sd_spi_sync, sd_spi_sector_count, &card};
}

}  // namespace fat16
