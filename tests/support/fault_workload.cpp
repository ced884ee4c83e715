#include "fault_workload.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string_view>

#include <fcntl.h>
#include <unistd.h>

#include "host_device.h"
#include "fat16.h"
#include "volume.h"

namespace fat16::test::fault {

namespace {

std::string upper(std::string s) {
    for (char& c : s) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return s;
}

// "C:\A\B" -> "C:\A"; "C:\A" -> "C:\".
std::string parent_of(const std::string& path) {
    const auto p = path.rfind('\\');
    if (p == std::string::npos) return {};
    return p <= 2 ? path.substr(0, 3) : path.substr(0, p);
}
std::string leaf_of(const std::string& path) {
    const auto p = path.rfind('\\');
    return p == std::string::npos ? path : path.substr(p + 1);
}
bool is_within(const std::string& path, const std::string& dir) {
    const std::string d = upper(dir), p = upper(path);
    return p.size() > d.size() && p.compare(0, d.size(), d) == 0 && p[d.size()] == '\\';
}

// ---- the workload ------------------------------------------------------------

struct Step {
    enum Kind { MakeDir, RemoveDir, Create, Write, Rename, Delete } kind;
    std::string path;                // full path, "C:\..."
    std::string new_name;            // Rename: the new last element
    std::vector<std::uint8_t> data;  // Write: bytes appended to the file
    std::uint32_t chunk = 0;         // Write: bytes per file_write call
    bool sync_each = false;          // Write: each call is followed by file_sync, as the programs' file_write does

