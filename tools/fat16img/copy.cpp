// fat16img: copies between the host and the image: put, get and build.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <span>
#include <vector>

#include "tool.h"

using namespace fat16;
namespace hostfs = std::filesystem;

namespace fat16img {

namespace {

// Large transfers: the library takes and gives any count in one call. Not
// cleared: only what a read put there is used, and a page never touched
// costs nothing (a small file's copy touches only what it needs).
constexpr std::size_t CHUNK = 1 << 20;
std::unique_ptr<std::uint8_t[]> buffer_bytes;
std::span<std::uint8_t> buffer;

void make_buffer() {
    if (buffer_bytes) return;
    buffer_bytes = std::make_unique_for_overwrite<std::uint8_t[]>(CHUNK);
    buffer = std::span(buffer_bytes.get(), CHUNK);
}

// The window a file being put is written through: every write ends with a
// write-back of the window's sectors and of the entry's size, so a larger
// one takes fewer; a small file's is no larger than the file.
constexpr std::uint32_t PUT_WINDOW_BYTES = 64 * 1024;
std::array<std::uint8_t, PUT_WINDOW_BYTES> put_window;

std::span<std::uint8_t> write_window(std::uint64_t size) {
    const std::uint64_t whole = std::max<std::uint64_t>(SECTOR_SIZE, (size + SECTOR_SIZE - 1) / SECTOR_SIZE * SECTOR_SIZE);
    return std::span(put_window).first(static_cast<std::size_t>(std::min<std::uint64_t>(whole, PUT_WINDOW_BYTES)));
}

std::string host_error(const std::string& doing) { return doing + ": " + std::strerror(errno); }

// ---- put ------------------------------------------------------------------------------

// Folders by device and inode, so that a link back to a folder being copied
// is seen as a loop rather than followed for ever.
using HostAncestors = std::vector<std::pair<dev_t, ino_t>>;

// The prefix of the entries put writes its new copies under; one left by a
// killed run is removed by the next put into its folder.
constexpr std::string_view PARTIAL_PREFIX = ".fat16img-partial-";

// What a host path is to a copy: the links it may follow lead into the tree
// being copied (`root`, resolved), unless every link is to be followed.
class LinkPolicy {
public:
    LinkPolicy(const std::string& root, bool follow_all) : follow_all_(follow_all) {
        std::error_code error;
        root_ = hostfs::weakly_canonical(root, error);
        if (error) root_ = root;
    }

