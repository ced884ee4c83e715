#include <array>

#include "chain.h"
#include "dir.h"
#include "disk.h"
#include "volume.h"

namespace fat16 {

namespace {

constexpr std::uint32_t ROOT_PATH_LEN = 3;  // "C:\"
// The longest text of a folder's path with its drive prefix, in units.
constexpr std::uint32_t MAX_PREFIXED_UNITS = PATH_LIMIT_UNITS + DRIVE_PREFIX_UNITS;

// Slots the listing has stepped over in the directory it lists.
std::uint32_t list_slots = 0;

// Every element of a path takes at least two of its units ("\\X"), so no
// folder the walk can enter lies deeper than this below the root.
constexpr std::uint32_t MAX_WALK_DEPTH = PATH_LIMIT_UNITS / 2;

// The walk's position beyond its saved cursor: whether one is running, the
// first cluster of the directory it is in (0 for the root), the slots stepped
// over in that directory, the first clusters of the folders it is in (one a
// level of walk_path), and how many folders it has entered.
// The walk stays finite whatever the volume holds: a folder whose cluster is
// the one the walk is in or one of its ancestors (a damaged volume linking a
// folder to its own ancestor) is returned but not entered, and one walk
// enters no more folders than the volume has clusters (folders sharing
// clusters can make a tree without a cycle grow without end).
// A folder whose sectors could not all be read is reported by a call of its
// own (FS_IO_ERROR with the folder's path), after which the walk leaves it.
enum class WalkState : std::uint8_t { DONE, RUNNING, REPORT_UNREADABLE, LEAVE_UNREADABLE };
WalkState walk_state = WalkState::DONE;
std::uint32_t walk_dir_cluster = 0;
std::uint32_t walk_slots = 0;
std::array<std::uint16_t, MAX_WALK_DEPTH> walk_ancestors{};
std::uint32_t walk_depth = 0;
std::uint32_t walk_entered = 0;

// Whether the walk may enter a folder with this first cluster.
bool may_enter(std::uint32_t cluster) {
    if (walk_depth >= walk_ancestors.size() || walk_entered >= volume.cluster_count) return false;
    for (std::uint32_t i = 0; i < walk_depth; ++i) {
        if (walk_ancestors[i] == cluster) return false;
    }
    return true;
}

// The walk goes one level down, into the folder at `cluster`.
void descend(std::uint32_t cluster) {
    walk_ancestors[walk_depth++] = static_cast<std::uint16_t>(cluster);
    ++walk_entered;
    walk_dir_cluster = cluster;
}

std::uint32_t bounded_length(const char* text, std::uint32_t limit) {
    std::uint32_t n = 0;
    while (n < limit && text[n] != '\0') ++n;
    return n;
}

// Reads the next entry of the folder at `directory` (the cursor's) into the
// entry text, after the folder's path and a backslash: dir_read_entry's
// status, with the slots it stepped over added to `slots` and `name_at`
// where the name starts. disk_fault tells whether a read failed on the way.
std::uint8_t read_entry_text(EntryText text, const char* directory, std::uint32_t& slots, std::uint32_t& name_at) {
    name_at = begin_path_in(text.data(), directory);
    std::array<char, SHORT_TEXT_BYTES> short_name;
    const std::uint32_t before = dir_slot_steps;
    disk_fault = false;
    const std::uint8_t status = dir_read_entry(text.data() + name_at, short_name.data(), Kind::ANY);
    slots += dir_slot_steps - before;
    return status;
}

// Puts the cursor on the first slot of the directory that the last
// resolution found: a path longer than the root's is a subdirectory whose
// first cluster the resolution found. Only a folder is entered; a file's
// bytes are never read as entries.
std::uint8_t enter_resolved(std::uint32_t path_length) {
    if (path_length <= ROOT_PATH_LEN) {
        folder_start(cursor, false, 0);
        return FS_OK;
    }
    if ((found.attr & ATTR_DIRECTORY) == 0 || !folder_start(cursor, true, found.first_cluster)) return FS_ERR;
    return FS_OK;
}

std::uint8_t change_into(const char* path) {
    if (path_resolve(path, Kind::DIR) != FS_OK) return FS_ERR;

    std::array<char, MAX_PATH_BYTES> next;
    // The path resolved, so it is well-formed and within the path limit.
    const std::uint32_t length = str_length(path);
    std::uint32_t n = 0;
    switch (path_form(path)) {
    case PathForm::DRIVE_ABSOLUTE:
        break;
    case PathForm::ROOT_ABSOLUTE:
        next[n++] = cwd_path[0];
        next[n++] = cwd_path[1];
        break;
    case PathForm::RELATIVE:
        n = begin_path_in(next.data(), cwd_path.data());
        break;
    case PathForm::MALFORMED:
        return FS_ERR;
    }
    next[n] = '\0';
    if (text_units(next.data()) + text_units(path) > MAX_PREFIXED_UNITS || n + length >= next.size()) return FS_ERR;
    for (std::uint32_t i = 0; i < length; ++i) next[n + i] = path[i];
    next[n + length] = '\0';

    if (enter_resolved(n + length) != FS_OK) return FS_ERR;
    // The path text, the cluster and the flag change together, so that they
    // always describe one folder.
    cwd_in_subdir = n + length > ROOT_PATH_LEN ? 1 : 0;
    if (cwd_in_subdir != 0) cwd_cluster = found.first_cluster;
    str_copy(next.data(), cwd_path.data());
    return FS_OK;
}

std::uint8_t change_up() {
    if (cwd_in_subdir == 0) return FS_AT_ROOT;
    if (path_resolve(cwd_path.data(), Kind::DIR) != FS_OK) return FS_ERR;

    std::uint32_t cut = str_length(cwd_path.data());
    while (cut > 0 && cwd_path[cut - 1] != '\\') --cut;
    if (cut == 0) return FS_ERR;
    // The parent's path is the current one cut short in place (the backslash
    // stays when it is the root's own, "C:\"), and given back whole when the
    // parent cannot be entered: the current folder then stays as it was.
    const std::uint32_t end = cut >= 2 && cwd_path[cut - 2] == ':' ? cut : cut - 1;
    const char kept = cwd_path[end];
    cwd_path[end] = '\0';
    const std::uint8_t status = change_into(cwd_path.data());
    if (status != FS_OK) cwd_path[end] = kept;
    return status;
}

// A directory the walk has just returned: enter it when its full path fits
// and resolves to this very entry; otherwise the walk goes on after it.
void walk_try_enter(EntryText text) {
    const std::uint32_t entry_cluster = found.first_cluster;
    cursor_save(WALK_SLOT);
    if (text_units(text.data()) > MAX_PREFIXED_UNITS || str_length(text.data()) >= walk_path.size()) return;
    if (!cluster_is_data(entry_cluster) || !may_enter(entry_cluster)) return;

    const std::uint32_t parent_length = str_length(walk_path.data());
    str_copy(text.data(), walk_path.data());
    disk_fault = false;
    const std::uint8_t entered = walk_enter();
    // A name that the resolution cannot match (a folder with an extension)
    // or that an earlier entry of the same name shadows resolves elsewhere.
    if (entered == FS_OK && found.first_cluster == entry_cluster) {
        descend(entry_cluster);
        walk_slots = 0;
        cursor_save(WALK_SLOT);
        return;
    }
    if (disk_fault) {
        // The folder could not be read: the next call reports it, and the
        // walk then goes on after it in its parent.
        descend(entry_cluster);
        walk_state = WalkState::REPORT_UNREADABLE;
        return;
    }
    walk_path[parent_length] = '\0';
}

// Reports the folder the walk is in as unreadable: its path, the folder
// attribute and FS_IO_ERROR; `next` says what the following call does.
std::uint8_t report_unreadable(EntryText text, std::uint8_t& attr, WalkState next) {
    put_path(text.data(), walk_path.data());
    attr = ATTR_DIRECTORY;
    walk_state = next;
    return FS_IO_ERROR;
}

// Moves the walk from the folder it has finished (or given up on) back to
// its parent. FS_OK: the walk goes on there; otherwise the walk is over and
// the status is walk_next's answer: FS_ERR at its true end, FS_IO_ERROR when
// the parent could not be read.
std::uint8_t leave_directory(EntryText text, std::uint8_t& attr) {
    disk_fault = false;
    if (walk_ascend() == FS_OK) return FS_OK;
    if (disk_fault) return report_unreadable(text, attr, WalkState::DONE);
    walk_state = WalkState::DONE;
    return FS_ERR;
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

std::uint8_t dir_change(const char* path, std::uint8_t up) {
    if (up != 0) return change_up();
    if (path == nullptr || path[0] == '\0') return FS_ERR;
    return change_into(path);
}

std::uint8_t cursor_save(std::uint8_t slot) {
    if (slot >= saved_cursor.size()) return FS_ERR;
    saved_cursor[slot] = SavedCursor{cursor, found.first_cluster};
    return FS_OK;
}

std::uint8_t cursor_restore(std::uint8_t slot) {
    if (slot >= saved_cursor.size()) return FS_ERR;
    cursor = saved_cursor[slot].at;
    found.first_cluster = saved_cursor[slot].first_cluster;
    return FS_OK;
}

std::uint8_t dir_list_next(EntryText text, std::uint8_t resume, std::uint8_t& attr) {
    if (resume == 0) {
        disk_fault = false;
        // Changing into the current folder by its own path: change_into is
        // done reading the path before it writes the current folder's.
        if (dir_change(cwd_path.data(), 0) != FS_OK) return disk_fault ? FS_IO_ERROR : FS_ERR;
        list_slots = 0;
        cursor_save(LIST_SLOT);
    }
    cursor_restore(LIST_SLOT);
    for (;;) {
        std::uint32_t name_at = 0;
        const std::uint8_t status = read_entry_text(text, cwd_path.data(), list_slots, name_at);
        // A sector that could not be read is not the folder's end.
        if (status != FS_OK && disk_fault) return FS_IO_ERROR;
        if (status != FS_OK || list_slots > DIR_MAX_SLOTS) return FS_ERR;

        attr = found.attr;
        if (is_dot_name(text.data() + name_at)) continue;
        cursor_save(LIST_SLOT);
        return FS_OK;
    }
}

std::uint8_t walk_enter() {
    if (path_resolve(walk_path.data(), Kind::DIR) != FS_OK) return FS_ERR;
    return enter_resolved(str_length(walk_path.data()));
}

std::uint8_t walk_ascend() {
    const std::uint32_t length = str_length(walk_path.data());
    // The root is exhausted: nothing lies above it.
    if (length <= ROOT_PATH_LEN) return FS_AT_ROOT;
    std::uint32_t cut = length;
    while (cut > 0 && walk_path[cut - 1] != '\\') --cut;
    if (cut == 0) return FS_AT_ROOT;

    // The walk's path becomes its parent's by a terminator in place of the
    // last backslash (after it for the root's own, "C:\"). The name of the
    // folder left stays behind it, from `cut` to `length`, while the parent is
    // searched; the byte the terminator covers is put back meanwhile.
    const std::uint32_t end = cut >= 2 && walk_path[cut - 2] == ':' ? cut : cut - 1;
    const char kept = walk_path[end];
    const std::uint32_t left_cluster = walk_dir_cluster;
    walk_path[end] = '\0';
    if (walk_depth > 0) --walk_depth;

    if (walk_enter() != FS_OK) return FS_AT_ROOT;
    walk_dir_cluster = end > ROOT_PATH_LEN ? found.first_cluster : 0;

    // Find the directory just left again; the walk goes on after it. Should
    // the parent no longer hold it, the volume is inconsistent and the walk
    // ends rather than read on.
    walk_path[end] = kept;
    const std::string_view left(walk_path.data() + cut, length - cut);
    std::array<char, NAME_BUFFER_BYTES> name;
    std::array<char, SHORT_TEXT_BYTES> short_name;
    const std::uint32_t start = dir_slot_steps;
    std::uint8_t status = FS_OK;
    for (;;) {
        if (dir_read_entry(name.data(), short_name.data(), Kind::ANY) != FS_OK ||
            dir_slot_steps - start > DIR_MAX_SLOTS) {
            status = FS_AT_ROOT;
            break;
        }
        if ((found.attr & ATTR_DIRECTORY) != 0 && found.first_cluster == left_cluster &&
            text_equal_folded(name.data(), left)) {
            break;
        }
    }
    walk_path[end] = '\0';
    if (status == FS_OK) walk_slots = dir_slot_steps - start;
    return status;
}

std::uint8_t walk_next(EntryText text, std::uint8_t resume, std::uint8_t& attr) {
    if (resume == 0) {
        walk_state = WalkState::DONE;
        walk_depth = 0;
        walk_entered = 0;
        str_copy("C:\\", walk_path.data());
        disk_fault = false;
        if (walk_enter() != FS_OK) return disk_fault ? report_unreadable(text, attr, WalkState::DONE) : FS_ERR;
        walk_dir_cluster = 0;
        walk_slots = 0;
        cursor_save(WALK_SLOT);
        walk_state = WalkState::RUNNING;
    }
    switch (walk_state) {
    case WalkState::DONE:
        return FS_ERR;
    case WalkState::REPORT_UNREADABLE:
        return report_unreadable(text, attr, WalkState::LEAVE_UNREADABLE);
    case WalkState::LEAVE_UNREADABLE:
        walk_state = WalkState::RUNNING;
        if (std::uint8_t status = leave_directory(text, attr); status != FS_OK) return status;
        break;
    case WalkState::RUNNING:
        cursor_restore(WALK_SLOT);
        break;
    }
    for (;;) {
        std::uint32_t name_at = 0;
        std::uint8_t status = read_entry_text(text, walk_path.data(), walk_slots, name_at);
        if (status == FS_OK && walk_slots > DIR_MAX_SLOTS) status = FS_ERR;
        if (status != FS_OK) {
            // A folder that could not be read to its end is reported, not
            // taken for its end: the caller would otherwise hold a tree with
            // parts silently missing. The walk then goes on in its parent.
            if (disk_fault) return report_unreadable(text, attr, WalkState::LEAVE_UNREADABLE);
            if (std::uint8_t left = leave_directory(text, attr); left != FS_OK) return left;
            continue;
        }

        attr = found.attr;
        if ((attr & ATTR_DIRECTORY) == 0) {
            cursor_save(WALK_SLOT);
            return FS_OK;
        }
        if (is_dot_name(text.data() + name_at)) continue;
        walk_try_enter(text);
        return FS_OK;
    }
}

std::uint8_t file_find(char* name, std::uint8_t anywhere, EntryText text) {
    if (name == nullptr) return FS_ERR;
    if (anywhere == 0) {
        const std::uint32_t name_at = begin_path_in(text.data(), cwd_path.data());
        const std::uint32_t length = bounded_length(name, ENTRY_TEXT_BYTES);
        if (name_at + length >= ENTRY_TEXT_BYTES) return FS_ERR;
        for (std::uint32_t i = 0; i <= length; ++i) text[name_at + i] = name[i];
        return path_resolve(text.data(), Kind::FILE) == FS_OK ? FS_OK : FS_ERR;
    }
    std::uint8_t attr = 0;
    // A folder that cannot be read is passed over: the search goes on after it.
    for (std::uint8_t resume = 0, status = FS_OK; (status = walk_next(text, resume, attr)) != FS_ERR; resume = 1) {
        if (status != FS_OK || (attr & ATTR_DIRECTORY) != 0) continue;
        char* found_name = text.data() + (path_last_element(text.data()) - text.data());
        if (name_equal(found_name, name)) return FS_OK;
    }
    return FS_ERR;
}

}  // namespace fat16