    // The full path a rename gives the file, as the library stores it.
    std::string renamed_path() const { return parent_of(path) + (parent_of(path).size() == 3 ? "" : "\\") + upper(new_name); }
    // Paths whose state this step changes (a rename changes two).
    std::vector<std::string> touched() const {
        if (kind == Rename) return {path, renamed_path()};
        return {path};
    }
    std::string describe() const {
        static const char* names[] = {"make folder", "remove folder", "create", "append", "rename", "delete"};
        std::string s = std::string(names[kind]) + " " + path;
        if (kind == Rename) s += " -> " + new_name;
        if (kind == Write) s += " (" + std::to_string(data.size()) + " bytes)";
        return s;
    }
};

// The script every sweep runs. `cluster_bytes` scales the files so that
// they cross cluster boundaries whatever the geometry; the folder that
// grows past its first cluster does so into clusters just released by a
// delete, which still hold that file's bytes.
std::vector<Step> make_workload(std::uint32_t cluster_bytes, bool grow_folder = true) {
    std::vector<Step> w;
    auto mk = [&](const char* p) { w.push_back({Step::MakeDir, p, {}, {}, 0}); };
    auto rmd = [&](const char* p) { w.push_back({Step::RemoveDir, p, {}, {}, 0}); };
    auto cr = [&](const char* p) { w.push_back({Step::Create, p, {}, {}, 0}); };
    auto wr = [&](const char* p, std::size_t n, std::uint32_t seed, std::uint32_t chunk, bool sync_each = false) {
        w.push_back({Step::Write, p, {}, pattern_bytes(n, seed), chunk, sync_each});
    };
    auto ren = [&](const char* p, const char* n) { w.push_back({Step::Rename, p, n, {}, 0}); };
    auto del = [&](const char* p) { w.push_back({Step::Delete, p, {}, {}, 0}); };

    const std::size_t c = cluster_bytes;
    mk("C:\\DOCS");
    mk("C:\\Long Folder Name");
    cr("C:\\DOCS\\A.TXT");
    wr("C:\\DOCS\\A.TXT", c + 700, 1, 900);  // crosses one cluster boundary
    cr("C:\\Long Folder Name\\a long file name.bin");
    wr("C:\\Long Folder Name\\a long file name.bin", 2 * c + 100, 2, 4096, true);
    cr("C:\\ROOT.DAT");
    wr("C:\\ROOT.DAT", 700, 3, 700);
    cr("C:\\DOCS\\EMPTY.TXT");
    wr("C:\\DOCS\\A.TXT", 1300, 4, 500, true);  // appends inside a partly filled sector
    ren("C:\\ROOT.DAT", "renamed root data.dat");
    cr("C:\\SCRATCH.TMP");
    wr("C:\\SCRATCH.TMP", c + 300, 5, 4096);
    del("C:\\SCRATCH.TMP");
    // Enough long names to carry DOCS past its first cluster, which it then
    // takes from the clusters SCRATCH.TMP left behind (on a geometry with
    // small clusters; large ones would need hundreds of entries).
    std::vector<std::string> names;
    const std::uint32_t slots_per_cluster = cluster_bytes / 32;
    for (std::uint32_t i = 0, slots = 4; grow_folder && slots <= slots_per_cluster + 2; ++i, slots += 3) {
        names.push_back("C:\\DOCS\\entry number " + std::to_string(i) + ".txt");
    }
    for (const auto& n : names) cr(n.c_str());
    if (!names.empty()) wr(names.back().c_str(), 900, 6, 4096);
    mk("C:\\GONE");
    cr("C:\\GONE\\X.BIN");
    wr("C:\\GONE\\X.BIN", 600, 7, 4096);
    del("C:\\GONE\\X.BIN");
    rmd("C:\\GONE");
    cr("C:\\Long Folder Name\\after.txt");
    wr("C:\\Long Folder Name\\after.txt", c / 2 + 10, 8, 4096);
    ren("C:\\DOCS\\A.TXT", "B.TXT");
    return w;
}

}  // namespace

// ---- the volumes it runs on ---------------------------------------------------

Template make_template(Geometry g, const TempDir& tmp) {
    Template t;
    if (g == Geometry::LibraryFormat) {
        TestVolume image;
        t.sectors = image.sectors();
        t.cluster_bytes = format_and_mount(image).sectors_per_cluster * SECTOR_SIZE;
        t.bytes.assign(image.data(), image.data() + std::size_t{FORMAT_CLEARED_SECTORS + 1} * SECTOR_SIZE);
    } else {
        mkfs_image(tmp / "template.img", 16384, 2);
        t.bytes = read_host_file(tmp / "template.img");
        t.sectors = static_cast<std::uint32_t>(t.bytes.size() / SECTOR_SIZE);
        t.cluster_bytes = 2 * SECTOR_SIZE;
    }
    return t;
}

void install(TestVolume& image, const Template& t) {
    std::memcpy(image.data(), t.bytes.data(), t.bytes.size());
    if (fs_init(image.v, test_mount_options()) != FS_OK) throw std::runtime_error("the template volume does not mount");
    image.reset_counts();
}

void restore(TestVolume& image, const Template& t) {
    const std::uint32_t kept = static_cast<std::uint32_t>(t.bytes.size() / SECTOR_SIZE);
    for (std::uint32_t s = 0; s < image.sectors(); ++s) {
        if (image.writes_of(s) == 0) continue;
        if (s < kept) std::memcpy(image.sector(s), t.bytes.data() + std::size_t{s} * SECTOR_SIZE, SECTOR_SIZE);
        else std::memset(image.sector(s), 0, SECTOR_SIZE);
    }
    TestDevice& dev = image.device();
    dev.power_cut_after = std::numeric_limits<std::uint64_t>::max();
    dev.fail_read_at = dev.fail_write_at = 0;
    dev.dropped_writes = 0;
    dev.pending = 0;
    image.v.fault = false;
    if (fs_init(image.v, test_mount_options()) != FS_OK) throw std::runtime_error("the template volume does not mount");
    image.reset_counts();
}

namespace {

// A folder is made to grow past its first cluster wherever that takes a few
// dozen entries, not hundreds.
std::vector<Step> workload_for(const Template& t) {
    return fault::make_workload(t.cluster_bytes, t.cluster_bytes <= 4096);
}

// ---- the state the workload should leave ----------------------------------------

struct Model {
    std::map<std::string, std::vector<std::uint8_t>> files;  // upper-case full path -> bytes
    std::set<std::string> dirs;                                 // upper-case full paths

