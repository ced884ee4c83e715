// On-disk records: the boot sector, the 32-byte short entry and the 32-byte
// long-name slot. Each is a view over bytes the caller owns (a sector buffer
// or a part of one): the fields are read and written through the
// little-endian helpers, so no record is ever copied, packed or aligned.
// Every offset of every field is named once, here.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <type_traits>

#include "fat16.h"
#include "port.h"  // FatTimestamp

namespace fat16 {

// ---- little-endian fields -------------------------------------------------------
// Multi-byte fields of on-disk records are little-endian. A core that cannot
// reach a word at any address builds a 32-bit field from its bytes, a dozen
// instructions: that is done out of line, where a core that can (one load or
// store) takes it inline.
#if defined(__ARM_ARCH) && !defined(__ARM_FEATURE_UNALIGNED)
#define FAT16_BYTEWISE_WORDS [[gnu::noinline]]
#else
#define FAT16_BYTEWISE_WORDS
#endif
constexpr std::uint32_t load_le16(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8);
}
FAT16_BYTEWISE_WORDS constexpr std::uint32_t load_le32(const std::uint8_t* p) {
    return load_le16(p) | (load_le16(p + 2) << 16);
}
constexpr void store_le16(std::uint8_t* p, std::uint32_t value) {
    p[0] = static_cast<std::uint8_t>(value);
    p[1] = static_cast<std::uint8_t>(value >> 8);
}
FAT16_BYTEWISE_WORDS constexpr void store_le32(std::uint8_t* p, std::uint32_t value) {
    store_le16(p, value);
    store_le16(p + 2, value >> 16);
}

// A view over the N bytes of one record. `Byte` is std::uint8_t for a record
// that may be changed, const std::uint8_t for one that is only read.
template <class Byte, std::size_t N>
struct RecordView {
    std::span<Byte, N> bytes;

    constexpr explicit RecordView(std::span<Byte, N> b) : bytes(b) {}
    constexpr explicit RecordView(Byte* first) : bytes(first, N) {}

    constexpr std::uint8_t u8(std::uint32_t at) const { return bytes[at]; }
    constexpr std::uint32_t u16(std::uint32_t at) const { return load_le16(bytes.data() + at); }
    constexpr std::uint32_t u32(std::uint32_t at) const { return load_le32(bytes.data() + at); }
    constexpr void set_u8(std::uint32_t at, std::uint32_t v) const
        requires(!std::is_const_v<Byte>)
    {
        bytes[at] = static_cast<std::uint8_t>(v);
    }
    constexpr void set_u16(std::uint32_t at, std::uint32_t v) const
        requires(!std::is_const_v<Byte>)
    {
        store_le16(bytes.data() + at, v);
    }
    constexpr void set_u32(std::uint32_t at, std::uint32_t v) const
        requires(!std::is_const_v<Byte>)
    {
        store_le32(bytes.data() + at, v);
    }
    constexpr void fill(std::uint32_t at, std::uint32_t length, std::uint8_t v) const
        requires(!std::is_const_v<Byte>)
    {
        for (std::uint32_t i = 0; i < length; ++i) bytes[at + i] = v;
    }
    template <std::size_t L>
    constexpr std::span<Byte, L> field(std::uint32_t at) const {
        return std::span<Byte, L>(bytes.data() + at, L);
    }
};

// One field of a record's layout, for the checks below that the named
// offsets follow one another without gap or overlap and fill the record.
struct FieldPlace {
    std::uint32_t at;
    std::uint32_t bytes;
};
template <std::size_t N>
constexpr bool fields_fill_record(const std::array<FieldPlace, N>& fields, std::uint32_t record_bytes) {
    std::uint32_t next = 0;
    for (const FieldPlace& f : fields) {
        if (f.at != next) return false;
        next = f.at + f.bytes;
    }
    return next == record_bytes;
}

