#include <array>

#include "chain.h"
#include "dir.h"
#include "disk.h"
#include "volume.h"

namespace fat16 {

namespace {

constexpr std::uint32_t ATTR_OFFSET = 11;
constexpr std::uint32_t CLUSTER_OFFSET = 26;
constexpr std::uint32_t SIZE_OFFSET = 28;
constexpr std::uint32_t LAST_SLOT_OFFSET = SECTOR_SIZE - DIR_ENTRY_SIZE;

constexpr std::uint32_t CASE_OFFSET = 12;

// Where the thirteen 16-bit units of a long-name slot sit.
constexpr std::array<std::uint8_t, LFN_CHARS_PER_SLOT> LFN_CHAR_OFFSETS = {
    1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};

// Assembly area for the longest run accepted: the run's first slot holds the
// name's end and is stored last in the area, each following slot 13 places
// before the one read before it.
constexpr std::uint32_t LFN_AREA_UNITS = MAX_LFN_SLOTS * LFN_CHARS_PER_SLOT;

// Status of the step past the last entry taken: an entry that the kind filter
// then turns down lets the scan go on only when that step found a slot.
std::uint8_t last_step = FS_OK;


const std::uint8_t* slot_at(SectorBuffer buffer) { return buffer.data() + cursor.offset; }

void record_position() {
    found.entry_sector = cursor.sector;
    found.entry_offset = cursor.offset;
}

// The cursor names a slot of the directory area it claims to be in. A stale
// or damaged position is refused before any sector is read from it.
bool cursor_in_directory() {
    if (!vol_mounted() || cursor.offset > LAST_SLOT_OFFSET) return false;
    if (cursor.in_chain == 0) {
        return cursor.sector >= volume.root_start &&
               cursor.sector - volume.root_start < volume.root_sectors;
    }
    if (!cluster_is_data(cursor.cluster)) return false;
    const std::uint32_t first = cluster_to_sector(cursor.cluster);
    return cursor.sector >= first && cursor.sector - first < volume.sectors_per_cluster;
}

// Units of one long-name slot up to the first unit 0x0000.
std::uint32_t slot_characters(const std::uint8_t* slot, char16_t* out) {
    std::uint32_t n = 0;
    for (std::uint8_t at : LFN_CHAR_OFFSETS) {
        const auto unit = static_cast<char16_t>(load_le16(slot + at));
        if (unit == 0) break;
        out[n++] = unit;
    }
    return n;
}

// One part (name or extension) of an 8.3 name up to its first space, as UTF-8.
std::uint32_t put_short_part(const std::uint8_t* bytes, std::uint32_t width, bool lower, char* out) {
    std::uint32_t n = 0;
    for (std::uint32_t i = 0; i < width && bytes[i] != ' '; ++i) {
        const std::uint8_t b = bytes[i];
        if (b >= 0x80) {
            n += utf8_put(cp437_char(b), out + n);
        } else {
            out[n++] = static_cast<char>(lower && b >= 'A' && b <= 'Z' ? b + ('a' - 'A') : b);
        }
    }
    return n;
}

// "NAME.EXT" of an 8.3 entry: the dot only when there is an extension.
void short_text(const std::uint8_t* slot, bool lower_name, bool lower_extension, char* out) {
    std::array<std::uint8_t, 8> base;
    for (std::uint32_t i = 0; i < 8; ++i) base[i] = slot[i];
    // A name that begins with 0xE5 is stored with 0x05, which leaves 0xE5 to
    // mark deleted slots.
    if (base[0] == 0x05) base[0] = SLOT_DELETED;
    std::uint32_t n = put_short_part(base.data(), 8, lower_name, out);
    if (slot[8] != ' ') {
        out[n++] = '.';
        n += put_short_part(slot + 8, 3, lower_extension, out + n);
    }
    out[n] = '\0';
}

// The kind filter: volume labels are never entries; a listing takes the
// rest; a search's final file element takes files, its other elements
// folders, and an existence test's final element either.
bool offered(std::uint8_t attr, std::uint8_t take_all) {
    if ((attr & ATTR_VOLUME_LABEL) != 0) return false;
    if (take_all != 0 || (search_kind == KIND_ANY && element_kind == KIND_ANY)) return true;
    const bool folder = (attr & ATTR_DIRECTORY) != 0;
    return (search_kind == KIND_FILE && element_kind == KIND_FILE) ? !folder : folder;
}

// The FAT long-name checksum of an alias's eleven name bytes.
std::uint8_t alias_checksum(const std::uint8_t* alias) {
    std::uint8_t sum = 0;
    for (std::uint32_t i = 0; i < 11; ++i) {
        sum = static_cast<std::uint8_t>(((sum & 1) << 7) + (sum >> 1) + alias[i]);
    }
    return sum;
}

bool scan_exhausted(std::uint32_t start) { return dir_slot_steps - start > DIR_MAX_SLOTS; }

}  // namespace

std::uint8_t dir_take_short_entry(SectorBuffer buffer, char* name, char* short_name) {
    const std::uint8_t* slot = slot_at(buffer);
    const std::uint8_t flags = slot[CASE_OFFSET];
    short_text(slot, (flags & CASE_LOWER_NAME) != 0, (flags & CASE_LOWER_EXTENSION) != 0, name);
    // The name already is the 8.3 name; only its case may differ.
    short_name[0] = '\0';
    if (search_kind == KIND_FILE && element_kind == KIND_FILE) found.size = load_le32(slot + SIZE_OFFSET);
    found.first_cluster = load_le16(slot + CLUSTER_OFFSET);
    record_position();
    last_step = dir_next_slot(buffer);
    return FS_OK;
}

std::uint8_t dir_take_long_entry(SectorBuffer buffer, char* name, char* short_name,
                                 bool& took_short) {
    took_short = false;
    const std::uint32_t start = dir_slot_steps;
    std::array<char16_t, LFN_AREA_UNITS> area;

    for (;;) {
        // The cursor stands on the first slot of a run.
        std::uint32_t slots = 0;
        std::uint32_t end_length = 0;  // characters in the slot holding the name's end
        // A run belongs to the alias that closes it only when it starts with
        // the slot flagged last, counts down to 1 and carries the alias's
        // checksum in every slot: slots left by a write that never finished
        // must not lend their name to the entry that follows them.
        const std::uint8_t* first = slot_at(buffer);
        const std::uint32_t sequence = first[0] & 0x1F;
        const std::uint8_t checksum = first[13];
        bool malformed = (first[0] & LFN_LAST_SLOT_FLAG) == 0;
        bool dropped = false;
        bool restart = false;
        for (;;) {
            const std::uint8_t* current = slot_at(buffer);
            if ((current[0] & 0x1F) + slots != sequence || current[13] != checksum) malformed = true;
            if (slots < MAX_LFN_SLOTS) {
                char16_t* part = area.data() + (MAX_LFN_SLOTS - 1 - slots) * LFN_CHARS_PER_SLOT;
                const std::uint32_t n = slot_characters(slot_at(buffer), part);
                // Only the slot holding the name's end may be short; a short
                // part anywhere else would leave a gap in the name.
                if (slots == 0) {
                    end_length = n;
                } else if (n < LFN_CHARS_PER_SLOT) {
                    malformed = true;
                }
            }
            ++slots;
            record_position();
            if (dir_next_slot(buffer) != FS_OK || scan_exhausted(start)) return FS_ERR;
            const std::uint8_t* slot = slot_at(buffer);
            if (slot[0] == SLOT_END) return FS_ERR;
            if (slot[0] == SLOT_DELETED) {
                dropped = true;  // a run whose alias was deleted belongs to nothing
                break;
            }
            const std::uint8_t attr = slot[ATTR_OFFSET];
            if (attr == ATTR_LONG_NAME) {
                // A slot flagged last begins another name: what came before it
                // is left over from an unfinished one.
                if ((slot[0] & LFN_LAST_SLOT_FLAG) != 0) {
                    restart = true;
                    break;
                }
                continue;
            }
            if ((attr & ATTR_VOLUME_LABEL) != 0) {
                dropped = true;
                break;
            }

            // The alias closes the run.
            const std::uint32_t length = (slots - 1) * LFN_CHARS_PER_SLOT + end_length;
            if (slots != sequence || alias_checksum(slot) != checksum) malformed = true;
            if (malformed || slots > MAX_LFN_SLOTS || end_length == 0 || length > MAX_LONG_NAME) {
                // The run cannot be read as a name: the entry keeps its 8.3 name.
                found.attr = attr;
                dir_take_short_entry(buffer, name, short_name);
                took_short = true;
                return FS_OK;
            }
            found.first_cluster = load_le16(slot + CLUSTER_OFFSET);
            found.size = load_le32(slot + SIZE_OFFSET);
            const char16_t* units = area.data() + (MAX_LFN_SLOTS - slots) * LFN_CHARS_PER_SLOT;
            // 255 units always fit the name buffer.
            utf16_to_utf8(units, length, name, NAME_BUFFER_BYTES);
            short_text(slot, false, false, short_name);
            return FS_OK;
        }

        if (restart) continue;
        // Pass slots that belong to no entry until a new run or a plain entry.
        bool new_run = false;
        while (dropped) {
            const std::uint8_t* slot = slot_at(buffer);
            if (slot[0] == SLOT_END) return FS_ERR;
            const std::uint8_t attr = slot[ATTR_OFFSET];
            if (slot[0] != SLOT_DELETED) {
                if (attr == ATTR_LONG_NAME) {
                    new_run = true;
                    break;
                }
                if ((attr & ATTR_VOLUME_LABEL) == 0) {
                    found.attr = attr;
                    dir_take_short_entry(buffer, name, short_name);
                    took_short = true;
                    return FS_OK;
                }
            }
            record_position();
            if (dir_next_slot(buffer) != FS_OK || scan_exhausted(start)) return FS_ERR;
        }
        if (!new_run) return FS_ERR;
    }
}

std::uint8_t dir_read_entry(char* name, char* short_name, std::uint8_t take_all) {
    if (!cursor_in_directory()) return FS_ERR;
    std::array<std::uint8_t, SECTOR_SIZE> sector;
    if (disk_read_sector(sector, cursor.sector) != FS_OK) return FS_ERR;
    const std::uint32_t start = dir_slot_steps;

    for (;;) {
        const std::uint8_t* slot = slot_at(sector);
        if (slot[0] == SLOT_END) return FS_ERR;
        if (slot[0] != SLOT_DELETED) {
            const std::uint8_t attr = slot[ATTR_OFFSET];
            if (attr == ATTR_LONG_NAME) {
                bool took_short = false;
                if (dir_take_long_entry(sector, name, short_name, took_short) != FS_OK) return FS_ERR;
                if (!took_short) {
                    found.attr = slot_at(sector)[ATTR_OFFSET];
                    record_position();
                    last_step = dir_next_slot(sector);
                }
                if (offered(found.attr, take_all)) return FS_OK;
                // Passed by already; the scan goes on from the slot after it.
                if (last_step != FS_OK || scan_exhausted(start)) return FS_ERR;
                continue;
            }
            found.attr = attr;
            if (offered(attr, take_all)) return dir_take_short_entry(sector, name, short_name);
        }
        record_position();
        if (dir_next_slot(sector) != FS_OK || scan_exhausted(start)) return FS_ERR;
    }
}

}  // namespace fat16
