// Public interface of the FAT16 library: status codes, constants and the
// operations offered to programs. Everything else lives in the per-area
// headers beside this one.
#pragma once

#include <cstdint>
#include <span>

namespace fat16 {

// ---- status codes --------------------------------------------------------
inline constexpr std::uint8_t FS_OK = 0x00;
inline constexpr std::uint8_t FS_ERR = 0xFF;
inline constexpr std::uint8_t FS_NOT_OPEN = 0xFE;
inline constexpr std::uint8_t FS_LAST_ELEMENT = 0xFD;
inline constexpr std::uint8_t FS_PATH_TOO_LONG = 0xFA;
inline constexpr std::uint8_t FS_AT_ROOT = 0x55;
// A sector could not be read: the listing or the walk reports the folder it
// could not read to its end, rather than taking the failure for that end.
inline constexpr std::uint8_t FS_IO_ERROR = 0xFC;

// ---- sizes ---------------------------------------------------------------
inline constexpr std::uint32_t SECTOR_SIZE = 512;
inline constexpr std::uint32_t IMAGE_SECTORS = 483328;  // 0x76000
// Path and name limits count UTF-16 units, as long-name slots store them.
inline constexpr std::uint32_t MAX_PATH_LEN = 260;      // 259 units + NUL
inline constexpr std::uint32_t MAX_NAME_LEN = 255;
// Texts are UTF-8: one UTF-16 unit takes at most three bytes of it (a pair
// of surrogate units, four), so the buffers are sized from the unit limits.
inline constexpr std::uint32_t UTF8_BYTES_PER_UNIT = 3;
inline constexpr std::uint32_t MAX_PATH_BYTES = (MAX_PATH_LEN - 1) * UTF8_BYTES_PER_UNIT + 1;
inline constexpr std::uint32_t MAX_NAME_BYTES = MAX_NAME_LEN * UTF8_BYTES_PER_UNIT + 1;
inline constexpr const char* IMAGE_NAME = "fat16.img";

inline constexpr std::uint8_t KIND_FILE = 3;
inline constexpr std::uint8_t KIND_DIR = 16;

inline constexpr std::uint8_t ATTR_DIRECTORY = 0x10;
inline constexpr std::uint8_t ATTR_ARCHIVE = 0x20;

inline constexpr std::uint8_t MAX_OPEN_FILES = 2;
inline constexpr std::uint8_t NO_SLOT = 0xFF;  // file_open's failure value

// Room for the text that a listing, the walk or file_find writes: the
// directory's path, a backslash, and the entry's name with its terminator,
// which the reader writes in place; all of it UTF-8.
inline constexpr std::uint32_t ENTRY_TEXT_BYTES = (MAX_PATH_BYTES - 1) + 1 + MAX_NAME_BYTES;
using EntryText = std::span<char, ENTRY_TEXT_BYTES>;

using SectorBuffer = std::span<std::uint8_t, SECTOR_SIZE>;
using ConstSectorBuffer = std::span<const std::uint8_t, SECTOR_SIZE>;

// ---- sector device -------------------------------------------------------
// What opening the image and formatting it come to, told to the program
// as it happens, so that the program can show it.
enum class StartEvent : std::uint8_t {
    OPEN_FAILED,      // the image can be neither opened nor created
    CREATING,         // there is no image: a new one is being made
    CREATE_PROGRESS,  // the next 1,000 sectors of the new image are being reserved
    CREATE_FAILED,    // the new image could not be made whole, and is removed
    CREATED,          // the new image has its full size
    FORMATTED,        // a blank image has been formatted
};
using StartReport = void (*)(StartEvent event);

std::uint8_t disk_open_image(StartReport report = nullptr);
std::uint8_t disk_read_sector(SectorBuffer buffer, std::uint32_t sector);
std::uint8_t disk_write_sector(ConstSectorBuffer buffer, std::uint32_t sector);

// ---- volume ---------------------------------------------------------------
// The two builds format at start-up in their own ways (see profile.h).
#if FAT16_QUICKMINT
std::uint8_t vol_format_if_blank(StartReport report = nullptr);
#else
std::uint8_t vol_format_if_blank(std::uint8_t drive_index, std::uint8_t type_code,
                                 std::uint32_t total_sectors);
#endif
std::uint8_t fs_init();
std::uint8_t vol_get_info(char drive_letter, std::uint32_t& capacity,
                          std::uint32_t& free_space);

// ---- directories ----------------------------------------------------------
std::uint8_t dir_make(const char* path);
std::uint8_t file_create(const char* path);
std::uint8_t file_delete(const char* path);
std::uint8_t dir_remove(const char* path);
std::uint8_t file_rename(const char* old_path, const char* new_path);
std::uint8_t dir_change(const char* path, std::uint8_t up);
std::uint8_t dir_list_next(EntryText text, std::uint8_t resume, std::uint8_t& attr);
std::uint8_t walk_next(EntryText text, std::uint8_t resume, std::uint8_t& attr);
std::uint8_t file_find(char* name, std::uint8_t anywhere, EntryText text);

// ---- files ------------------------------------------------------------------
std::uint8_t file_open(const char* path);
std::uint8_t file_close(std::uint8_t slot);
std::uint8_t file_seek(std::uint8_t slot, std::int32_t offset, std::uint8_t origin);
std::uint32_t file_read(std::uint8_t slot, std::uint8_t* buffer, std::uint32_t count);
std::uint32_t file_write(std::uint8_t slot, const std::uint8_t* buffer, std::uint32_t count);
// The size recorded for the file open in `slot`: FS_OK, or FS_NOT_OPEN.
std::uint8_t file_size(std::uint8_t slot, std::uint32_t& size);

}  // namespace fat16
