/*
 * Formats a port's storage, writes a file of numbered lines into a new folder and checks each byte
 * read back against sample_byte, which computes the expected content from the offset alone.
 * format_write_read stops at the first failure and names that step. One window serves the writing
 * and then the reading handle, so the writer must close first.
 */
#include "roundtrip.h"

#include <array>

namespace consumer {

namespace {

std::uint8_t sample_byte(std::uint32_t at) {
    const std::uint32_t line = at / LINE_BYTES + 1;
    constexpr std::string_view prefix = "sample ";
    const std::uint32_t column = at % LINE_BYTES;
    if (column < prefix.size()) return static_cast<std::uint8_t>(prefix[column]);
    if (column == LINE_BYTES - 1) return '\n';
    // Four digits, most significant first.
    std::uint32_t digit = line;
    for (std::uint32_t i = column; i < LINE_BYTES - 2; ++i) digit /= 10;
    return static_cast<std::uint8_t>('0' + digit % 10);
}

}  // namespace

Outcome format_write_read(const fat16::SectorPort& port, std::uint32_t sectors) {
    fat16::Volume volume;
    // A blank storage does not mount, but the mount names the port that
    // format() then lays the volume on.
    static_cast<void>(volume.mount(port));
    const fat16::FormatRequest request{.total_sectors = sectors, .sectors_per_cluster = 0, .label = "CONSUMER",
                                       .volume_id = 0x20240517};
    if (const fat16::Status s = volume.format(request); !s) return {"format", s};
    if (const fat16::Status s = volume.make_folder("\\logs"); !s) return {"make_folder", s};
    if (const fat16::Status s = volume.create_file(FILE_PATH); !s) return {"create_file", s};

    std::array<std::uint8_t, fat16::SECTOR_SIZE> window{};
    {
        fat16::File file;
        if (const fat16::Status s = file.open(volume, FILE_PATH, window); !s) return {"open to write", s};
        // Lines written one at a time, so that writes straddle sectors.
        std::array<std::uint8_t, LINE_BYTES> line{};
        // FILE_BYTES is a whole number of lines, so no line is cut; the line at offset 504 is the
        // first to cross a 512-byte sector end.
        for (std::uint32_t at = 0; at < FILE_BYTES; at += LINE_BYTES) {
            for (std::uint32_t i = 0; i < LINE_BYTES; ++i) line[i] = sample_byte(at + i);
            if (const fat16::Status s = file.write(line); !s) return {"write", s};
        }
        if (const fat16::Status s = file.close(); !s) return {"close", s};
    }

    fat16::File file;
    if (const fat16::Status s = file.open(volume, FILE_PATH, window, fat16::OpenMode::READ_ONLY); !s) {
        return {"open to read", s};
    }
    if (file.size() != FILE_BYTES) return {"size", fat16::Status(fat16::Error::damaged_volume)};
    std::array<std::uint8_t, 100> piece{};
    std::uint32_t at = 0;
    for (;;) {
        const fat16::Result<std::uint32_t> got = file.read(piece);
        if (!got) return {"read", got.status()};
        if (*got == 0) break;
        for (std::uint32_t i = 0; i < *got; ++i) {
            // The bound is tested first, so bytes past the expected end fail whatever they hold; a
            // file that ends early is caught after the loop.
            if (at + i >= FILE_BYTES || piece[i] != sample_byte(at + i)) {
                return {"compare", fat16::Status(fat16::Error::damaged_volume)};
            }
        }
        at += *got;
    }
    if (at != FILE_BYTES) return {"read to the end", fat16::Status(fat16::Error::damaged_volume)};
    if (const fat16::Status s = volume.sync(); !s) return {"sync", s};
    return {"", fat16::Status()};
}

}  // namespace consumer
