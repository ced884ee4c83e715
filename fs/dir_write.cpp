// Directory writers: free-slot search, short entries, long-name runs with
// their aliases, making folders and files, deleting, removing and renaming.
//
// Write order is chosen so that a power cut between any two sector writes
// leaves every file reachable: a folder's cluster is allocated and its "."
// and ".." written before any entry names it; an entry is marked free before
// its clusters are released; a rename writes the new entry before it marks
// the old one.
#include "dir.h"

#include <algorithm>
#include <array>

#include "chain.h"
#include "disk.h"
#include "file.h"
#include "profile.h"
#include "volume.h"

namespace fat16 {

namespace {

using Sector = std::array<std::uint8_t, SECTOR_SIZE>;
using PathCopy = std::array<char, MAX_PATH_BYTES>;

constexpr std::uint32_t NO_BACKSLASH = 0xFFFFFFFF;
constexpr std::uint32_t MAX_ALIAS_TAIL = 999999;
// A FAT folder holds at most 65,536 slots, so the lowest tail no entry holds
// is at most 65,537: the scan keeps track of tails up to there.
constexpr std::uint32_t TAILS_TRACKED = 65538;
// Longest backward walk while marking: a 255-character name needs 20
// long-name slots; stale slots of an earlier deleted name may precede them.
constexpr std::uint32_t MARK_WALK_LIMIT = 128;

std::array<std::uint8_t, (TAILS_TRACKED + 7) / 8> tail_taken{};
// The numeric tail lfn_make_alias gives the alias; dir_create_entry sets it
// to the lowest tail free in the target folder for the duration of one write.
std::uint32_t alias_tail = 1;
// Clusters entered by dir_advance_slot since the current walk began: bounds
// the walk on a chain that loops back on itself.
std::uint32_t advance_clusters = 0;
// While a rename writes its new entry, the old short entry still stands and
// must not count as a holder of the new short name.
std::uint32_t collision_skip_sector = 0;
std::uint32_t collision_skip_offset = SECTOR_SIZE;

bool same_ignoring_case(const std::uint8_t* a, const std::uint8_t* b, std::uint32_t n) {
    for (std::uint32_t i = 0; i < n; ++i) {
        if (ascii_upper(static_cast<char>(a[i])) != ascii_upper(static_cast<char>(b[i]))) return false;
    }
    return true;
}

// Bytes FAT forbids in any name.
bool forbidden_in_names(std::uint8_t c) {
    if (c < 0x20 || c == 0x7F) return true;
    switch (c) {
        case '"': case '*': case '/': case ':': case '<': case '>': case '?': case '\\': case '|':
            return true;
        default:
            return false;
    }
}

// Bytes a long name may hold but a short entry may not.
bool forbidden_in_short(std::uint8_t c) {
    switch (c) {
        case ' ': case '+': case ',': case ';': case '=': case '[': case ']':
            return true;
        default:
            return false;
    }
}

// What an alias stores for a character of the name: upper case, as every
// short entry is, and '_' for what a short entry cannot hold (any character
// past ASCII, and a further dot in the extension).
std::uint8_t alias_byte(char32_t c) {
    if (c >= 0x80 || c == '.' || forbidden_in_short(static_cast<std::uint8_t>(c))) return '_';
    return static_cast<std::uint8_t>(ascii_upper(static_cast<char>(c)));
}

// Bytes before the name's first dot.
std::uint32_t base_length(const char* name) {
    std::uint32_t n = 0;
    while (name[n] != '\0' && name[n] != '.') ++n;
    return n;
}

// Every name accepted here is reached again by the path element that spells it.
bool name_storable(const char* name) {
    TextSize size{};
    if (text_measure(name, MAX_LONG_NAME, size) != FS_OK || size.units == 0) return false;
    if (is_dot_name(name)) return false;
    for (std::uint32_t i = 0; i < size.bytes; ++i) {
        if (forbidden_in_names(static_cast<std::uint8_t>(name[i]))) return false;
    }
    const char last = name[size.bytes - 1];
    return last != ' ' && last != '.';
}

// Lower and upper case letters found in a part of an 8.3 name.
struct PartCase {
    bool lower = false;
    bool upper = false;
};

// Whether the name takes the short form: ASCII that a short entry can hold,
// one to eight characters, then at most one dot and three more, and each part
// in one case (a part that mixes cases keeps them only in a long name).
// `flags` gets the byte-12 flags of the parts that are all lower case.
bool fits_short_form(const char* name, std::uint8_t& flags) {
    const std::uint32_t base = base_length(name);
    if (base == 0 || base > 8) return false;
    PartCase parts[2];
    std::uint32_t ext = 0;
    for (std::uint32_t i = 0; name[i] != '\0'; ++i) {
        const auto c = static_cast<std::uint8_t>(name[i]);
        if (c >= 0x80 || forbidden_in_short(c)) return false;
        if (i == base) continue;  // the dot
        if (i > base && (c == '.' || ++ext > 3)) return false;
        PartCase& part = parts[i < base ? 0 : 1];
        part.lower = part.lower || (c >= 'a' && c <= 'z');
        part.upper = part.upper || (c >= 'A' && c <= 'Z');
    }
    if ((parts[0].lower && parts[0].upper) || (parts[1].lower && parts[1].upper)) return false;
    flags = static_cast<std::uint8_t>((parts[0].lower ? CASE_LOWER_NAME : 0) |
                                      (parts[1].lower ? CASE_LOWER_EXTENSION : 0));
    return true;
}

std::uint32_t long_slot_count(const char* name) {
    return (text_units(name) + LFN_CHARS_PER_SLOT - 1) / LFN_CHARS_PER_SLOT;
}

// Bytes 11 to 31 of a short entry: no time stamps are written.
void put_entry_fields(std::uint8_t* entry, std::uint8_t attr, std::uint32_t first_cluster,
                      std::uint32_t size) {
    entry[11] = attr;
    std::fill(entry + 12, entry + 26, std::uint8_t{0});
    store_le16(entry + 26, first_cluster & 0xFFFF);
    store_le32(entry + 28, size);
}

bool in_root_area(std::uint32_t sector) {
    return sector >= volume.root_start && sector < volume.root_start + volume.root_sectors;
}

// Calls visit(slot, sector, offset) for every live short entry (aliases
// included) of the folder the last resolution named, up to the slot that
// ends it. FS_ERR when a sector cannot be read or the chain is damaged.
template <typename Visit>
std::uint8_t scan_short_entries(SectorBuffer buffer, Visit visit) {
    std::uint32_t cluster = 0;
    std::uint32_t sector = volume.root_start;
    std::uint32_t sectors_left = volume.root_sectors;
    if (cursor.in_chain != 0) {
        cluster = found.first_cluster;
        if (!cluster_is_data(cluster)) return FS_ERR;
        sector = cluster_to_sector(cluster);
        sectors_left = volume.sectors_per_cluster;
    }
    for (std::uint32_t steps = 0;;) {
        if (disk_read_sector(buffer, sector) != FS_OK) return FS_ERR;
        for (std::uint32_t offset = 0; offset < SECTOR_SIZE; offset += DIR_ENTRY_SIZE) {
            const std::uint8_t* slot = buffer.data() + offset;
            if (slot[0] == SLOT_END) return FS_OK;
            // A volume label names the volume, not an entry: it holds no name.
            if (slot[0] == SLOT_DELETED || (slot[11] & ATTR_VOLUME_LABEL) != 0) continue;
            visit(slot, sector, offset);
        }
        ++sector;
        if (--sectors_left != 0) continue;
        if (cursor.in_chain == 0) return FS_OK;
        const std::uint32_t next = fat_next_cluster(cluster);
        if (next == FAT_BAD_READ) return FS_ERR;
        if (!cluster_is_data(next)) return FS_OK;
        if (++steps > chain_step_limit()) return FS_ERR;
        cluster = next;
        sector = cluster_to_sector(cluster);
        sectors_left = volume.sectors_per_cluster;
    }
}

void mark_tail(std::uint32_t n) {
    if (n < TAILS_TRACKED) tail_taken[n / 8] = static_cast<std::uint8_t>(tail_taken[n / 8] | (1u << (n % 8)));
}
bool tail_is_taken(std::uint32_t n) { return (tail_taken[n / 8] & (1u << (n % 8))) != 0; }

// The tail an existing short name holds if it is an alias of the name part
// `base` (alias bytes, at most six matter) with tails of any width; 0 if none.
std::uint32_t tail_held(const std::uint8_t* slot, const std::uint8_t* base, std::uint32_t base_len) {
    for (std::uint32_t digits = 1; digits <= 6; ++digits) {
        const std::uint32_t keep = std::min(base_len, 7 - digits);
        if (slot[keep] != '~' || !same_ignoring_case(slot, base, keep)) continue;
        const std::uint8_t* d = slot + keep + 1;
        if (d[0] < '1' || d[0] > '9') continue;
        std::uint32_t n = 0;
        std::uint32_t i = 0;
        while (i < digits && d[i] >= '0' && d[i] <= '9') n = n * 10 + (d[i++] - '0');
        if (i != digits) continue;
        bool padded = true;
        for (std::uint32_t j = keep + 1 + digits; j < 8; ++j) padded = padded && slot[j] == ' ';
        if (padded) return n;
    }
    return 0;
}

// Picks the lowest tail that no short entry or alias of the target folder
// holds for this name, in one pass over the folder.
std::uint8_t choose_alias_tail(const char* name, SectorBuffer buffer) {
    std::array<std::uint8_t, 11> alias{};
    alias_tail = 1;
    lfn_make_alias(name, alias);
    // The alias's name part before its tail: at most six characters.
    std::array<std::uint8_t, 6> base{};
    std::uint32_t base_len = 0;
    while (base_len < 6 && alias[base_len] != '~') {
        base[base_len] = alias[base_len];
        ++base_len;
    }
    std::fill(tail_taken.begin(), tail_taken.end(), std::uint8_t{0});
    const std::uint8_t status = scan_short_entries(buffer, [&](const std::uint8_t* slot, std::uint32_t, std::uint32_t) {
        if (!same_ignoring_case(slot + 8, alias.data() + 8, 3)) return;
        mark_tail(tail_held(slot, base.data(), base_len));
    });
    if (status != FS_OK) return FS_ERR;
    for (std::uint32_t n = 1; n < TAILS_TRACKED && n <= MAX_ALIAS_TAIL; ++n) {
        if (!tail_is_taken(n)) {
            alias_tail = n;
            return FS_OK;
        }
    }
    return FS_ERR;
}

// FS_OK when no other short entry or alias of the target folder holds these
// eleven bytes (letter case aside).
std::uint8_t short_name_free(const std::uint8_t* entry, SectorBuffer buffer) {
    bool taken = false;
    const std::uint8_t status = scan_short_entries(buffer, [&](const std::uint8_t* slot, std::uint32_t sector, std::uint32_t offset) {
        if (sector == collision_skip_sector && offset == collision_skip_offset) return;
        if (same_ignoring_case(slot, entry, 11)) taken = true;
    });
    return (status == FS_OK && !taken) ? FS_OK : FS_ERR;
}

// Index of the last backslash in `text`, or NO_BACKSLASH.
std::uint32_t last_backslash(const char* text) {
    std::uint32_t at = NO_BACKSLASH;
    for (std::uint32_t i = 0; text[i] != '\0'; ++i) {
        if (text[i] == '\\') at = i;
    }
    return at;
}

const char* last_element(const char* text) {
    const std::uint32_t at = last_backslash(text);
    return at == NO_BACKSLASH ? text : text + at + 1;
}

// Resolves a path with the given search kind; a read that failed on the way
// fails the resolution whatever it found.
std::uint8_t resolve(const char* path, std::uint8_t kind) {
    disk_fault = false;
    search_kind = kind;
    const std::uint8_t status = path_resolve(path);
    if (disk_fault) return FS_ERR;
    return status == FS_OK ? FS_OK : FS_ERR;
}

// Resolves the folder that holds the last element of `path` (a copy whose
// last backslash is at `slash`) and checks that it is a folder: the root
// area, or a subfolder with a data cluster.
std::uint8_t resolve_parent(const char* path, std::uint32_t slash) {
    PathCopy parent{};
    std::uint8_t status = FS_ERR;
    if (slash == NO_BACKSLASH) {
        status = resolve(cwd_path.data(), KIND_DIR);
    } else if (slash == 0) {
        status = resolve("\\", KIND_DIR);
    } else if (slash == 2 && path[1] == ':') {
        parent = {path[0], ':', '\\', '\0'};
        status = resolve(parent.data(), KIND_DIR);
    } else {
        std::copy(path, path + slash, parent.begin());
        parent[slash] = '\0';
        status = resolve(parent.data(), KIND_DIR);
    }
    if (status != FS_OK) return FS_ERR;
    if (cursor.in_chain == 0) return FS_OK;
    if ((found.attr & ATTR_DIRECTORY) == 0 || !cluster_is_data(found.first_cluster)) return FS_ERR;
    return FS_OK;
}

// Whether `path` names an entry: FS_OK when it does, FS_ERR when it surely
// does not. A read that failed on the way, or a path too long to resolve at
// all (a name made there could never be found by it), is reported as
// EXISTENCE_UNKNOWN so that no caller takes it for absence.
constexpr std::uint8_t EXISTENCE_UNKNOWN = FS_LAST_ELEMENT;
std::uint8_t path_exists(const char* path, std::uint8_t kind) {
    disk_fault = false;
    search_kind = kind;
    const std::uint8_t status = path_resolve(path);
    if (disk_fault || status == FS_PATH_TOO_LONG) return EXISTENCE_UNKNOWN;
    return status == FS_OK ? FS_OK : FS_ERR;
}

// Copies a caller's path into `copy`; FS_ERR when it is not well-formed UTF-8
// or longer than a path may be.
std::uint8_t copy_path(const char* path, PathCopy& copy) {
    if (path == nullptr) return FS_ERR;
    TextSize size{};
    if (text_measure(path, MAX_PATH_LEN - 1, size) != FS_OK) return FS_ERR;
    std::copy(path, path + size.bytes + 1, copy.begin());
    return FS_OK;
}

// Makes a folder or an empty file named by `path`.
std::uint8_t create_by_path(const char* path, std::uint8_t attr) {
    if (!vol_mounted()) return FS_ERR;
    PathCopy copy{};
    if (copy_path(path, copy) != FS_OK) return FS_ERR;
    const std::uint32_t slash = last_backslash(copy.data());
    const char* name = last_element(copy.data());
    if (!name_storable(name)) return FS_ERR;
    // A name is held by an entry of either kind.
    if (path_exists(copy.data(), KIND_ANY) != FS_ERR) return FS_ERR;
    if (resolve_parent(copy.data(), slash) != FS_OK) return FS_ERR;
    return dir_create_entry(name, attr, 0, 0);
}

// Follows ".." from `start` up to the root; sets `met` when `target` is on
// the way.
std::uint8_t climb_to_root(std::uint32_t start, std::uint32_t target, bool& met, SectorBuffer buffer) {
    static constexpr std::array<std::uint8_t, 11> dotdot = {'.', '.', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' '};
    std::uint32_t c = start;
    for (std::uint32_t steps = 0; steps <= chain_step_limit(); ++steps) {
        if (c == target) {
            met = true;
            return FS_OK;
        }
        if (!cluster_is_data(c)) return FS_OK;
        if (disk_read_sector(buffer, cluster_to_sector(c)) != FS_OK) return FS_ERR;
        const std::uint8_t* slot = buffer.data() + DIR_ENTRY_SIZE;
        if (!std::equal(dotdot.begin(), dotdot.end(), slot) || (slot[11] & ATTR_DIRECTORY) == 0) return FS_OK;
        c = load_le16(slot + 26);
        if (c == 0) return FS_OK;
    }
    return FS_OK;
}

// Whether `target` is the current directory (by its path or by its cluster)
// or a folder above it: removing one of those would leave the current
// directory on a released cluster.
std::uint8_t holds_current_directory(std::uint32_t target, bool& held, SectorBuffer buffer) {
    held = false;
    if (cwd_in_subdir != 0 && climb_to_root(cwd_cluster, target, held, buffer) != FS_OK) return FS_ERR;
    if (held || str_length(cwd_path.data()) <= 3) return FS_OK;
    const std::uint8_t status = path_exists(cwd_path.data(), KIND_DIR);
    if (status == EXISTENCE_UNKNOWN) return FS_ERR;
    if (status == FS_OK && cursor.in_chain != 0) return climb_to_root(found.first_cluster, target, held, buffer);
    return FS_OK;
}

// FS_OK when every slot of the folder after "." and ".." is free.
std::uint8_t folder_is_empty(std::uint32_t first_cluster, SectorBuffer buffer) {
    std::uint32_t c = first_cluster;
    for (std::uint32_t steps = 0; steps <= chain_step_limit(); ++steps) {
        if (!cluster_is_data(c)) return FS_ERR;
        const std::uint32_t first = cluster_to_sector(c);
        for (std::uint32_t s = 0; s < volume.sectors_per_cluster; ++s) {
            if (disk_read_sector(buffer, first + s) != FS_OK) return FS_ERR;
            const std::uint32_t start = (c == first_cluster && s == 0) ? 2 * DIR_ENTRY_SIZE : 0;
            for (std::uint32_t offset = start; offset < SECTOR_SIZE; offset += DIR_ENTRY_SIZE) {
                const std::uint8_t b = buffer[offset];
                if (b != SLOT_END && b != SLOT_DELETED) return FS_ERR;
            }
        }
        const std::uint32_t next = fat_next_cluster(c);
        if (next == FAT_BAD_READ) return FS_ERR;
        if (!cluster_is_data(next)) return FS_OK;
        c = next;
    }
    return FS_ERR;
}

bool names_an_element(const char* path) { return path != nullptr && last_element(path)[0] != '\0'; }

}  // namespace

// ---- free slots -----------------------------------------------------------------

std::uint8_t dir_advance_slot(SectorBuffer buffer) {
    if (!vol_mounted()) return FS_ERR;
    cursor.offset += DIR_ENTRY_SIZE;
    if (cursor.offset < SECTOR_SIZE) return FS_OK;
    if (cursor.in_chain == 0) {
        if (cursor.sector + 1 >= volume.root_start + volume.root_sectors) return FS_ERR;
        ++cursor.sector;
        cursor.offset = 0;
        return disk_read_sector(buffer, cursor.sector);
    }
    if (!cluster_is_data(cursor.cluster)) return FS_ERR;
    if (cursor.sector + 1 - cluster_to_sector(cursor.cluster) < volume.sectors_per_cluster) {
        ++cursor.sector;
        cursor.offset = 0;
        return disk_read_sector(buffer, cursor.sector);
    }
    if (++advance_clusters > chain_step_limit()) return FS_ERR;
    std::uint32_t next = fat_next_cluster(cursor.cluster);
    if (next == FAT_BAD_READ) return FS_ERR;
    if (next >= 0xFFF8) {
        // The folder ends here: grow it by one cleared cluster.
        if (fat_extend_chain(cursor.cluster, next, buffer) != FS_OK) return FS_ERR;
    } else if (!cluster_is_data(next)) {
        return FS_ERR;  // free, reserved, bad or out-of-range link: a damaged chain
    }
    cursor.cluster = next;
    cursor.sector = cluster_to_sector(next);
    cursor.offset = 0;
    return disk_read_sector(buffer, cursor.sector);
}

std::uint8_t dir_find_free_slots(std::uint32_t count, SectorBuffer buffer) {
    if (!vol_mounted()) return FS_ERR;
    if (count == 0) count = 1;
    advance_clusters = 0;
    if (cursor.in_chain == 0) {
        cursor.sector = volume.root_start;
    } else {
        if (!cluster_is_data(found.first_cluster)) return FS_ERR;
        cursor.cluster = found.first_cluster;
        cursor.sector = cluster_to_sector(cursor.cluster);
    }
    cursor.offset = 0;
    if (disk_read_sector(buffer, cursor.sector) != FS_OK) return FS_ERR;
    DirCursor start = cursor;
    std::uint32_t run = 0;
    for (;;) {
        const std::uint8_t b = buffer[cursor.offset];
        if (b == SLOT_END || b == SLOT_DELETED) {
            if (run == 0) start = cursor;
            if (++run >= count) {
                cursor.cluster = start.cluster;
                cursor.sector = start.sector;
                cursor.offset = start.offset;
                return FS_OK;
            }
        } else {
            run = 0;
        }
        if (dir_advance_slot(buffer) != FS_OK) return FS_ERR;
    }
}

// ---- entry bytes --------------------------------------------------------------------

std::uint8_t dir_build_short_entry(DirEntryBytes entry, const char* name, std::uint32_t first_cluster,
                                   std::uint32_t size, std::uint8_t attr) {
    std::fill(entry.begin(), entry.begin() + 11, std::uint8_t{' '});
    std::uint32_t i = 0;
    for (std::uint32_t pos = 0; name[i] != '\0' && name[i] != '.'; ++i, ++pos) {
        if (pos < 8) entry[pos] = static_cast<std::uint8_t>(name[i]);
    }
    if (name[i] == '.') {
        ++i;
        for (std::uint32_t pos = 8; name[i] != '\0' && pos < 11; ++i, ++pos) {
            entry[pos] = static_cast<std::uint8_t>(name[i]);
        }
    }
    put_entry_fields(entry.data(), attr, first_cluster, size);
    return FS_OK;
}

std::uint8_t lfn_make_alias(const char* name, ShortName alias) {
    std::fill(alias.begin(), alias.end(), std::uint8_t{' '});
    std::array<char, 8> tail{};
    std::uint32_t tail_len = 0;
    {
        std::array<char, 7> digits{};
        std::uint32_t n = std::clamp<std::uint32_t>(alias_tail, 1, MAX_ALIAS_TAIL);
        std::uint32_t d = 0;
        while (n != 0) {
            digits[d++] = static_cast<char>('0' + n % 10);
            n /= 10;
        }
        tail[tail_len++] = '~';
        while (d != 0) tail[tail_len++] = digits[--d];
    }
    // The characters before the first dot, as many as leave room for the tail.
    const std::uint32_t base = base_length(name);
    std::uint32_t pos = 0;
    for (std::uint32_t at = 0; at < base && pos < 8 - tail_len;) {
        char32_t c = 0;
        utf8_next(name, at, c);
        alias[pos++] = alias_byte(c);
    }
    for (std::uint32_t t = 0; t < tail_len; ++t) alias[pos++] = static_cast<std::uint8_t>(tail[t]);
    if (name[base] != '.') return FS_OK;
    std::uint32_t at = base + 1;
    for (std::uint32_t e = 0; name[at] != '\0'; ++e) {
        if (e == 3) return FS_ERR;  // the extension lost characters
        char32_t c = 0;
        utf8_next(name, at, c);
        alias[8 + e] = alias_byte(c);
    }
    return FS_OK;
}

std::uint8_t lfn_checksum(std::span<const std::uint8_t, 11> alias) {
    std::uint8_t sum = 0;
    for (std::uint8_t b : alias) sum = static_cast<std::uint8_t>(((sum & 1) << 7) + (sum >> 1) + b);
    return sum;
}

std::uint8_t lfn_fill_slot(DirEntryBytes slot, const char16_t* piece, std::uint32_t length,
                           std::uint8_t sequence, std::uint8_t checksum) {
    static constexpr std::array<std::uint8_t, LFN_CHARS_PER_SLOT> unit_at = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};
    slot[0] = sequence;
    for (std::uint32_t i = 0; i < LFN_CHARS_PER_SLOT; ++i) {
        // After the piece: one terminator unit, then padding.
        std::uint32_t unit = 0xFFFF;
        if (i < length) {
            unit = piece[i];
        } else if (i == length) {
            unit = 0;
        }
        store_le16(slot.data() + unit_at[i], unit);
    }
    slot[11] = ATTR_LONG_NAME;
    slot[12] = 0;
    slot[13] = checksum;
    slot[26] = 0;
    slot[27] = 0;
    return FS_OK;
}

