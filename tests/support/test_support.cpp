/*
 * Gives the tests volumes held in memory, temporary folders and a way to run outside programs,
 * under the settings of one program chosen through an environment variable. That choice is made
 * once and then decides the file windows, the mount options and how a blank image is formatted. A
 * test works either on a volume object of its own or on the library's default volume, whose device
 * is swapped in and out by the image's constructor and destructor. Images can be saved to host
 * files, where fsck.fat or another program judges them, and loaded back.
 */
#include "test_support.h"

#include <sys/mman.h>

#include <fcntl.h>
#include <unistd.h>
#include <sys/wait.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <stdexcept>
#include <sstream>
#include <string>

namespace fat16::test {

namespace {

// An unset variable and an empty one both mean VOLSMITH. An unknown name throws, so that a
// misspelt one can't quietly run the tests under the wrong settings.
Settings settings_from_environment() {
    const char* named = std::getenv("FAT16_TEST_SETTINGS");
    const std::string name = named != nullptr ? named : "";
    if (name == "quickmint") return Settings::QUICKMINT;
    if (name == "image_tool") return Settings::IMAGE_TOOL;
    if (name.empty() || name == "volsmith") return Settings::VOLSMITH;
    throw std::runtime_error("FAT16_TEST_SETTINGS names no program's settings: " + name);
}

// quickmint's windows: ten sectors a slot.
constexpr std::uint32_t QUICK_WINDOW_BYTES = 10 * SECTOR_SIZE;
static_assert(QUICK_WINDOW_BYTES <= MAX_TEST_WINDOW_BYTES);
std::array<std::uint8_t, QUICK_WINDOW_BYTES> quick_window0;
std::array<std::uint8_t, QUICK_WINDOW_BYTES> quick_window1;

// The function-local static runs the lambda once, on whichever call comes first. A call from
// another file's static initialiser therefore gets the windows installed too, and later calls
// don't install them again under files already open.
Settings settings_and_windows() {
    static const Settings settings = [] {
        const Settings chosen = settings_from_environment();
        if (chosen == Settings::QUICKMINT && fs_use_file_windows(quick_window0, quick_window1) != FS_OK) {
            std::abort();
        }
        return chosen;
    }();
    return settings;
}

// The windows are the library's before any case opens a file.
const Settings settings_at_start = settings_and_windows();

}  // namespace

Settings test_settings() { return settings_and_windows(); }

MountOptions test_mount_options() {
    return MountOptions{.keep_lower_case_names = test_settings() != Settings::VOLSMITH};
}

std::uint32_t test_window_bytes() {
    return test_settings() == Settings::QUICKMINT ? QUICK_WINDOW_BYTES : SECTOR_SIZE;
}

// Formats and mounts the volume object inside the image. The returned reference points into the
// image, so it is valid only while the image lives.
VolumeState& format_and_mount(TestVolume& image) {
    VolumeState& v = image.v;
    if (test_settings() == Settings::QUICKMINT) {
        vol_format_if_blank(v, nullptr);
    } else {
        vol_format_if_blank(v, 0, 6, IMAGE_SECTORS);
    }
    if (fs_init(v, test_mount_options()) != FS_OK) throw std::runtime_error("the formatted test image does not mount");
    return v;
}

// Works on the library's default volume, which the image's constructor has already pointed at its
// device. The parameter goes unused but makes the caller have such an image first.
void format_and_mount(ProgramsImage& image) {
    (void)image;
    if (test_settings() == Settings::QUICKMINT) {
        vol_format_if_blank();
    } else {
        vol_format_if_blank(0, 6, IMAGE_SECTORS);
    }
    if (fs_init(test_mount_options()) != FS_OK) throw std::runtime_error("the formatted test image does not mount");
}

// The sector count is widened before it is multiplied, so the byte size isn't computed in 32 bits.
MemoryImage::MemoryImage(std::uint32_t sectors)
    : size_(std::size_t{sectors} * SECTOR_SIZE), reads_(sectors), writes_(sectors) {
    // Anonymous pages read as zero and take memory only once touched, so a new image is blank and
    // a large one costs little. If mapping fails, the throw leaves the constructor and the
    // destructor, with its munmap, doesn't run.
    void* p = mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p == MAP_FAILED) throw std::runtime_error("cannot map a test image");
    bytes_ = static_cast<std::uint8_t*>(p);
    device_.image = {bytes_, size_};
    device_.sector_reads = reads_;
    device_.sector_writes = writes_;
    port_ = test_device_port(device_);
}

MemoryImage::~MemoryImage() { munmap(bytes_, size_); }

TestVolume::TestVolume(std::uint32_t sectors) : MemoryImage(sectors) { disk_attach_port(v, &port()); }