// ---- short directory entry (32 bytes) ------------------------------------------------
inline constexpr std::uint32_t DIR_ENTRY_SIZE = 32;
inline constexpr std::uint32_t SHORT_NAME_BYTES = 11;  // eight of name, three of extension

// Marks in byte 0, the first byte of the name.
inline constexpr std::uint8_t SLOT_END = 0x00;      // nothing follows in the folder
inline constexpr std::uint8_t SLOT_DELETED = 0xE5;  // a free slot
// A name that really begins with 0xE5 is stored with this byte instead, which
// leaves 0xE5 to mean a free slot.
inline constexpr std::uint8_t SLOT_E5_STAND_IN = 0x05;

inline constexpr std::uint8_t ATTR_VOLUME_LABEL = 0x08;
// Read-only, hidden, system and volume label together: a long-name slot.
inline constexpr std::uint8_t ATTR_LONG_NAME = 0x0F;
// ATTR_DIRECTORY (0x10) and ATTR_ARCHIVE (0x20) are public, in fat16.h.

// Byte 12: parts of an 8.3 name shown in lower case.
inline constexpr std::uint8_t CASE_LOWER_NAME = 0x08;
inline constexpr std::uint8_t CASE_LOWER_EXTENSION = 0x10;

struct DirEntryLayout {
    static constexpr std::uint32_t NAME_AT = 0;            // 11 bytes: 8.3 name, no dot
    static constexpr std::uint32_t ATTR_AT = 11;
    static constexpr std::uint32_t CASE_AT = 12;           // CASE_LOWER_* flags
    static constexpr std::uint32_t TIMES_AT = 13;          // times and dates, zero without a clock
    static constexpr std::uint32_t TIMES_BYTES = 13;       // 13 .. 25
    // Within them: the moment of creation, the day of the last access, the
    // high half of the first cluster (zero on FAT16), the last modification.
    static constexpr std::uint32_t CREATED_HUNDREDTHS_AT = 13;  // 1
    static constexpr std::uint32_t CREATED_TIME_AT = 14;        // 2
    static constexpr std::uint32_t CREATED_DATE_AT = 16;        // 2
    static constexpr std::uint32_t ACCESSED_DATE_AT = 18;       // 2
    static constexpr std::uint32_t MODIFIED_TIME_AT = 22;       // 2
    static constexpr std::uint32_t MODIFIED_DATE_AT = 24;       // 2
    static constexpr std::uint32_t FIRST_CLUSTER_AT = 26;  // 2 bytes
    static constexpr std::uint32_t SIZE_AT = 28;           // 4 bytes
};
static_assert(fields_fill_record(std::array<FieldPlace, 6>{{{DirEntryLayout::NAME_AT, SHORT_NAME_BYTES},
                                                             {DirEntryLayout::ATTR_AT, 1},
                                                             {DirEntryLayout::CASE_AT, 1},
                                                             {DirEntryLayout::TIMES_AT, DirEntryLayout::TIMES_BYTES},
                                                             {DirEntryLayout::FIRST_CLUSTER_AT, 2},
                                                             {DirEntryLayout::SIZE_AT, 4}}},
                                 DIR_ENTRY_SIZE));

template <class Byte>
struct BasicDirEntry : RecordView<Byte, DIR_ENTRY_SIZE>, DirEntryLayout {
    using RecordView<Byte, DIR_ENTRY_SIZE>::RecordView;