std::uint8_t dir_write_long_entry(const char* name, std::uint8_t attr, std::uint32_t first_cluster,
                                  SectorBuffer buffer, std::uint32_t size) {
    if (!vol_mounted()) return FS_ERR;
    std::array<char16_t, MAX_LONG_NAME> units;
    std::uint32_t length = 0;
    if (utf8_to_utf16(name, units.data(), MAX_LONG_NAME, length) != FS_OK || length == 0) return FS_ERR;
    const std::uint32_t pieces = (length + LFN_CHARS_PER_SLOT - 1) / LFN_CHARS_PER_SLOT;
    std::array<std::uint8_t, 11> alias{};
    lfn_make_alias(name, alias);
    const std::uint8_t checksum = lfn_checksum(alias);
    advance_clusters = 0;
    if (disk_read_sector(buffer, cursor.sector) != FS_OK) return FS_ERR;
    for (std::uint32_t k = pieces; k >= 1; --k) {
        const auto sequence = static_cast<std::uint8_t>(k == pieces ? k | LFN_LAST_SLOT_FLAG : k);
        const std::uint32_t from = (k - 1) * LFN_CHARS_PER_SLOT;
        lfn_fill_slot(DirEntryBytes(buffer.data() + cursor.offset, DIR_ENTRY_SIZE), units.data() + from,
                      length - from, sequence, checksum);
        if (disk_write_sector(buffer, cursor.sector) != FS_OK) return FS_ERR;
        // The free-slot search secured the whole run, so this never grows the folder.
        if (dir_advance_slot(buffer) != FS_OK) return FS_ERR;
    }
    std::uint8_t* entry = buffer.data() + cursor.offset;
    std::copy(alias.begin(), alias.end(), entry);
    put_entry_fields(entry, attr, first_cluster, size);
    return disk_write_sector(buffer, cursor.sector);
}