    // Where `path` (a link) leads when it may be followed; nullptr and the
    // reason otherwise.
    const char* refuse(const std::string& path) const {
        std::error_code error;
        const hostfs::path target = hostfs::canonical(path, error);
        if (error) return "it is a link that leads nowhere (or round a loop): left out";
        if (follow_all_) return nullptr;
        const auto [r, t] = std::mismatch(root_.begin(), root_.end(), target.begin(), target.end());
        if (r != root_.end()) return "it is a link that leads outside the tree being copied: left out (-L follows it)";
        return nullptr;
    }

private:
    hostfs::path root_;
    bool follow_all_;
};

// The host file `path` is taken as: the link's target when the policy
// follows it. False, with a warning, when it is left out.
bool host_entry(const std::string& path, const LinkPolicy* links, struct stat& st) {
    if (lstat(path.c_str(), &st) != 0) {
        warn(path, host_error("cannot read it") + ": left out");
        return false;
    }
    if (S_ISLNK(st.st_mode)) {
        if (links != nullptr) {
            if (const char* why = links->refuse(path)) {
                warn(path, why);
                return false;
            }
        }
        if (stat(path.c_str(), &st) != 0) {
            warn(path, "it is a link that leads nowhere: left out");
            return false;
        }
    }
    return true;
}

// The bytes of the regular files under `path` reached without following a
// link: what the progress bar counts, and a floor on what the tree needs.
void host_bytes(const std::string& path, const LinkPolicy& links, std::uint64_t cluster_bytes, std::uint64_t& bytes,
                std::uint64_t& clusters, HostAncestors& ancestors) {
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) return;
    if (S_ISLNK(st.st_mode) && (links.refuse(path) != nullptr || stat(path.c_str(), &st) != 0)) return;
    if (S_ISREG(st.st_mode)) {
        bytes += static_cast<std::uint64_t>(st.st_size);
        if (cluster_bytes != 0) clusters += (static_cast<std::uint64_t>(st.st_size) + cluster_bytes - 1) / cluster_bytes;
        return;
    }
    if (!S_ISDIR(st.st_mode)) return;
    const std::pair<dev_t, ino_t> id{st.st_dev, st.st_ino};
    if (std::find(ancestors.begin(), ancestors.end(), id) != ancestors.end()) return;
    ancestors.push_back(id);
    std::error_code error;
    for (hostfs::directory_iterator it(path, error), end; !error && it != end; it.increment(error)) {
        host_bytes(it->path().string(), links, cluster_bytes, bytes, clusters, ancestors);
    }
    ancestors.pop_back();
}

// The names in a host folder, sorted; of two that FAT takes for one name
// (they differ only in case) the second is left out with a warning.
std::vector<std::string> host_names(const std::string& folder) {
    std::vector<std::string> names;
    std::error_code error;
    for (hostfs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        names.push_back(it->path().filename().string());
    }
    if (error) {
        errno = error.value();
        warn(folder, host_error("cannot read the folder") + ": what it holds is left out");
        return {};
    }
    std::sort(names.begin(), names.end());
    std::map<std::string, std::string> seen;
    std::vector<std::string> kept;
    for (const std::string& name : names) {
        const auto [it, fresh] = seen.emplace(folded(name), name);
        if (!fresh) {
            warn(folder + "/" + name,
                 "FAT takes it for the same name as \"" + it->second + "\" (case is not kept apart): left out");
            continue;
        }
        kept.push_back(name);
    }
    return kept;
}

class Putter {
public:
    Putter(Progress& progress, const std::string& image, const LinkPolicy& links)
        : progress_(progress), links_(links) {
        if (stat(image.c_str(), &image_) != 0) image_ = {};
    }

    // `fresh_parent`: the target's folder was made by this run and holds only
    // what the run put there, so no entry can hold the target's name yet.
    // `named`: the host path was named on the command line, where a link is
    // always followed.
    void put(const std::string& host, const ImagePath& target, bool fresh_parent, bool named = false) {
        struct stat st {};
        if (named) {
            if (stat(host.c_str(), &st) != 0) fail(host, host_error("cannot read it"));
        } else if (!host_entry(host, &links_, st)) {
            return;
        }
        if (const std::string why = storable_problem(target); !why.empty()) {
            warn(host, why + ": left out");
            return;
        }
        if (S_ISDIR(st.st_mode)) {
            put_folder(host, st, target, fresh_parent);
        } else if (S_ISREG(st.st_mode)) {
            put_file(host, st, target, fresh_parent);
        } else {
            const char* what = S_ISFIFO(st.st_mode)                        ? "a FIFO"
                               : S_ISSOCK(st.st_mode)                      ? "a socket"
                               : S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode) ? "a device"
                                                                            : "neither a file nor a folder";
            warn(host, std::string("it is ") + what + ", which FAT cannot hold: left out");
        }
    }

    void put_contents(const std::string& host, const ImagePath& folder, bool fresh) {
        for (const std::string& name : host_names(host)) put(host + "/" + name, folder.child(name), fresh);
    }

