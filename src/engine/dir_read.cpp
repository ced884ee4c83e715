// The entry reader: from the cursor to the next entry the scan offers, with
// its long name assembled from the run of slots in front of it.
#include <algorithm>
#include <array>

#include "cache.h"
#include "chain.h"
#include "dir.h"
#include "disk.h"
#include "volume.h"

namespace fat16 {

namespace {

constexpr std::uint32_t LAST_SLOT_OFFSET = SECTOR_SIZE - DIR_ENTRY_SIZE;

// Assembly area for the longest run accepted: the run's first slot holds the
// name's end and is stored last in the area, each following slot 13 places
// before the one read before it. The area is the last bytes of the caller's
// name buffer, each unit two bytes (low first), so that the reader holds no
// second name-sized buffer of its own; the name is then made in place.
constexpr std::uint32_t LFN_AREA_UNITS = MAX_LFN_SLOTS * LFN_CHARS_PER_SLOT;
constexpr std::uint32_t LFN_AREA_BYTES = LFN_AREA_UNITS * 2;
static_assert(LFN_AREA_BYTES <= NAME_BUFFER_BYTES);

const std::uint8_t* slot_at(const VolumeState& v, SectorBuffer buffer) { return buffer.data() + v.cursor.offset; }
ConstDirEntry entry_at(const VolumeState& v, SectorBuffer buffer) { return ConstDirEntry{slot_at(v, buffer)}; }

void record_position(VolumeState& v) {
    v.found.entry_sector = v.cursor.sector;
    v.found.entry_offset = v.cursor.offset;
}

// The cursor names a slot of the directory area it claims to be in. A stale
// or damaged position is refused before any sector is read from it.
bool cursor_in_directory(VolumeState& v) {
    if (!vol_mounted(v) || v.cursor.offset > LAST_SLOT_OFFSET) return false;
    std::uint32_t first = 0;
    const std::uint32_t count = folder_sectors(v, v.cursor, first);
    return v.cursor.sector >= first && v.cursor.sector - first < count;
}

void put_unit(char* bytes, std::uint32_t k, char16_t unit) {
    bytes[2 * k] = static_cast<char>(unit & 0xFF);
    bytes[2 * k + 1] = static_cast<char>(unit >> 8);
}

char16_t unit_at(const char* bytes, std::uint32_t k) {
    return static_cast<char16_t>(static_cast<std::uint8_t>(bytes[2 * k]) |
                                 static_cast<std::uint8_t>(bytes[2 * k + 1]) << 8);
}

// Units of one long-name slot up to the first unit 0x0000, as byte pairs.
std::uint32_t slot_characters(ConstLfnSlot slot, char* out) {
    std::uint32_t n = 0;
    for (; n < LFN_CHARS_PER_SLOT; ++n) {
        const char16_t unit = slot.unit(n);
        if (unit == 0) break;
        put_unit(out, n, unit);
    }
    return n;
}

// Turns the `length` units that end the name buffer (at most 255) into the
// UTF-8 name at its start, with its NUL; a surrogate without its partner
// becomes U+FFFD. Safe in place: the units start at byte 766 - 2 x 255 =
// 256 or later, and a unit takes at most three bytes of text (a pair four),
// so unit i is read before byte 3 x i + 2 is written, well ahead of the text.
// False when the name is none PCs accept: it holds a unit FAT forbids, or it
// is "." or "..". Such a name is not the entry's; the entry keeps its 8.3 one.
bool name_from_units(char* name, std::uint32_t length) {
    const char* units = name + NAME_BUFFER_BYTES - 2 * length;
    std::uint32_t n = 0;
    std::uint32_t forbidden = 0;
    for (std::uint32_t i = 0; i < length; ++i) {
        char32_t c = unit_at(units, i);
        // Most names are ASCII: their units are copied without a call, and
        // tested without a branch.
        if (c < 0x80) {
            forbidden |= FORBIDDEN_IN_LONG_NAMES.bit(c);
            name[n++] = static_cast<char>(c);
            continue;
        }
        if (c >= 0xD800 && c <= 0xDFFF) {
            const char32_t next = i + 1 < length ? unit_at(units, i + 1) : 0;
            if (c <= 0xDBFF && next >= 0xDC00 && next <= 0xDFFF) {
                c = 0x10000 + ((c - 0xD800) << 10) + (next - 0xDC00);
                ++i;
            } else {
                c = REPLACEMENT_CHARACTER;
            }
        }
        n += utf8_put(c, name + n);
    }
    name[n] = '\0';
    return forbidden == 0 && !is_dot_name(name);
}

// "NAME.EXT" of an 8.3 entry, as UTF-8: each part up to its first space,
// the dot only when there is an extension.
void short_text(ConstDirEntry entry, bool lower_name, bool lower_extension, char* out) {
    const std::span<const std::uint8_t, SHORT_NAME_BYTES> stored = entry.name();
    std::uint32_t n = 0;
    for (std::uint32_t i = 0; i < SHORT_NAME_BYTES; ++i) {
        std::uint8_t b = stored[i];
        if (i == SHORT_BASE_BYTES) {
            if (b == ' ') break;
            out[n++] = '.';
        }
        if (b == ' ') {
            if (i >= SHORT_BASE_BYTES) break;
            i = SHORT_BASE_BYTES - 1;  // on to the extension
            continue;
        }
        if (i == 0 && b == SLOT_E5_STAND_IN) b = SLOT_DELETED;
        const bool lower = i < SHORT_BASE_BYTES ? lower_name : lower_extension;
        if (b >= 0x80) {
            n += utf8_put(cp437_char(b), out + n);
        } else {
            out[n++] = static_cast<char>(lower && b >= 'A' && b <= 'Z' ? b + ('a' - 'A') : b);
        }
    }
    out[n] = '\0';
}

// The kind filter: volume labels are never entries; the rest is offered by
// its kind, or all of it when any kind is sought.
bool offers(Kind offered, std::uint8_t attr) {
    if ((attr & ATTR_VOLUME_LABEL) != 0) return false;
    if (offered == Kind::ANY || offered == Kind::EVERY) return true;
    const bool folder = (attr & ATTR_DIRECTORY) != 0;
    return offered == Kind::FILE ? !folder : folder;
}

bool scan_exhausted(VolumeState& v, std::uint32_t start) { return v.slot_steps - start > DIR_MAX_SLOTS; }

// The entry at the cursor by its 8.3 name; the name already is the 8.3
// name, only its case may differ, so `short_name` stays empty.
void take_short_entry(VolumeState& v, ConstDirEntry entry, char* name, char* short_name, Kind offered) {
    const std::uint8_t flags = entry.case_flags();
    short_text(entry, (flags & CASE_LOWER_NAME) != 0, (flags & CASE_LOWER_EXTENSION) != 0, name);
    short_name[0] = '\0';
    if (offered == Kind::FILE || offered == Kind::EVERY) v.found.size = entry.size();
    v.found.first_cluster = entry.first_cluster();
}

// A run of long-name slots as it is read. It belongs to the alias that
// closes it only when it starts with the slot flagged last, counts down to 1
// and carries the alias's checksum in every slot: slots left by a write that
// never finished must not lend their name to the entry that follows them.
struct LongRun {
    char* area;  // LFN_AREA_BYTES at the end of the caller's name buffer
    std::uint32_t slots;
    std::uint32_t end_length;  // characters in the slot holding the name's end
    std::uint32_t sequence;
    std::uint8_t checksum;
    bool malformed;
};

void add_slot(LongRun& run, ConstLfnSlot slot) {
    if (slot.sequence() + run.slots != run.sequence || slot.checksum() != run.checksum) run.malformed = true;
    if (run.slots < MAX_LFN_SLOTS) {
        char* part = run.area + (MAX_LFN_SLOTS - 1 - run.slots) * LFN_CHARS_PER_SLOT * 2;
        const std::uint32_t n = slot_characters(slot, part);
        // Only the slot holding the name's end may be short; a short part
        // anywhere else would leave a gap in the name.
        if (run.slots == 0) {
            run.end_length = n;
        } else if (n < LFN_CHARS_PER_SLOT) {
            run.malformed = true;
        }
    }
    ++run.slots;
}

// Starts a run with its first slot read, the one farthest from its alias.
void start_run(LongRun& run, ConstLfnSlot first) {
    run.slots = 0;
    run.end_length = 0;
    run.sequence = first.sequence();
    run.checksum = first.checksum();
    run.malformed = !first.is_last();
}

// Units of the name the run spells.
std::uint32_t run_length(const LongRun& run) { return (run.slots - 1) * LFN_CHARS_PER_SLOT + run.end_length; }

// Whether the run is the whole long name of the alias that closes it.
bool run_names(const LongRun& run, ConstDirEntry alias) {
    return !run.malformed && run.slots == run.sequence && lfn_checksum(alias.name()) == run.checksum &&
           run.slots <= MAX_LFN_SLOTS && run.end_length != 0 && run_length(run) <= MAX_LONG_NAME;
}

// The entry at the cursor by the name the run in front of it spells, when
// the run is whole and the name one PCs accept; false otherwise, and the
// entry is offered as if the slots were not there, by its 8.3 name.
bool take_long_name(VolumeState& v, const LongRun& run, ConstDirEntry entry, char* name, char* short_name) {
    if (run.slots == 0 || !run_names(run, entry)) return false;
    // The name's units, moved up to end flush with the buffer, become the name.
    const char* units = run.area + (MAX_LFN_SLOTS - run.slots) * LFN_CHARS_PER_SLOT * 2;
    const std::uint32_t length = run_length(run);
    std::copy_backward(units, units + 2 * length, name + NAME_BUFFER_BYTES);
    if (!name_from_units(name, length)) return false;
    v.found.first_cluster = entry.first_cluster();
    v.found.size = entry.size();
    short_text(entry, false, false, short_name);
    return true;
}

}  // namespace

std::uint8_t dir_read_entry(VolumeState& v, char* name, char* short_name, Kind offered, Place place) {
    if (!cursor_in_directory(v)) return FS_ERR;
    std::array<std::uint8_t, SECTOR_SIZE> sector;
    if (cache_read(v, sector, v.cursor.sector) != FS_OK) return FS_ERR;
    const std::uint32_t start = v.slot_steps;
    if (place == Place::NEXT_ON && dir_next_slot(v, sector) != FS_OK) return FS_ERR;
    // The run of long-name slots read since the last entry; none while it
    // holds no slot.
    LongRun run{};
    run.area = name + NAME_BUFFER_BYTES - LFN_AREA_BYTES;
    for (;;) {
        const ConstDirEntry entry = entry_at(v, sector);
        if (entry.ends_folder()) return FS_ERR;
        if (entry.is_deleted()) {
            // A run whose alias was deleted belongs to nothing.
            run.slots = 0;
        } else if (entry.is_long_name_slot()) {
            // A slot flagged last begins another name: what came before it
            // is left over from an unfinished one.
            const ConstLfnSlot slot{slot_at(v, sector)};
            if (run.slots == 0 || slot.is_last()) start_run(run, slot);
            add_slot(run, slot);
        } else {
            v.found.attr = entry.attr();
            if (offers(offered, v.found.attr)) {
                if (!take_long_name(v, run, entry, name, short_name)) {
                    take_short_entry(v, entry, name, short_name, offered);
                }
                record_position(v);
                if (place == Place::PAST) static_cast<void>(dir_next_slot(v, sector));
                return FS_OK;
            }
            // Passed by, with the run it closes (a label's included).
            run.slots = 0;
        }
        record_position(v);
        if (dir_next_slot(v, sector) != FS_OK || scan_exhausted(v, start)) return FS_ERR;
    }
}

}  // namespace fat16