    void apply(const Step& s) {
        const std::string p = upper(s.path);
        switch (s.kind) {
        case Step::MakeDir: dirs.insert(p); break;
        case Step::RemoveDir: dirs.erase(p); break;
        case Step::Create: files[p].clear(); break;
        case Step::Write: {
            auto& f = files[p];
            f.insert(f.end(), s.data.begin(), s.data.end());
            break;
        }
        case Step::Rename: {
            auto bytes = files[p];
            files.erase(p);
            files[upper(s.renamed_path())] = std::move(bytes);
            break;
        }
        case Step::Delete: files.erase(p); break;
        }
    }
};

// ---- running the workload under a fault ----------------------------------------------

// One library call as the runner saw it: whether the call reported success and
// whether the injected failure fell on one of its transfers.
struct CallRecord {
    std::string what;
    bool reported_ok;
    bool hit_fault;
};

struct RunResult {
    enum Status { Ok, Failed, Skipped };
    std::vector<Status> status;         // per step run
    std::vector<bool> step_hit_fault;   // per step run: the injected failure fell inside it
    std::vector<std::uint64_t> writes_after;  // per step run: the device's count of sector writes at its end
    std::vector<std::size_t> synced_bytes;    // per step run: the bytes of a Write that a sync settled
    std::vector<CallRecord> calls;
    std::vector<std::string> faults;    // library faults seen while running
    std::size_t steps_run = 0;
};

// Runs the script on the image's volume. `stop_after_write` ends the run
// with the step during which the device passed that many writes (a power
// cut: nothing after it happens). `skip_tainted` skips a step whose paths
// lie in or on a path touched by a step that failed (an application that
// gives up on what failed and carries on with the rest).
RunResult run_workload(const std::vector<Step>& steps, TestVolume& image,
                       std::optional<std::uint64_t> stop_after_write, bool skip_tainted) {
    VolumeState& v = image.v;
    const TestDevice& dev = image.device();
    RunResult r;
    std::vector<std::string> tainted;
    auto is_tainted = [&](const Step& s) {
        for (const auto& p : s.touched()) {
            for (const auto& t : tainted) {
                if (upper(p) == upper(t) || is_within(p, t) || is_within(t, p)) return true;
            }
        }
        // A step inside a folder that a failed step may have made or removed.
        for (const auto& t : tainted) {
            if (is_within(s.path, t)) return true;
        }
        return false;
    };

    for (const Step& s : steps) {
        if (stop_after_write && dev.writes > *stop_after_write) break;
        if (skip_tainted && is_tainted(s)) {
            r.status.push_back(RunResult::Skipped);
            r.step_hit_fault.push_back(false);
            r.writes_after.push_back(dev.writes);
            r.synced_bytes.push_back(0);
            ++r.steps_run;
            continue;
        }
        bool ok = true, hit = false;
        std::size_t synced = 0;
        // Calls a library operation; `good` says whether its result is a success.
        auto call = [&](const std::string& what, auto&& op) {
            const std::uint64_t r0 = dev.reads, w0 = dev.writes;
            const bool good = op();
            const bool h = (dev.fail_read_at != 0 && r0 < dev.fail_read_at && dev.reads >= dev.fail_read_at) ||
                           (dev.fail_write_at != 0 && w0 < dev.fail_write_at && dev.writes >= dev.fail_write_at);
            r.calls.push_back({what, good, h});
            if (h && good) r.faults.push_back(what + ": a failed transfer was reported as success");
            hit = hit || h;
            ok = ok && good;
            return good;
        };
        const char* p = s.path.c_str();
        switch (s.kind) {
        case Step::MakeDir: call("dir_make " + s.path, [&] { return dir_make(v, p) == FS_OK; }); break;
        case Step::RemoveDir: call("dir_remove " + s.path, [&] { return dir_remove(v, p) == FS_OK; }); break;
        case Step::Create: call("file_create " + s.path, [&] { return file_create(v, p) == FS_OK; }); break;
        case Step::Delete: call("file_delete " + s.path, [&] { return file_delete(v, p) == FS_OK; }); break;
        case Step::Rename:
            call("file_rename " + s.path, [&] { return file_rename(v, p, s.new_name.c_str()) == FS_OK; });
            break;
        case Step::Write: {
            TestFile slot;
            if (!call("file_open " + s.path, [&] { return slot.open(v, p) == FS_OK; })) break;
            if (call("file_seek " + s.path, [&] { return file_seek(slot, 0, 2) == FS_OK; })) {
                for (std::size_t at = 0; at < s.data.size(); at += s.chunk) {
                    const auto n = static_cast<std::uint32_t>(std::min<std::size_t>(s.chunk, s.data.size() - at));
                    if (!call("file_write " + s.path, [&] { return file_write(slot, s.data.data() + at, n) == n; })) break;
                    if (!s.sync_each) continue;
                    if (!call("file_sync " + s.path, [&] { return file_sync(slot) == FS_OK; })) break;
                    // Settled only while the power was on and the device kept nothing at risk.
                    if (dev.writes <= dev.power_cut_after && dev.pending == 0) synced = at + n;
                }
            }
            call("file_close " + s.path, [&] { return file_close(slot) == FS_OK; });
            break;
        }
        }
        r.status.push_back(ok ? RunResult::Ok : RunResult::Failed);
        r.step_hit_fault.push_back(hit);
        r.writes_after.push_back(dev.writes);
        r.synced_bytes.push_back(synced);
        ++r.steps_run;
        if (!ok) {
            for (const auto& t : s.touched()) tainted.push_back(t);
        }
    }
    return r;
}

// ---- checking the volume afterwards ---------------------------------------------

struct Found {
    std::map<std::string, std::vector<std::uint8_t>> files;  // upper-case path -> bytes read
    std::set<std::string> dirs;
};

// Mounts the volume afresh, walks the whole tree and reads every file to
// its end, all through the library. Problems go to `faults`.
Found read_back(VolumeState& v, std::vector<std::string>& faults) {
    Found f;
    if (fs_init(v, test_mount_options()) != FS_OK) {
        faults.push_back("the volume does not mount");
        return f;
    }
    std::vector<std::pair<std::string, std::uint8_t>> entries;
    std::array<char, ENTRY_TEXT_BYTES> text{};
    std::uint8_t attr = 0;
    WalkState walk;
    for (std::uint8_t resume = 0; walk_next(v, walk, EntryText(text), resume, attr) == FS_OK; resume = 1) {
        entries.emplace_back(upper(text.data()), attr);
        if (entries.size() > 10000) {
            faults.push_back("the walk does not end");
            return f;
        }
    }
    for (const auto& [path, a] : entries) {
        if (a & ATTR_DIRECTORY) {
            if (!f.dirs.insert(path).second) faults.push_back("the walk returns " + path + " twice");
            continue;
        }
        TestFile slot;
        if (slot.open(v, path) != FS_OK) {
            faults.push_back("cannot open " + path);
            continue;
        }
        std::uint32_t size = 0;
        file_size(slot, size);
        std::vector<std::uint8_t> bytes;
        std::vector<std::uint8_t> chunk(3000);
        for (;;) {
            const std::uint32_t n = file_read(slot, chunk.data(), static_cast<std::uint32_t>(chunk.size()));
            if (n == 0) break;
            bytes.insert(bytes.end(), chunk.begin(), chunk.begin() + n);
            if (bytes.size() > size) break;
        }
        file_close(slot);
        if (bytes.size() != size) {
            faults.push_back("reading " + path + " gives " + std::to_string(bytes.size()) +
                             " bytes of its " + std::to_string(size));
        }
        if (f.files.count(path) != 0) faults.push_back("the walk returns " + path + " twice");
        f.files[path] = std::move(bytes);
    }
    return f;
}

bool is_prefix(const std::vector<std::uint8_t>& part, const std::vector<std::uint8_t>& whole) {
    return part.size() <= whole.size() && std::equal(part.begin(), part.end(), whole.begin());
}

// Compares what the volume holds with `settled`, the state before `open_step`
// (the step the fault interrupted, if any), which may have happened in part:
// all but its first `open_synced` bytes, when it is a Write.
void compare(const Found& got, const Model& settled, const Step* open_step, std::size_t open_synced,
             std::vector<std::string>& faults) {
    std::set<std::string> open_paths;
    if (open_step != nullptr) {
        for (const auto& p : open_step->touched()) open_paths.insert(upper(p));
    }
    for (const auto& d : settled.dirs) {
        if (!open_paths.count(d) && !got.dirs.count(d)) faults.push_back("folder " + d + " is lost");
    }
    for (const auto& d : got.dirs) {
        if (settled.dirs.count(d)) continue;
        if (open_step && open_step->kind == Step::MakeDir && open_paths.count(d)) continue;
        faults.push_back("folder " + d + " appears from nowhere");
    }
    for (const auto& [p, bytes] : settled.files) {
        if (open_paths.count(p)) continue;
        auto it = got.files.find(p);
        if (it == got.files.end()) faults.push_back(p + " is lost");
        else if (it->second != bytes) faults.push_back(p + " does not hold its bytes");
    }
    for (const auto& [p, bytes] : got.files) {
        if (open_paths.count(p)) continue;
        if (!settled.files.count(p)) faults.push_back(p + " appears from nowhere");
    }
    if (open_step == nullptr) return;
    const std::string p = upper(open_step->path);
    auto have = [&](const std::string& q) { return got.files.count(q) != 0; };
    switch (open_step->kind) {
    case Step::MakeDir:
    case Step::RemoveDir:
        break;  // the folder may or may not be there; either is whole
    case Step::Create:
        if (have(p) && !got.files.at(p).empty()) faults.push_back(p + ", being created, is not empty");
        break;
    case Step::Write: {
        const auto& before = settled.files.at(p);
        auto after = before;
        after.insert(after.end(), open_step->data.begin(), open_step->data.end());
        if (!have(p)) faults.push_back(p + ", being appended to, is lost");
        else if (got.files.at(p).size() < before.size() || !is_prefix(got.files.at(p), after))
            faults.push_back(p + ", being appended to, holds bytes never written to it (" +
                             std::to_string(got.files.at(p).size()) + " bytes)");
        else if (got.files.at(p).size() < before.size() + open_synced)
            faults.push_back(p + ", being appended to, lost bytes a sync settled (" +
                             std::to_string(got.files.at(p).size()) + " bytes of " +
                             std::to_string(before.size() + open_synced) + ")");
        break;
    }
    case Step::Rename: {
        const std::string q = upper(open_step->renamed_path());
        const auto& bytes = settled.files.at(p);
        if (!have(p) && !have(q)) faults.push_back(p + ", being renamed, is under neither name");
        for (const auto& n : {p, q}) {
            if (have(n) && got.files.at(n) != bytes) faults.push_back(n + ", being renamed, lost its bytes");
        }
        break;
    }
    case Step::Delete:
        if (have(p) && got.files.at(p) != settled.files.at(p))
            faults.push_back(p + ", being deleted, does not hold its bytes");
        break;
    }
}

// ---- fsck.fat --------------------------------------------------------------------

// Writes sectors [0, used) of the image to a file the size of the whole
// image, leaving zero sectors as holes.
void save_used(MemoryImage& image, const std::filesystem::path& file, std::uint32_t used) {
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) throw std::runtime_error("cannot write " + file.string());
    static const std::array<std::uint8_t, SECTOR_SIZE> zeros{};
    for (std::uint32_t s = 0; s < used && s < image.sectors(); ++s) {
        if (std::memcmp(image.sector(s), zeros.data(), SECTOR_SIZE) == 0) continue;
        if (::pwrite(fd, image.sector(s), SECTOR_SIZE, static_cast<off_t>(s) * SECTOR_SIZE) != SECTOR_SIZE) {
            ::close(fd);
            throw std::runtime_error("cannot write " + file.string());
        }
    }
    const int rc = ::ftruncate(fd, static_cast<off_t>(image.size()));
    ::close(fd);
    if (rc != 0) throw std::runtime_error("cannot size " + file.string());
}

std::uint64_t hash_used(MemoryImage& image, std::uint32_t used) {
    return std::hash<std::string_view>{}(
        std::string_view(reinterpret_cast<const char*>(image.data()), std::size_t{used} * SECTOR_SIZE));
}

// fsck.fat names a path as "/DIR/NAME"; the library as "C:\DIR\NAME".
std::string fsck_path(const std::string& library_path) {
    std::string s = upper(library_path.substr(2));
    std::replace(s.begin(), s.end(), '\\', '/');
    return s;
}

// Reads fsck.fat -n's report and returns every complaint that is not one of
// the kinds of damage a cut during `open_step` may leave:
//  - lost clusters (a chain whose entry was never written or already gone);
//  - the FAT copies differing (the cut fell between the writes of two copies);
//  - the file being appended to holding a chain longer than its size needs
//    (its chain grows before its data and size are written);
//  - for a rename cut between its two entry writes, the old and the new entry
//    naming the same chain (the new entry is made before the old one is
//    removed, so the file is never without a name);
//  - long-name slots without their short entry, or cut off from the start of
//    their run, when the run of the entry being written or removed spans two
//    sectors and the cut fell between their writes.
std::vector<std::string> fsck_complaints(const std::string& output, const Step* open_step,
                                         bool power_cut = true) {
    std::vector<std::string> lines;
    {
        std::istringstream in(output);
        for (std::string line; std::getline(in, line);) lines.push_back(line);
    }
    std::vector<std::string> bad;
    std::set<std::string> open_fsck;
    std::vector<std::string> long_names;
    if (open_step) {
        for (const auto& p : open_step->touched()) {
            open_fsck.insert(fsck_path(p));
            long_names.push_back(upper(leaf_of(p)));
        }
    }
    const bool appending = open_step && open_step->kind == Step::Write;
    // A failed transfer leaves the rename time to take its new entry back; only
    // a cut can leave both.
    const bool renaming = open_step && open_step->kind == Step::Rename && power_cut;
    bool shared_seen = false;
    bool open_long_name = false;  // the open step writes or removes an entry with a long name
    for (const auto& n : long_names) {
        const auto dot = n.find('.');
        const auto base = n.substr(0, dot);
        if (n.find(' ') != std::string::npos || base.size() > 8 ||
            (dot != std::string::npos && n.size() - dot - 1 > 3))
            open_long_name = true;
    }  // fsck.fat reported the rename's two entries sharing a chain
    auto names_open_long_name = [&](const std::string& line) {
        // The text between the first pair of double quotes, a name or a piece of one.
        const auto a = line.find('"'), b = line.rfind('"');
        if (a == std::string::npos || b <= a) return false;
        const std::string piece = upper(line.substr(a + 1, b - a - 1));
        for (const auto& n : long_names) {
            if (!piece.empty() && n.find(piece) != std::string::npos) return true;
        }
        return false;
    };
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const std::string& l = lines[i];
        auto next_is = [&](std::string_view text) {
            return i + 1 < lines.size() && lines[i + 1].find(text) != std::string::npos;
        };
        if (classify_fsck_line(l) != FsckLine::COMPLAINT) continue;
        if (l.rfind("Orphaned long file name part", 0) == 0 && names_open_long_name(l)) {
            if (next_is("Auto-deleting")) ++i;
            continue;
        }
        // The same left-over slots, as fsck.fat sees them when a later entry
        // was made right behind them.
        if ((l.rfind("Unfinished long file name", 0) == 0 && names_open_long_name(l)) ||
            (l.rfind("Wrong checksum for long file name", 0) == 0 && names_open_long_name(l)) ||
            (l.rfind("A new long file name starts within an old one", 0) == 0 && open_long_name)) {
            while (i + 1 < lines.size() && lines[i + 1].rfind("  ", 0) == 0) ++i;
            continue;
        }
        if (l.rfind("Long filename fragment", 0) == 0 && names_open_long_name(l)) {
            while (i + 1 < lines.size() && lines[i + 1].rfind("  ", 0) == 0) ++i;
            continue;
        }
        if (l.rfind("/", 0) == 0) {
            // "/A  and" "/B" "  share clusters." ...
            if (l.size() > 5 && l.compare(l.size() - 5, 5, "  and") == 0 && i + 2 < lines.size() &&
                lines[i + 2].find("share clusters") != std::string::npos) {
                const std::string a = upper(l.substr(0, l.size() - 5)), b = upper(lines[i + 1]);
                if (renaming && open_fsck.count(a) && open_fsck.count(b)) {
                    shared_seen = true;
                    i += 2;
                    while (i + 1 < lines.size() && lines[i + 1].rfind("  ", 0) == 0) ++i;
                    continue;
                }
            }
            const std::string path = upper(l);
            // The messages about this path follow, indented.
            std::size_t j = i + 1;
            bool all_allowed = true;
            std::string what;
            for (; j < lines.size() && lines[j].rfind("  ", 0) == 0; ++j) {
                const std::string& m = lines[j];
                what += m + " ";
                const bool longer_chain = m.find("cluster chain length is >") != std::string::npos;
                const bool truncating = m.find("Truncating file to") != std::string::npos;
                const bool emptied = m.find("cluster chain length is 0 bytes") != std::string::npos;
                if ((longer_chain || truncating) && appending && open_fsck.count(path)) continue;
                // The second name of a renamed file's shared chain, as fsck.fat
                // truncates it after reporting the sharing.
                if ((emptied || truncating) && shared_seen && open_fsck.count(path)) continue;
                all_allowed = false;
            }
            if (!all_allowed) bad.push_back(l + ": " + what);
            i = j - 1;
            continue;
        }
        bad.push_back(l);
    }
    return bad;
}

