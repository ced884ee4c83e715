// The C++ objects over the engine: each call copies its paths into bounded
// buffers, runs the engine's operation on the object's own state, and turns
// a failure into the reason the engine recorded where it failed.
#include "fat16.hpp"

#include <algorithm>

namespace fat16 {

namespace {

// The only place where the engine's reasons become the API's errors, one case per reason. A reason
// added to the engine needs its own case here, or it falls through to the return after the switch.
Error error_of(FailReason reason) {
    switch (reason) {
    case FailReason::NONE: return Error::none;
    case FailReason::NOT_FOUND: return Error::not_found;
    case FailReason::EXISTS: return Error::exists;
    case FailReason::NOT_A_FOLDER: return Error::not_a_folder;
    case FailReason::NOT_A_FILE: return Error::not_a_file;
    case FailReason::NOT_EMPTY: return Error::not_empty;
    case FailReason::VOLUME_FULL: return Error::volume_full;
    case FailReason::FOLDER_FULL: return Error::folder_full;
    case FailReason::NAME_NOT_STORABLE: return Error::name_not_storable;
    case FailReason::PATH_TOO_LONG: return Error::path_too_long;
    case FailReason::IN_USE: return Error::in_use;
    case FailReason::DAMAGED_VOLUME: return Error::damaged_volume;
    case FailReason::IO_ERROR: return Error::io_error;
    case FailReason::NOT_MOUNTED: return Error::not_mounted;
    case FailReason::INVALID_ARGUMENT: return Error::invalid_argument;
    }
    // Reached only by a value that matches no case. Answering none here would make failure_of
    // treat it as "no reason recorded" and use the caller's fallback.
    return Error::damaged_volume;
}

// Call this right after the engine call that failed: the state holds a single reason, and a later
// operation may replace it. The fallback is used when the engine failed without recording one.
Status failure_of(const VolumeState& v, Error fallback) {
    const Error error = error_of(v.reason);
    if (error == Error::none) return Status(fallback);
    // The port's own code goes out only with io_error. Any other error carries PORT_OK, so a port
    // code left in the state is never paired with a failure it did not cause.
    return Status(error, error == Error::io_error ? v.port_error : PORT_OK);
}

// A caller's path with the terminator the engine reads up to. A text with a
// NUL inside would be cut short there: it is refused rather than taken for
// another path.
class PathText {
public:
    // One byte is kept for the terminator: were MAX_PATH_BYTES 256, a text of 255 bytes would fit
    // and one of 256 would be refused. A refused text leaves the buffer all zero, so c_str() is
    // then an empty path; callers must check status() first.
    explicit PathText(std::string_view text) {
        if (text.size() > text_.size() - 1) {
            status_ = Status(Error::path_too_long);
        } else if (text.find('\0') != std::string_view::npos) {
            status_ = Status(Error::invalid_argument);
        } else {
            std::copy(text.begin(), text.end(), text_.begin());
            text_[text.size()] = '\0';
        }
    }
    // Points into this object, so it is valid only while the PathText lives.
    const char* c_str() const { return text_.data(); }
    Status status() const { return status_; }

private:
    std::array<char, MAX_PATH_BYTES> text_{};
    Status status_{};
};

using OnePathOperation = std::uint8_t (*)(VolumeState&, const char*);
using TwoPathOperation = std::uint8_t (*)(VolumeState&, const char*, const char*);

// An engine operation on paths the caller gave as texts: a path that cannot
// be one is refused before the engine sees it, and a failure carries the
// reason the engine recorded.
Status on_path(VolumeState& state, std::string_view path, OnePathOperation operation) {
    // The copy lives on this call's stack: an operation used here must not keep the pointer after
    // it returns.
    const PathText p(path);
    if (!p.status().ok()) return p.status();
    // The status serves only to tell success from failure; which failure it was comes from the
    // state.
    return operation(state, p.c_str()) == FS_OK ? Status() : failure_of(state, Error::damaged_volume);
}

// Both texts are checked before the engine runs, so a bad second path changes nothing on the
// volume. If both are bad, the first one's error is reported.
Status on_paths(VolumeState& state, std::string_view first, std::string_view second, TwoPathOperation operation) {
    const PathText from(first);
    if (!from.status().ok()) return from.status();
    const PathText to(second);
    if (!to.status().ok()) return to.status();
    return operation(state, from.c_str(), to.c_str()) == FS_OK ? Status() : failure_of(state, Error::damaged_volume);
}

}  // namespace

// ---- Volume ---------------------------------------------------------------------------

Volume::~Volume() {
    // Files still open are let go, so that their own end touches nothing here.
    while (state_.open_files != nullptr) static_cast<void>(file_close(*state_.open_files));
    // Detaching comes last because closing a file may still need the port. The loop above always
    // takes the head of the list, so it ends only if file_close unlinks the file even when it
    // fails.
    disk_attach_port(state_, nullptr);
}

Status Volume::use_cache(std::span<CacheSector> sectors) {
    return vol_use_cache(state_, sectors) == FS_OK ? Status() : failure(Error::io_error);
}

Status Volume::sync() {
    // Tested before the engine is called, so an unmounted volume answers not_mounted whatever
    // reason an earlier call left behind.
    if (!state_.mounted) return Status(Error::not_mounted);
    return vol_sync(state_) == FS_OK ? Status() : failure(Error::io_error);
}

Status Volume::failure(Error fallback) const { return failure_of(state_, fallback); }

Status Volume::attach_and_mount(const SectorPort& port, const MountOptions& options, std::uint8_t partition) {
    // Refused before anything is changed: open files work through this state, and another port
    // under them would send their later reads and writes to other storage.
    if (state_.open_files != nullptr) return Status(Error::in_use);
    disk_attach_port(state_, &port);
    // Kept for format(), which mounts the new volume with them. They are stored before the mount
    // is tried, so they are there even when it fails.
    options_ = options;
    partition_ = partition;
    if (partition != NO_PARTITION) {
        // An index above 3 is refused without touching the storage. Index 2, say, goes to
        // disk_use_partition, and a failure there with no recorded reason becomes not_found.
        const Status refused = partition > 3 ? Status(Error::invalid_argument)
                               : disk_use_partition(state_, partition) != FS_OK ? failure(Error::not_found)
                                                                                : Status();
        if (!refused.ok()) {
            // The window is still the whole storage: format() must not reach it.
            disk_attach_port(state_, nullptr);
            return refused;
        }
    }
    // A failure here leaves the port attached, which lets format() run on storage that holds no
    // mountable volume yet.
    if (fs_init(state_, options) != FS_OK) return failure(Error::damaged_volume);
    return Status();
}

Status Volume::mount(const SectorPort& port, const MountOptions& options) {
    return attach_and_mount(port, options, NO_PARTITION);
}

Status Volume::mount_partition(const SectorPort& port, std::uint8_t index, const MountOptions& options) {
    return attach_and_mount(port, options, index);
}

Status Volume::format(const FormatRequest& request) {
    // Asks for a port, not for a mounted volume: a failed mount() may be followed by format().
    if (state_.port == nullptr) return Status(Error::not_mounted);
    if (state_.open_files != nullptr) return Status(Error::in_use);
    if (vol_format(state_, request) != FS_OK) return failure(Error::invalid_argument);
    // Mounts what was just written, so a successful format leaves the volume ready for use with
    // the options of the last mount.
    if (fs_init(state_, options_) != FS_OK) return failure(Error::damaged_volume);
    return Status();
}

Status Volume::make_folder(std::string_view path) { return on_path(state_, path, dir_make); }

Status Volume::create_file(std::string_view path) { return on_path(state_, path, fat16::file_create); }

Status Volume::remove_file(std::string_view path) { return on_path(state_, path, file_delete); }

Status Volume::remove_folder(std::string_view path) { return on_path(state_, path, dir_remove); }

Status Volume::rename(std::string_view path, std::string_view new_name) {
    return on_paths(state_, path, new_name, file_rename);
}

Status Volume::move(std::string_view path, std::string_view new_path) {
    return on_paths(state_, path, new_path, fs_move);
}

Status Volume::replace(std::string_view source, std::string_view target) {
    return on_paths(state_, source, target, file_replace);
}

Status Volume::change_folder(std::string_view path) {
    // The lambda captures nothing, so it converts to OnePathOperation. It fixes the last argument
    // at 0, to go by the path; change_to_parent passes 1 and no path.
    return on_path(state_, path, [](VolumeState& v, const char* p) { return dir_change(v, p, 0); });
}

Status Volume::change_to_parent() {
    const std::uint8_t status = dir_change(state_, nullptr, 1);
    if (status == FS_OK) return Status();
    // Being at the root is known from the status itself, so it is answered without consulting the
    // recorded reason.
    return status == FS_AT_ROOT ? Status(Error::not_found) : failure(Error::damaged_volume);
}

Result<EntryDetails> Volume::stat(std::string_view path) {
    const PathText p(path);
    if (!p.status().ok()) return p.status();
    EntryDetails details{};
    if (fs_stat(state_, p.c_str(), details) != FS_OK) return failure(Error::damaged_volume);
    return details;
}

Result<VolumeInfo> Volume::describe() {
    if (!state_.mounted) return Status(Error::not_mounted);
    // Without this, a vol_describe that failed without recording a reason would be reported with
    // the one an earlier call left.
    state_.reason = FailReason::NONE;
    VolumeInfo info{};
    if (vol_describe(state_, info) != FS_OK) return failure(Error::damaged_volume);
    return info;
}

// ---- File -------------------------------------------------------------------------------

Status File::open(Volume& volume, std::string_view path, std::span<std::uint8_t> window, OpenMode mode) {
    // The state of an open file is on its volume's list of open files, so it must be closed before
    // it is used again. The window must stay valid for as long as the file is open.
    if (is_open()) return Status(Error::invalid_argument);
    const PathText p(path);
    if (!p.status().ok()) return p.status();
    if (file_open(volume.state_, state_, window, p.c_str(), mode) != FS_OK) {
        return volume.failure(Error::damaged_volume);
    }
    // Reduced to the one distinction write() needs. It is set only once the open has succeeded.
    mode_ = mode == OpenMode::READ_ONLY ? OpenMode::READ_ONLY : OpenMode::READ_WRITE;
    return Status();
}

Result<std::uint32_t> File::read(std::span<std::uint8_t> buffer) {
    if (!is_open()) return Status(Error::not_mounted);
    // Answered here so that a 0 from the engine below can only mean the end of the file or a
    // failure.
    if (buffer.empty()) return std::uint32_t{0};
    // A span's size may pass what one call moves; the rest is the next call's.
    const auto count = static_cast<std::uint32_t>(std::min<std::size_t>(buffer.size(), 0xFFFFFFFFu));
    const std::uint32_t done = file_read(state_, buffer.data(), count);
    // With size 1000 and position 900, a 512-byte buffer gets 100; the next call gets 0 with the
    // position at the size, which is the end and no error. Only a call that moves nothing before
    // the end reports a failure.
    if (done != 0 || state_.position >= state_.size) return done;
    return failure_of(*state_.volume, Error::damaged_volume);
}

Status File::write(std::span<const std::uint8_t> bytes) {
    if (!is_open()) return Status(Error::not_mounted);
    if (mode_ == OpenMode::READ_ONLY) return Status(Error::invalid_argument);
    if (bytes.empty()) return Status();
    // Position plus length must stay within 32 bits: at position 4294967000 there is room for 295
    // bytes, and 296 are refused with nothing written. Subtracting avoids an overflow in the sum,
    // and the bound makes the cast below lossless.
    if (bytes.size() > 0xFFFFFFFFu - state_.position) return Status(Error::volume_full);
    const auto count = static_cast<std::uint32_t>(bytes.size());
    // Unlike in read(), a short count is a failure.
    if (file_write(state_, bytes.data(), count) == count) return Status();
    return failure_of(*state_.volume, Error::damaged_volume);
}

Status File::seek(std::int32_t offset, Whence whence) {
    if (!is_open()) return Status(Error::not_mounted);
    const std::uint32_t before = state_.position;
    if (file_seek(state_, offset, static_cast<std::uint8_t>(whence)) == FS_OK) return Status();
    // The engine moves the position only once the target is valid: a
    // position that moved is a window that could not be loaded.
    const Status failed = failure_of(*state_.volume, Error::invalid_argument);
    // Moving from 100 to 5000 with a failed load and no recorded reason leaves the position at
    // 5000, so the argument was valid and the volume is blamed. A refused target leaves it at 100
    // and stays invalid_argument.
    if (state_.position != before && failed == Error::invalid_argument) return Status(Error::damaged_volume);
    return failed;
}

Status File::sync() {
    if (!is_open()) return Status(Error::not_mounted);
    VolumeState& v = *state_.volume;
    return file_sync(state_) == FS_OK ? Status() : failure_of(v, Error::io_error);
}

Status File::close() {
    if (!is_open()) return Status();
    // Taken before the close, since the file's state may no longer lead to its volume afterwards.
    VolumeState& v = *state_.volume;
    return file_close(state_) == FS_OK ? Status() : failure_of(v, Error::io_error);
}

Status File::open_listed(Volume& volume, const EntryDetails& listed, std::span<std::uint8_t> window) {
    if (is_open()) return Status(Error::invalid_argument);
    if (file_open_listed(volume.state_, state_, window, listed) != FS_OK) return volume.failure(Error::damaged_volume);
    // A file opened from a listing is for reading only, so write() refuses it.
    mode_ = OpenMode::READ_ONLY;
    return Status();
}

// ---- Dir --------------------------------------------------------------------------------

Status Dir::open(Volume& volume, std::string_view path) {
    // Cleared first, so that after a failed open next() answers invalid_argument instead of going
    // on with a listing that may be half replaced.
    volume_ = nullptr;
    const PathText p(path);
    if (!p.status().ok()) return p.status();
    if (dir_open(volume.state_, listing_, path.empty() ? nullptr : p.c_str()) != FS_OK) {
        return volume.failure(Error::damaged_volume);
    }
    volume_ = &volume;
    return Status();
}

Result<bool> Dir::next(Entry& entry) {
    if (volume_ == nullptr) return Status(Error::invalid_argument);
    std::uint8_t attr = 0;
    const std::uint8_t status = dir_next(volume_->state_, listing_, name_.data(), attr);
    if (status == FS_IO_ERROR) return volume_->failure(Error::io_error);
    // The end of the listing is a result of false, not an error, and leaves the caller's entry
    // untouched.
    if (status != FS_OK) return false;
    entry.name = name_.data();
    entry.details = EntryDetails{};
    // Works on the entry dir_next has just stopped at, so it must run before the listing moves on.
    if (dir_listed_details(volume_->state_, listing_, entry.details) != FS_OK) {
        return volume_->failure(Error::damaged_volume);
    }
    // Set last, because the call above is handed the whole structure and could overwrite it.
    entry.details.attr = attr;
    return true;
}

// ---- the storage before a volume ---------------------------------------------------------

Result<PartitionTable> read_partition_table(const SectorPort& port) {
    // A volume object of its own: asking for the table mounts nothing and
    // leaves every volume as it is.
    VolumeState v{};
    disk_attach_port(v, &port);
    PartitionTable table{};
    if (disk_read_partitions(v, table) != FS_OK) return failure_of(v, Error::not_found);
    return table;
}

bool partition_is_fat16(const SectorPort& port, const PartitionEntry& entry) {
    VolumeState v{};
    disk_attach_port(v, &port);
    return disk_partition_is_fat16(v, entry);
}

// ---- Walk -------------------------------------------------------------------------------

void Walk::start(Volume& volume) {
    volume_ = &volume;
    // Starting again drops any walk under way; with resume_ false, the first next() begins from
    // the top.
    walk_ = WalkState{};
    resume_ = false;
}

Result<bool> Walk::next(Entry& entry) {
    if (volume_ == nullptr) return Status(Error::invalid_argument);
    std::uint8_t attr = 0;
    const std::uint8_t status = walk_next(volume_->state_, walk_, text_, resume_ ? 1 : 0, attr);
    // Set whatever the status was, so a call after a failure carries on with the walk instead of
    // starting over.
    resume_ = true;
    if (status == FS_IO_ERROR) {
        // Unlike Dir::next, a read failure still fills in the name and attributes, so the caller
        // can tell where the walk met it; the other details stay at their defaults.
        entry.name = text_.data();
        entry.details = EntryDetails{};
        entry.details.attr = attr;
        return volume_->failure(Error::io_error);
    }
    if (status != FS_OK) return false;
    entry.name = text_.data();
    entry.details = EntryDetails{};
    if (walk_details(volume_->state_, walk_, entry.details) != FS_OK) return volume_->failure(Error::damaged_volume);
    entry.details.attr = attr;
    return true;
}

}  // namespace fat16
