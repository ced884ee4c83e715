// Shared fixtures for the test suite: in-memory images on the test device,
// each test's own volume and files on them, image files for the real FAT
// tools, and running those tools.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "disk.h"
#include "engine.h"
#include "host_device.h"
#include "fat16.h"
#include "programs.h"

namespace fat16 {
// The programs' default volume, for the tests of the programs' layer (which
// reach it through a ProgramsImage); the engine's tests own their volumes.
inline VolumeState& vol() { return default_volume(); }
}  // namespace fat16

namespace fat16::test {

// An image held in anonymous memory (zero pages cost nothing until touched),
// served by a test device of its own; nothing is attached to it until a
// volume is (TestVolume, ProgramsImage, or a test's own VolumeState on port()).
class MemoryImage {
public:
    explicit MemoryImage(std::uint32_t sectors = IMAGE_SECTORS);
    ~MemoryImage();
    MemoryImage(const MemoryImage&) = delete;
    MemoryImage& operator=(const MemoryImage&) = delete;

    std::uint8_t* sector(std::uint32_t n) { return bytes_ + std::size_t{n} * SECTOR_SIZE; }
    std::uint8_t* data() { return bytes_; }
    std::size_t size() const { return size_; }
    std::uint32_t sectors() const { return static_cast<std::uint32_t>(size_ / SECTOR_SIZE); }
    TestDevice& device() { return device_; }
    // The port serving the device, valid for the image's lifetime.
    const SectorPort& port() const { return port_; }

    // Counters since the last reset: transfers of one sector, of all sectors.
    void reset_counts();
    std::uint32_t reads_of(std::uint32_t sector) const { return reads_[sector]; }
    std::uint32_t writes_of(std::uint32_t sector) const { return writes_[sector]; }
    std::uint64_t total_reads() const { return device_.reads; }
    std::uint64_t total_writes() const { return device_.writes; }

    // Copies the image to a host file (for fsck.fat and mtools) and back.
    void save(const std::filesystem::path& file, std::uint32_t sectors = 0) const;
    void load(const std::filesystem::path& file);

private:
    std::uint8_t* bytes_;
    std::size_t size_;
    std::vector<std::uint32_t> reads_;
    std::vector<std::uint32_t> writes_;
    TestDevice device_;
    SectorPort port_;
};

// A memory image with a volume of the test's own on it: `v` is attached to
// the image's port from the start (format_and_mount formats and mounts it),
// and everything a test does on `v` reaches this image only.
class TestVolume : public MemoryImage {
public:
    explicit TestVolume(std::uint32_t sectors = IMAGE_SECTORS);
    VolumeState v{};
};

// An image file on the host (ImageFile) with a volume of the test's own on
// it: each open attaches `v` to the file's port afresh, served whole.
class ImageVolume {
public:
    ImageVolume() = default;
    ImageVolume(const ImageVolume&) = delete;
    ImageVolume& operator=(const ImageVolume&) = delete;
    std::uint8_t open(const std::filesystem::path& path, ImageAccess access);

    ImageFile file;
    VolumeState v{};

private:
    SectorPort port_ = file.port();
};

// A memory image serving the programs' default volume (fat16.h's functions)
// for its lifetime, for the tests of the programs' layer. One at a time.
class ProgramsImage : public MemoryImage {
public:
    explicit ProgramsImage(std::uint32_t sectors = IMAGE_SECTORS);
    ~ProgramsImage();
    ProgramsImage(const ProgramsImage&) = delete;
    ProgramsImage& operator=(const ProgramsImage&) = delete;
};

// The settings a program runs the library with. A test process runs with
// volsmith's unless the environment's FAT16_TEST_SETTINGS names "quickmint"
// or "image_tool"; the suite runs some programs once with each.
enum class Settings : std::uint8_t {
    VOLSMITH,    // its blank format (32 KiB clusters), names upper case, one-sector windows
    QUICKMINT,   // its blank format (4 KiB clusters), lower case kept, ten-sector windows
    IMAGE_TOOL,  // volsmith's format and windows, lower case kept
};
Settings test_settings();
// How the settings mount (fs_init).
MountOptions test_mount_options();
// The bytes of a file's window under the settings: a TestFile's, and each
// of the programs' file slots' (handed to the library before the first case
// runs).
std::uint32_t test_window_bytes();
// The largest window any settings use.
inline constexpr std::uint32_t MAX_TEST_WINDOW_BYTES = 10 * SECTOR_SIZE;

// Formats the volume with the blank format of the settings' program and
// mounts it with the settings' options, as the programs do at start-up;
// returns the volume.
VolumeState& format_and_mount(TestVolume& image);
// The same on the programs' default volume.
void format_and_mount(ProgramsImage& image);

// A file object with a window of the settings' size (test_window_bytes),
// closed when it ends if still open: it is a FileState for the engine's file
// operations. Declare it after the volume it opens on.
class TestFile : public FileState {
public:
    TestFile() = default;
    ~TestFile();
    TestFile(const TestFile&) = delete;
    TestFile& operator=(const TestFile&) = delete;

