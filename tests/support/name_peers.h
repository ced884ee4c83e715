// Names as PCs write them, and the peers that judge ours: mtools in a UTF-8
// locale, FatFs (js-fatfs under node) and the programs run as processes.
// Header-only so that both builds of the test support can use it.
#pragma once

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <array>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "fat16.h"
#include "test_support.h"

namespace fat16::test::names {

namespace fs = std::filesystem;

// ---- trees -------------------------------------------------------------------

// Every folder and file by its path relative to the top ("a/b.txt"): a folder
// maps to DIR, a file to its bytes.
using Tree = std::map<std::string, std::string>;
inline const std::string DIR = "<dir>";
// What the library's side of a tree holds for a file it could not open.
inline const std::string NOT_OPENED = "<not opened>";


// Names in `leave_out` at the top are not taken.
inline Tree read_host_tree(const fs::path& root, const std::vector<std::string>& leave_out = {}) {
    Tree tree;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        const std::string rel = fs::relative(it->path(), root).string();
        if (it.depth() == 0 && std::find(leave_out.begin(), leave_out.end(), rel) != leave_out.end()) {
            it.disable_recursion_pending();
            continue;
        }
        tree[rel] = it->is_directory() ? DIR : slurp(it->path());
    }
    return tree;
}

// On a difference, the paths that only one side has or whose bytes differ.
inline ::testing::AssertionResult same_tree(const Tree& actual, const Tree& expected) {
    std::ostringstream diff;
    for (const auto& [path, bytes] : expected) {
        const auto it = actual.find(path);
        if (it == actual.end()) diff << "\n  missing: " << path;
        else if (it->second == NOT_OPENED && bytes != NOT_OPENED) diff << "\n  not opened: " << path;
        else if (it->second != bytes) diff << "\n  other bytes (" << it->second.size() << " not " << bytes.size() << "): " << path;
    }
    for (const auto& [path, bytes] : actual) {
        if (!expected.contains(path)) diff << "\n  unexpected: " << path;
    }
    if (diff.str().empty()) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << diff.str();
}

inline std::string content_for(const std::string& path, std::size_t size) {
    std::uint32_t seed = 1;
    for (unsigned char c : path) seed = seed * 31 + c;
    const std::vector<std::uint8_t> bytes = pattern_bytes(size, seed);
    return {bytes.begin(), bytes.end()};
}

// ---- mtools ------------------------------------------------------------------

inline CommandResult utf8_command(const std::string& command) {
    return run_command("export LC_ALL=C.UTF-8; " + command);
}

inline std::string mtools_path(const std::string& path) { return shell_quote("::/" + path); }

// What `mcopy -s` takes out of the image.
inline Tree mcopy_tree(const fs::path& image, const fs::path& out) {
    fs::create_directories(out);
    const CommandResult r = utf8_command("mcopy -s -n -i " + shell_quote(image.string()) + " ::/ " +
                                         shell_quote(out.string() + "/"));
    EXPECT_EQ(r.status, 0) << r.output;
    return read_host_tree(out);
}

// Every path `mdir -/ -a -b` lists, folders with a trailing slash.
inline std::vector<std::string> mdir_paths(const fs::path& image) {
    const CommandResult r = utf8_command("mdir -/ -a -b -i " + shell_quote(image.string()) + " ::/");
    EXPECT_EQ(r.status, 0) << r.output;
    std::vector<std::string> paths;
    std::istringstream in(r.output);
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("::/", 0) == 0) paths.push_back(line.substr(3));
    }
    std::sort(paths.begin(), paths.end());
    return paths;
}

inline std::vector<std::string> paths_of(const Tree& tree) {
    std::vector<std::string> paths;
    for (const auto& [path, bytes] : tree) paths.push_back(bytes == DIR ? path + "/" : path);
    std::sort(paths.begin(), paths.end());
    return paths;
}

// ---- FatFs -------------------------------------------------------------------

struct FatEntry {
    std::string path;        // "/folder/name", as FatFs reads the name
    std::string short_name;  // its 8.3 name when the entry has a long one, else empty
    unsigned attr = 0;
    std::uint64_t size = 0;
};

