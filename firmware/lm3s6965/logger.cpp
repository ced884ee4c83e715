// A data logger on the evaluation board's SD card: starts the card, checks
// its multiple-block transfers against single ones, mounts the card's volume
// (the whole card, or the first partition when the card has a partition
// table), makes folders, appends records to log files in them with a sync
// every few records, lists the folders, reads every log back in large
// pieces checking each byte, and says how it went through semihosting, with
// the SD commands used per MiB written and read.
//
// The host reads the same records from the card image afterwards
// (scripts/sd-card-run.sh), so they are fixed here and there alike: record n
// of log f is the 36-byte line
//     "rec NNNNN fileF XXXXXXXX DDDDDDDDDD\n"
// with n in 5 decimal digits, x = (n * 2654435761) ^ (f * 0x85EBCA6B) in 8
// hex digits and x * 3 + n in 10 decimal digits, all arithmetic on 32 bits;
// log f takes a record on every one of TICKS ticks divisible by its period.
#include <array>
#include <charconv>
#include <cstdint>
#include <span>
#include <string_view>

#include "board.h"
#include "fat16.hpp"
#include "sd_spi.h"
#include "ssi_bus.h"

namespace {

using namespace fat16;
using fat16::firmware::board_print;

// ---- the records --------------------------------------------------------------------

constexpr std::uint32_t RECORD_BYTES = 36;
constexpr std::uint32_t TICKS = 2000;
// Records wait in RAM and go to their log this many at a time (144 bytes:
// writes that start and end inside sectors), and a log is synced every
// SYNC_RECORDS records.
constexpr std::uint32_t BATCH_RECORDS = 4;
constexpr std::uint32_t SYNC_RECORDS = 32;

struct Log {
    std::string_view folder;
    std::string_view name;
    std::uint32_t period;  // ticks between records
};
constexpr std::array<std::string_view, 4> FOLDERS = {"\\Logs", "\\Logs\\Engine room", "\\Logs\\Deck", "\\Events"};
constexpr std::array<Log, 4> LOGS = {{
    {"\\Logs\\Engine room", "temperature.log", 1},
    {"\\Logs\\Engine room", "pressure.log", 2},
    {"\\Logs\\Deck", "wind speed.log", 3},
    {"\\Events", "EVENTS.LOG", 5},
}};

constexpr std::uint32_t records_of(const Log& log) { return (TICKS + log.period - 1) / log.period; }

using Record = std::array<char, RECORD_BYTES>;

void put_digits(char* at, std::uint32_t value, std::uint32_t width, std::uint32_t base) {
    constexpr std::string_view digits = "0123456789abcdef";
    for (std::uint32_t i = width; i-- > 0; value /= base) at[i] = digits[value % base];
}

Record make_record(std::uint32_t file, std::uint32_t n) {
    const std::uint32_t x = (n * 2654435761u) ^ (file * 0x85EBCA6Bu);
    const std::uint32_t y = x * 3u + n;
    constexpr std::string_view shape = "rec NNNNN fileF XXXXXXXX DDDDDDDDDD\n";
    static_assert(shape.size() == RECORD_BYTES);
    Record r{};
    shape.copy(r.data(), RECORD_BYTES);
    put_digits(&r[4], n, 5, 10);
    put_digits(&r[14], file, 1, 10);
    put_digits(&r[16], x, 8, 16);
    put_digits(&r[25], y, 10, 10);
    return r;
}

// ---- printing -----------------------------------------------------------------------

// One line of text on a fixed buffer, printed whole when it ends.
class Line {
public:
    Line() = default;
    Line(const Line&) = delete;
    Line& operator=(const Line&) = delete;
    ~Line() {
        text_[length_] = '\0';
        board_print(text_.data());
    }
    Line& operator<<(std::string_view text) {
        for (char c : text) {
            if (length_ + 2 < text_.size()) text_[length_++] = c;
        }
        return *this;
    }
    Line& operator<<(std::uint32_t value) {
        std::array<char, 10> digits{};
        const char* end = std::to_chars(digits.data(), digits.data() + digits.size(), value).ptr;
        return *this << std::string_view(digits.data(), static_cast<std::size_t>(end - digits.data()));
    }
    Line& hex(std::uint32_t value, std::uint32_t width) {
        std::array<char, 8> digits{};
        put_digits(digits.data(), value, width, 16);
        return *this << "0x" << std::string_view(digits.data(), width);
    }
    // count per MiB of `bytes`, with one decimal.
    Line& per_mib(std::uint32_t count, std::uint32_t bytes) {
        const std::uint64_t tenths = (std::uint64_t{count} * 10 * 1024 * 1024 + bytes / 2) / bytes;
        return *this << static_cast<std::uint32_t>(tenths / 10) << "." << static_cast<std::uint32_t>(tenths % 10);
    }

private:
    std::array<char, 200> text_{};
    std::size_t length_ = 0;
};

void port_error_text(Line& line, PortError error) {
    line << " (SD: failure " << static_cast<std::uint32_t>(sd_failure(error)) << " under CMD"
         << std::uint32_t{sd_failure_command(error)} << ", detail ";
    line.hex(sd_failure_detail(error), 2) << ")";
}

// Prints the failure, if any; true when there was one.
bool failed(std::string_view what, Status status) {
    if (status.ok()) return false;
    Line line;
    line << "sd logger: " << what << ": " << error_name(status.error());
    if (status.error() == Error::io_error && status.port_error() != PORT_OK) port_error_text(line, status.port_error());
    line << "\n";
    return true;
}

bool failed(std::string_view what, PortError error) {
    if (error == PORT_OK) return false;
    Line line;
    line << "sd logger: " << what << ":";
    port_error_text(line, error);
    line << "\n";
    return true;
}

// Prints `what` unless `ok`; true when not ok.
bool failed_check(std::string_view what, bool ok) {
    if (ok) return false;
    Line() << "sd logger: " << what << "\n";
    return true;
}

// ---- the card and its volume -----------------------------------------------------------

SdSpi card;
SectorPort port;
std::array<CacheSector, 4> cache;
// Four sectors a log: what a sync stores of a log leaves in runs (CMD25).
constexpr std::uint32_t LOG_WINDOW_SECTORS = 4;
std::array<std::array<std::uint8_t, LOG_WINDOW_SECTORS * SECTOR_SIZE>, LOGS.size()> log_windows;
constexpr std::uint32_t PIECE_SECTORS = 16;
std::array<std::uint8_t, PIECE_SECTORS * SECTOR_SIZE> piece;
std::array<std::uint8_t, PIECE_SECTORS * SECTOR_SIZE> other_piece;

FatTimestamp logger_clock() {
    return FatTimestamp{
        .date = static_cast<std::uint16_t>(((2024 - 1980) << 9) | (5 << 5) | 17),
        .time = static_cast<std::uint16_t>((12 << 11) | (34 << 5) | (56 / 2)),
        .hundredths = 0,
    };
}

const char* card_type_name(SdCardType type) {
    switch (type) {
    case SdCardType::v1_standard: return "version 1, standard capacity, byte addresses";
    case SdCardType::v2_standard: return "version 2, standard capacity, byte addresses";
    case SdCardType::v2_high: return "version 2, high capacity, block addresses";
    case SdCardType::none: break;
    }
    return "none";
}

bool same(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (a[i] != b[i]) return false;
    }
    return true;
}