    std::span<std::uint8_t> own_window() { return {window_bytes_.data(), test_window_bytes()}; }
    // file_open on `v` with the object's own window.
    std::uint8_t open(VolumeState& v, const char* path, OpenMode mode = OpenMode::READ_WRITE);
    std::uint8_t open(VolumeState& v, const std::string& path, OpenMode mode = OpenMode::READ_WRITE) {
        return open(v, path.c_str(), mode);
    }
    // file_open_listed on `v` with the object's own window.
    std::uint8_t open_listed(VolumeState& v, const EntryDetails& listed);
    bool is_open() const { return volume != nullptr; }

private:
    std::array<std::uint8_t, MAX_TEST_WINDOW_BYTES> window_bytes_{};
};

// A fresh temporary folder, removed with the object.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

// A fresh temporary folder made the working folder for the object's lifetime,
// as the programs use theirs; the image file is released on the way out.
class InTempFolder {
public:
    InTempFolder();
    ~InTempFolder();
    InTempFolder(const InTempFolder&) = delete;
    InTempFolder& operator=(const InTempFolder&) = delete;
    const TempDir& dir() const { return dir_; }

private:
    TempDir dir_;
    std::filesystem::path previous_;
};

struct CommandResult {
    int status;          // exit status, or -1 when the command could not run
    std::string output;  // standard output and standard error together
};
// Runs a shell command with MTOOLS_SKIP_CHECK=1 set.
CommandResult run_command(const std::string& command);
std::string shell_quote(const std::string& text);

// A file's whole content.
std::string slurp(const std::filesystem::path& file);

// Runs a built program (program_path) with `dir` as its working folder and
// `input` on standard input. Its two output streams are caught in files
// beside `dir`, so that they never become part of the tree the program
// leaves in `dir`.
struct ProgramRun {
    int status = -1;  // exit status, or -1 when it did not exit normally
    std::string out;
    std::string err;
};
ProgramRun run_program(const std::string& program, const std::filesystem::path& dir, const std::string& input);

// One line of fsck.fat -n's report, by what it says of the volume.
enum class FsckLine {
    BENIGN,         // the banner, the summary, and the notes every sound volume
                    // of ours gets (the all-spaces label the formatter writes)
    LOST_CLUSTERS,  // clusters marked used that no file reaches: what an
                    // interrupted allocation leaves
    FATS_DIFFER,    // the table copies differ, the first one intact: what a
                    // failed write of one copy leaves (and the note that
                    // fsck.fat goes by the first)
    COMPLAINT,      // anything else
};
FsckLine classify_fsck_line(const std::string& line);

// fsck.fat -n on an image file. Clean means nothing but BENIGN lines, and
// the kinds of damage the caller allows.
struct FsckAllowing {
    bool lost_clusters = false;
    bool differing_fats = false;
};
struct FsckReport {
    bool clean;
    std::string output;
};
FsckReport fsck_image(const std::filesystem::path& image, FsckAllowing allowing = {});

// Makes a FAT16 image with mkfs.fat: `sectors` sectors, the given cluster size.
void mkfs_image(const std::filesystem::path& image, std::uint32_t sectors,
                std::uint32_t sectors_per_cluster = 4);

std::vector<std::uint8_t> read_host_file(const std::filesystem::path& file);
void write_host_file(const std::filesystem::path& file, const std::vector<std::uint8_t>& bytes);
// Bytes from a fixed seed, for file contents.
std::vector<std::uint8_t> pattern_bytes(std::size_t count, std::uint32_t seed = 1);

// Paths of the built programs.
std::filesystem::path program_path(const std::string& name);

}  // namespace fat16::test