struct FatAnswer {
    int res = -1;  // FatFs's result, 0 for success
    std::string data;
};

struct FatRun {
    int status = -1;
    std::string output;
    std::vector<FatAnswer> answers;
    std::vector<FatEntry> entries;  // from the "tree" requests
};

// The paths FatFs's "tree" request gave, as paths_of shows a tree: sorted,
// without the leading '/', a folder with a trailing '/'.
inline std::vector<std::string> fat_listed_paths(const FatRun& run) {
    std::vector<std::string> listed;
    for (const FatEntry& e : run.entries) listed.push_back((e.attr & 0x10) != 0 ? e.path.substr(1) + "/" : e.path.substr(1));
    std::sort(listed.begin(), listed.end());
    return listed;
}

inline std::string to_hex(const std::string& bytes) {
    static constexpr char DIGITS[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += DIGITS[c >> 4];
        out += DIGITS[c & 15];
    }
    return out;
}

inline std::string from_hex(const std::string& hex) {
    std::string out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    }
    return out;
}

inline std::vector<std::string> split_tabs(const std::string& line) {
    std::vector<std::string> fields;
    std::size_t from = 0;
    for (;;) {
        const std::size_t tab = line.find('\t', from);
        fields.push_back(line.substr(from, tab - from));
        if (tab == std::string::npos) return fields;
        from = tab + 1;
    }
}

// Requests as tests/peers/fatfs.mjs takes them, one a line.
inline std::string fat_tree() { return "tree\n"; }
inline std::string fat_read(const std::string& path) { return "read\t" + path + "\n"; }
inline std::string fat_write(const std::string& path, const std::string& mode, const std::string& bytes) {
    return "write\t" + path + "\t" + mode + "\t" + to_hex(bytes) + "\n";
}
inline std::string fat_mkdir(const std::string& path) { return "mkdir\t" + path + "\n"; }

inline fs::path peers_dir() { return fs::path(FAT16_SOURCE_DIR) / "tests" / "peers"; }

inline FatRun run_fatfs(const fs::path& image, const std::string& requests) {
    const fs::path request_file = image.string() + ".fatfs-requests";
    {
        std::ofstream out(request_file, std::ios::binary | std::ios::trunc);
        out << requests;
    }
    const CommandResult r = utf8_command("node " + shell_quote((peers_dir() / "fatfs.mjs").string()) + " " +
                                         shell_quote(image.string()) + " < " + shell_quote(request_file.string()));
    fs::remove(request_file);
    FatRun run{r.status, r.output, {}, {}};
    std::istringstream in(r.output);
    for (std::string line; std::getline(in, line);) {
        const std::vector<std::string> f = split_tabs(line);
        if (f[0] == "entry" && f.size() == 5) {
            run.entries.push_back({f[4], f[3], static_cast<unsigned>(std::stoul(f[1])), std::stoull(f[2])});
        } else if (f[0] == "res" && f.size() == 3) {
            run.answers.push_back({std::stoi(f[1]), from_hex(f[2])});
        }
    }
    return run;
}

// ---- programs ----------------------------------------------------------------


// ---- the library ---------------------------------------------------------------

inline std::string to_library_path(const std::string& path) {
    std::string out = "C:\\" + path;
    std::replace(out.begin(), out.end(), '/', '\\');
    return out;
}

// A file's bytes read through the library on `v` by `path`; NOT_OPENED when
// it does not open.
inline std::string library_read(VolumeState& v, const std::string& path) {
    TestFile slot;
    if (slot.open(v, path) != FS_OK) return NOT_OPENED;
    std::string bytes;
    std::array<std::uint8_t, 4096> chunk{};
    for (std::uint32_t n; (n = file_read(slot, chunk.data(), chunk.size())) > 0;) bytes.append(chunk.begin(), chunk.begin() + n);
    file_close(slot);
    return bytes;
}