// Runs read with CMD18 match the same sectors read one by one with CMD17,
// at the card's start and at its end (where the last sector is read on its
// own), and a run written back with CMD25 reads back as it was. The library
// asks for whatever runs it likes; this is what makes sure the emulated card
// and the port agree on both kinds of run.
bool runs_check() {
    const std::uint32_t starts[2] = {0, card.sectors - PIECE_SECTORS};
    for (const std::uint32_t first : starts) {
        if (failed("a run read", sd_spi_read(&card, piece.data(), first, PIECE_SECTORS))) return false;
        for (std::uint32_t i = 0; i < PIECE_SECTORS; ++i) {
            if (failed("a sector read", sd_spi_read(&card, other_piece.data() + i * SECTOR_SIZE, first + i, 1))) {
                return false;
            }
        }
        if (failed_check("a run read differs from its sectors read one by one", same(piece, other_piece))) return false;
    }
    if (failed("the card's first sectors read", sd_spi_read(&card, piece.data(), 0, PIECE_SECTORS)) ||
        failed("a run written", sd_spi_write(&card, piece.data(), 0, PIECE_SECTORS)) ||
        failed("a sync", sd_spi_sync(&card)) ||
        failed("a run read after it was written", sd_spi_read(&card, other_piece.data(), 0, PIECE_SECTORS))) {
        return false;
    }
    return !failed_check("a run written reads back otherwise", same(piece, other_piece));
}