    constexpr std::span<Byte, SHORT_NAME_BYTES> name() const { return this->template field<SHORT_NAME_BYTES>(NAME_AT); }
    constexpr std::uint8_t first_byte() const { return this->u8(NAME_AT); }
    constexpr std::uint8_t attr() const { return this->u8(ATTR_AT); }
    constexpr std::uint8_t case_flags() const { return this->u8(CASE_AT); }
    constexpr std::uint32_t first_cluster() const { return this->u16(FIRST_CLUSTER_AT); }
    constexpr std::uint32_t size() const { return this->u32(SIZE_AT); }
    constexpr std::uint8_t created_hundredths() const { return this->u8(CREATED_HUNDREDTHS_AT); }
    constexpr std::uint32_t created_time() const { return this->u16(CREATED_TIME_AT); }
    constexpr std::uint32_t created_date() const { return this->u16(CREATED_DATE_AT); }
    constexpr std::uint32_t accessed_date() const { return this->u16(ACCESSED_DATE_AT); }
    constexpr std::uint32_t modified_time() const { return this->u16(MODIFIED_TIME_AT); }
    constexpr std::uint32_t modified_date() const { return this->u16(MODIFIED_DATE_AT); }
    constexpr std::span<Byte, TIMES_BYTES> times() const { return this->template field<TIMES_BYTES>(TIMES_AT); }

    constexpr bool ends_folder() const { return first_byte() == SLOT_END; }
    constexpr bool is_deleted() const { return first_byte() == SLOT_DELETED; }
    constexpr bool is_long_name_slot() const { return attr() == ATTR_LONG_NAME; }
    // A long-name slot of an entry that stands (a run's slots are marked free with it).
    constexpr bool is_live_long_name_slot() const { return is_long_name_slot() && !is_deleted(); }

    constexpr void set_first_byte(std::uint8_t v) const { this->set_u8(NAME_AT, v); }
    constexpr void set_attr(std::uint8_t v) const { this->set_u8(ATTR_AT, v); }
    constexpr void set_case_flags(std::uint8_t v) const { this->set_u8(CASE_AT, v); }
    constexpr void clear_times() const { this->fill(TIMES_AT, TIMES_BYTES, 0); }
    // A PC stamps a new entry created, modified and accessed at once; a
    // write, modified and accessed.
    constexpr void stamp_created(const FatTimestamp& at) const {
        this->set_u8(CREATED_HUNDREDTHS_AT, at.hundredths);
        this->set_u16(CREATED_TIME_AT, at.time);
        this->set_u16(CREATED_DATE_AT, at.date);
        stamp_modified(at);
    }
    constexpr void stamp_modified(const FatTimestamp& at) const {
        this->set_u16(MODIFIED_TIME_AT, at.time);
        this->set_u16(MODIFIED_DATE_AT, at.date);
        this->set_u16(ACCESSED_DATE_AT, at.date);
    }
    // Only the low 16 bits: a FAT16 cluster number.
    constexpr void set_first_cluster(std::uint32_t c) const { this->set_u16(FIRST_CLUSTER_AT, c & 0xFFFF); }
    constexpr void set_size(std::uint32_t v) const { this->set_u32(SIZE_AT, v); }
};
using DirEntry = BasicDirEntry<std::uint8_t>;
using ConstDirEntry = BasicDirEntry<const std::uint8_t>;

// ---- long-name slot (32 bytes) -------------------------------------------------------
inline constexpr std::uint32_t LFN_CHARS_PER_SLOT = 13;
// Byte 0: the slot's place in its run, counted from the alias upward; the
// slot farthest from the alias, written first, carries this flag as well.
inline constexpr std::uint8_t LFN_LAST_SLOT_FLAG = 0x40;
inline constexpr std::uint8_t LFN_SEQUENCE_MASK = 0x1F;