// ---- the two halves every sweep shares ------------------------------------------------

// The workload without a fault: its transfer counts, and the sectors any
// faulty run can have written (a bound for saving images).
struct Baseline {
    std::uint64_t reads = 0, writes = 0;
    std::uint32_t used = 0;
    std::string failure;  // a step that failed although nothing was injected
};

Baseline run_baseline(const std::vector<Step>& steps, const Template& t) {
    Baseline b;
    TestVolume image(t.sectors);
    install(image, t);
    const RunResult r = run_workload(steps, image, std::nullopt, false);
    for (std::size_t i = 0; i < r.status.size(); ++i) {
        if (r.status[i] != RunResult::Ok && b.failure.empty()) b.failure = steps[i].describe() + " fails";
    }
    b.reads = image.total_reads();
    b.writes = image.total_writes();
    b.used = static_cast<std::uint32_t>(t.bytes.size() / SECTOR_SIZE);
    for (std::uint32_t s = 0; s < image.sectors(); ++s) {
        if (image.writes_of(s) != 0) b.used = std::max(b.used, s + 1);
    }
    return b;
}

// Checks the image a faulty run left: through the library, then with
// fsck.fat unless the same image was already checked for the same open step.
struct Checker {
    const TempDir& tmp;
    std::uint32_t used;
    std::set<std::pair<std::uint64_t, const Step*>> seen;
    std::uint32_t fsck_runs = 0;
    bool power_cut = true;  // false: the fault was a failed transfer

