// fat16img: copies between the host and the image: put, get and build.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <vector>

#include "disk.h"
#include "tool.h"

using namespace fat16;
namespace hostfs = std::filesystem;

namespace fat16img {

namespace {

// Large transfers: the library takes and gives any count in one call.
constexpr std::size_t CHUNK = 1 << 20;
std::vector<std::uint8_t> buffer;

std::string host_error(const std::string& doing) { return doing + ": " + std::strerror(errno); }

// ---- put ------------------------------------------------------------------------------

// A host folder and its descendants, by device and inode, so that a link back
// to one of them is refused rather than followed for ever.
using HostAncestors = std::vector<std::pair<dev_t, ino_t>>;

std::uint64_t host_bytes(const std::string& path, HostAncestors& ancestors) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) return 0;
    if (S_ISREG(st.st_mode)) return static_cast<std::uint64_t>(st.st_size);
    if (!S_ISDIR(st.st_mode)) return 0;
    const std::pair<dev_t, ino_t> id{st.st_dev, st.st_ino};
    if (std::find(ancestors.begin(), ancestors.end(), id) != ancestors.end()) return 0;
    ancestors.push_back(id);
    std::uint64_t total = 0;
    std::error_code error;
    for (const auto& entry : hostfs::directory_iterator(path, error)) {
        total += host_bytes(entry.path().string(), ancestors);
    }
    ancestors.pop_back();
    return total;
}

// The names in a host folder, sorted, refused when two of them are one name
// to FAT (they differ only in the case of their letters).
std::vector<std::string> host_names(const std::string& folder) {
    std::vector<std::string> names;
    std::error_code error;
    for (hostfs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        names.push_back(it->path().filename().string());
    }
    if (error) {
        errno = error.value();
        fail(folder, host_error("cannot read the folder"));
    }
    std::sort(names.begin(), names.end());
    std::map<std::string, std::string> seen;
    for (const std::string& name : names) {
        const auto [it, fresh] = seen.emplace(folded(name), name);
        if (!fresh) {
            fail(folder + "/" + name, "FAT takes it for the same name as \"" + it->second + "\" (case is not kept apart)");
        }
    }
    return names;
}

class Putter {
public:
    Putter(Progress& progress, const std::string& image) : progress_(progress) {
        if (stat(image.c_str(), &image_) != 0) image_ = {};
    }

    // `fresh_parent`: the target's folder was made by this run and holds only
    // what the run put there, so no entry can hold the target's name yet.
    void put(const std::string& host, const ImagePath& target, bool fresh_parent) {
        struct stat st {};
        if (stat(host.c_str(), &st) != 0) fail(host, host_error("cannot read it"));
        check_storable(target);
        if (S_ISDIR(st.st_mode)) {
            put_folder(host, st, target, fresh_parent);
        } else if (S_ISREG(st.st_mode)) {
            put_file(host, st, target, fresh_parent);
        } else {
            fail(host, "it is neither a file nor a folder");
        }
    }

