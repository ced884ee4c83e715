#include "sd_spi.h"

namespace fat16 {

namespace {

enum Command : std::uint8_t {
    GO_IDLE_STATE = 0,
    SEND_IF_COND = 8,
    SEND_CSD = 9,
    STOP_TRANSMISSION = 12,
    SEND_STATUS = 13,
    SET_BLOCKLEN = 16,
    READ_SINGLE_BLOCK = 17,
    READ_MULTIPLE_BLOCK = 18,
    WRITE_BLOCK = 24,
    WRITE_MULTIPLE_BLOCK = 25,
    SD_SEND_OP_COND = 41,  // an application command: CMD55 goes first
    APP_CMD = 55,
    READ_OCR = 58,
};

constexpr std::uint8_t R1_READY = 0x00;
constexpr std::uint8_t R1_IDLE = 0x01;
constexpr std::uint8_t R1_ILLEGAL_COMMAND = 0x04;
// An R1 always has bit 7 clear, so a line left high reads as no response.
constexpr std::uint8_t NO_RESPONSE = 0xFF;
constexpr std::uint8_t IDLE_LINE = 0xFF;

constexpr std::uint8_t TOKEN_BLOCK = 0xFE;           // before a block read, or written by CMD24
constexpr std::uint8_t TOKEN_WRITE_MULTIPLE = 0xFC;  // before each block of a CMD25
constexpr std::uint8_t TOKEN_STOP = 0xFD;            // ends a CMD25

constexpr std::uint8_t DATA_RESPONSE_MASK = 0x1F;
constexpr std::uint8_t DATA_ACCEPTED = 0x05;

// 2.7-3.6 V and the check pattern 0xAA, which a version 2 card echoes.
constexpr std::uint32_t IF_COND_ARGUMENT = 0x1AA;
constexpr std::uint32_t HIGH_CAPACITY = 1u << 30;  // ACMD41's HCS, and the OCR's CCS

constexpr std::uint32_t START_CLOCK_BYTES = 10;  // 80 clocks, of the 74 a card needs after power-up
// A card that was in the middle of something when the host restarted may let
// a CMD0 or two pass before it takes one.
constexpr int GO_IDLE_TRIES = 8;

constexpr std::uint32_t CSD_BYTES = 16;

SdSpi& card_of(void* context) { return *static_cast<SdSpi*>(context); }

void clock(SdSpi& card, const std::uint8_t* out, std::uint8_t* in, std::uint32_t count) {
    card.bus.exchange(card.bus.context, out, in, count);
    card.clocked += count;
}

std::uint8_t clock_byte(SdSpi& card, std::uint8_t out = IDLE_LINE) {
    std::uint8_t in = IDLE_LINE;
    clock(card, &out, &in, 1);
    return in;
}

void select(SdSpi& card) { card.bus.select(card.bus.context, true); }

// A card lets go of its data line only on a clock after its select goes,
// hence the byte clocked deselected.
void deselect(SdSpi& card) {
    card.bus.select(card.bus.context, false);
    clock(card, nullptr, nullptr, 1);
}

// Clocks bytes until one satisfies `done` or `budget` bytes have gone by;
// `byte` is the last one read.
template <class Done>
bool poll(SdSpi& card, std::uint32_t budget, std::uint8_t& byte, Done done) {
    for (std::uint32_t i = 0; i < budget; ++i) {
        byte = clock_byte(card);
        if (done(byte)) return true;
    }
    return false;
}

// A busy card holds its data line low; a ready one leaves it high. Always
// clocks at least one byte, the gap some cards need between the end of one
// response and the next command or token.
bool ready(SdSpi& card) {
    std::uint8_t byte = 0;
    return poll(card, card.limits.busy_bytes, byte, [](std::uint8_t b) { return b == IDLE_LINE; });
}

std::uint8_t crc7(const std::uint8_t* bytes, std::uint32_t count) {
    std::uint8_t crc = 0;
    for (std::uint32_t i = 0; i < count; ++i) {
        std::uint8_t data = bytes[i];
        for (int bit = 0; bit < 8; ++bit) {
            crc = static_cast<std::uint8_t>(crc << 1);
            if (((data ^ crc) & 0x80) != 0) crc ^= 0x09;
            data = static_cast<std::uint8_t>(data << 1);
        }
    }
    return crc & 0x7F;
}

void count_command(SdSpiCounters& counters, std::uint8_t index) {
    switch (index) {
    case READ_SINGLE_BLOCK: ++counters.read_single; break;
    case READ_MULTIPLE_BLOCK: ++counters.read_multiple; break;
    case STOP_TRANSMISSION: ++counters.stop; break;
    case WRITE_BLOCK: ++counters.write_single; break;
    case WRITE_MULTIPLE_BLOCK: ++counters.write_multiple; break;
    default: ++counters.other; break;
    }
}

// Sends the command and answers its R1, NO_RESPONSE when none came. The CRC
// is sent right for every command, though a card in SPI mode checks it only
// on CMD0 and CMD8.
std::uint8_t command(SdSpi& card, std::uint8_t index, std::uint32_t argument) {
    std::uint8_t frame[6] = {static_cast<std::uint8_t>(0x40 | index), static_cast<std::uint8_t>(argument >> 24),
                             static_cast<std::uint8_t>(argument >> 16), static_cast<std::uint8_t>(argument >> 8),
                             static_cast<std::uint8_t>(argument), 0};
    frame[5] = static_cast<std::uint8_t>((crc7(frame, 5) << 1) | 1);
    clock(card, frame, nullptr, sizeof frame);
    count_command(card.counters, index);
    // The byte right after a CMD12 may still be one of the block being sent.
    if (index == STOP_TRANSMISSION) clock(card, nullptr, nullptr, 1);
    std::uint8_t r1 = NO_RESPONSE;
    poll(card, card.limits.response_bytes, r1, [](std::uint8_t b) { return (b & 0x80) == 0; });
    return r1;
}

// Selects the card, waits until it is ready and sends the command. PORT_OK
// leaves the card selected, its R1 in `r1` with no bit outside `allowed`;
// any failure leaves it deselected.
PortError begin(SdSpi& card, std::uint8_t index, std::uint32_t argument, std::uint8_t allowed, std::uint8_t& r1) {
    select(card);
    PortError error = PORT_OK;
    if (!ready(card)) {
        error = sd_error(SdFailure::busy_timeout, index);
    } else {
        r1 = command(card, index, argument);
        if (r1 == NO_RESPONSE) {
            error = sd_error(SdFailure::no_response, index);
        } else if ((r1 & ~allowed) != 0) {
            error = sd_error(SdFailure::command_error, index, r1);
        }
    }
    if (error != PORT_OK) deselect(card);
    return error;
}

PortError begin(SdSpi& card, std::uint8_t index, std::uint32_t argument, std::uint8_t allowed = R1_READY) {
    std::uint8_t r1 = NO_RESPONSE;
    return begin(card, index, argument, allowed, r1);
}

// A data block the card sends: its token, `bytes` bytes, and a CRC, which is
// not checked (the card checks none of ours either, unless told to).
PortError receive_block(SdSpi& card, std::uint8_t* buffer, std::uint32_t bytes, std::uint8_t index) {
    std::uint8_t token = IDLE_LINE;
    if (!poll(card, card.limits.token_bytes, token, [](std::uint8_t b) { return b != IDLE_LINE; })) {
        return sd_error(SdFailure::token_timeout, index);
    }
    if (token != TOKEN_BLOCK) return sd_error(SdFailure::data_error, index, token);
    clock(card, nullptr, buffer, bytes);
    clock(card, nullptr, nullptr, 2);
    return PORT_OK;
}

// A data block sent to the card, up to its data response. A gap byte goes
// before the token: a card may still be ending its previous answer.
PortError send_block(SdSpi& card, const std::uint8_t* buffer, std::uint8_t token, std::uint8_t index) {
    const std::uint8_t head[2] = {IDLE_LINE, token};
    clock(card, head, nullptr, sizeof head);
    clock(card, buffer, nullptr, SECTOR_SIZE);
    clock(card, nullptr, nullptr, 2);  // the CRC, which the card does not check
    std::uint8_t response = IDLE_LINE;
    // A data response reads xxx0sss1.
    if (!poll(card, card.limits.response_bytes, response, [](std::uint8_t b) { return (b & 0x11) == 0x01; })) {
        return sd_error(SdFailure::no_response, index);
    }
    if ((response & DATA_RESPONSE_MASK) != DATA_ACCEPTED) return sd_error(SdFailure::write_rejected, index, response);
    return PORT_OK;
}

std::uint32_t address(const SdSpi& card, std::uint32_t sector) {
    return card.type == SdCardType::v2_high ? sector : sector * SECTOR_SIZE;
}

PortError read_single(SdSpi& card, std::uint8_t* buffer, std::uint32_t sector) {
    PortError error = begin(card, READ_SINGLE_BLOCK, address(card, sector));
    if (error != PORT_OK) return error;
    error = receive_block(card, buffer, SECTOR_SIZE, READ_SINGLE_BLOCK);
    deselect(card);
    if (error == PORT_OK) ++card.counters.sectors_read;
    return error;
}

// CMD12 and the busy time after it; the card stays selected.
PortError stop_reading(SdSpi& card) {
    const std::uint8_t r1 = command(card, STOP_TRANSMISSION, 0);
    if (r1 == NO_RESPONSE) return sd_error(SdFailure::no_response, STOP_TRANSMISSION);
    if (!ready(card)) return sd_error(SdFailure::busy_timeout, STOP_TRANSMISSION);
    if (r1 != R1_READY) return sd_error(SdFailure::command_error, STOP_TRANSMISSION, r1);
    return PORT_OK;
}

PortError read_multiple(SdSpi& card, std::uint8_t* buffer, std::uint32_t first, std::uint32_t count) {
    PortError error = begin(card, READ_MULTIPLE_BLOCK, address(card, first));
    if (error != PORT_OK) return error;
    for (std::uint32_t i = 0; i < count && error == PORT_OK; ++i) {
        error = receive_block(card, buffer + std::uint64_t{i} * SECTOR_SIZE, SECTOR_SIZE, READ_MULTIPLE_BLOCK);
        if (error == PORT_OK) ++card.counters.sectors_read;
    }
    const PortError stopped = stop_reading(card);
    deselect(card);
    return error != PORT_OK ? error : stopped;
}

PortError write_single(SdSpi& card, const std::uint8_t* buffer, std::uint32_t sector) {
    PortError error = begin(card, WRITE_BLOCK, address(card, sector));
    if (error != PORT_OK) return error;
    error = send_block(card, buffer, TOKEN_BLOCK, WRITE_BLOCK);
    deselect(card);
    if (error == PORT_OK) ++card.counters.sectors_written;
    return error;
}

PortError write_multiple(SdSpi& card, const std::uint8_t* buffer, std::uint32_t first, std::uint32_t count) {
    PortError error = begin(card, WRITE_MULTIPLE_BLOCK, address(card, first));
    if (error != PORT_OK) return error;
    for (std::uint32_t i = 0; i < count && error == PORT_OK; ++i) {
        error = send_block(card, buffer + std::uint64_t{i} * SECTOR_SIZE, TOKEN_WRITE_MULTIPLE, WRITE_MULTIPLE_BLOCK);
        if (error != PORT_OK) break;
        ++card.counters.sectors_written;
        // No token, not even the stop, before the block is programmed.
        if (!ready(card)) error = sd_error(SdFailure::busy_timeout, WRITE_MULTIPLE_BLOCK);
    }
    // The stop token ends the run whatever happened in it; the card is busy
    // from the byte after it on, which the next command waits out.
    const std::uint8_t stop[3] = {IDLE_LINE, TOKEN_STOP, IDLE_LINE};
    clock(card, stop, nullptr, sizeof stop);
    deselect(card);
    return error;
}

// The CSD's capacity, in sectors; 0 for a structure of no known version.
std::uint32_t csd_sectors(const std::uint8_t (&csd)[CSD_BYTES]) {
    switch (csd[0] >> 6) {
    case 0: {
        const std::uint32_t read_block_bits = csd[5] & 0x0F;
        const std::uint32_t size = ((csd[6] & 0x03u) << 10) | (std::uint32_t{csd[7]} << 2) | (csd[8] >> 6);
        const std::uint32_t multiplier_bits = (((csd[9] & 0x03u) << 1) | (csd[10] >> 7)) + 2;
        // Blocks of 2^read_block_bits bytes: 512 to 2048.
        if (read_block_bits < 9 || read_block_bits > 11) return 0;
        return (size + 1) << (multiplier_bits + read_block_bits - 9);
    }
    case 1: {
        const std::uint32_t size = ((csd[7] & 0x3Fu) << 16) | (std::uint32_t{csd[8]} << 8) | csd[9];
        return (size + 1) * 1024;
    }
    default: return 0;
    }
}

// CMD8: true for a version 2 card, which echoes the argument; a version 1
// card does not know the command.
PortError interface_condition(SdSpi& card, bool& version2) {
    std::uint8_t r1 = NO_RESPONSE;
    PortError error = begin(card, SEND_IF_COND, IF_COND_ARGUMENT, R1_IDLE | R1_ILLEGAL_COMMAND, r1);
    if (error != PORT_OK) return error;
    version2 = (r1 & R1_ILLEGAL_COMMAND) == 0;
    if (version2) {
        std::uint8_t echo[4] = {};
        clock(card, nullptr, echo, sizeof echo);
        if ((echo[2] & 0x0F) != ((IF_COND_ARGUMENT >> 8) & 0x0F) || echo[3] != (IF_COND_ARGUMENT & 0xFF)) {
            error = sd_error(SdFailure::unusable_card, SEND_IF_COND, echo[3]);
        }
    }
    deselect(card);
    return error;
}

// ACMD41 until the card leaves idle, within start_bytes.
PortError leave_idle(SdSpi& card, bool version2) {
    const std::uint32_t started = card.clocked;
    for (;;) {
        PortError error = begin(card, APP_CMD, 0, R1_IDLE);
        if (error != PORT_OK) return error;
        std::uint8_t r1 = NO_RESPONSE;
        error = begin(card, SD_SEND_OP_COND, version2 ? HIGH_CAPACITY : 0, R1_IDLE, r1);
        if (error != PORT_OK) return error;
        deselect(card);
        if (r1 == R1_READY) return PORT_OK;
        if (card.clocked - started >= card.limits.start_bytes) return sd_error(SdFailure::start_timeout, SD_SEND_OP_COND);
    }
}

// CMD58: whether the card is of high capacity. Its R1 may still say idle
// (some cards, and the emulated one, answer so after the start-up too).
PortError high_capacity(SdSpi& card, bool& high) {
    PortError error = begin(card, READ_OCR, 0, R1_IDLE);
    if (error != PORT_OK) return error;
    std::uint8_t ocr[4] = {};
    clock(card, nullptr, ocr, sizeof ocr);
    deselect(card);
    high = (ocr[0] & (HIGH_CAPACITY >> 24)) != 0;
    return PORT_OK;
}

PortError read_size(SdSpi& card, std::uint32_t& sectors) {
    PortError error = begin(card, SEND_CSD, 0);
    if (error != PORT_OK) return error;
    std::uint8_t csd[CSD_BYTES] = {};
    error = receive_block(card, csd, CSD_BYTES, SEND_CSD);
    deselect(card);
    if (error != PORT_OK) return error;
    sectors = csd_sectors(csd);
    return sectors != 0 ? PORT_OK : sd_error(SdFailure::unusable_card, SEND_CSD, csd[0]);
}

PortError go_idle(SdSpi& card) {
    std::uint8_t r1 = NO_RESPONSE;
    for (int i = 0; i < GO_IDLE_TRIES && r1 != R1_IDLE; ++i) {
        select(card);
        clock(card, nullptr, nullptr, 1);
        r1 = command(card, GO_IDLE_STATE, 0);
        deselect(card);
    }
    return r1 == R1_IDLE ? PORT_OK : sd_error(SdFailure::no_card, GO_IDLE_STATE, r1);
}

PortError start(SdSpi& card, SdCardType& type, std::uint32_t& sectors) {
    card.bus.fast_clock(card.bus.context, false);
    card.bus.select(card.bus.context, false);
    clock(card, nullptr, nullptr, START_CLOCK_BYTES);
    PortError error = go_idle(card);
    bool version2 = false;
    if (error == PORT_OK) error = interface_condition(card, version2);
    if (error == PORT_OK) error = leave_idle(card, version2);
    bool high = false;
    if (error == PORT_OK && version2) error = high_capacity(card, high);
    if (error == PORT_OK && !high) {
        error = begin(card, SET_BLOCKLEN, SECTOR_SIZE);
        if (error == PORT_OK) deselect(card);
    }
    if (error != PORT_OK) return error;
    card.bus.fast_clock(card.bus.context, true);
    error = read_size(card, sectors);
    type = !version2 ? SdCardType::v1_standard : high ? SdCardType::v2_high : SdCardType::v2_standard;
    return error;
}

// The error for a run the card cannot be asked for (not started, past its end), or PORT_OK.
PortError refused(const SdSpi& card, std::uint32_t first, std::uint32_t count, std::uint8_t index) {
    if (card.type == SdCardType::none) return sd_error(SdFailure::not_started, index);
    if (first >= card.sectors || count > card.sectors - first) return sd_error(SdFailure::past_end, index);
    return PORT_OK;
}

}  // namespace

PortError sd_spi_start(SdSpi& card) {
    card.type = SdCardType::none;
    card.sectors = 0;
    SdCardType type = SdCardType::none;
    std::uint32_t sectors = 0;
    const PortError error = start(card, type, sectors);
    if (error == PORT_OK) {
        card.type = type;
        card.sectors = sectors;
    }
    return error;
}

PortError sd_spi_read(void* context, std::uint8_t* buffer, std::uint32_t first_sector, std::uint32_t count) {
    SdSpi& card = card_of(context);
    PortError error = refused(card, first_sector, count, count > 1 ? READ_MULTIPLE_BLOCK : READ_SINGLE_BLOCK);
    if (error != PORT_OK || count == 0) return error;
    // The card reads ahead of a CMD18 until the stop arrives, so a run
    // reaching its last sector reads that one alone.
    const bool to_end = count == card.sectors - first_sector;
    const std::uint32_t run = to_end ? count - 1 : count;
    if (run > 1) {
        error = read_multiple(card, buffer, first_sector, run);
    } else if (run == 1) {
        error = read_single(card, buffer, first_sector);
    }
    if (error == PORT_OK && to_end) {
        error = read_single(card, buffer + std::uint64_t{run} * SECTOR_SIZE, first_sector + run);
    }
    return error;
}

PortError sd_spi_write(void* context, const std::uint8_t* buffer, std::uint32_t first_sector, std::uint32_t count) {
    SdSpi& card = card_of(context);
    const PortError error = refused(card, first_sector, count, count > 1 ? WRITE_MULTIPLE_BLOCK : WRITE_BLOCK);
    if (error != PORT_OK || count == 0) return error;
    return count > 1 ? write_multiple(card, buffer, first_sector, count) : write_single(card, buffer, first_sector);
}

PortError sd_spi_sync(void* context) {
    SdSpi& card = card_of(context);
    if (card.type == SdCardType::none) return sd_error(SdFailure::not_started, SEND_STATUS);
    // Waiting for the card to be ready is most of it; the status then tells
    // whether the programming it waited out went well.
    PortError error = begin(card, SEND_STATUS, 0);
    if (error != PORT_OK) return error;
    const std::uint8_t status = clock_byte(card);
    deselect(card);
    return status == 0 ? PORT_OK : sd_error(SdFailure::write_failed, SEND_STATUS, status);
}

std::uint32_t sd_spi_sector_count(void* context) { return card_of(context).sectors; }

}  // namespace fat16