    std::vector<std::string> check(TestVolume& image, const Model& settled, const Step* open_step,
                                   std::size_t open_synced, std::vector<std::string> faults) {
        image.v.fault = false;
        const Found got = read_back(image.v, faults);
        compare(got, settled, open_step, open_synced, faults);
        if (seen.insert({hash_used(image, used), open_step}).second) {
            save_used(image, tmp / "fault.img", used);
            const FsckReport report = fsck_image(tmp / "fault.img");
            ++fsck_runs;
            for (const auto& c : fsck_complaints(report.output, open_step, power_cut)) faults.push_back("fsck.fat: " + c);
        }
        if (faults.empty()) carry_on(image.v, got, open_step, faults);
        return faults;
    }

    // The volume stays usable: a new file with a long name, made in the root
    // and in the folder the fault hit, is found again under its name with its
    // bytes, beside everything that was there. (Slots left over from an
    // unfinished entry must not lend their name to the next one.)
    static void carry_on(VolumeState& v, const Found& before, const Step* open_step,
                         std::vector<std::string>& faults) {
        std::vector<std::string> folders = {"C:\\"};
        if (open_step != nullptr) {
            const std::string parent = parent_of(open_step->path);
            if (parent.size() > 3 && before.dirs.count(upper(parent))) folders.push_back(parent);
        }
        Found expected = before;
        const auto bytes = pattern_bytes(700, 99);
        for (const auto& folder : folders) {
            const std::string path = folder + (folder.size() == 3 ? "" : "\\") + "written after the fault.txt";
            TestFile slot;
            if (file_create(v, path.c_str()) != FS_OK || slot.open(v, path) != FS_OK) {
                faults.push_back("after the fault, cannot make " + path);
                return;
            }
            const bool written = file_write(slot, bytes.data(), 700) == 700;
            file_close(slot);
            if (!written) {
                faults.push_back("after the fault, cannot write " + path);
                return;
            }
            expected.files[upper(path)] = bytes;
        }
        const Found after = read_back(v, faults);
        if (after.dirs != expected.dirs) faults.push_back("after the fault, making a file changes the folders");
        for (const auto& [p, b] : expected.files) {
            auto it = after.files.find(p);
            if (it == after.files.end()) faults.push_back("after the fault, " + p + " is not found");
            else if (it->second != b) faults.push_back("after the fault, " + p + " does not hold its bytes");
        }
        for (const auto& [p, b] : after.files) {
            if (!expected.files.count(p)) faults.push_back("after the fault, " + p + " appears from nowhere");
        }
    }
};