struct LfnSlotLayout {
    static constexpr std::uint32_t SEQUENCE_AT = 0;
    static constexpr std::uint32_t ATTR_AT = 11;       // ATTR_LONG_NAME, where a short entry keeps its attribute
    static constexpr std::uint32_t TYPE_AT = 12;       // 0
    static constexpr std::uint32_t CHECKSUM_AT = 13;   // lfn_checksum of the alias
    static constexpr std::uint32_t CLUSTER_AT = 26;    // 2 bytes, always 0
    // The thirteen UTF-16 units of the slot's piece of the name, in order.
    static constexpr std::array<std::uint8_t, LFN_CHARS_PER_SLOT> UNIT_AT = {1,  3,  5,  7,  9,  14, 16,
                                                                            18, 20, 22, 24, 28, 30};
};
static_assert(LfnSlotLayout::ATTR_AT == DirEntryLayout::ATTR_AT);
static_assert(fields_fill_record(std::array<FieldPlace, 18>{{{LfnSlotLayout::SEQUENCE_AT, 1},
                                                              {LfnSlotLayout::UNIT_AT[0], 2},
                                                              {LfnSlotLayout::UNIT_AT[1], 2},
                                                              {LfnSlotLayout::UNIT_AT[2], 2},
                                                              {LfnSlotLayout::UNIT_AT[3], 2},
                                                              {LfnSlotLayout::UNIT_AT[4], 2},
                                                              {LfnSlotLayout::ATTR_AT, 1},
                                                              {LfnSlotLayout::TYPE_AT, 1},
                                                              {LfnSlotLayout::CHECKSUM_AT, 1},
                                                              {LfnSlotLayout::UNIT_AT[5], 2},
                                                              {LfnSlotLayout::UNIT_AT[6], 2},
                                                              {LfnSlotLayout::UNIT_AT[7], 2},
                                                              {LfnSlotLayout::UNIT_AT[8], 2},
                                                              {LfnSlotLayout::UNIT_AT[9], 2},
                                                              {LfnSlotLayout::UNIT_AT[10], 2},
                                                              {LfnSlotLayout::CLUSTER_AT, 2},
                                                              {LfnSlotLayout::UNIT_AT[11], 2},
                                                              {LfnSlotLayout::UNIT_AT[12], 2}}},
                                 DIR_ENTRY_SIZE));

template <class Byte>
struct BasicLfnSlot : RecordView<Byte, DIR_ENTRY_SIZE>, LfnSlotLayout {
    using RecordView<Byte, DIR_ENTRY_SIZE>::RecordView;

    constexpr std::uint8_t sequence_byte() const { return this->u8(SEQUENCE_AT); }
    constexpr std::uint32_t sequence() const { return sequence_byte() & LFN_SEQUENCE_MASK; }
    constexpr bool is_last() const { return (sequence_byte() & LFN_LAST_SLOT_FLAG) != 0; }
    constexpr std::uint8_t attr() const { return this->u8(ATTR_AT); }
    constexpr std::uint8_t checksum() const { return this->u8(CHECKSUM_AT); }
    constexpr char16_t unit(std::uint32_t i) const { return static_cast<char16_t>(this->u16(UNIT_AT[i])); }

    constexpr void set_sequence_byte(std::uint8_t v) const { this->set_u8(SEQUENCE_AT, v); }
    constexpr void set_unit(std::uint32_t i, std::uint32_t v) const { this->set_u16(UNIT_AT[i], v); }
    // Attribute, type, checksum and the zero cluster field: what makes the
    // slot a long-name slot of the alias whose checksum it carries.
    constexpr void set_header(std::uint8_t checksum) const {
        this->set_u8(ATTR_AT, ATTR_LONG_NAME);
        this->set_u8(TYPE_AT, 0);
        this->set_u8(CHECKSUM_AT, checksum);
        this->set_u16(CLUSTER_AT, 0);
    }
};
using LfnSlot = BasicLfnSlot<std::uint8_t>;
using ConstLfnSlot = BasicLfnSlot<const std::uint8_t>;

// The FAT long-name checksum of an alias's eleven name bytes: rotate the sum
// right by one bit, add the next byte.
constexpr std::uint8_t lfn_checksum(std::span<const std::uint8_t, SHORT_NAME_BYTES> alias) {
    std::uint8_t sum = 0;
    for (std::uint8_t b : alias) {
        sum = static_cast<std::uint8_t>(((sum & 1) << 7) + (sum >> 1) + b);
    }
    return sum;
}

// ---- boot sector (sector 0, 512 bytes) -----------------------------------------------
inline constexpr std::uint8_t BOOT_SIGNATURE_0 = 0x55;  // byte 510
inline constexpr std::uint8_t BOOT_SIGNATURE_1 = 0xAA;  // byte 511
inline constexpr std::uint8_t EXTENDED_BOOT_SIGNATURE = 0x29;