// ---- creation ---------------------------------------------------------------------------

std::uint8_t dir_create_entry(const char* name, std::uint8_t attr, std::uint32_t first_cluster,
                              std::uint32_t size) {
    if (!vol_mounted() || name == nullptr) return FS_ERR;
    const bool folder = (attr & ATTR_DIRECTORY) != 0;
    if (!name_storable(name)) return FS_ERR;
    Sector buffer{};
    std::uint8_t case_flags = 0;
    const bool long_form = !fits_short_form(name, case_flags);
    // The normal build shows its short names upper case, as they are stored;
    // the quick builder's keeps an all-lower-case part so through the flags.
    if constexpr (!PROFILE.keep_lower_case_names) case_flags = 0;

    std::array<char, LFN_CHARS_PER_SLOT + 1> short_name{};
    std::array<std::uint8_t, DIR_ENTRY_SIZE> entry{};
    if (long_form) {
        if (choose_alias_tail(name, buffer) != FS_OK) return FS_ERR;
    } else {
        std::copy(name, name + str_length(name) + 1, short_name.begin());
        str_upper(short_name.data());
        dir_build_short_entry(entry, short_name.data(), 0, 0, attr);
        if (short_name_free(entry.data(), buffer) != FS_OK) return FS_ERR;
    }

    std::uint32_t cluster = first_cluster;
    if (folder) {
        const std::uint32_t parent = cursor.in_chain != 0 ? found.first_cluster : 0;
        if (fat_alloc_cluster(cluster, buffer) != FS_OK) return FS_ERR;
        std::fill(buffer.begin(), buffer.end(), std::uint8_t{0});
        dir_build_short_entry(DirEntryBytes(buffer.data(), DIR_ENTRY_SIZE), "", cluster, 0, ATTR_DIRECTORY);
        buffer[0] = '.';
        dir_build_short_entry(DirEntryBytes(buffer.data() + DIR_ENTRY_SIZE, DIR_ENTRY_SIZE), "", parent, 0,
                              ATTR_DIRECTORY);
        buffer[DIR_ENTRY_SIZE] = '.';
        buffer[DIR_ENTRY_SIZE + 1] = '.';
        if (disk_write_sector(buffer, cluster_to_sector(cluster)) != FS_OK) {
            fat_free_chain(cluster);
            return FS_ERR;
        }
    }

    std::uint8_t status = dir_find_free_slots(long_form ? long_slot_count(name) + 1 : 1, buffer);
    if (status == FS_OK) {
        if (long_form) {
            status = dir_write_long_entry(name, attr, cluster, buffer, size);
        } else {
            put_entry_fields(entry.data(), attr, cluster, size);
            entry[12] = case_flags;
            status = disk_read_sector(buffer, cursor.sector);
            if (status == FS_OK) {
                std::copy(entry.begin(), entry.end(), buffer.begin() + cursor.offset);
                status = disk_write_sector(buffer, cursor.sector);
            }
        }
    }
    alias_tail = 1;
    // No entry names the new folder's cluster: give it back.
    if (status != FS_OK && folder) fat_free_chain(cluster);
    return status == FS_OK ? FS_OK : FS_ERR;
}