std::string join(const std::vector<std::string>& lines) {
    std::string all;
    for (const auto& l : lines) all += "\n  " + l;
    return all;
}

// What a sweep starts from: the volume, the workload for it, and the
// workload's run without a fault.
struct Sweep {
    explicit Sweep(Geometry g) : t(make_template(g, tmp)), steps(workload_for(t)), base(run_baseline(steps, t)) {}
    TempDir tmp;
    Template t;
    std::vector<Step> steps;
    Baseline base;
};

}  // namespace

// ---- the sweeps -------------------------------------------------------------------

namespace {

// Which of the writes a volatile cache held at a cut reach the medium.
struct Survivors {
    bool random;          // false: the first `value` pending writes
    std::uint64_t value;  // how many are kept, or the seed of the coins
    std::string describe() const {
        return random ? "pending writes kept by coins of seed " + std::to_string(value)
                      : "the first " + std::to_string(value) + " pending writes kept";
    }
};

// The survivor sets tried at a cut with `pending` writes at risk: losses of
// the tail from several points (every point when the tail is short) and a
// few random subsets (a subset of one write is a tail).
std::vector<Survivors> survivor_sets(std::uint64_t pending, std::uint64_t cut) {
    constexpr std::uint64_t EVERY_TAIL_UP_TO = 4;
    constexpr std::uint64_t RANDOM_SUBSETS = 3;
    std::set<std::uint64_t> kept;
    if (pending <= EVERY_TAIL_UP_TO) {
        for (std::uint64_t j = 0; j < pending; ++j) kept.insert(j);
    } else {
        kept = {0, pending / 2, pending - 1};
    }
    std::vector<Survivors> out;
    for (std::uint64_t j : kept) out.push_back({false, j});
    for (std::uint64_t r = 0; pending >= 2 && r < RANDOM_SUBSETS; ++r) out.push_back({true, cut * RANDOM_SUBSETS + r});
    if (out.empty()) out.push_back({false, 0});  // nothing at risk: the cut as it fell
    return out;
}

}  // namespace