struct BootSectorLayout {
    static constexpr std::uint32_t JUMP_AT = 0;                  // 3 bytes
    static constexpr std::uint32_t OEM_NAME_AT = 3;              // 8 bytes of text
    static constexpr std::uint32_t BYTES_PER_SECTOR_AT = 11;     // 2
    static constexpr std::uint32_t SECTORS_PER_CLUSTER_AT = 13;  // 1
    static constexpr std::uint32_t RESERVED_SECTORS_AT = 14;     // 2
    static constexpr std::uint32_t FAT_COUNT_AT = 16;            // 1
    static constexpr std::uint32_t ROOT_ENTRIES_AT = 17;         // 2
    static constexpr std::uint32_t TOTAL_SECTORS_16_AT = 19;     // 2; 0: the 32-bit field holds the count
    static constexpr std::uint32_t MEDIA_AT = 21;                // 1
    static constexpr std::uint32_t SECTORS_PER_FAT_AT = 22;      // 2
    static constexpr std::uint32_t SECTORS_PER_TRACK_AT = 24;    // 2
    static constexpr std::uint32_t HEADS_AT = 26;                // 2
    static constexpr std::uint32_t HIDDEN_SECTORS_AT = 28;       // 4
    static constexpr std::uint32_t TOTAL_SECTORS_32_AT = 32;     // 4
    static constexpr std::uint32_t DRIVE_NUMBER_AT = 36;         // 1
    static constexpr std::uint32_t RESERVED_BYTE_AT = 37;        // 1, written as zero
    static constexpr std::uint32_t BOOT_SIGNATURE_AT = 38;       // 1: EXTENDED_BOOT_SIGNATURE
    static constexpr std::uint32_t SERIAL_AT = 39;               // 4
    static constexpr std::uint32_t LABEL_AT = 43;                // 11 bytes of text
    static constexpr std::uint32_t FS_TYPE_AT = 54;              // 8 bytes of text
    static constexpr std::uint32_t BOOT_CODE_AT = 62;            // to the signature
    // Inside the boot code lies what a master boot record keeps as its
    // partition table: four entries of 16 bytes, each a boot indicator, a
    // type byte at 4, its first sector at 8 and its sector count at 12.
    static constexpr std::uint32_t PARTITION_TABLE_AT = 446;
    static constexpr std::uint32_t PARTITION_ENTRY_BYTES = 16;
    static constexpr std::uint32_t ENTRY_TYPE_AT = 4;
    static constexpr std::uint32_t ENTRY_FIRST_SECTOR_AT = 8;
    static constexpr std::uint32_t ENTRY_SECTOR_COUNT_AT = 12;
    static constexpr std::uint32_t PARTITION_BOOT_INDICATOR_AT = PARTITION_TABLE_AT;
    static constexpr std::uint32_t PARTITION_TYPE_AT = PARTITION_TABLE_AT + ENTRY_TYPE_AT;
    static constexpr std::uint32_t SIGNATURE_AT = 510;           // 2: BOOT_SIGNATURE_0, _1