Status mount(Volume& volume) {
    const Result<PartitionTable> table = read_partition_table(port);
    if (table.ok() && partition_is_fat16(port, (*table)[0])) {
        Line() << "sd logger: mounting partition 1 (sectors " << (*table)[0].first_sector << " to "
               << (*table)[0].first_sector + (*table)[0].sector_count - 1 << ")\n";
        return volume.mount_partition(port, 0);
    }
    board_print("sd logger: mounting the whole card\n");
    return volume.mount(port);
}

struct Pending {
    std::array<char, BATCH_RECORDS * RECORD_BYTES> bytes{};
    std::uint32_t records = 0;  // waiting in `bytes`
    std::uint32_t written = 0;  // given to the log so far
};

std::string_view path_of(const Log& log, std::array<char, 64>& text) {
    std::size_t n = 0;
    for (std::string_view part : {log.folder, std::string_view("\\"), log.name}) {
        for (char c : part) text[n++] = c;
    }
    return {text.data(), n};
}

Status flush(File& file, Pending& pending) {
    const std::uint32_t bytes = pending.records * RECORD_BYTES;
    const Status status =
        file.write(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(pending.bytes.data()), bytes));
    pending.written += pending.records;
    pending.records = 0;
    if (status.ok() && pending.written % SYNC_RECORDS == 0) return file.sync();
    return status;
}

// Makes the folders and the logs, and appends every record, tick by tick.
bool write_logs(Volume& volume) {
    for (std::string_view folder : FOLDERS) {
        if (failed("make a folder", volume.make_folder(folder))) return false;
    }
    std::array<File, LOGS.size()> files;
    std::array<Pending, LOGS.size()> pending{};
    for (std::size_t f = 0; f < LOGS.size(); ++f) {
        std::array<char, 64> text{};
        const std::string_view path = path_of(LOGS[f], text);
        if (failed("create a log", volume.create_file(path)) ||
            failed("open a log", files[f].open(volume, path, log_windows[f]))) {
            return false;
        }
    }
    for (std::uint32_t tick = 0; tick < TICKS; ++tick) {
        for (std::size_t f = 0; f < LOGS.size(); ++f) {
            if (tick % LOGS[f].period != 0) continue;
            Pending& p = pending[f];
            const Record r = make_record(static_cast<std::uint32_t>(f), p.written + p.records);
            std::copy(r.begin(), r.end(), p.bytes.begin() + p.records * RECORD_BYTES);
            if (++p.records == BATCH_RECORDS && failed("append to a log", flush(files[f], p))) return false;
        }
    }
    for (std::size_t f = 0; f < LOGS.size(); ++f) {
        if (pending[f].records > 0 && failed("append to a log", flush(files[f], pending[f]))) return false;
        if (failed("close a log", files[f].close())) return false;
    }
    return true;
}

