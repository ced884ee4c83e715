// Names: which names can be stored, which take the short form, the alias a
// long name takes, and the bytes of short entries and long-name slots. Pure
// functions of their arguments: nothing here reads or writes the volume.
#include <algorithm>
#include <array>

#include "dir.h"
#include "disk.h"  // fs_clock_now

namespace fat16 {

namespace {

constexpr std::uint32_t MAX_TAIL_DIGITS = 6;
// The units of a long-name slot after the name's terminator.
constexpr std::uint32_t LFN_PADDING = 0xFFFF;

// Whether a short entry can hold the character: ASCII that a long name
// alone may hold is refused too.
bool short_entry_holds(char32_t c) { return c < 0x80 && FORBIDDEN_IN_SHORT.bit(c) == 0; }

// What an alias stores for the character of `name` at `at`, which it steps
// past: upper case, as every short entry is, and '_' for what a short entry
// cannot hold (any character past ASCII, and a further dot in the extension).
std::uint8_t alias_byte(const char* name, std::uint32_t& at) {
    char32_t c = 0;
    utf8_next(name, at, c);
    if (c == '.' || !short_entry_holds(c)) return '_';
    return static_cast<std::uint8_t>(ascii_upper(static_cast<char>(c)));
}

// Bytes before the name's first dot.
std::uint32_t base_length(const char* name) {
    std::uint32_t n = 0;
    while (name[n] != '\0' && name[n] != '.') ++n;
    return n;
}

// Lower and upper case letters found in a part of an 8.3 name.
constexpr std::uint32_t CASES_LOWER = 1;
constexpr std::uint32_t CASES_UPPER = 2;
constexpr std::uint32_t CASES_MIXED = CASES_LOWER | CASES_UPPER;

}  // namespace

bool same_ignoring_case(const std::uint8_t* a, const std::uint8_t* b, std::uint32_t n) {
    for (std::uint32_t i = 0; i < n; ++i) {
        if (ascii_upper(static_cast<char>(a[i])) != ascii_upper(static_cast<char>(b[i]))) return false;
    }
    return true;
}

bool name_storable(const char* name) {
    TextSize size{};
    if (text_measure(name, MAX_LONG_NAME, size) != FS_OK || size.units == 0) return false;
    if (is_dot_name(name)) return false;
    for (std::uint32_t i = 0; i < size.bytes; ++i) {
        if (FORBIDDEN_IN_NAMES.has(static_cast<std::uint8_t>(name[i]))) return false;
    }
    const char last = name[size.bytes - 1];
    return last != ' ' && last != '.';
}

// The short form takes ASCII that a short entry can hold, one to eight
// characters, then at most one dot and three more, and each part in one case
// (a part that mixes cases keeps them only in a long name).
bool fits_short_form(const char* name, std::uint8_t& flags) {
    const std::uint32_t base = base_length(name);
    if (base == 0 || base > SHORT_BASE_BYTES) return false;
    // The cases seen, two bits a part: lower case, then upper case; the
    // name's part in the low bits, the extension's above them.
    std::uint32_t seen = 0;
    std::uint32_t ext = 0;
    for (std::uint32_t i = 0; name[i] != '\0'; ++i) {
        const auto c = static_cast<std::uint8_t>(name[i]);
        if (!short_entry_holds(c)) return false;
        if (i == base) continue;  // the dot
        if (i > base && (c == '.' || ++ext > SHORT_EXTENSION_BYTES)) return false;
        const std::uint32_t shift = i < base ? 0 : 2;
        if (c >= 'a' && c <= 'z') seen |= CASES_LOWER << shift;
        if (c >= 'A' && c <= 'Z') seen |= CASES_UPPER << shift;
    }
    if ((seen & CASES_MIXED) == CASES_MIXED || (seen >> 2) == CASES_MIXED) return false;
    flags = static_cast<std::uint8_t>(((seen & CASES_LOWER) != 0 ? CASE_LOWER_NAME : 0) |
                                      ((seen & CASES_LOWER << 2) != 0 ? CASE_LOWER_EXTENSION : 0));
    return true;
}

std::uint32_t long_slot_count(const char* name) {
    return (text_units(name) + LFN_CHARS_PER_SLOT - 1) / LFN_CHARS_PER_SLOT;
}

void put_entry_fields(VolumeState& v, DirEntryBytes bytes, std::uint8_t attr, std::uint32_t first_cluster,
                      std::uint32_t size) {
    const DirEntry entry{bytes};
    entry.set_attr(attr);
    entry.set_case_flags(0);
    entry.clear_times();
    stamp_entry(v, bytes, true);
    entry.set_first_cluster(first_cluster);
    entry.set_size(size);
}

bool stamp_entry(VolumeState& v, DirEntryBytes bytes, bool made) {
    // No clock answers with a date of 0, which no real day has.
    const FatTimestamp now = fs_clock_now(v);
    if (now.date == 0) return false;
    // Stored field by field rather than through the record's setters: every
    // build links this, and so it stays a few stores.
    std::uint8_t* e = bytes.data();
    if (made) {
        e[DirEntry::CREATED_HUNDREDTHS_AT] = now.hundredths;
        store_le16(e + DirEntry::CREATED_TIME_AT, now.time);
        store_le16(e + DirEntry::CREATED_DATE_AT, now.date);
    }
    store_le16(e + DirEntry::ACCESSED_DATE_AT, now.date);
    store_le16(e + DirEntry::MODIFIED_TIME_AT, now.time);
    store_le16(e + DirEntry::MODIFIED_DATE_AT, now.date);
    return true;
}

std::uint32_t alias_tail_held(const std::uint8_t* name, const std::uint8_t* base, std::uint32_t base_len) {
    // "~" and one to six digits, after as much of the base as leaves room.
    for (std::uint32_t digits = 1; digits <= MAX_TAIL_DIGITS; ++digits) {
        const std::uint32_t keep = std::min(base_len, SHORT_BASE_BYTES - 1 - digits);
        if (name[keep] != '~' || !same_ignoring_case(name, base, keep)) continue;
        const std::uint8_t* d = name + keep + 1;
        if (d[0] < '1' || d[0] > '9') continue;
        std::uint32_t n = 0;
        std::uint32_t i = 0;
        while (i < digits && d[i] >= '0' && d[i] <= '9') n = n * 10 + (d[i++] - '0');
        if (i != digits) continue;
        bool padded = true;
        for (std::uint32_t j = keep + 1 + digits; j < SHORT_BASE_BYTES; ++j) padded = padded && name[j] == ' ';
        if (padded) return n;
    }
    return 0;
}

void put_short_name(ShortName stored, const char* name) {
    std::fill(stored.begin(), stored.end(), std::uint8_t{' '});
    std::uint32_t i = 0;
    for (std::uint32_t pos = 0; name[i] != '\0' && name[i] != '.'; ++i, ++pos) {
        if (pos < SHORT_BASE_BYTES) stored[pos] = static_cast<std::uint8_t>(name[i]);
    }
    if (name[i] == '.') {
        ++i;
        for (std::uint32_t pos = SHORT_BASE_BYTES; name[i] != '\0' && pos < SHORT_NAME_BYTES; ++i, ++pos) {
            stored[pos] = static_cast<std::uint8_t>(name[i]);
        }
    }
}

std::uint8_t dir_build_short_entry(VolumeState& v, DirEntryBytes entry, const char* name, std::uint32_t first_cluster,
                                   std::uint32_t size, std::uint8_t attr) {
    put_short_name(DirEntry{entry}.name(), name);
    put_entry_fields(v, entry, attr, first_cluster, size);
    return FS_OK;
}

std::uint8_t lfn_make_alias(const char* name, std::uint32_t tail_number, ShortName alias) {
    std::fill(alias.begin(), alias.end(), std::uint8_t{' '});
    std::uint32_t n = std::clamp<std::uint32_t>(tail_number, 1, MAX_ALIAS_TAIL);
    std::uint32_t digits = 1;
    for (std::uint32_t rest = n; rest >= 10; rest /= 10) ++digits;
    // The characters before the first dot, as many as leave room for the tail.
    const std::uint32_t base = base_length(name);
    std::uint32_t pos = 0;
    for (std::uint32_t at = 0; at < base && pos < SHORT_BASE_BYTES - 1 - digits;) alias[pos++] = alias_byte(name, at);
    alias[pos] = '~';
    for (std::uint32_t k = pos + digits; k > pos; --k, n /= 10) alias[k] = static_cast<std::uint8_t>('0' + n % 10);
    if (name[base] != '.') return FS_OK;
    std::uint32_t at = base + 1;
    for (std::uint32_t e = 0; name[at] != '\0'; ++e) {
        if (e == SHORT_EXTENSION_BYTES) return FS_ERR;  // the extension lost characters
        alias[SHORT_BASE_BYTES + e] = alias_byte(name, at);
    }
    return FS_OK;
}

std::uint8_t lfn_fill_slot(DirEntryBytes bytes, const char16_t* piece, std::uint32_t length,
                           std::uint8_t sequence, std::uint8_t checksum) {
    const LfnSlot slot{bytes};
    slot.set_sequence_byte(sequence);
    for (std::uint32_t i = 0; i < LFN_CHARS_PER_SLOT; ++i) {
        // After the piece: one terminator unit, then padding.
        std::uint32_t unit = LFN_PADDING;
        if (i < length) {
            unit = piece[i];
        } else if (i == length) {
            unit = 0;
        }
        slot.set_unit(i, unit);
    }
    slot.set_header(checksum);
    return FS_OK;
}

}  // namespace fat16