    static constexpr std::uint32_t JUMP_BYTES = 3;
    static constexpr std::uint32_t OEM_NAME_BYTES = 8;
    static constexpr std::uint32_t SERIAL_BYTES = 4;
    static constexpr std::uint32_t LABEL_BYTES = 11;
    static constexpr std::uint32_t FS_TYPE_BYTES = 8;
    static constexpr std::uint32_t BOOT_CODE_BYTES = 448;
};
static_assert(fields_fill_record(std::array<FieldPlace, 21>{{{BootSectorLayout::JUMP_AT, BootSectorLayout::JUMP_BYTES},
                                                              {BootSectorLayout::OEM_NAME_AT, BootSectorLayout::OEM_NAME_BYTES},
                                                              {BootSectorLayout::BYTES_PER_SECTOR_AT, 2},
                                                              {BootSectorLayout::SECTORS_PER_CLUSTER_AT, 1},
                                                              {BootSectorLayout::RESERVED_SECTORS_AT, 2},
                                                              {BootSectorLayout::FAT_COUNT_AT, 1},
                                                              {BootSectorLayout::ROOT_ENTRIES_AT, 2},
                                                              {BootSectorLayout::TOTAL_SECTORS_16_AT, 2},
                                                              {BootSectorLayout::MEDIA_AT, 1},
                                                              {BootSectorLayout::SECTORS_PER_FAT_AT, 2},
                                                              {BootSectorLayout::SECTORS_PER_TRACK_AT, 2},
                                                              {BootSectorLayout::HEADS_AT, 2},
                                                              {BootSectorLayout::HIDDEN_SECTORS_AT, 4},
                                                              {BootSectorLayout::TOTAL_SECTORS_32_AT, 4},
                                                              {BootSectorLayout::DRIVE_NUMBER_AT, 1},
                                                              {BootSectorLayout::RESERVED_BYTE_AT, 1},
                                                              {BootSectorLayout::BOOT_SIGNATURE_AT, 1},
                                                              {BootSectorLayout::SERIAL_AT, BootSectorLayout::SERIAL_BYTES},
                                                              {BootSectorLayout::LABEL_AT, BootSectorLayout::LABEL_BYTES},
                                                              {BootSectorLayout::FS_TYPE_AT, BootSectorLayout::FS_TYPE_BYTES},
                                                              {BootSectorLayout::BOOT_CODE_AT, BootSectorLayout::BOOT_CODE_BYTES}}},
                                 BootSectorLayout::SIGNATURE_AT));
static_assert(BootSectorLayout::SIGNATURE_AT + 2 == SECTOR_SIZE);
static_assert(BootSectorLayout::BOOT_CODE_AT < BootSectorLayout::PARTITION_BOOT_INDICATOR_AT &&
              BootSectorLayout::PARTITION_TYPE_AT < BootSectorLayout::SIGNATURE_AT);

template <class Byte>
struct BasicBootSector : RecordView<Byte, SECTOR_SIZE>, BootSectorLayout {
    using RecordView<Byte, SECTOR_SIZE>::RecordView;

    constexpr std::uint8_t jump_opcode() const { return this->u8(JUMP_AT); }
    constexpr std::uint32_t bytes_per_sector() const { return this->u16(BYTES_PER_SECTOR_AT); }
    constexpr std::uint8_t sectors_per_cluster() const { return this->u8(SECTORS_PER_CLUSTER_AT); }
    constexpr std::uint32_t reserved_sectors() const { return this->u16(RESERVED_SECTORS_AT); }
    constexpr std::uint8_t fat_count() const { return this->u8(FAT_COUNT_AT); }
    constexpr std::uint32_t root_entries() const { return this->u16(ROOT_ENTRIES_AT); }
    constexpr std::uint32_t total_sectors_16() const { return this->u16(TOTAL_SECTORS_16_AT); }
    constexpr std::uint8_t media() const { return this->u8(MEDIA_AT); }
    constexpr std::uint32_t sectors_per_fat() const { return this->u16(SECTORS_PER_FAT_AT); }
    constexpr std::uint32_t sectors_per_track() const { return this->u16(SECTORS_PER_TRACK_AT); }
    constexpr std::uint32_t heads() const { return this->u16(HEADS_AT); }
    constexpr std::uint32_t hidden_sectors() const { return this->u32(HIDDEN_SECTORS_AT); }
    constexpr std::uint32_t total_sectors_32() const { return this->u32(TOTAL_SECTORS_32_AT); }
    // The 16-bit count when it is set, else the 32-bit one.
    constexpr std::uint32_t total_sectors() const {
        return total_sectors_16() != 0 ? total_sectors_16() : total_sectors_32();
    }
    constexpr std::uint8_t drive_number() const { return this->u8(DRIVE_NUMBER_AT); }
    constexpr std::uint8_t boot_signature() const { return this->u8(BOOT_SIGNATURE_AT); }
    constexpr std::uint32_t serial() const { return this->u32(SERIAL_AT); }
    constexpr std::uint8_t partition_boot_indicator() const { return this->u8(PARTITION_BOOT_INDICATOR_AT); }
    constexpr std::uint8_t partition_type() const { return this->u8(PARTITION_TYPE_AT); }
    constexpr bool has_signature() const {
        return this->u8(SIGNATURE_AT) == BOOT_SIGNATURE_0 && this->u8(SIGNATURE_AT + 1) == BOOT_SIGNATURE_1;
    }