// The names the listing gives in `folder` ("/"-separated, "" for the root),
// sorted; the root is current again afterwards.
inline std::vector<std::string> library_listing(VolumeState& v, const std::string& folder) {
    std::vector<std::string> names;
    if (dir_change(v, to_library_path(folder).c_str(), 0) != FS_OK) return {"<cannot enter " + folder + ">"};
    ListingState listing;
    std::array<char, ENTRY_TEXT_BYTES> text{};
    std::uint8_t attr = 0;
    for (std::uint8_t resume = 0; dir_list_next(v, listing, text, resume, attr) == FS_OK; resume = 1) {
        const std::string t(text.data());
        names.push_back(t.substr(t.rfind('\\') + 1));
    }
    std::sort(names.begin(), names.end());
    dir_change(v, "C:\\", 0);
    return names;
}

// Every entry the walk returns, with the bytes of each file read through
// file_open by the path the walk gave.
inline Tree library_tree(VolumeState& v) {
    Tree tree;
    WalkState walk;
    std::array<char, ENTRY_TEXT_BYTES> text{};
    std::uint8_t attr = 0;
    for (std::uint8_t resume = 0; walk_next(v, walk, text, resume, attr) == FS_OK; resume = 1) {
        std::string path(text.data() + 3);
        std::replace(path.begin(), path.end(), '\\', '/');
        if ((attr & ATTR_DIRECTORY) != 0) {
            tree[path] = DIR;
            continue;
        }
        tree[path] = library_read(v, text.data());
    }
    return tree;
}

// Writes the tree through the library, parents first (a map orders "a"
// before "a/b"); a step that fails is reported and the rest goes on.
inline void write_library_tree(VolumeState& v, const Tree& tree) {
    for (const auto& [path, bytes] : tree) {
        const std::string p = to_library_path(path);
        if (bytes == DIR) {
            EXPECT_EQ(dir_make(v, p.c_str()), FS_OK) << "dir_make " << path;
            continue;
        }
        EXPECT_EQ(file_create(v, p.c_str()), FS_OK) << "file_create " << path;
        TestFile slot;
        const std::uint8_t opened = slot.open(v, p);
        EXPECT_EQ(opened, FS_OK) << "file_open " << path;
        if (opened != FS_OK) continue;
        const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
        EXPECT_EQ(file_write(slot, data, static_cast<std::uint32_t>(bytes.size())), bytes.size()) << path;
        file_close(slot);
    }
}

// ---- names ---------------------------------------------------------------------

// A name of 255 UTF-16 units, all ASCII, so that host file systems take it too.
inline std::string longest_ascii_name() { return std::string(251, 'L') + ".txt"; }

// A name of 255 UTF-16 units that needs 765 bytes of UTF-8.
inline std::string longest_cjk_name() {
    std::string name;
    for (int i = 0; i < 255; ++i) name += "\xE6\x97\xA5";  // 日
    return name;
}

// The normal build stores a name that fits 8.3 with each part in one case as
// a short entry in upper case; every other name keeps its case in a long name.
inline std::string shown_after_normal_build(const std::string& element) {
    const std::size_t dot = element.find('.');
    const std::string stem = element.substr(0, dot);
    const std::string ext = dot == std::string::npos ? "" : element.substr(dot + 1);
    auto one_case = [](const std::string& part) {
        bool lower = false;
        bool upper = false;
        for (unsigned char c : part) {
            if (c >= 0x80 || std::string(" +,;=[].").find(static_cast<char>(c)) != std::string::npos) return false;
            lower = lower || std::islower(c);
            upper = upper || std::isupper(c);
        }
        return !(lower && upper);
    };
    const bool short_form = !stem.empty() && stem.size() <= 8 && ext.size() <= 3 && one_case(stem) && one_case(ext);
    if (!short_form) return element;
    std::string out = element;
    for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
}

inline Tree shown_in_normal_build(const Tree& given) {
    Tree shown;
    for (const auto& [path, bytes] : given) {
        std::string out;
        std::size_t from = 0;
        for (;;) {
            const std::size_t slash = path.find('/', from);
            out += shown_after_normal_build(path.substr(from, slash - from));
            if (slash == std::string::npos) break;
            out += '/';
            from = slash + 1;
        }
        shown[out] = bytes;
    }
    return shown;
}

}  // namespace fat16::test::names
