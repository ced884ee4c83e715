#include <array>

#include "cache.h"
#include "chain.h"
#include "dir.h"
#include "disk.h"
#include "volume.h"

namespace fat16 {

namespace {

constexpr std::uint32_t ROOT_PATH_LEN = 3;  // "C:\"
// The longest text of a folder's path with its drive prefix, in units.
constexpr std::uint32_t MAX_PREFIXED_UNITS = PATH_LIMIT_UNITS + DRIVE_PREFIX_UNITS;
// Such a text, and its NUL, fits a path buffer: the prefix and the root's
// backslash take a byte each, every other unit at most three.
static_assert(DRIVE_PREFIX_UNITS + 1 + (PATH_LIMIT_UNITS - 1) * UTF8_BYTES_PER_UNIT + 1 <= MAX_PATH_BYTES);
static_assert(MAX_WALK_DEPTH == PATH_LIMIT_UNITS / 2);

// A listing's or a walk's place between two calls: the cursor, and the first
// cluster of the folder it is in, which the found entry carries meanwhile.
void save_place(const VolumeState& v, DirCursor& at, std::uint32_t& folder_cluster) {
    at = v.cursor;
    folder_cluster = v.found.first_cluster;
}

void restore_place(VolumeState& v, const DirCursor& at, std::uint32_t folder_cluster) {
    v.cursor = at;
    v.found.first_cluster = folder_cluster;
}

// Whether the walk may enter a folder with this first cluster: not one it is
// in already (a damaged volume linking a folder to its own ancestor), and no
// more folders than the volume has clusters (folders sharing clusters can
// make a tree without a cycle grow without end).
bool may_enter(const VolumeState& v, const WalkPlace& w, std::uint32_t cluster) {
    if (w.depth >= w.ancestors.size() || w.entered >= v.cluster_count) return false;
    for (std::uint32_t i = 0; i < w.depth; ++i) {
        if (w.ancestors[i] == cluster) return false;
    }
    return true;
}

// The walk goes one level down, into the folder at `cluster`.
void descend(WalkPlace& w, std::uint32_t cluster) {
    w.ancestors[w.depth++] = static_cast<std::uint16_t>(cluster);
    ++w.entered;
    w.dir_cluster = cluster;
}

std::uint32_t bounded_length(const char* text, std::uint32_t limit) {
    std::uint32_t n = 0;
    while (n < limit && text[n] != '\0') ++n;
    return n;
}

// Reads the next entry of the folder at the cursor into `name`:
// dir_read_entry's status, with the slots it stepped over added to `slots`.
// v.fault tells whether a read failed on the way.
std::uint8_t read_entry_name(VolumeState& v, char* name, std::uint32_t& slots, Place place = Place::PAST) {
    std::array<char, SHORT_TEXT_BYTES> short_name;
    const std::uint32_t before = v.slot_steps;
    v.fault = false;
    const std::uint8_t status = dir_read_entry(v, name, short_name.data(), Kind::ANY, place);
    slots += v.slot_steps - before;
    return status;
}

// The same, into the entry text after the folder's path and a backslash;
// `name_at` is where the name starts.
std::uint8_t read_entry_text(VolumeState& v, EntryText text, const char* directory, std::uint32_t& slots,
                             std::uint32_t& name_at) {
    name_at = begin_path_in(text.data(), directory);
    return read_entry_name(v, text.data() + name_at, slots);
}

// Puts the cursor on the first slot of the directory that the last
// resolution found: a path longer than the root's is a subdirectory whose
// first cluster the resolution found. Only a folder is entered; a file's
// bytes are never read as entries.
std::uint8_t enter_resolved(VolumeState& v, std::uint32_t path_length) {
    if (path_length <= ROOT_PATH_LEN) {
        folder_start(v, v.cursor, false, 0);
        return FS_OK;
    }
    if ((v.found.attr & ATTR_DIRECTORY) == 0 || !folder_start(v, v.cursor, true, v.found.first_cluster)) return FS_ERR;
    return FS_OK;
}

std::uint8_t change_into(VolumeState& v, const char* path) {
    if (path_resolve(v, path, Kind::DIR) != FS_OK) return FS_ERR;

    // The path resolved, so it is well-formed and within the path limit,
    // the current folder's path in front of a relative one included: joined
    // to it or to the drive prefix, it fits a path buffer.
    std::array<char, MAX_PATH_BYTES> next;
    std::uint32_t n = 0;
    const PathForm form = path_form(path);
    if (form == PathForm::RELATIVE) {
        n = begin_path_in(next.data(), v.cwd_path.data());
    } else if (form == PathForm::ROOT_ABSOLUTE) {
        next[n++] = v.cwd_path[0];
        next[n++] = v.cwd_path[1];
    }
    const std::uint32_t length = put_path(next.data() + n, path);

    if (enter_resolved(v, n + length) != FS_OK) return FS_ERR;
    // The path text, the cluster and the flag change together, so that they
    // always describe one folder.
    v.cwd_in_subdir = n + length > ROOT_PATH_LEN ? 1 : 0;
    if (v.cwd_in_subdir != 0) v.cwd_cluster = v.found.first_cluster;
    str_copy(next.data(), v.cwd_path.data());
    return FS_OK;
}

std::uint8_t change_up(VolumeState& v) {
    if (v.cwd_in_subdir == 0) return FS_AT_ROOT;
    if (path_resolve(v, v.cwd_path.data(), Kind::DIR) != FS_OK) return FS_ERR;

    std::uint32_t cut = str_length(v.cwd_path.data());
    while (cut > 0 && v.cwd_path[cut - 1] != '\\') --cut;
    if (cut == 0) return FS_ERR;
    // The parent's path is the current one cut short in place (the backslash
    // stays when it is the root's own, "C:\"), and given back whole when the
    // parent cannot be entered: the current folder then stays as it was.
    const std::uint32_t end = cut >= 2 && v.cwd_path[cut - 2] == ':' ? cut : cut - 1;
    const char kept = v.cwd_path[end];
    v.cwd_path[end] = '\0';
    const std::uint8_t status = change_into(v, v.cwd_path.data());
    if (status != FS_OK) v.cwd_path[end] = kept;
    return status;
}

// A directory the walk has just returned: enter it when its full path fits
// and resolves to this very entry; otherwise the walk goes on after it.
void walk_try_enter(VolumeState& v, WalkPlace& w, char* path, EntryText text) {
    const std::uint32_t entry_cluster = v.found.first_cluster;
    save_place(v, w.at, w.folder_cluster);
    if (text_units(text.data()) > MAX_PREFIXED_UNITS || str_length(text.data()) >= MAX_PATH_BYTES) return;
    if (!cluster_is_data(v, entry_cluster) || !may_enter(v, w, entry_cluster)) return;

    const std::uint32_t parent_length = w.path_length;
    // A search's path is the text itself: the copy is then the text's own.
    if (path != text.data()) str_copy(text.data(), path);
    w.path_length = str_length(path);
    v.fault = false;
    // A name that the resolution cannot match (a folder with an extension)
    // or that an earlier entry of the same name shadows resolves elsewhere.
    const bool entered = walk_enter(v, path) == FS_OK && v.found.first_cluster == entry_cluster;
    if (entered || v.fault) {
        descend(w, entry_cluster);
        if (entered) {
            w.slots = 0;
            save_place(v, w.at, w.folder_cluster);
        } else {
            // The folder could not be read: the next call reports it, and
            // the walk then goes on after it in its parent.
            w.phase = WalkPhase::REPORT_UNREADABLE;
        }
        return;
    }
    path[parent_length] = '\0';
    w.path_length = parent_length;
}

// Reports the folder the walk is in as unreadable: its path, the folder
// attribute and FS_IO_ERROR; `next` says what the following call does.
std::uint8_t report_unreadable(WalkPlace& w, const char* path, EntryText text, std::uint8_t& attr, WalkPhase next) {
    if (path != text.data()) put_path(text.data(), path);
    attr = ATTR_DIRECTORY;
    w.phase = next;
    return FS_IO_ERROR;
}

// Moves the walk from the folder it has finished (or given up on) back to
// its parent. FS_OK: the walk goes on there; otherwise the walk is over and
// the status is walk_next's answer: FS_ERR at its true end, FS_IO_ERROR when
// the parent could not be read.
std::uint8_t leave_directory(VolumeState& v, WalkPlace& w, char* path, EntryText text, std::uint8_t& attr) {
    v.fault = false;
    if (walk_ascend(v, w, path) == FS_OK) return FS_OK;
    if (v.fault) return report_unreadable(w, path, text, attr, WalkPhase::DONE);
    w.phase = WalkPhase::DONE;
    return FS_ERR;
}

// The next entry of a listing into `name`, "." and ".." passed over.
std::uint8_t listing_next(VolumeState& v, ListingState& l, char* name, std::uint8_t& attr) {
    restore_place(v, l.at, l.folder_cluster);
    for (;;) {
        // The scan starts past the entry returned last.
        const std::uint8_t status = read_entry_name(v, name, l.slots, l.on_entry != 0 ? Place::NEXT_ON : Place::ON);
        // A sector that could not be read is not the folder's end.
        if (status != FS_OK && v.fault) return FS_IO_ERROR;
        if (status != FS_OK || l.slots > DIR_MAX_SLOTS) return FS_ERR;

        l.on_entry = 1;
        attr = v.found.attr;
        if (is_dot_name(name)) continue;
        save_place(v, l.at, l.folder_cluster);
        l.last = v.found;
        return FS_OK;
    }
}

}  // namespace

std::uint32_t put_path(char* text, const char* path) {
    const std::uint32_t n = bounded_length(path, MAX_PATH_BYTES - 1);
    for (std::uint32_t i = 0; i < n; ++i) text[i] = path[i];
    text[n] = '\0';
    return n;
}

std::uint32_t begin_path_in(char* text, const char* folder) {
    std::uint32_t n = put_path(text, folder);
    if (n == 0 || text[n - 1] != '\\') text[n++] = '\\';
    text[n] = '\0';
    return n;
}

std::uint8_t dir_change(VolumeState& v, const char* path, std::uint8_t up) {
    v.reason = FailReason::NONE;
    if (up != 0) return change_up(v);
    if (path == nullptr || path[0] == '\0') return refuse(v, FailReason::INVALID_ARGUMENT);
    return change_into(v, path);
}

const char* dir_current(const VolumeState& v) { return v.cwd_path.data(); }

namespace {

// A listing's start: `l` is started afresh and the volume's fault cleared.
void start_listing(VolumeState& v, ListingState& l) {
    v.reason = FailReason::NONE;
    l = ListingState{};
    v.fault = false;
}

// A listing stands on its folder's first slot once `status` is FS_OK.
std::uint8_t listing_started(VolumeState& v, ListingState& l, std::uint8_t status) {
    if (status != FS_OK) return v.fault ? FS_IO_ERROR : FS_ERR;
    save_place(v, l.at, l.folder_cluster);
    return FS_OK;
}

// Starts listing the current folder, the one listing the programs make:
// by changing into it by its own path (change_into is done reading the path
// before it writes the current folder's).
std::uint8_t list_current(VolumeState& v, ListingState& l) {
    start_listing(v, l);
    return listing_started(v, l, dir_change(v, v.cwd_path.data(), 0));
}

}  // namespace

std::uint8_t dir_open(VolumeState& v, ListingState& l, const char* path) {
    if (path == nullptr) return list_current(v, l);
    start_listing(v, l);
    // A path that names no entry (a root) resolves without touching the
    // found entry: the mark tells it from a folder's entry.
    v.found.entry_sector = 0;
    std::uint8_t status = path_resolve(v, path, Kind::DIR);
    if (status == FS_OK && v.found.entry_sector != 0 &&
        ((v.found.attr & ATTR_DIRECTORY) == 0 || !folder_start(v, v.cursor, true, v.found.first_cluster))) {
        status = FS_ERR;
    }
    return listing_started(v, l, status);
}

std::uint8_t dir_next(VolumeState& v, ListingState& l, char* name, std::uint8_t& attr) {
    v.reason = FailReason::NONE;
    if (name == nullptr) return FS_ERR;
    return listing_next(v, l, name, attr);
}

std::uint8_t dir_list_next(VolumeState& v, ListingState& l, EntryText text, std::uint8_t resume, std::uint8_t& attr) {
    if (resume == 0) {
        const std::uint8_t opened = list_current(v, l);
        if (opened != FS_OK) return opened;
    }
    const std::uint32_t name_at = begin_path_in(text.data(), v.cwd_path.data());
    return listing_next(v, l, text.data() + name_at, attr);
}

std::uint8_t walk_enter(VolumeState& v, const char* path) {
    if (path_resolve(v, path, Kind::DIR) != FS_OK) return FS_ERR;
    return enter_resolved(v, str_length(path));
}

namespace {

// The folder a walk has just left, found again in its parent from the
// cursor on: its name and its cluster. FS_AT_ROOT when the parent no longer
// holds it. Out of line, so that its name buffers are on the stack only
// while it reads, not while the walk resolves the parent's path.
[[gnu::noinline]] std::uint8_t find_folder_left(VolumeState& v, std::string_view left, std::uint32_t left_cluster) {
    std::array<char, NAME_BUFFER_BYTES> name;
    std::array<char, SHORT_TEXT_BYTES> short_name;
    const std::uint32_t start = v.slot_steps;
    for (;;) {
        if (dir_read_entry(v, name.data(), short_name.data(), Kind::ANY) != FS_OK ||
            v.slot_steps - start > DIR_MAX_SLOTS) {
            return FS_AT_ROOT;
        }
        if ((v.found.attr & ATTR_DIRECTORY) != 0 && v.found.first_cluster == left_cluster &&
            text_equal_folded(name.data(), left)) {
            return FS_OK;
        }
    }
}

}  // namespace

std::uint8_t walk_ascend(VolumeState& v, WalkPlace& w, char* path) {
    path[w.path_length] = '\0';
    const std::uint32_t length = w.path_length;
    // The root is exhausted: nothing lies above it.
    if (length <= ROOT_PATH_LEN) return FS_AT_ROOT;
    std::uint32_t cut = length;
    while (cut > 0 && path[cut - 1] != '\\') --cut;
    if (cut == 0) return FS_AT_ROOT;

    // The walk's path becomes its parent's by a terminator in place of the
    // last backslash (after it for the root's own, "C:\"). The name of the
    // folder left stays behind it, from `cut` to `length`, while the parent is
    // searched; the byte the terminator covers is put back meanwhile.
    const std::uint32_t end = cut >= 2 && path[cut - 2] == ':' ? cut : cut - 1;
    const char kept = path[end];
    const std::uint32_t left_cluster = w.dir_cluster;
    path[end] = '\0';
    if (w.depth > 0) --w.depth;

    if (walk_enter(v, path) != FS_OK) return FS_AT_ROOT;
    w.dir_cluster = end > ROOT_PATH_LEN ? v.found.first_cluster : 0;

    // Find the directory just left again; the walk goes on after it. Should
    // the parent no longer hold it, the volume is inconsistent and the walk
    // ends rather than read on.
    path[end] = kept;
    const std::uint32_t start = v.slot_steps;
    const std::uint8_t status = find_folder_left(v, std::string_view(path + cut, length - cut), left_cluster);
    path[end] = '\0';
    if (status == FS_OK) w.slots = v.slot_steps - start;
    w.path_length = end;
    return status;
}

namespace {

// One step of a walk whose folder's path is kept at `path`: the walk's own
// buffer, or (a search) the text itself, whose prefix the folder's path then
// is between steps.
std::uint8_t walk_step(VolumeState& v, WalkPlace& w, char* path, EntryText text, std::uint8_t resume,
                       std::uint8_t& attr) {
    if (resume == 0) {
        w.phase = WalkPhase::DONE;
        w.depth = 0;
        w.entered = 0;
        str_copy("C:\\", path);
        w.path_length = ROOT_PATH_LEN;
        v.fault = false;
        if (walk_enter(v, path) != FS_OK) return v.fault ? report_unreadable(w, path, text, attr, WalkPhase::DONE) : FS_ERR;
        w.dir_cluster = 0;
        w.slots = 0;
        save_place(v, w.at, w.folder_cluster);
        w.phase = WalkPhase::RUNNING;
    }
    // The entry text a search returned ran on past its folder's path.
    path[w.path_length] = '\0';
    switch (w.phase) {
    case WalkPhase::DONE:
        return FS_ERR;
    case WalkPhase::REPORT_UNREADABLE:
        return report_unreadable(w, path, text, attr, WalkPhase::LEAVE_UNREADABLE);
    case WalkPhase::LEAVE_UNREADABLE:
        w.phase = WalkPhase::RUNNING;
        if (std::uint8_t status = leave_directory(v, w, path, text, attr); status != FS_OK) return status;
        break;
    case WalkPhase::RUNNING:
        restore_place(v, w.at, w.folder_cluster);
        break;
    }
    for (;;) {
        std::uint32_t name_at = 0;
        path[w.path_length] = '\0';
        std::uint8_t status = read_entry_text(v, text, path, w.slots, name_at);
        if (status == FS_OK && w.slots > DIR_MAX_SLOTS) status = FS_ERR;
        if (status != FS_OK) {
            // A folder that could not be read to its end is reported, not
            // taken for its end: the caller would otherwise hold a tree with
            // parts silently missing. The walk then goes on in its parent.
            if (v.fault) return report_unreadable(w, path, text, attr, WalkPhase::LEAVE_UNREADABLE);
            if (std::uint8_t left = leave_directory(v, w, path, text, attr); left != FS_OK) return left;
            continue;
        }

        attr = v.found.attr;
        w.last = v.found;
        if ((attr & ATTR_DIRECTORY) == 0) {
            save_place(v, w.at, w.folder_cluster);
            return FS_OK;
        }
        if (is_dot_name(text.data() + name_at)) continue;
        walk_try_enter(v, w, path, text);
        return FS_OK;
    }
}

}  // namespace

std::uint8_t walk_next(VolumeState& v, WalkState& w, EntryText text, std::uint8_t resume, std::uint8_t& attr) {
    v.reason = FailReason::NONE;
    return walk_step(v, w, w.path.data(), text, resume, attr);
}

std::uint8_t file_find(VolumeState& v, char* name, std::uint8_t anywhere, EntryText text) {
    if (name == nullptr) return FS_ERR;
    if (anywhere == 0) {
        const std::uint32_t name_at = begin_path_in(text.data(), v.cwd_path.data());
        const std::uint32_t length = bounded_length(name, ENTRY_TEXT_BYTES);
        if (name_at + length >= ENTRY_TEXT_BYTES) return FS_ERR;
        for (std::uint32_t i = 0; i <= length; ++i) text[name_at + i] = name[i];
        return path_resolve(v, text.data(), Kind::FILE) == FS_OK ? FS_OK : FS_ERR;
    }
    // The search walks the tree with a walk of its own, so that a walk the
    // caller has in progress keeps its place; its folder's path is kept in
    // the text it returns.
    WalkPlace search;
    std::uint8_t attr = 0;
    // A folder that cannot be read is passed over: the search goes on after it.
    for (std::uint8_t resume = 0, status = FS_OK; (status = walk_step(v, search, text.data(), text, resume, attr)) != FS_ERR;
         resume = 1) {
        if (status != FS_OK || (attr & ATTR_DIRECTORY) != 0) continue;
        char* found_name = text.data() + (path_last_element(text.data()) - text.data());
        if (name_equal(found_name, name)) return FS_OK;
    }
    return FS_ERR;
}

}  // namespace fat16