SweepReport sweep_power_cuts(Geometry g, std::uint32_t shard, std::uint32_t shards, WriteCache cache) {
    const Sweep sweep(g);
    const auto& [tmp, t, steps, base] = sweep;
    SweepReport rep;
    rep.baseline_failure = base.failure;
    rep.transfers = base.writes;
    if (!base.failure.empty()) return rep;

    Checker checker{tmp, base.used, {}, 0};
    TestVolume image(t.sectors);
    install(image, t);
    TestDevice& dev = image.device();
    const bool volatile_cache = cache == WriteCache::VOLATILE;
    std::vector<PendingWrite> log(volatile_cache ? 4096 : 0);
    dev.volatile_log = log;
    // The images already judged, with the step they were judged against: a
    // survivor set that leaves the same image as another is not checked again.
    std::set<std::pair<std::uint64_t, const Step*>> judged;
    bool fresh = true;
    for (std::uint64_t k = shard; k <= base.writes; k += shards) {
        std::vector<Survivors> sets{{false, 0}};
        for (std::size_t n = 0; n < sets.size(); ++n) {
            if (!fresh) restore(image, t);
            fresh = false;
            dev.power_cut_after = k;
            const RunResult r = run_workload(steps, image, k, false);
            // Durable writes: the step that made write k + 1, if any, was cut
            // short, and nothing after it ran. A volatile cache loses only
            // writes made since the last sync, which every step ends with: the
            // step that made write k is the one cut short.
            std::size_t open = steps.size();
            if (!volatile_cache) {
                if (dev.writes > k) open = r.steps_run - 1;
            } else {
                open = static_cast<std::size_t>(
                    std::lower_bound(r.writes_after.begin(), r.writes_after.end(), k) - r.writes_after.begin());
            }
            std::string cut = "cut after write " + std::to_string(k) + " of " + std::to_string(base.writes);
            if (volatile_cache) {
                if (n == 0) sets = survivor_sets(dev.pending, k);
                cut += " with " + std::to_string(dev.pending) + " writes pending, " + sets[n].describe();
                if (sets[n].random) test_device_power_up_keeping_random(dev, sets[n].value);
                else test_device_power_up_keeping_first(dev, sets[n].value);
            }
            dev.power_cut_after = std::numeric_limits<std::uint64_t>::max();  // the power comes back
            Model settled;
            for (std::size_t i = 0; i < open; ++i) settled.apply(steps[i]);
            const Step* open_step = open < steps.size() ? &steps[open] : nullptr;
            if (volatile_cache && !judged.insert({hash_used(image, base.used), open_step}).second) continue;

            const std::size_t synced = open < r.synced_bytes.size() ? r.synced_bytes[open] : 0;
            const auto faults = checker.check(image, settled, open_step, synced, r.faults);
            ++rep.runs;
            if (!faults.empty() && ++rep.failures <= 5) {
                rep.messages.push_back(cut + ", during " +
                                       (open_step ? open_step->describe() : std::string("nothing")) + join(faults));
            }
        }
    }
    rep.fsck_runs = checker.fsck_runs;
    return rep;
}