// The port is attached whatever the status, so a caller learns of a failed open only from the
// return value.
std::uint8_t ImageVolume::open(const std::filesystem::path& path, ImageAccess access) {
    const std::uint8_t status = file.open_at(path.c_str(), access);
    disk_attach_port(v, &port_);
    return status;
}

ProgramsImage::ProgramsImage(std::uint32_t sectors) : MemoryImage(sectors) { disk_use_test_device(&device()); }

// The default volume goes back to the programs' image, without a clock and
// its files let go without a write (fs_init frees the slots), so that the next case starts
// from nothing this one left.
ProgramsImage::~ProgramsImage() {
    // Detached first, so that fs_init can't reach the image. The base destructor unmaps its bytes
    // right after this one.
    disk_use_test_device(nullptr);
    fs_set_clock(nullptr);
    fs_init(MountOptions{});
}

// A file closed by hand is not closed twice. One still open is closed here, so its volume must
// outlive it.
TestFile::~TestFile() {
    if (is_open()) file_close(*this);
}

std::uint8_t TestFile::open(VolumeState& v, const char* path, OpenMode mode) {
    return file_open(v, *this, own_window(), path, mode);
}

std::uint8_t TestFile::open_listed(VolumeState& v, const EntryDetails& listed) {
    return file_open_listed(v, *this, own_window(), listed);
}

void MemoryImage::reset_counts() {
    std::fill(reads_.begin(), reads_.end(), 0u);
    std::fill(writes_.begin(), writes_.end(), 0u);
    device_.reads = 0;
    device_.writes = 0;
}

// Zero sectors means the whole image; otherwise only that many from the start, which must not
// exceed the image's size.
void MemoryImage::save(const std::filesystem::path& file, std::uint32_t sectors) const {
    std::size_t bytes = sectors == 0 ? size_ : std::size_t{sectors} * SECTOR_SIZE;
    std::FILE* f = std::fopen(file.c_str(), "wb");
    if (f == nullptr) throw std::runtime_error("cannot write " + file.string());
    // Zero sectors are left as holes so that a full-size image costs little.
    std::array<std::uint8_t, SECTOR_SIZE> zeros{};
    for (std::size_t off = 0; off < bytes; off += SECTOR_SIZE) {
        if (std::memcmp(bytes_ + off, zeros.data(), SECTOR_SIZE) == 0) continue;
        std::fseek(f, static_cast<long>(off), SEEK_SET);
        std::fwrite(bytes_ + off, 1, SECTOR_SIZE, f);
    }
    // Seeking past a zero sector doesn't lengthen the file, so trailing ones must be added by
    // ftruncate. With four sectors and data only in the second, the writes end after two and
    // ftruncate extends the file to four. The flush comes first because ftruncate bypasses the
    // stdio buffer.
    std::fflush(f);
    if (ftruncate(fileno(f), static_cast<off_t>(bytes)) != 0) {
        std::fclose(f);
        throw std::runtime_error("cannot size " + file.string());
    }
    std::fclose(f);
}

// A shorter file leaves the rest of the image zeroed, with nothing of its earlier content; a
// longer one is cut at the image's size.
void MemoryImage::load(const std::filesystem::path& file) {
    std::FILE* f = std::fopen(file.c_str(), "rb");
    if (f == nullptr) throw std::runtime_error("cannot read " + file.string());
    std::size_t n = std::fread(bytes_, 1, size_, f);
    std::fclose(f);
    if (n < size_) std::memset(bytes_ + n, 0, size_ - n);
}

TempDir::TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "fat16-test-XXXXXX").string();
    // mkdtemp replaces the X's in place, so the string holds the real path afterwards.
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

TempDir::~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

InTempFolder::InTempFolder() : previous_(std::filesystem::current_path()) {
    std::filesystem::current_path(dir_.path());
}

// The working directory is left here, before the member dir_ is destroyed and removes the folder.
// The error_code form keeps the destructor from throwing.
InTempFolder::~InTempFolder() {
    disk_close_image();
    std::error_code ec;
    std::filesystem::current_path(previous_, ec);
}

// Inside single quotes the shell treats only the quote itself as special, so each one closes the
// string, adds an escaped quote and reopens it: it's becomes 'it'\''s'.
std::string shell_quote(const std::string& text) {
    std::string out = "'";
    for (char c : text) {
        if (c == '\'') out += "'\\''";
        else out += c;
    }
    return out + "'";
}