std::uint8_t dir_make(const char* path) { return create_by_path(path, ATTR_DIRECTORY); }

std::uint8_t file_create(const char* path) { return create_by_path(path, ATTR_ARCHIVE); }

// ---- removal ------------------------------------------------------------------------------

std::uint8_t dir_mark_deleted(SectorBuffer buffer) {
    if (!vol_mounted()) return FS_ERR;
    std::uint32_t sector = cursor.sector;
    std::uint32_t offset = cursor.offset;
    if (offset > SECTOR_SIZE || offset % DIR_ENTRY_SIZE != 0) return FS_ERR;
    // The cluster is taken from the sector: after the folder's very last slot
    // the cursor's own cluster field holds the end-of-chain value instead.
    const bool root = in_root_area(sector);
    std::uint32_t cluster = 0;
    if (!root) {
        if (sector < volume.first_data_sector) return FS_ERR;
        cluster = (sector - volume.first_data_sector) / volume.sectors_per_cluster + 2;
        if (!cluster_is_data(cluster)) return FS_ERR;
    }
    if (disk_read_sector(buffer, sector) != FS_OK) return FS_ERR;
    // 0x00 keeps the folder's end where nothing follows the entry; after the
    // very last slot a following cluster may exist, so 0xE5 is the safe mark.
    const std::uint8_t mark = (offset < SECTOR_SIZE && buffer[offset] == SLOT_END) ? SLOT_END : SLOT_DELETED;
    bool short_marked = false;
    for (std::uint32_t steps = 0; steps < MARK_WALK_LIMIT; ++steps) {
        if (offset == 0) {
            if (disk_write_sector(buffer, sector) != FS_OK) return FS_ERR;
            if (root) {
                if (sector == volume.root_start) return short_marked ? FS_OK : FS_ERR;
                --sector;
            } else if (sector == cluster_to_sector(cluster)) {
                const std::uint32_t previous = fat_find_predecessor(cluster);
                if (previous == FAT_BAD_READ) return FS_ERR;
                // FAT_NOT_FOUND is also a cluster number: confirm the link.
                if (!cluster_is_data(previous) || fat_next_cluster(previous) != cluster) {
                    return short_marked ? FS_OK : FS_ERR;
                }
                cluster = previous;
                sector = cluster_to_sector(cluster) + volume.sectors_per_cluster - 1;
            } else {
                --sector;
            }
            offset = SECTOR_SIZE;
            if (disk_read_sector(buffer, sector) != FS_OK) return FS_ERR;
        }
        offset -= DIR_ENTRY_SIZE;
        std::uint8_t* slot = buffer.data() + offset;
        if (!short_marked) {
            // The first slot reached must be the entry the resolution found.
            if (sector != found.entry_sector || offset != found.entry_offset) return FS_ERR;
            slot[0] = mark;
            short_marked = true;
        } else if (slot[11] == ATTR_LONG_NAME) {
            slot[0] = mark;
        } else {
            break;  // the entry in front of the run stays as it is
        }
    }
    return disk_write_sector(buffer, sector);
}

