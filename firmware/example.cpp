/*
 * Drives the slot-based file calls over a RAM disk in a fixed order, each step relying on earlier
 * ones: attach the port, format and mount, make the folder, create, write, read back and list.
 * run_example answers the first step that fails. The expected content comes from example_byte, so
 * writer and reader share no buffer.
 */
#include "example.h"

#include <array>
#include <string_view>

#include "fat16.h"
#include "port.h"
#include "programs.h"

namespace fat16::firmware {

namespace {

// A fixed moment (2024-05-17 12:34:56), so that entries get real time stamps.
FatTimestamp example_clock() {
    // Years count from 1980 and seconds in twos, so 2024 is stored as 44 and 56 as 28.
    return FatTimestamp{
        .date = static_cast<std::uint16_t>(((2024 - 1980) << 9) | (5 << 5) | 17),
        .time = static_cast<std::uint16_t>((12 << 11) | (34 << 5) | (56 / 2)),
        .hundredths = 0,
    };
}

bool format_and_mount(ExampleSettings settings) {
    if (settings == ExampleSettings::QUICKMINT) {
        vol_format_if_blank();
        return fs_init() == FS_OK;
    }
    constexpr std::uint8_t FAT16_PARTITION_TYPE = 6;
    vol_format_if_blank(0, FAT16_PARTITION_TYPE, IMAGE_SECTORS);
    return fs_init(MountOptions{.keep_lower_case_names = false}) == FS_OK;
}

bool info_as_formatted() {
    std::uint32_t capacity = 0;
    std::uint32_t free_space = 0;
    // The free count must stay below the capacity because the boot sector, the FATs and the root
    // directory take sectors of their own.
    return vol_get_info('C', capacity, free_space) == FS_OK && capacity == IMAGE_SECTORS && free_space > 0 &&
           free_space < capacity;
}

// Pieces of 100 bytes, so that writes and reads straddle sector boundaries.
constexpr std::uint32_t PIECE_BYTES = 100;

bool write_file() {
    const std::uint8_t slot = file_open(EXAMPLE_FILE);
    if (slot == NO_SLOT) return false;
    std::array<std::uint8_t, PIECE_BYTES> piece{};
    bool whole = true;
    // EXAMPLE_FILE_BYTES must stay a multiple of PIECE_BYTES (13 pieces here), or the last piece
    // would write past the intended size.
    for (std::uint32_t at = 0; whole && at < EXAMPLE_FILE_BYTES; at += PIECE_BYTES) {
        for (std::uint32_t i = 0; i < PIECE_BYTES; ++i) piece[i] = example_byte(at + i);
        whole = file_write(slot, piece.data(), PIECE_BYTES) == PIECE_BYTES;
    }
    // The close comes before `whole` is looked at, so it is asked for even after a short write.
    return file_close(slot) == FS_OK && whole;
}

bool read_file() {
    const std::uint8_t slot = file_open(EXAMPLE_FILE);
    if (slot == NO_SLOT) return false;
    std::uint32_t size = 0;
    bool same = file_size(slot, size) == FS_OK && size == EXAMPLE_FILE_BYTES;
    // Pieces of 70 bytes: a different stride from the writes'.
    std::array<std::uint8_t, 70> piece{};
    std::uint32_t at = 0;
    while (same && at < EXAMPLE_FILE_BYTES) {
        const std::uint32_t got = file_read(slot, piece.data(), piece.size());
        if (got == 0) break;
        for (std::uint32_t i = 0; i < got; ++i) same = same && piece[i] == example_byte(at + i);
        at += got;
    }
    // With full pieces the last read brings 40 bytes (1300 - 18 * 70); one more must then bring
    // none, which shows the file ends there.
    same = same && at == EXAMPLE_FILE_BYTES && file_read(slot, piece.data(), piece.size()) == 0;
    return file_close(slot) == FS_OK && same;
}

bool lists_file() {
    if (dir_change(EXAMPLE_FOLDER, 0) != FS_OK) return false;
    std::array<char, ENTRY_TEXT_BYTES> text{};
    std::uint8_t attr = 0;
    bool seen = false;
    // Zero starts the listing and 1 continues it; any answer other than FS_OK ends the loop, so
    // `seen` alone decides the result.
    for (std::uint8_t resume = 0; dir_list_next(text, resume, attr) == FS_OK; resume = 1) {
        const std::string_view listed(text.data());
        seen = seen || (listed == EXAMPLE_FILE && (attr & ATTR_DIRECTORY) == 0);
    }
    return seen;
}

}  // namespace

ExampleStep run_example(RamDisk& disk, ExampleSettings settings) {
    // The library is handed this port's address, so it is static to outlive the call; assigning it
    // separately lets a later run serve another disk.
    static SectorPort port{};
    port = ram_disk_port(disk);
    disk_attach_port(&port);
    fs_set_clock(example_clock);
    if (!format_and_mount(settings)) return ExampleStep::FORMAT;
    if (!info_as_formatted()) return ExampleStep::INFO;
    if (dir_make(EXAMPLE_FOLDER) != FS_OK) return ExampleStep::MAKE_FOLDER;
    if (file_create(EXAMPLE_FILE) != FS_OK) return ExampleStep::CREATE_FILE;
    if (!write_file()) return ExampleStep::WRITE_FILE;
    if (!read_file()) return ExampleStep::READ_FILE;
    if (!lists_file()) return ExampleStep::LIST_FOLDER;
    return ExampleStep::DONE;
}

const char* example_step_name(ExampleStep step) {
    switch (step) {
    case ExampleStep::FORMAT: return "format and mount";
    case ExampleStep::INFO: return "capacity and free space";
    case ExampleStep::MAKE_FOLDER: return "make the folder";
    case ExampleStep::CREATE_FILE: return "create the file";
    case ExampleStep::WRITE_FILE: return "write the file";
    case ExampleStep::READ_FILE: return "read the file back";
    case ExampleStep::LIST_FOLDER: return "list the folder";
    case ExampleStep::DONE: return "done";
    }
    return "?";
}

}  // namespace fat16::firmware