CommandResult run_command(const std::string& command) {
    // The braces make the redirection cover each command in a list, not just the last. The newline
    // ends the command before the closing brace.
    std::string full = "export MTOOLS_SKIP_CHECK=1; { " + command + "\n} 2>&1";
    std::FILE* p = popen(full.c_str(), "r");
    if (p == nullptr) return {-1, {}};
    std::string out;
    std::array<char, 4096> chunk;
    std::size_t n;
    while ((n = std::fread(chunk.data(), 1, chunk.size(), p)) > 0) out.append(chunk.data(), n);
    int status = pclose(p);
    // A status of -1 stands for a shell that did not start or did not exit normally.
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

// Tests run in order and the first match wins. A line that matches nothing counts as a complaint,
// so an unfamiliar message fails the check instead of being passed over.
FsckLine classify_fsck_line(const std::string& line) {
    const auto starts = [&line](const char* text) { return line.rfind(text, 0) == 0; };
    const auto holds = [&line](const char* text) { return line.find(text) != std::string::npos; };
    if (line.empty() || starts("fsck.fat ") || line == "Leaving filesystem unchanged." ||
        (holds(" files, ") && holds(" clusters")) || holds("Checking we can access the last sector") ||
        holds("Boot sector contains") || (starts("Label '") && holds("is not valid")) ||
        starts("  Auto-removing label")) {
        return FsckLine::BENIGN;
    }
    if (starts("Reclaimed ") && holds(" unused cluster")) return FsckLine::LOST_CLUSTERS;
    if (starts("FATs differ but appear to be intact") || starts("  Using first FAT")) return FsckLine::FATS_DIFFER;
    return FsckLine::COMPLAINT;
}

// The exit status sets the starting verdict and lines can only turn it to false. With status 1 and
// "Reclaimed 2 unused clusters", the image is clean only if lost clusters are allowed.
FsckReport fsck_image(const std::filesystem::path& image, FsckAllowing allowing) {
    CommandResult r = run_command("fsck.fat -n " + shell_quote(image.string()));
    std::istringstream lines(r.output);
    std::string line;
    bool clean = r.status == 0 || r.status == 1;  // 1 also for the label note
    while (std::getline(lines, line)) {
        switch (classify_fsck_line(line)) {
            case FsckLine::BENIGN: break;
            case FsckLine::LOST_CLUSTERS: clean = clean && allowing.lost_clusters; break;
            case FsckLine::FATS_DIFFER: clean = clean && allowing.differing_fats; break;
            case FsckLine::COMPLAINT: clean = false; break;
        }
    }
    return {clean, r.output};
}

void mkfs_image(const std::filesystem::path& image, std::uint32_t sectors,
                std::uint32_t sectors_per_cluster) {
    // mkfs.fat -C refuses to create a file that already exists.
    std::filesystem::remove(image);
    std::ostringstream cmd;
    cmd << "mkfs.fat -F 16 -C -s " << sectors_per_cluster << " " << shell_quote(image.string())
        << " " << sectors / 2;
    CommandResult r = run_command(cmd.str());
    if (r.status != 0) throw std::runtime_error("mkfs.fat failed: " + r.output);
}

// A file that can't be opened gives an empty result, not an error.
std::vector<std::uint8_t> read_host_file(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_host_file(const std::filesystem::path& file, const std::vector<std::uint8_t>& bytes) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// The standard fixes this generator's sequence, so a seed gives the same bytes on every host, and
// a shorter count gives a prefix of a longer one.
std::vector<std::uint8_t> pattern_bytes(std::size_t count, std::uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<std::uint8_t> out(count);
    for (auto& b : out) b = static_cast<std::uint8_t>(rng());
    return out;
}

std::filesystem::path program_path(const std::string& name) {
    return std::filesystem::path(FAT16_TEST_BIN_DIR) / name;
}

std::string slurp(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The three stream files go beside the folder, not in it, so the folder holds only what the
// program itself leaves there. Runs in folders with the same parent overwrite each other's files
// and must not overlap.
ProgramRun run_program(const std::string& program, const std::filesystem::path& dir, const std::string& input) {
    const std::filesystem::path side = dir.parent_path();
    const std::filesystem::path in_file = side / "stdin.txt";
    const std::filesystem::path out_file = side / "stdout.txt";
    const std::filesystem::path err_file = side / "stderr.txt";
    {
        std::ofstream in(in_file, std::ios::binary | std::ios::trunc);
        in << input;
    }
    const std::string exe = program_path(program).string();
    std::fflush(nullptr);
    const pid_t child = fork();
    if (child == 0) {
        // The files are opened before chdir, while relative paths still hold. Failures leave
        // through _exit, so the child doesn't run the test process's exit handlers; 127 is also
        // the shell's status for a command not found.
        const int in = open(in_file.c_str(), O_RDONLY);
        const int out = open(out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int err = open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (in < 0 || out < 0 || err < 0 || chdir(dir.c_str()) != 0) _exit(127);
        dup2(in, 0);
        dup2(out, 1);
        dup2(err, 2);
        execl(exe.c_str(), exe.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    ProgramRun run;
    int status = 0;
    // The status is set only for a normal exit; after a failed fork or a death by signal it keeps
    // its initial value.
    if (child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status)) {
        run.status = WEXITSTATUS(status);
    }
    run.out = slurp(out_file);
    run.err = slurp(err_file);
    return run;
}

}  // namespace fat16::test