SweepReport sweep_io_errors(Geometry g, bool writes, std::uint32_t shard, std::uint32_t shards) {
    const Sweep sweep(g);
    const auto& [tmp, t, steps, base] = sweep;
    SweepReport rep;
    rep.baseline_failure = base.failure;
    rep.transfers = writes ? base.writes : base.reads;
    if (!base.failure.empty()) return rep;

    Checker checker{tmp, base.used, {}, 0, false};
    TestVolume image(t.sectors);
    install(image, t);
    TestDevice& dev = image.device();
    for (std::uint64_t n = 1 + shard; n <= rep.transfers; n += shards) {
        if (n != 1 + shard) restore(image, t);
        (writes ? dev.fail_write_at : dev.fail_read_at) = n;
        const RunResult r = run_workload(steps, image, std::nullopt, true);
        dev.fail_write_at = dev.fail_read_at = 0;

        std::vector<std::string> faults = r.faults;
        Model settled;
        const Step* open_step = nullptr;
        std::size_t synced = 0;
        for (std::size_t i = 0; i < r.status.size(); ++i) {
            if (r.status[i] == RunResult::Ok) settled.apply(steps[i]);
            if (r.status[i] == RunResult::Failed) {
                if (r.step_hit_fault[i]) {
                    open_step = &steps[i];
                    synced = r.synced_bytes[i];
                } else {
                    faults.push_back(steps[i].describe() + " fails although no transfer of it failed");
                }
            }
        }
        faults = checker.check(image, settled, open_step, synced, faults);
        ++rep.runs;
        if (!faults.empty() && ++rep.failures <= 5) {
            rep.messages.push_back(std::string(writes ? "write " : "read ") + std::to_string(n) + " of " +
                                   std::to_string(rep.transfers) + " fails, during " +
                                   (open_step ? open_step->describe() : std::string("a step that reported success")) +
                                   join(faults));
        }
    }
    rep.fsck_runs = checker.fsck_runs;
    return rep;
}

}  // namespace fat16::test::fault