    void put_contents(const std::string& host, const ImagePath& folder, bool fresh) {
        for (const std::string& name : host_names(host)) put(host + "/" + name, folder.child(name), fresh);
    }

private:
    void put_folder(const std::string& host, const struct stat& st, const ImagePath& target, bool fresh_parent) {
        const std::pair<dev_t, ino_t> id{st.st_dev, st.st_ino};
        if (std::find(ancestors_.begin(), ancestors_.end(), id) != ancestors_.end()) {
            fail(host, "it is a link to a folder that holds it");
        }
        bool fresh = false;
        std::string stored;
        const Kind kind = existing(target, fresh_parent, stored);
        if (kind == Kind::FILE) fail(target.shown(), "a file holds that name");
        if (kind == Kind::NONE) {
            stamp_with(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
            disk_fault = false;
            if (dir_make(target.library().c_str()) != FS_OK) fail(target.shown(), why_not_written(target));
            remember(target, Kind::FOLDER);
            fresh = true;
        }
        ancestors_.push_back(id);
        put_contents(host, target, fresh);
        ancestors_.pop_back();
    }

    void put_file(const std::string& host, const struct stat& st, const ImagePath& given, bool fresh_parent) {
        std::string stored;
        if (st.st_dev == image_.st_dev && st.st_ino == image_.st_ino) fail(host, "it is the image being written");
        const Kind kind = existing(given, fresh_parent, stored);
        // A file replaced keeps the name it had.
        const ImagePath target = given.parent().child(stored);
        if (kind == Kind::FOLDER) fail(target.shown(), "a folder holds that name");
        const int fd = open(host.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) fail(host, host_error("cannot open it"));
        HostFile closer{fd};
        if (kind == Kind::FILE) {
            disk_fault = false;
            if (file_delete(target.library().c_str()) != FS_OK) fail(target.shown(), why_not_removed());
            remember(target, Kind::NONE);
        }
        // The entry and every write take the host file's modification time.
        stamp_with(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
        disk_fault = false;
        if (file_create(target.library().c_str()) != FS_OK) fail(target.shown(), why_not_written(target));
        remember(target, Kind::FILE);
        const std::uint8_t slot = file_open(target.library().c_str());
        if (slot == NO_SLOT) give_up(target, NO_SLOT, "cannot open the new file: the image is damaged");
        for (;;) {
            const ssize_t got = read(fd, buffer.data(), buffer.size());
            if (got < 0) {
                if (errno == EINTR) continue;
                const std::string why = host_error("cannot read " + host);
                give_up(target, slot, why);
            }
            if (got == 0) break;
            disk_fault = false;
            const std::uint32_t put = file_write(slot, buffer.data(), static_cast<std::uint32_t>(got));
            if (put != static_cast<std::uint32_t>(got)) {
                // The library writes whole windows of sectors: a volume with
                // less room than the rest of the bytes is full, even when a
                // few clusters are still free.
                const bool io = disk_fault;
                VolumeInfo info{};
                const bool full = !io && vol_describe(info) == FS_OK &&
                                  std::uint64_t{info.free_clusters} * info.sectors_per_cluster * SECTOR_SIZE <
                                      static_cast<std::uint64_t>(got) - put;
                give_up(target, slot, io     ? "cannot write the image: " + host_reason()
                                      : full ? "the volume is full"
                                             : "the volume took no more of it (a damaged volume?)");
            }
            progress_.advance(static_cast<std::uint64_t>(got));
        }
        file_close(slot);
    }

    // What an entry of the target's folder holds the target's name, from one
    // listing of the folder kept up to date by this run, rather than a
    // search of the folder for every name put there; `stored` gets the name
    // as the entry holds it. `fresh_parent`: the folder was made by this run,
    // and no entry there holds the name yet.
    Kind existing(const ImagePath& target, bool fresh_parent, std::string& stored) {
        stored = target.name();
        if (fresh_parent) return Kind::NONE;
        const auto& names = names_in(target.parent());
        const auto it = names.find(folded(target.name()));
        if (it == names.end()) return Kind::NONE;
        stored = it->second.second;
        return it->second.first;
    }

    void remember(const ImagePath& target, Kind kind) {
        const auto it = known_.find(folded(target.parent().library()));
        if (it != known_.end()) it->second[folded(target.name())] = {kind, target.name()};
    }

    const std::map<std::string, std::pair<Kind, std::string>>& names_in(const ImagePath& folder) {
        const std::string key = folded(folder.library());
        auto it = known_.find(key);
        if (it == known_.end()) {
            std::map<std::string, std::pair<Kind, std::string>> names;
            for (const Listed& e : list_folder(folder)) {
                names[folded(e.name)] = {e.is_folder() ? Kind::FOLDER : Kind::FILE, e.name};
            }
            it = known_.emplace(key, std::move(names)).first;
        }
        return it->second;
    }

    // A file that is not whole is taken out again, so that the image holds
    // only whole copies.
    [[noreturn]] void give_up(const ImagePath& target, std::uint8_t slot, const std::string& why) {
        if (slot != NO_SLOT) file_close(slot);
        file_delete(target.library().c_str());
        fail(target.shown(), why);
    }

    struct HostFile {
        int fd;
        ~HostFile() { close(fd); }
    };

    Progress& progress_;
    struct stat image_ {};
    HostAncestors ancestors_;
    // By folded folder path: each folded name, what holds it and its name as stored.
    std::map<std::string, std::map<std::string, std::pair<Kind, std::string>>> known_;
};

// The name a host path is put under: its last element ("dir/" and "dir/."
// are "dir").
std::string name_of_host_path(const std::string& host) {
    hostfs::path p = hostfs::path(host).lexically_normal();
    if (p.filename().empty()) p = p.parent_path();
    if (p.filename() == "." || p.filename() == "..") {
        std::error_code error;
        p = hostfs::absolute(p, error).lexically_normal();
        if (p.filename().empty()) p = p.parent_path();
    }
    const std::string name = p.filename().string();
    if (name.empty() || name == "." || name == ".." || name == "/") fail(host, "it has no name to take in the image");
    return name;
}

// ---- get ------------------------------------------------------------------------------

// Why an image name may not become a host name under the target folder, or
// nullptr when it may. The image's names are not trusted: a crafted long name
// can hold anything a 16-bit unit's low byte can.
const char* unsafe_host_name(const std::string& name) {
    if (name.empty()) return "its name is empty";
    if (name == "." || name == "..") return "its name is \".\" or \"..\"";
    for (unsigned char c : name) {
        if (c < 0x20 || c == 0x7F) return "its name holds a control character";
        if (c == '/') return "its name holds '/'";
    }
    return nullptr;
}

class Getter {
public:
    Getter(Progress& progress, const std::string& image) : progress_(progress) {
        if (stat(image.c_str(), &image_) != 0) image_ = {};
    }

    bool left_out() const { return left_out_; }

    void get_file(const ImagePath& source, const std::string& host, const EntryDetails& details) {
        struct stat st {};
        if (stat(host.c_str(), &st) == 0 && st.st_dev == image_.st_dev && st.st_ino == image_.st_ino) {
            fail(host, "it is the image being read");
        }
        // A link in the target folder is never followed out of it.
        const int fd = open(host.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd < 0) fail(host, host_error("cannot create it"));
        HostFile closer{fd};
        const std::uint8_t slot = file_open(source.library().c_str());
        if (slot == NO_SLOT) fail(source.shown(), "cannot open it: the image is damaged");
        std::uint64_t total = 0;
        for (std::uint32_t got; (got = file_read(slot, buffer.data(), static_cast<std::uint32_t>(buffer.size()))) > 0;) {
            if (!write_all(fd, got)) {
                file_close(slot);
                fail(host, host_error("cannot write it"));
            }
            total += got;
            progress_.advance(got);
        }
        file_close(slot);
        if (total != details.size) {
            fail(source.shown(), "reads end after " + grouped(total) + " of its " + grouped(details.size) +
                                     " bytes: the image is damaged");
        }
        std::time_t when = 0;
        if (host_time_of(details.modified_date, details.modified_time, when)) {
            const timespec times[2] = {{when, 0}, {when, 0}};
            futimens(fd, times);
        }
        if (closer.release() != 0) fail(host, host_error("cannot write it"));
    }

    void get_folder(const ImagePath& source, const std::string& host, const EntryDetails& details) {
        if (mkdir(host.c_str(), 0777) != 0) {
            struct stat st {};
            if (errno != EEXIST || lstat(host.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
                fail(host, errno == EEXIST ? "it exists and is not a folder" : host_error("cannot make it"));
            }
        }
        get_contents(source, host);
        std::time_t when = 0;
        if (host_time_of(details.modified_date, details.modified_time, when)) {
            const timespec times[2] = {{when, 0}, {when, 0}};
            utimensat(AT_FDCWD, host.c_str(), times, AT_SYMLINK_NOFOLLOW);
        }
    }

    void get_contents(const ImagePath& folder, const std::string& host) {
        budget_.enter(folder);
        for (const Listed& e : list_folder(folder)) {
            const ImagePath child = folder.child(e.name);
            if (const char* why = unsafe_host_name(e.name)) {
                warn(child.shown(), std::string("left out: ") + why);
                left_out_ = true;
                continue;
            }
            const std::string target = host + "/" + e.name;
            if (e.is_folder()) {
                get_folder(child, target, e.details);
            } else {
                get_file(child, target, e.details);
            }
        }
    }

private:
    struct HostFile {
        int fd;
        ~HostFile() {
            if (fd >= 0) close(fd);
        }
        int release() {
            const int status = close(fd);
            fd = -1;
            return status;
        }
    };

    static bool write_all(int fd, std::size_t count) {
        const std::uint8_t* at = buffer.data();
        while (count > 0) {
            const ssize_t n = write(fd, at, count);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            at += n;
            count -= static_cast<std::size_t>(n);
        }
        return true;
    }

    Progress& progress_;
    struct stat image_ {};
    FolderBudget budget_;
    bool left_out_ = false;
};

// The bytes the files under `folder` hold, for the progress bar.
std::uint64_t image_bytes(const ImagePath& folder, FolderBudget& budget) {
    budget.enter(folder);
    std::uint64_t total = 0;
    for (const Listed& e : list_folder(folder)) {
        total += e.is_folder() ? image_bytes(folder.child(e.name), budget) : e.details.size;
    }
    return total;
}

// The entry `path` names, as its folder lists it: the name as stored (the
// path may give it in another case, or by its 8.3 alias) and its details.
Listed find_listed(const ImagePath& path) {
    const EntryDetails details = stat_entry(path);
    Listed found{path.name(), details};
    const std::string wanted = folded(path.name());
    for (Listed& e : list_folder(path.parent())) {
        if (folded(e.name) == wanted) return e;
    }
    return found;
}

}  // namespace

int run_put(const VolumeChoice& choice, const std::vector<std::string>& host_paths, const std::string& path) {
    open_volume(choice, false);
    buffer.resize(CHUNK);
    const ImagePath destination = parse_image_path(path);
    const Kind kind = kind_of(destination);
    std::vector<ImagePath> targets;
    for (const std::string& host : host_paths) {
        if (kind == Kind::FOLDER) {
            targets.push_back(destination.child(name_of_host_path(host)));
        } else if (host_paths.size() == 1) {
            if (kind_of(destination.parent()) != Kind::FOLDER) fail(destination.parent().shown(), "no such folder");
            targets.push_back(destination);
        } else {
            fail(destination.shown(), "no such folder");
        }
    }
    std::uint64_t total = 0;
    for (const std::string& host : host_paths) {
        HostAncestors ancestors;
        total += host_bytes(host, ancestors);
    }
    {
        Progress progress(total);
        Putter putter(progress, choice.image);
        for (std::size_t i = 0; i < host_paths.size(); ++i) putter.put(host_paths[i], targets[i], false);
    }
    close_image();
    return 0;
}

int run_build(const VolumeChoice& choice, const std::string& host_dir, std::uint64_t size, const MkfsOptions& options) {
    struct stat st {};
    if (stat(host_dir.c_str(), &st) != 0) fail(host_dir, host_error("cannot read it"));
    if (!S_ISDIR(st.st_mode)) fail(host_dir, "it is not a folder");
    HostAncestors ancestors;
    const std::uint64_t total = host_bytes(host_dir, ancestors);
    make_volume(choice, size, options);
    buffer.resize(CHUNK);
    {
        Progress progress(total);
        Putter putter(progress, choice.image);
        putter.put_contents(host_dir, ImagePath{}, true);
    }
    close_image();
    return 0;
}

int run_get(const VolumeChoice& choice, const std::vector<std::string>& paths, const std::string& host_dir) {
    open_volume(choice, true);
    buffer.resize(CHUNK);
    std::vector<ImagePath> sources;
    std::vector<Listed> entries;
    for (const std::string& text : paths) {
        sources.push_back(parse_image_path(text));
        if (sources.back().is_root()) {
            entries.push_back(Listed{"", EntryDetails{}});
            entries.back().details.attr = ATTR_DIRECTORY;
        } else {
            entries.push_back(find_listed(sources.back()));
            if (const char* why = unsafe_host_name(entries.back().name)) fail(sources.back().shown(), why);
        }
    }
    if (mkdir(host_dir.c_str(), 0777) != 0 && errno != EEXIST) fail(host_dir, host_error("cannot make it"));
    struct stat st {};
    if (stat(host_dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) fail(host_dir, "it is not a folder");

    std::uint64_t total = 0;
    if (isatty(STDERR_FILENO) == 1) {
        for (std::size_t i = 0; i < sources.size(); ++i) {
            FolderBudget budget;
            total += entries[i].is_folder() ? image_bytes(sources[i], budget) : entries[i].details.size;
        }
    }
    bool left_out = false;
    {
        Progress progress(total);
        Getter getter(progress, choice.image);
        for (std::size_t i = 0; i < sources.size(); ++i) {
            if (sources[i].is_root()) {
                getter.get_contents(sources[i], host_dir);
            } else if (entries[i].is_folder()) {
                getter.get_folder(sources[i], host_dir + "/" + entries[i].name, entries[i].details);
            } else {
                getter.get_file(sources[i], host_dir + "/" + entries[i].name, entries[i].details);
            }
        }
        left_out = getter.left_out();
    }
    close_image();
    return left_out ? 1 : 0;
}

}  // namespace fat16img