std::uint8_t file_delete(const char* path) {
    if (!vol_mounted() || !names_an_element(path)) return FS_ERR;
    if (resolve(path, KIND_FILE) != FS_OK) return FS_ERR;
    if ((found.attr & (ATTR_DIRECTORY | ATTR_VOLUME_LABEL)) != 0) return FS_ERR;
    if (file_is_open(found.entry_sector, found.entry_offset, NO_SLOT) == FS_OK) return FS_ERR;
    const std::uint32_t first_cluster = found.first_cluster;
    Sector buffer{};
    if (dir_mark_deleted(buffer) != FS_OK) return FS_ERR;
    // An empty file has no chain; a damaged link is left alone.
    if (!cluster_is_data(first_cluster)) return FS_OK;
    return fat_free_chain(first_cluster) == FS_OK ? FS_OK : FS_ERR;
}

std::uint8_t dir_remove(const char* path) {
    if (!vol_mounted() || !names_an_element(path)) return FS_ERR;
    if (resolve(path, KIND_DIR) != FS_OK || cursor.in_chain == 0) return FS_ERR;
    if ((found.attr & ATTR_DIRECTORY) == 0 || !cluster_is_data(found.first_cluster)) return FS_ERR;
    const DirCursor at = cursor;
    const FoundEntry folder = found;
    Sector buffer{};
    if (folder_is_empty(folder.first_cluster, buffer) != FS_OK) return FS_ERR;
    bool held = false;
    if (holds_current_directory(folder.first_cluster, held, buffer) != FS_OK || held) return FS_ERR;
    cursor = at;
    found = folder;
    if (dir_mark_deleted(buffer) != FS_OK) return FS_ERR;
    return fat_free_chain(folder.first_cluster) == FS_OK ? FS_OK : FS_ERR;
}

