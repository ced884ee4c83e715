// fat16img run as a process, as a user runs it, and what the tests judge its
// runs and images by: its status and standard error, fsck.fat and mtools.
#pragma once

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "test_support.h"

namespace fat16::test {

namespace fs = std::filesystem;

// ---- running the tool ---------------------------------------------------------------

struct ToolRun {
    int status = -1;
    std::string out;
    std::string err;
};

// Starts the tool without waiting for it: standard input from /dev/null,
// standard output and error into the files named.
inline pid_t start_fat16img(const std::vector<std::string>& args, const fs::path& out_file, const fs::path& err_file) {
    // Entries hold local time; UTC keeps every expected time plain.
    setenv("TZ", "UTC", 1);
    const std::string exe = program_path("fat16img").string();
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(exe.c_str()));
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::fflush(nullptr);
    const pid_t child = fork();
    if (child == 0) {
        const int in = open("/dev/null", O_RDONLY);
        const int out = open(out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int err = open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (in < 0 || out < 0 || err < 0) _exit(127);
        dup2(in, 0);
        dup2(out, 1);
        dup2(err, 2);
        execv(exe.c_str(), argv.data());
        _exit(127);
    }
    return child;
}

inline ToolRun fat16img(const std::vector<std::string>& args) {
    static int runs = 0;
    const fs::path side = fs::temp_directory_path() / ("fat16img-run-" + std::to_string(getpid()) + "-" + std::to_string(++runs));
    const fs::path out_file = side.string() + ".out";
    const fs::path err_file = side.string() + ".err";
    const pid_t child = start_fat16img(args, out_file, err_file);
    ToolRun run;
    int status = 0;
    if (child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status)) run.status = WEXITSTATUS(status);
    run.out = slurp(out_file);
    run.err = slurp(err_file);
    fs::remove(out_file);
    fs::remove(err_file);
    return run;
}

inline std::string shown(const ToolRun& r) {
    const std::string out = r.out.size() > 300 ? r.out.substr(0, 300) + "..." : r.out;
    return "status " + std::to_string(r.status) + "\nout: " + out + "\nerr: " + r.err;
}

// Success: status 0 and nothing on standard error (no progress bar either,
// since standard error is no terminal here).
inline ::testing::AssertionResult succeeded(const ToolRun& r) {
    if (r.status == 0 && r.err.empty()) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << shown(r);
}

// A failure as the tool reports one: a non-zero status and exactly one line
// on standard error that names the tool, the subcommand and `mentions`.
inline ::testing::AssertionResult failed_with_one_line(const ToolRun& r, const std::string& operation,
                                                const std::string& mentions) {
    const bool one_line = !r.err.empty() && r.err.back() == '\n' && std::count(r.err.begin(), r.err.end(), '\n') == 1;
    const std::string prefix = operation.empty() ? "fat16img: " : "fat16img: " + operation + ": ";
    if (r.status != 0 && one_line && r.err.rfind(prefix, 0) == 0 && r.err.find(mentions) != std::string::npos) {
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "wanted one line \"" << prefix << "...\" naming \"" << mentions << "\"\n"
                                         << shown(r);
}

// ---- peers --------------------------------------------------------------------------

// mtools as for any PC's volume: no MTOOLS_SKIP_CHECK, a UTF-8 locale.
inline CommandResult mtools(const std::string& command) {
    return run_command("unset MTOOLS_SKIP_CHECK; export LC_ALL=C.UTF-8; " + command);
}

// fsck.fat -n with nothing to say: its banner and its summary, no note.
inline ::testing::AssertionResult fsck_silent(const fs::path& image) {
    const CommandResult r = run_command("fsck.fat -n " + shell_quote(image.string()));
    std::istringstream lines(r.output);
    bool clean = r.status == 0;
    for (std::string line; std::getline(lines, line);) {
        const bool banner = line.rfind("fsck.fat ", 0) == 0;
        const bool summary = line.find(" files, ") != std::string::npos && line.find(" clusters") != std::string::npos;
        clean = clean && (line.empty() || banner || summary);
    }
    if (clean) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << r.output;
}

// ---- images --------------------------------------------------------------------------

inline std::string bytes_of(const fs::path& file) { return slurp(file); }

// Writes the file, making the folders above it first.
inline void write_bytes(const fs::path& file, const std::string& bytes) {
    if (file.has_parent_path()) fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
}

// An image of `size` made by the tool, holding a folder and two files.
inline void small_image(const TempDir& dir, const fs::path& image, const std::string& size = "8M") {
    ASSERT_TRUE(succeeded(fat16img({"mkfs", image.string(), size})));
    write_bytes(dir / "keep.txt", "kept\n");
    ASSERT_TRUE(succeeded(fat16img({"mkdir", image.string(), "/docs"})));
    ASSERT_TRUE(succeeded(fat16img({"put", image.string(), (dir / "keep.txt").string(), "/"})));
    ASSERT_TRUE(succeeded(fat16img({"put", image.string(), (dir / "keep.txt").string(), "/docs/kept too.txt"})));
}

// Byte offsets in the tool's default 8 MiB volume, read from its boot sector.
struct Layout {
    std::uint32_t fat;
    std::uint32_t root;
    std::uint32_t data;
    std::uint32_t cluster_bytes;
};
// The byte offset of the short entry whose 11 name bytes are `name11`, among
// the `count` entries from `from`.
inline std::uint32_t short_entry(const std::string& image, std::uint32_t from, std::uint32_t count, const std::string& name11) {
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::uint32_t at = from + i * 32;
        if (image.compare(at, 11, name11) == 0 && image[at + 11] != 0x0F) return at;
    }
    ADD_FAILURE() << "no entry " << name11;
    return from;
}

inline std::uint16_t first_cluster(const std::string& image, std::uint32_t entry) {
    return static_cast<std::uint16_t>(static_cast<unsigned char>(image[entry + 26]) |
                                      (static_cast<unsigned char>(image[entry + 27]) << 8));
}

inline Layout layout_of(const std::string& image) {
    const std::string b = image.substr(0, 512);
    auto u16 = [&b](std::size_t at) { return static_cast<std::uint32_t>(static_cast<unsigned char>(b[at]) | (static_cast<unsigned char>(b[at + 1]) << 8)); };
    const std::uint32_t reserved = u16(14);
    const std::uint32_t fats = static_cast<unsigned char>(b[16]);
    const std::uint32_t root_entries = u16(17);
    const std::uint32_t per_fat = u16(22);
    Layout l{};
    l.fat = reserved * 512;
    l.root = (reserved + fats * per_fat) * 512;
    l.data = l.root + root_entries * 32;
    l.cluster_bytes = static_cast<unsigned char>(b[13]) * 512;
    return l;
}

}  // namespace fat16::test