    // The whole content of the host folder `host` into `folder`, which this
    // run made: a link inside back to `host` is a loop.
    void put_tree_contents(const std::string& host, const ImagePath& folder) {
        struct stat st {};
        if (stat(host.c_str(), &st) == 0) ancestors_.emplace_back(st.st_dev, st.st_ino);
        put_contents(host, folder, true);
        ancestors_.clear();
    }

private:
    void put_folder(const std::string& host, const struct stat& st, const ImagePath& target, bool fresh_parent) {
        const std::pair<dev_t, ino_t> id{st.st_dev, st.st_ino};
        if (std::find(ancestors_.begin(), ancestors_.end(), id) != ancestors_.end()) {
            warn(host, "it is a link to a folder that holds it (a loop): left out");
            return;
        }
        bool fresh = false;
        std::string stored;
        const Kind kind = existing(target, fresh_parent, stored);
        if (kind == Kind::FILE) fail(target.shown(), "a file holds that name");
        const ImagePath made = target.parent().child(stored);
        if (kind == Kind::NONE) {
            stamp_with(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
            if (const Status status = volume().make_folder(made.library()); !status.ok()) {
                fail(made.shown(), why(status, Doing::MAKING, made.parent().shown()));
            }
            remember(made, Kind::FOLDER);
            fresh = true;
        }
        ancestors_.push_back(id);
        put_contents(host, made, fresh);
        ancestors_.pop_back();
    }

    void put_file(const std::string& host, const struct stat& st, const ImagePath& given, bool fresh_parent) {
        std::string stored;
        if (st.st_dev == image_.st_dev && st.st_ino == image_.st_ino) {
            warn(host, "it is the image being written: left out");
            return;
        }
        const Kind kind = existing(given, fresh_parent, stored);
        // A file replaced keeps the name it had.
        const ImagePath target = given.parent().child(stored);
        if (kind == Kind::FOLDER) fail(target.shown(), "a folder holds that name");
        const int fd = open(host.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
        if (fd < 0) {
            warn(host, host_error("cannot open it") + ": left out");
            return;
        }
        HostFile closer{fd};
        // A replacement is written whole under a name of its own first, and
        // takes the old file's place in one entry write only then: a failed
        // or killed run leaves the old file or the new one, never neither.
        const ImagePath written =
            kind == Kind::FILE ? target.parent().child(std::string(PARTIAL_PREFIX) + std::to_string(getpid())) : target;
        if (path_units(written.library()) > PATH_LIMIT_UNITS) {
            fail(target.shown(), "the folder's path leaves no room for the new copy's name beside the old file "
                                 "(remove the old file first)");
        }
        // The entry and every write take the host file's modification time.
        stamp_with(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
        if (const Status created = volume().create_file(written.library()); !created.ok()) {
            fail(written.shown(), why(created, Doing::MAKING, written.parent().shown()));
        }
        if (kind == Kind::NONE) remember(target, Kind::FILE);
        File file;
        const Status opened = file.open(volume(), written.library(), write_window(static_cast<std::uint64_t>(st.st_size)));
        if (!opened.ok()) give_up(written, file, why(opened, Doing::OPENING, "the new file"), false);
        for (;;) {
            const ssize_t got = read(fd, buffer.data(), buffer.size());
            if (got < 0) {
                if (errno == EINTR) continue;
                give_up(written, file, host_error("cannot read " + host) + ": left out", true);
                if (kind == Kind::NONE) remember(target, Kind::NONE);
                return;
            }
            if (got == 0) break;
            const Status put = file.write(std::span(buffer).first(static_cast<std::size_t>(got)));
            if (!put.ok()) {
                std::string reason = why(put, Doing::WRITING);
                if (put == Error::volume_full && kind == Kind::FILE) {
                    reason += " (the new copy is written beside the old one, which stays)";
                }
                give_up(written, file, reason, false);
            }
            progress_.advance(static_cast<std::uint64_t>(got));
        }
        // The close stores what the writes gathered: its failure is theirs.
        if (const Status closed = file.close(); !closed.ok()) give_up(written, file, why(closed, Doing::WRITING), false);
        if (kind == Kind::FILE) {
            if (const Status replaced = volume().replace(written.library(), target.library()); !replaced.ok()) {
                static_cast<void>(volume().remove_file(written.library()));
                fail(target.shown(), why(replaced, Doing::REPLACING));
            }
        }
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
        if (it == known_.end()) return;
        if (kind == Kind::NONE) {
            it->second.erase(folded(target.name()));
        } else {
            it->second[folded(target.name())] = {kind, target.name()};
        }
    }

    const std::map<std::string, std::pair<Kind, std::string>>& names_in(const ImagePath& folder) {
        const std::string key = folded(folder.library());
        auto it = known_.find(key);
        if (it == known_.end()) {
            std::map<std::string, std::pair<Kind, std::string>> names;
            std::vector<Listed> partial;
            std::map<std::uint32_t, std::string> file_by_chain;
            for (const Listed& e : list_folder(folder)) {
                if (!e.is_folder() && std::string_view(e.name).substr(0, PARTIAL_PREFIX.size()) == PARTIAL_PREFIX) {
                    partial.push_back(e);
                    continue;
                }
                if (!e.is_folder() && e.details.first_cluster != 0) file_by_chain[e.details.first_cluster] = e.name;
                names[folded(e.name)] = {e.is_folder() ? Kind::FOLDER : Kind::FILE, e.name};
            }
            // What a killed run left half-written. A replace killed after it
            // gave the old file the new chain, but before the new copy's name
            // went, left both naming that chain: the replace is finished (the
            // copy's name goes, the chain stays). Anything else nothing names.
            for (const Listed& e : partial) {
                const auto sharer = file_by_chain.find(e.details.first_cluster);
                if (e.details.first_cluster != 0 && sharer != file_by_chain.end()) {
                    static_cast<void>(volume().replace(folder.child(e.name).library(),
                                                       folder.child(sharer->second).library()));
                } else {
                    static_cast<void>(volume().remove_file(folder.child(e.name).library()));
                }
            }
            it = known_.emplace(key, std::move(names)).first;
        }
        return it->second;
    }

    // A file that is not whole is taken out again, so that the image holds
    // only whole copies. `go_on`: the run goes on without it.
    void give_up(const ImagePath& written, File& file, const std::string& reason, bool go_on) {
        static_cast<void>(file.close());
        static_cast<void>(volume().remove_file(written.library()));
        if (!go_on) fail(written.shown(), reason);
        warn(written.shown(), reason);
    }

    struct HostFile {
        int fd;
        ~HostFile() { close(fd); }
    };

    Progress& progress_;
    const LinkPolicy& links_;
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

// Whether `path` resolves to the very folder a listing showed: a crafted
// folder can show two entries under one name, and each is copied as itself
// or not at all. (Files are opened by their entry's place.)
bool resolves_to(const ImagePath& path, const EntryDetails& listed) {
    const Result<EntryDetails> details = volume().stat(path.library());
    return details.ok() && details->entry_sector == listed.entry_sector && details->entry_offset == listed.entry_offset;
}

class Getter {
public:
    Getter(Progress& progress, const std::string& image) : progress_(progress) {
        if (stat(image.c_str(), &image_) != 0) image_ = {};
    }

    // Copies one entry; a failure is reported, what was made of it on the
    // host is removed, and the copy goes on with the next entry.
    void get(const ImagePath& source, const std::string& host, const EntryDetails& details, bool check_position) {
        try {
            if ((details.attr & ATTR_DIRECTORY) != 0) {
                if (check_position && !resolves_to(source, details)) {
                    fail(source.shown(), "another entry of its folder shows the same name");
                }
                get_folder(source, host, details);
            } else {
                get_file(source, host, details);
            }
        } catch (const Failure& f) {
            warn(f.what, f.why + ": left out");
        }
    }

    void get_contents(const ImagePath& folder, const std::string& host) {
        budget_.enter(folder);
        std::vector<Listed> entries;
        try {
            entries = list_folder(folder);
        } catch (const Failure& f) {
            warn(f.what, f.why + ": what it holds is left out");
            return;
        }
        // A damaged folder can show two entries under one name: the first is
        // copied, the others would land on its host file.
        std::set<std::string> shown;
        for (const Listed& e : entries) {
            const ImagePath child = folder.child(e.name);
            if (const char* why = unsafe_host_name(e.name)) {
                warn(child.shown(), std::string("left out: ") + why);
                continue;
            }
            if (!shown.insert(folded(e.name)).second) {
                warn(child.shown(), "another entry of its folder shows the same name: left out");
                continue;
            }
            get(child, host + "/" + e.name, e.details, true);
        }
    }

private:
    void get_file(const ImagePath& source, const std::string& host, const EntryDetails& details) {
        struct stat st {};
        if (stat(host.c_str(), &st) == 0 && st.st_dev == image_.st_dev && st.st_ino == image_.st_ino) {
            fail(host, "it is the image being read");
        }
        // A link in the target folder is never followed out of it.
        const int fd = open(host.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd < 0) fail(host, host_error("cannot create it"));
        HostFile closer{fd, host};
        // By the entry's place, not its name: the very entry the folder listed.
        File file;
        const Status opened = file.open_listed(volume(), details, read_window(details.size));
        if (!opened.ok()) fail(source.shown(), why(opened, Doing::OPENING));
        std::uint64_t total = 0;
        Status stopped;
        for (;;) {
            const Result<std::uint32_t> got = file.read(buffer);
            if (!got.ok()) stopped = got.status();
            if (!got.ok() || *got == 0) break;
            if (!write_all(fd, *got)) fail(host, host_error("cannot write it"));
            total += *got;
            progress_.advance(*got);
        }
        static_cast<void>(file.close());
        if (total != details.size) {
            fail(source.shown(), "reads end after " + grouped(total) + " of its " + grouped(details.size) +
                                     " bytes: " + why(stopped, Doing::READING));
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

    // The host file being written: removed again unless it was completed.
    struct HostFile {
        int fd;
        std::string path;
        ~HostFile() {
            if (fd < 0) return;
            close(fd);
            unlink(path.c_str());
        }
        int release() {
            const int status = close(fd);
            fd = -1;
            if (status != 0) unlink(path.c_str());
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
    for (Listed& e : list_folder(path.parent())) {
        if (e.details.entry_sector == details.entry_sector && e.details.entry_offset == details.entry_offset) return e;
    }
    return found;
}

}  // namespace

int run_put(const VolumeChoice& choice, const std::vector<std::string>& host_paths, const std::string& path,
            bool follow_links) {
    open_volume(choice, false);
    make_buffer();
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
    std::vector<LinkPolicy> policies;
    std::uint64_t total = 0;
    for (const std::string& host : host_paths) {
        policies.emplace_back(host, follow_links);
        HostAncestors ancestors;
        std::uint64_t clusters = 0;
        host_bytes(host, policies.back(), 0, total, clusters, ancestors);
    }
    {
        Progress progress(total);
        for (std::size_t i = 0; i < host_paths.size(); ++i) {
            Putter putter(progress, choice.image, policies[i]);
            putter.put(host_paths[i], targets[i], false, true);
        }
    }
    close_image();
    return 0;
}

namespace {

// The image a build fills beside an existing one: removed again unless it
// took the old one's place.
struct NewImage {
    std::string path;
    bool placed = false;
    ~NewImage() {
        if (path.empty() || placed) return;
        try {
            close_image();
        } catch (const Failure&) {
        }
        unlink(path.c_str());
    }
};

// A lock on the image a build replaces, held until the new one has taken its
// place, so that no other writer works on it meanwhile.
struct HeldImage {
    int fd = -1;
    ~HeldImage() {
        if (fd >= 0) close(fd);
    }
};

std::string bytes_text(std::uint64_t bytes) { return grouped(bytes) + " bytes"; }

// Removes what a killed build left at `path`, unless another build is
// filling it now (it holds the file's lock).
void remove_stale(const std::string& path, const std::string& image) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) return;
    const bool busy = flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    close(fd);
    if (busy) fail(image, "the image is in use by another process (a build is making it)");
    unlink(path.c_str());
}

}  // namespace

int run_build(const VolumeChoice& choice, const std::string& host_dir, std::uint64_t size, const MkfsOptions& options,
              bool follow_links) {
    struct stat st {};
    if (stat(host_dir.c_str(), &st) != 0) fail(host_dir, host_error("cannot read it"));
    if (!S_ISDIR(st.st_mode)) fail(host_dir, "it is not a folder");
    label_for(options.label);
    const LinkPolicy links(host_dir, follow_links);

    // What the files alone take, at the cluster size the volume will have:
    // a floor on what the tree needs, checked before anything is touched.
    const auto need = [&](std::uint32_t cluster_bytes, std::uint64_t& bytes) {
        HostAncestors ancestors;
        std::uint64_t clusters = 0;
        bytes = 0;
        host_bytes(host_dir, links, cluster_bytes, bytes, clusters, ancestors);
        return clusters;
    };

    struct stat old {};
    const bool exists = stat(choice.image.c_str(), &old) == 0;
    bool in_place = false;
    if (exists) {
        if (S_ISBLK(old.st_mode)) {
            in_place = true;
        } else {
            open_image(choice.image, true);
            PartitionTable table{};
            in_place = choose_partition(choice, true, table) >= 0;
            close_image();
        }
    } else if (choice.partition != 0) {
        fail(choice.image, "it does not exist, so it holds no partition table (--partition N)");
    }

    std::uint64_t total = 0;
    if (in_place) {
        // A partition (or a device) is formatted where it lies; the tree is
        // refused first when its files alone need more clusters than there
        // are sectors to hold them.
        const std::uint64_t sectors = size / SECTOR_SIZE;
        if (sectors != 0) {
            const std::uint32_t cluster_bytes =
                options.cluster_bytes != 0 ? options.cluster_bytes
                                           : vol_default_cluster_sectors(static_cast<std::uint32_t>(
                                                 std::min<std::uint64_t>(sectors, 0xFFFFFFFFu))) * SECTOR_SIZE;
            if (cluster_bytes != 0 && need(cluster_bytes, total) * cluster_bytes > sectors * SECTOR_SIZE) {
                fail(host_dir, "its files need more than the " + bytes_text(size) + " of the volume; nothing was changed");
            }
        }
        make_volume(choice, size, options);
    } else {
        // A regular file: the new image is made and filled beside the old
        // one (beside a link's target), and takes its place only when whole.
        std::string target = choice.image;
        HeldImage held;
        if (exists) {
            std::error_code error;
            target = hostfs::canonical(choice.image, error).string();
            if (error) fail(choice.image, "cannot find the file it names: " + error.message());
            held.fd = open(target.c_str(), O_RDONLY | O_CLOEXEC);
            if (held.fd < 0) fail(choice.image, host_error("cannot open it"));
            if (flock(held.fd, LOCK_EX | LOCK_NB) != 0) {
                fail(choice.image, errno == EWOULDBLOCK ? "the image is in use by another process"
                                                        : host_error("cannot lock it"));
            }
        }
        NewImage fresh{target + ".fat16img-new"};
        remove_stale(fresh.path, choice.image);
        make_new_volume(choice.image, fresh.path, size, options);
        const Result<VolumeInfo> described = volume().describe();
        if (!described.ok()) fail(choice.image, why(described.status(), Doing::DESCRIBING, "the new volume"));
        const VolumeInfo& info = *described;
        const std::uint32_t cluster_bytes = info.sectors_per_cluster * SECTOR_SIZE;
        if (need(cluster_bytes, total) > info.free_clusters) {
            fail(host_dir, "its files need more than the " + bytes_text(std::uint64_t{info.free_clusters} * cluster_bytes) +
                               " the volume holds; nothing was changed");
        }
        make_buffer();
        {
            Progress progress(total);
            Putter putter(progress, choice.image, links);
            putter.put_tree_contents(host_dir, ImagePath{});
        }
        close_image();
        if (exists) {
            // The new image takes the old one's mode and, where allowed, its owner.
            chmod(fresh.path.c_str(), old.st_mode & 07777);
            if (chown(fresh.path.c_str(), old.st_uid, old.st_gid) != 0) {
                // Only root may give a file away; the mode is kept all the same.
            }
        }
        if (rename(fresh.path.c_str(), target.c_str()) != 0) fail(choice.image, host_error("cannot replace it"));
        fresh.placed = true;
        sync_folder_of(target);
        return 0;
    }
    make_buffer();
    {
        Progress progress(total);
        Putter putter(progress, choice.image, links);
        putter.put_tree_contents(host_dir, ImagePath{});
    }
    close_image();
    return 0;
}

int run_get(const VolumeChoice& choice, const std::vector<std::string>& paths, const std::string& host_dir) {
    open_volume(choice, true);
    make_buffer();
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
    {
        Progress progress(total);
        Getter getter(progress, choice.image);
        for (std::size_t i = 0; i < sources.size(); ++i) {
            if (sources[i].is_root()) {
                getter.get_contents(sources[i], host_dir);
            } else {
                getter.get(sources[i], host_dir + "/" + entries[i].name, entries[i].details, false);
            }
        }
    }
    close_image();
    return 0;
}

}  // namespace fat16img
