#include <array>

#include "chain.h"
#include "dir.h"
#include "disk.h"
#include "volume.h"

namespace fat16 {

namespace {

bool is_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

std::uint8_t path_walk(VolumeState& v, const char* rest, Kind kind);

// The current folder's length as the limit counts it.
std::uint32_t cwd_root_units(VolumeState& v) {
    // Before the first mount the current folder's text is empty: the root.
    const std::uint32_t units = text_units(v.cwd_path.data());
    return units > DRIVE_PREFIX_UNITS ? units - DRIVE_PREFIX_UNITS : 1;
}

}  // namespace

PathForm path_form(const char* path) {
    if (path[0] == '\\') return PathForm::ROOT_ABSOLUTE;
    if (is_letter(path[0]) && path[1] == ':') {
        return path[2] == '\\' ? PathForm::DRIVE_ABSOLUTE : PathForm::MALFORMED;
    }
    return PathForm::RELATIVE;
}

std::uint8_t path_measure(VolumeState& v, const char* path, TextSize& size, std::uint32_t& units) {
    if (path == nullptr) return refuse(v, FailReason::INVALID_ARGUMENT);
    // The longest text any form may take: a drive-absolute path at the limit.
    const std::uint8_t measured = text_measure(path, PATH_LIMIT_UNITS + DRIVE_PREFIX_UNITS, size);
    if (measured != FS_OK) {
        refuse(v, measured == FS_PATH_TOO_LONG ? FailReason::PATH_TOO_LONG : FailReason::INVALID_ARGUMENT);
        return measured;
    }
    switch (path_form(path)) {
    case PathForm::MALFORMED:
        return refuse(v, FailReason::INVALID_ARGUMENT);
    case PathForm::DRIVE_ABSOLUTE:
        units = size.units - DRIVE_PREFIX_UNITS;
        break;
    case PathForm::ROOT_ABSOLUTE:
        units = size.units;
        break;
    case PathForm::RELATIVE: {
        // The current folder's path, and a backslash unless that is the root's own.
        const std::uint32_t base = cwd_root_units(v);
        units = base + (base > 1 ? 1 : 0) + size.units;
        break;
    }
    }
    // Within the limit a path's text fits a path buffer: its first unit (the
    // root's backslash) takes one byte, the drive prefix two.
    if (units > PATH_LIMIT_UNITS || size.bytes > MAX_PATH_BYTES - 1) {
        refuse(v, FailReason::PATH_TOO_LONG);
        return FS_PATH_TOO_LONG;
    }
    return FS_OK;
}

std::uint8_t path_resolve(VolumeState& v, const char* path, Kind kind) {
    // The measure refuses no path (nullptr), a malformed one and one past
    // the limit.
    TextSize size{};
    std::uint32_t units = 0;
    const std::uint8_t measured = path_measure(v, path, size, units);
    if (measured != FS_OK) return measured;
    // An empty text names nothing; succeeding would hand the caller whatever
    // entry an earlier search left behind.
    if (size.units == 0) return refuse(v, FailReason::INVALID_ARGUMENT);

    // Names are compared ignoring case, so the path is read as it is given.
    const char* rest = path;
    // Where the search starts: the current folder for a relative path, the
    // root for any other.
    bool in_subdir = false;
    const PathForm form = path_form(path);
    if (form == PathForm::DRIVE_ABSOLUTE) {
        // A mount answers FS_OK only with the volume mounted.
        if (vol_mount(v, static_cast<std::uint8_t>(ascii_upper(path[0]) - 'C')) != FS_OK) {
            return refuse(v, FailReason::NOT_MOUNTED);
        }
        rest += 3;
    } else {
        if (!vol_mounted(v)) return refuse(v, FailReason::NOT_MOUNTED);
        if (form == PathForm::RELATIVE) {
            in_subdir = v.cwd_in_subdir != 0;
        } else {
            rest += 1;
        }
    }
    // The volume is mounted here, so only a current folder on a cluster gone
    // bad fails to start.
    if (!folder_start(v, v.cursor, in_subdir, v.cwd_cluster)) return refuse(v, FailReason::DAMAGED_VOLUME);
    if (*rest == '\0') return FS_OK;
    // A search that could not read a sector on its way is not trusted, even
    // when it went on to match: the caller would act on a half-read folder.
    const bool earlier_fault = v.fault;
    v.fault = false;
    std::uint8_t status = path_walk(v, rest, kind);
    if (v.fault) status = FS_ERR;
    v.fault = v.fault || earlier_fault;
    return status;
}

std::uint8_t path_next_element(const char* text, std::string_view& name, std::uint32_t& consumed) {
    consumed = 0;
    std::uint32_t units = 0;
    std::uint8_t status = FS_OK;
    for (;;) {
        const char c = text[consumed];
        if (c == '\0') {
            status = FS_LAST_ELEMENT;
            break;
        }
        if (c == '\\') break;
        char32_t character = 0;
        if (!utf8_next(text, consumed, character)) return FS_ERR;
        units += utf16_units_of(character);
        if (units > MAX_LONG_NAME) return FS_ERR;  // no entry has a longer name
    }
    name = std::string_view(text, consumed);
    if (status == FS_OK) ++consumed;  // the backslash
    // No entry is named by nothing, and "." and ".." are a folder's own
    // entries, never a step of a path.
    if (name.empty() || (name.size() <= 2 && name.front() == '.' && name.back() == '.')) return FS_ERR;
    return status;
}

namespace {

// The kind an element must be: the search's kind for the last, a folder for
// every other.
Kind element_kind(std::uint8_t split, Kind kind) { return split == FS_LAST_ELEMENT ? kind : Kind::DIR; }

// Finds the entry of the folder at the cursor that the element `name` names,
// of kind `kind`.
std::uint8_t find_element(VolumeState& v, std::string_view name, Kind kind);

std::uint8_t path_walk(VolumeState& v, const char* rest, Kind kind) {
    std::string_view name;
    std::uint32_t consumed = 0;
    for (bool first = true;; first = false) {
        const std::uint8_t split = path_next_element(rest, name, consumed);
        if (split == FS_ERR) return refuse(v, FailReason::NOT_FOUND);
        // Only a folder is descended into: a file's bytes read as entries
        // would let an operation act on entries that are not there. An entry
        // without a cluster of its own (or a damaged number) has no directory
        // to descend into either.
        if (!first) {
            if ((v.found.attr & ATTR_DIRECTORY) == 0) return refuse(v, FailReason::NOT_A_FOLDER);
            if (!folder_start(v, v.cursor, true, v.found.first_cluster)) return refuse(v, FailReason::DAMAGED_VOLUME);
        }
        rest += consumed;
        const Kind sought = element_kind(split, kind);
        if (find_element(v, name, sought) != FS_OK) return FS_ERR;
        // From here on in_chain says whether the resolved directory is a
        // subdirectory, even while the cursor still stands in the root area.
        if (sought == Kind::DIR) v.cursor.in_chain = 1;
        if (split == FS_LAST_ELEMENT) return FS_OK;
    }
}

std::uint8_t find_element(VolumeState& v, std::string_view name, Kind kind) {
    std::array<char, NAME_BUFFER_BYTES> entry_name;
    std::array<char, SHORT_TEXT_BYTES> entry_short;
    const std::uint32_t start = v.slot_steps;
    // Entries of either kind are read, so that a name held by an entry of the
    // other kind alone is told from none; the first entry of the kind sought
    // that answers to the name is the one found.
    bool other_kind = false;
    for (;;) {
        if (dir_read_entry(v, entry_name.data(), entry_short.data(), Kind::EVERY) != FS_OK) {
            if (v.fault) return FS_ERR;  // the transfer's failure is the reason
            if (!other_kind) return refuse(v, FailReason::NOT_FOUND);
            return refuse(v, kind == Kind::DIR ? FailReason::NOT_A_FOLDER : FailReason::NOT_A_FILE);
        }
        // An entry answers to its full name and to its 8.3 name (an alias
        // included), as it does on every PC.
        const bool full = text_equal_folded(entry_name.data(), name);
        if (full || text_equal_folded(entry_short.data(), name)) {
            const Kind is = (v.found.attr & ATTR_DIRECTORY) != 0 ? Kind::DIR : Kind::FILE;
            if (kind == Kind::ANY || kind == is) {
                v.found.by_full_name = full ? 1 : 0;
                return FS_OK;
            }
            other_kind = true;
        }
        if (v.slot_steps - start > DIR_MAX_SLOTS) return refuse(v, FailReason::DAMAGED_VOLUME);
    }
}

}  // namespace

}  // namespace fat16