std::uint8_t file_rename(const char* old_path, const char* new_path) {
    if (!vol_mounted()) return FS_ERR;
    PathCopy old_copy{};
    PathCopy new_copy{};
    if (copy_path(old_path, old_copy) != FS_OK || copy_path(new_path, new_copy) != FS_OK) return FS_ERR;
    // Only the new path's last element counts: the file keeps its folder, and
    // the name is stored as given, as a new file's is.
    const char* new_name = last_element(new_copy.data());
    if (!names_an_element(old_copy.data()) || !name_storable(new_name)) return FS_ERR;

    if (resolve(old_copy.data(), KIND_FILE) != FS_OK) return FS_ERR;
    if ((found.attr & (ATTR_DIRECTORY | ATTR_VOLUME_LABEL)) != 0) return FS_ERR;
    if (file_is_open(found.entry_sector, found.entry_offset, NO_SLOT) == FS_OK) return FS_ERR;
    const FoundEntry old_entry = found;

    // The new name's full path, in the old file's folder.
    PathCopy full{};
    const std::uint32_t slash = last_backslash(old_copy.data());
    std::uint32_t n = 0;
    if (slash != NO_BACKSLASH) {
        std::copy(old_copy.begin(), old_copy.begin() + slash + 1, full.begin());
        n = slash + 1;
    } else {
        n = str_length(cwd_path.data());
        std::copy(cwd_path.begin(), cwd_path.begin() + n, full.begin());
        if (n != 3) full[n++] = '\\';
    }
    const std::uint32_t name_length = str_length(new_name);
    if (n + name_length + 1 > MAX_PATH_BYTES) return FS_ERR;
    std::copy(new_name, new_name + name_length + 1, full.begin() + n);
    if (path_exists(full.data(), KIND_ANY) != FS_ERR) return FS_ERR;

    // The new entry is written first: until the old one is marked, the file
    // has two names, never none.
    if (resolve_parent(old_copy.data(), slash) != FS_OK) return FS_ERR;
    collision_skip_sector = old_entry.entry_sector;
    collision_skip_offset = old_entry.entry_offset;
    const std::uint8_t made = dir_create_entry(new_name, ATTR_ARCHIVE, old_entry.first_cluster, old_entry.size);
    collision_skip_sector = 0;
    collision_skip_offset = SECTOR_SIZE;
    if (made != FS_OK) return FS_ERR;

    Sector buffer{};
    const auto old_stands = [&] {
        return resolve(old_copy.data(), KIND_FILE) == FS_OK && found.entry_sector == old_entry.entry_sector &&
               found.entry_offset == old_entry.entry_offset;
    };
    if (old_stands() && dir_mark_deleted(buffer) == FS_OK) return FS_OK;
    // The old entry could not be marked. While it still stands, the new one is
    // taken back: two entries sharing one chain would let a delete of either
    // free the clusters the other names.
    if (old_stands() && resolve(full.data(), KIND_FILE) == FS_OK) dir_mark_deleted(buffer);
    return FS_ERR;
}

}  // namespace fat16