// Lists every folder; each log is there with its size.
bool list_folders(Volume& volume) {
    std::uint32_t found = 0;
    for (std::string_view folder : FOLDERS) {
        Dir dir;
        if (failed("list a folder", dir.open(volume, folder))) return false;
        Line() << "  " << folder << "\n";
        Entry entry;
        for (;;) {
            const Result<bool> next = dir.next(entry);
            if (failed("list a folder", next.status())) return false;
            if (!*next) break;
            Line line;
            line << "    " << entry.name;
            if (entry.is_folder()) {
                line << "\\\n";
                continue;
            }
            line << "  " << entry.details.size << " bytes\n";
            for (const Log& log : LOGS) {
                if (log.folder == folder && log.name == entry.name &&
                    entry.details.size == records_of(log) * RECORD_BYTES) {
                    ++found;
                }
            }
        }
    }
    return !failed_check("a log is missing from its folder, or of another size", found == LOGS.size());
}

// Reads every log back in pieces of PIECE_SECTORS sectors through a window
// as large, comparing each byte with its record.
bool read_logs(Volume& volume, std::uint32_t& bytes_read) {
    for (std::size_t f = 0; f < LOGS.size(); ++f) {
        std::array<char, 64> text{};
        File file;
        if (failed("open a log to read", file.open(volume, path_of(LOGS[f], text), other_piece, OpenMode::READ_ONLY))) {
            return false;
        }
        std::uint32_t at = 0;
        for (;;) {
            const Result<std::uint32_t> got = file.read(piece);
            if (failed("read a log", got.status())) return false;
            if (*got == 0) break;
            for (std::uint32_t i = 0; i < *got; ++i, ++at) {
                const Record r = make_record(static_cast<std::uint32_t>(f), at / RECORD_BYTES);
                if (failed_check("a log reads otherwise than written",
                           piece[i] == static_cast<std::uint8_t>(r[at % RECORD_BYTES]))) {
                    return false;
                }
            }
        }
        bytes_read += at;
        if (failed_check("a log ends early", at == records_of(LOGS[f]) * RECORD_BYTES)) return false;
    }
    return true;
}

void print_commands(std::string_view done, std::uint32_t bytes) {
    const SdSpiCounters& c = card.counters;
    Line() << "sd logger: " << done << " " << bytes << " bytes: CMD17 " << c.read_single << ", CMD18 "
           << c.read_multiple << " (CMD12 " << c.stop << "), CMD24 " << c.write_single << ", CMD25 "
           << c.write_multiple << ", others " << c.other << "; sectors read " << c.sectors_read << ", written "
           << c.sectors_written << "\n";
    Line line;
    line << "sd logger: per MiB " << done << ": CMD17 ";
    line.per_mib(c.read_single, bytes) << ", CMD18 ";
    line.per_mib(c.read_multiple, bytes) << ", CMD24 ";
    line.per_mib(c.write_single, bytes) << ", CMD25 ";
    line.per_mib(c.write_multiple, bytes) << "\n";
}

bool run() {
    card.bus = fat16::firmware::ssi0_bus();
    if (failed("start the card", sd_spi_start(card))) return false;
    Line() << "sd logger: card started: " << card_type_name(card.type) << ", " << card.sectors << " sectors\n";
    if (!runs_check()) return false;
    board_print("sd logger: runs of 16 sectors read with CMD18 and written with CMD25 match single-sector transfers\n");

    port = sd_spi_port(card);
    card.counters = {};
    Volume volume;
    volume.set_clock(logger_clock);
    if (failed("mount", mount(volume)) || failed("give the volume its cache", volume.use_cache(cache))) return false;
    if (!write_logs(volume) || failed("sync the volume", volume.sync())) return false;
    std::uint32_t written = 0;
    for (const Log& log : LOGS) written += records_of(log) * RECORD_BYTES;
    print_commands("written", written);
    if (failed_check("the logs were written without a run (CMD25)", card.counters.write_multiple > 0)) return false;

    board_print("sd logger: folders:\n");
    if (!list_folders(volume)) return false;

    card.counters = {};
    std::uint32_t read = 0;
    if (!read_logs(volume, read)) return false;
    print_commands("read", read);
    return !failed_check("the logs were read without a run (CMD18)", card.counters.read_multiple > 0);
}

}  // namespace

int firmware_main() {
    const bool ok = run();
    board_print(ok ? "sd logger: ok\n" : "sd logger: FAILED\n");
    return ok ? 0 : 1;
}