    constexpr void set_bytes_per_sector(std::uint32_t v) const { this->set_u16(BYTES_PER_SECTOR_AT, v); }
    constexpr void set_sectors_per_cluster(std::uint8_t v) const { this->set_u8(SECTORS_PER_CLUSTER_AT, v); }
    constexpr void set_reserved_sectors(std::uint32_t v) const { this->set_u16(RESERVED_SECTORS_AT, v); }
    constexpr void set_fat_count(std::uint8_t v) const { this->set_u8(FAT_COUNT_AT, v); }
    constexpr void set_root_entries(std::uint32_t v) const { this->set_u16(ROOT_ENTRIES_AT, v); }
    constexpr void set_total_sectors_16(std::uint32_t v) const { this->set_u16(TOTAL_SECTORS_16_AT, v); }
    constexpr void set_media(std::uint8_t v) const { this->set_u8(MEDIA_AT, v); }
    constexpr void set_sectors_per_fat(std::uint32_t v) const { this->set_u16(SECTORS_PER_FAT_AT, v); }
    constexpr void set_sectors_per_track(std::uint32_t v) const { this->set_u16(SECTORS_PER_TRACK_AT, v); }
    constexpr void set_heads(std::uint32_t v) const { this->set_u16(HEADS_AT, v); }
    constexpr void set_hidden_sectors(std::uint32_t v) const { this->set_u32(HIDDEN_SECTORS_AT, v); }
    constexpr void set_total_sectors_32(std::uint32_t v) const { this->set_u32(TOTAL_SECTORS_32_AT, v); }
    constexpr void set_drive_number(std::uint8_t v) const { this->set_u8(DRIVE_NUMBER_AT, v); }
    constexpr void set_boot_signature(std::uint8_t v) const { this->set_u8(BOOT_SIGNATURE_AT, v); }
    constexpr void set_serial(std::uint32_t v) const { this->set_u32(SERIAL_AT, v); }
    constexpr void set_partition_type(std::uint8_t v) const { this->set_u8(PARTITION_TYPE_AT, v); }
    constexpr void set_signature() const {
        this->set_u8(SIGNATURE_AT, BOOT_SIGNATURE_0);
        this->set_u8(SIGNATURE_AT + 1, BOOT_SIGNATURE_1);
    }
    constexpr std::span<Byte, JUMP_BYTES> jump() const { return this->template field<JUMP_BYTES>(JUMP_AT); }
    constexpr std::span<Byte, OEM_NAME_BYTES> oem_name() const { return this->template field<OEM_NAME_BYTES>(OEM_NAME_AT); }
    constexpr std::span<Byte, LABEL_BYTES> label() const { return this->template field<LABEL_BYTES>(LABEL_AT); }
    constexpr std::span<Byte, FS_TYPE_BYTES> fs_type() const { return this->template field<FS_TYPE_BYTES>(FS_TYPE_AT); }
    constexpr std::span<Byte, BOOT_CODE_BYTES> boot_code() const {
        return this->template field<BOOT_CODE_BYTES>(BOOT_CODE_AT);
    }
};
using BootSector = BasicBootSector<std::uint8_t>;
using ConstBootSector = BasicBootSector<const std::uint8_t>;

}  // namespace fat16
