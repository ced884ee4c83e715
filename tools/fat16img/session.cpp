// fat16img: the image session, paths and names, time stamps, progress.
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <ctime>

#include <cerrno>

#include "dir_text.h"
#include "disk.h"
#include "host_device.h"
#include "programs.h"
#include "tool.h"

using namespace fat16;

namespace fat16img {

std::string operation;

namespace {

bool image_open = false;
bool progress_drawn = false;


FatTimestamp stamp{};
bool use_now = true;

FatTimestamp stamp_of(std::time_t when, long nanoseconds);

FatTimestamp answer_stamp() {
    if (!use_now) return stamp;
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return stamp_of(now.tv_sec, now.tv_nsec);
}

// Counts the UTF-16 units of a UTF-8 text; false when it is not UTF-8.
bool utf16_units(std::string_view text, std::size_t& units) {
    units = 0;
    for (std::size_t i = 0; i < text.size();) {
        const auto b = static_cast<unsigned char>(text[i]);
        std::size_t n = 0;
        char32_t c = 0;
        if (b < 0x80) { n = 1; c = b; }
        else if ((b & 0xE0) == 0xC0) { n = 2; c = b & 0x1F; }
        else if ((b & 0xF0) == 0xE0) { n = 3; c = b & 0x0F; }
        else if ((b & 0xF8) == 0xF0) { n = 4; c = b & 0x07; }
        else return false;
        if (i + n > text.size()) return false;
        for (std::size_t k = 1; k < n; ++k) {
            const auto t = static_cast<unsigned char>(text[i + k]);
            if ((t & 0xC0) != 0x80) return false;
            c = (c << 6) | (t & 0x3F);
        }
        static constexpr char32_t SMALLEST[] = {0, 0, 0x80, 0x800, 0x10000};
        if (c < SMALLEST[n] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return false;
        units += c >= 0x10000 ? 2 : 1;
        i += n;
    }
    return true;
}

}  // namespace

// ---- failures -----------------------------------------------------------------

void fail(std::string what, std::string why) { throw Failure{std::move(what), std::move(why)}; }

void warn(const std::string& what, const std::string& why) {
    clear_progress_line();
    std::fflush(stdout);
    std::fprintf(stderr, "%s: %s: %s%s%s\n", PROGRAM, operation.c_str(), printable(what).c_str(),
                 what.empty() ? "" : ": ", printable(why).c_str());
    warned = true;
}

bool warned = false;

std::string printable(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    const auto escape = [&out](unsigned char c) {
        static constexpr char DIGITS[] = "01234567";
        out += '\\';
        out += DIGITS[c >> 6];
        out += DIGITS[(c >> 3) & 7];
        out += DIGITS[c & 7];
    };
    for (std::size_t i = 0; i < text.size();) {
        const auto b = static_cast<unsigned char>(text[i]);
        if (b < 0x80) {
            // Below 0x20 and 0x7F a terminal takes the byte as a command.
            if (b < 0x20 || b == 0x7F) escape(b);
            else out += static_cast<char>(b);
            ++i;
            continue;
        }
        std::uint32_t at = 0;
        char32_t c = 0;
        const std::string piece(text.substr(i, 4));
        const bool good = utf8_next(piece.c_str(), at, c);
        // The C1 controls (U+0080..U+009F) and bytes that are not UTF-8 are
        // commands to some terminals too.
        if (!good || (c >= 0x80 && c <= 0x9F)) {
            for (std::uint32_t k = 0; k < at; ++k) escape(static_cast<unsigned char>(text[i + k]));
        } else {
            out.append(text.substr(i, at));
        }
        i += at;
    }
    return out;
}

std::string host_reason() {
    if (disk_host_error == EWOULDBLOCK) return "the image is in use by another process";
    if (disk_host_error == EISDIR) return "it is a folder, not an image";
    if (disk_host_error == ENOTBLK) return "it is neither a regular file nor a block device";
    return disk_host_error != 0 ? std::strerror(disk_host_error) : "the image is shorter than its volume";
}

// ---- the image ---------------------------------------------------------------------

int choose_partition(const VolumeChoice& choice, bool for_format) {
    PartitionTable table{};
    if (disk_read_partitions(table) != FS_OK) {
        if (default_volume().fault) fail(choice.image, "cannot read its first sector: " + host_reason());
        if (choice.partition != 0) fail(choice.image, "it holds no partition table");
        return -1;
    }
    if (choice.partition != 0) {
        const int index = choice.partition - 1;
        if (table[static_cast<std::size_t>(index)].type == 0) {
            fail(choice.image, "partition " + std::to_string(choice.partition) + " is empty");
        }
        return index;
    }
    for (int i = 0; i < 4; ++i) {
        const PartitionEntry& entry = table[static_cast<std::size_t>(i)];
        if (entry.type == 0) continue;
        if (for_format ? (entry.type == 0x04 || entry.type == 0x06 || entry.type == 0x0E)
                       : disk_partition_is_fat16(entry)) {
            return i;
        }
    }
    fail(choice.image, "its partition table holds no FAT16 partition (choose one with --partition N)");
}

void open_image(const std::string& image, bool read_only) {
    if (disk_open_image_at(image.c_str(), read_only ? ImageAccess::READ_ONLY : ImageAccess::READ_WRITE) != FS_OK) {
        // What the path is, or who holds it, says it all.
        const int error = disk_host_error;
        if (error == EWOULDBLOCK || error == EISDIR || error == ENOTBLK) fail(image, host_reason());
        fail(image, "cannot open it: " + host_reason());
    }
    image_open = true;
}

void create_image(const std::string& image, std::uint32_t sectors, const std::string& shown_as) {
    if (disk_create_image_at(image.c_str(), sectors) != FS_OK) fail(shown_as, "cannot create it: " + host_reason());
    image_open = true;
}

void mount_volume(const VolumeChoice& choice, bool read_only) {
    const int index = choose_partition(choice, false);
    if (index >= 0) use_partition(choice, index);
    if (fs_init() != FS_OK) {
        if (default_volume().fault) fail(choice.image, "cannot read it: " + host_reason());
        const std::string where = index >= 0 ? "partition " + std::to_string(index + 1) : "it";
        fail(choice.image, where + " holds no FAT16 volume this tool can serve");
    }
    if (!read_only) start_clock();
}

void use_partition(const VolumeChoice& choice, int index) {
    PartitionTable table{};
    disk_read_partitions(table);
    const PartitionEntry& e = table[static_cast<std::size_t>(index)];
    const std::string which = "partition " + std::to_string(index + 1);
    const std::uint64_t end = std::uint64_t{e.first_sector} + e.sector_count;
    if (e.sector_count == 0) fail(choice.image, which + " holds no sectors");
    if (e.first_sector == 0) fail(choice.image, which + " starts at sector 0, over the partition table");
    if (end > disk_image_sectors()) {
        fail(choice.image, which + " (sectors " + grouped(e.first_sector) + " to " + grouped(end - 1) +
                               ") ends past the image's end at sector " + grouped(disk_image_sectors()));
    }
    if (disk_use_partition(static_cast<std::uint8_t>(index)) != FS_OK) {
        fail(choice.image, which + " cannot be used: " + host_reason());
    }
}

void start_clock() {
    use_now = true;
    fs_set_clock(answer_stamp);
}

void open_volume(const VolumeChoice& choice, bool read_only) {
    open_image(choice.image, read_only);
    mount_volume(choice, read_only);
}

void close_image() {
    if (!image_open) return;
    image_open = false;
    fs_set_clock(nullptr);
    if (disk_close_image() != FS_OK) fail("", "cannot make the image durable: " + host_reason());
}

// ---- paths inside the image ----------------------------------------------------------

ImagePath ImagePath::parent() const {
    ImagePath p = *this;
    if (!p.elements.empty()) p.elements.pop_back();
    return p;
}

ImagePath ImagePath::child(const std::string& name) const {
    ImagePath p = *this;
    p.elements.push_back(name);
    return p;
}

std::string ImagePath::library() const {
    if (elements.empty()) return "\\";
    std::string out;
    for (const std::string& e : elements) out += "\\" + e;
    return out;
}

std::string ImagePath::shown() const {
    if (elements.empty()) return "/";
    std::string out;
    for (const std::string& e : elements) out += "/" + e;
    return out;
}

ImagePath parse_image_path(std::string_view text) {
    ImagePath path;
    std::size_t from = 0;
    while (from <= text.size()) {
        std::size_t cut = text.find_first_of("/\\", from);
        if (cut == std::string_view::npos) cut = text.size();
        const std::string_view element = text.substr(from, cut - from);
        if (element == "." || element == "..") {
            fail(std::string(text), "\".\" and \"..\" are not taken in image paths");
        }
        if (!element.empty()) path.elements.emplace_back(element);
        from = cut + 1;
    }
    return path;
}

Kind kind_of(const ImagePath& path) {
    EntryDetails details{};
    default_volume().fault = false;
    if (fs_stat(path.library().c_str(), details) != FS_OK) {
        if (default_volume().fault) fail(path.shown(), "cannot read the image: " + host_reason());
        return Kind::NONE;
    }
    return (details.attr & ATTR_DIRECTORY) != 0 ? Kind::FOLDER : Kind::FILE;
}

EntryDetails stat_entry(const ImagePath& path) {
    EntryDetails details{};
    default_volume().fault = false;
    if (fs_stat(path.library().c_str(), details) != FS_OK) {
        if (default_volume().fault) fail(path.shown(), "cannot read the image: " + host_reason());
        fail(path.shown(), "no such file or folder");
    }
    return details;
}

const char* unstorable_reason(std::string_view name) {
    std::size_t units = 0;
    if (name.empty()) return "the name is empty";
    if (name == "." || name == "..") return "\".\" and \"..\" cannot be names";
    if (!utf16_units(name, units)) return "the name is not UTF-8";
    if (units > MAX_NAME_LEN) return "the name is longer than the 255 UTF-16 units FAT can hold";
    for (unsigned char c : name) {
        if (c < 0x20 || c == 0x7F) return "the name holds a control character, which FAT cannot hold";
        if (std::strchr("\"*/:<>?\\|", c) != nullptr) {
            static std::array<char, 64> why{};
            std::snprintf(why.data(), why.size(), "the name holds '%c', which FAT cannot hold", c);
            return why.data();
        }
    }
    if (name.back() == ' ' || name.back() == '.') return "the name ends in a space or a dot, which FAT cannot hold";
    return nullptr;
}

std::size_t path_units(std::string_view text) {
    std::size_t units = 0;
    if (!utf16_units(text, units)) units = text.size();
    return units;
}

std::string storable_problem(const ImagePath& path) {
    if (path.is_root()) return {};
    if (const char* why = unstorable_reason(path.name())) return why;
    if (path_units(path.library()) > PATH_LIMIT_UNITS) {
        return "the path is longer than the " + std::to_string(PATH_LIMIT_UNITS) + " UTF-16 units FAT16 paths hold";
    }
    return {};
}

void check_storable(const ImagePath& path) {
    const std::string why = storable_problem(path);
    if (!why.empty()) fail(path.shown(), why);
}

std::string folded(std::string_view name) {
    // The library's own folding, so that the tool and the volume agree on
    // which names are one.
    const std::string text(name);
    std::string out;
    out.reserve(text.size());
    for (std::uint32_t at = 0; at < text.size();) {
        const std::uint32_t from = at;
        char32_t c = 0;
        if (!utf8_next(text.c_str(), at, c)) {
            out.append(text, from, at - from);
            continue;
        }
        std::array<char, 4> bytes{};
        out.append(bytes.data(), utf8_put(fold_case(c), bytes.data()));
    }
    return out;
}

std::string why_not_written(const ImagePath& path) {
    if (default_volume().fault) return "cannot write the image: " + host_reason();
    if (kind_of(path) != Kind::NONE) return "an entry of the folder holds that name (as its name or its 8.3 alias)";
    const ImagePath parent = path.parent();
    if (kind_of(parent) != Kind::FOLDER) return "the folder " + parent.shown() + " does not exist";
    VolumeInfo info{};
    if (vol_describe(info) == FS_OK && info.free_clusters == 0) return "the volume is full";
    if (parent.is_root()) return "the root folder is full, or the image refused the entry";
    return "the image refused the entry (a damaged volume?)";
}

std::string why_not_removed() {
    if (default_volume().fault) return "cannot write the image: " + host_reason();
    return "the image refused to remove it (a damaged volume?)";
}

std::vector<Listed> list_folder(const ImagePath& folder) {
    default_volume().fault = false;
    if (dir_change(folder.library().c_str(), 0) != FS_OK) {
        if (default_volume().fault) fail(folder.shown(), "cannot read the image: " + host_reason());
        fail(folder.shown(), "cannot enter the folder: the image is damaged, or the path is longer than FAT16 paths are");
    }
    std::vector<Listed> entries;
    std::array<char, ENTRY_TEXT_BYTES> text{};
    std::uint8_t attr = 0;
    std::uint8_t status = FS_OK;
    // The listing gives "C:" and the folder's path, a backslash, then the
    // name: the name is what follows that prefix, whatever it holds.
    const std::size_t prefix = 2 + folder.library().size() + (folder.is_root() ? 0 : 1);
    for (std::uint8_t resume = 0; (status = dir_list_next(text, resume, attr)) == FS_OK; resume = 1) {
        text.back() = '\0';
        const std::string_view t(text.data());
        Listed entry;
        entry.name = std::string(t.size() >= prefix ? t.substr(prefix) : t.substr(t.rfind('\\') + 1));
        if (dir_listed_details(entry.details) != FS_OK) {
            entry.details = EntryDetails{};
            entry.details.attr = attr;
        }
        entries.push_back(std::move(entry));
    }
    dir_change("\\", 0);
    if (status == FS_IO_ERROR) fail(folder.shown(), "cannot read the folder to its end: the image is damaged");
    return entries;
}

FolderBudget::FolderBudget() {
    VolumeInfo info{};
    left_ = vol_describe(info) == FS_OK ? info.cluster_count + 1 : 65536;
}

void FolderBudget::enter(const ImagePath& folder) {
    if (left_ == 0) fail(folder.shown(), "the folders hold one another in a loop: the image is damaged");
    --left_;
}

// ---- time stamps ---------------------------------------------------------------------

namespace {

// Local time, as PCs keep it in entries; moments outside FAT's years
// 1980-2107 take the nearest one it holds.
FatTimestamp stamp_of(std::time_t when, long nanoseconds) {
    tm local{};
    localtime_r(&when, &local);
    const int year = local.tm_year + 1900;
    if (year < 1980) return FatTimestamp{(0 << 9) | (1 << 5) | 1, 0, 0};
    if (year > 2107) return FatTimestamp{(127 << 9) | (12 << 5) | 31, (23 << 11) | (59 << 5) | 29, 199};
    FatTimestamp t{};
    t.date = static_cast<std::uint16_t>(((year - 1980) << 9) | ((local.tm_mon + 1) << 5) | local.tm_mday);
    t.time = static_cast<std::uint16_t>((local.tm_hour << 11) | (local.tm_min << 5) | (local.tm_sec / 2));
    t.hundredths = static_cast<std::uint8_t>((local.tm_sec % 2) * 100 + nanoseconds / 10000000);
    return t;
}

}  // namespace

void stamp_with(std::time_t when, long nanoseconds) {
    use_now = false;
    stamp = stamp_of(when, nanoseconds);
}

void stamp_with_now() { use_now = true; }

bool host_time_of(std::uint16_t date, std::uint16_t time, std::time_t& when) {
    const int day = date & 0x1F;
    const int month = (date >> 5) & 0x0F;
    if (day == 0 || month == 0 || month > 12) return false;
    tm local{};
    local.tm_year = (date >> 9) + 80;
    local.tm_mon = month - 1;
    local.tm_mday = day;
    local.tm_hour = time >> 11;
    local.tm_min = (time >> 5) & 0x3F;
    local.tm_sec = (time & 0x1F) * 2;
    local.tm_isdst = -1;
    when = mktime(&local);
    return when != static_cast<std::time_t>(-1);
}

// ---- progress -------------------------------------------------------------------------

Progress::Progress(std::uint64_t total_bytes)
    : total_(total_bytes), terminal_(isatty(STDERR_FILENO) == 1),
      start_(std::chrono::steady_clock::now()), last_draw_(start_) {}

Progress::~Progress() {
    if (terminal_ && progress_drawn) {
        draw(true);
        std::fputc('\n', stderr);
        progress_drawn = false;
    }
}

void Progress::advance(std::uint64_t bytes) {
    done_ += bytes;
    if (terminal_) draw(false);
}

void Progress::draw(bool force) {
    using namespace std::chrono_literals;
    const auto now = std::chrono::steady_clock::now();
    if (!force && (now - start_ < 1s || now - last_draw_ < 100ms)) return;
    last_draw_ = now;
    constexpr int WIDTH = 40;
    const double part = total_ == 0 ? 1.0 : static_cast<double>(done_) / static_cast<double>(total_);
    const int filled = static_cast<int>(part * WIDTH);
    std::string bar(static_cast<std::size_t>(filled), '#');
    bar.resize(WIDTH, ' ');
    std::fprintf(stderr, "\r[%s] %3d%%  %.1f of %.1f MiB", bar.c_str(), static_cast<int>(part * 100),
                 static_cast<double>(done_) / 1048576.0, static_cast<double>(total_) / 1048576.0);
    std::fflush(stderr);
    progress_drawn = true;
}

void clear_progress_line() {
    if (!progress_drawn) return;
    std::fputs("\r\033[K", stderr);
    progress_drawn = false;
}

// ---- numbers ---------------------------------------------------------------------------

bool parse_size(std::string_view text, std::uint64_t& bytes) {
    if (text.empty()) return false;
    std::uint64_t n = 0;
    std::size_t i = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        if (n > (UINT64_MAX - 9) / 10) return false;
        n = n * 10 + static_cast<std::uint64_t>(text[i] - '0');
    }
    if (i == 0) return false;
    int shift = 0;
    if (i < text.size()) {
        switch (text[i]) {
            case 'k': case 'K': shift = 10; break;
            case 'm': case 'M': shift = 20; break;
            case 'g': case 'G': shift = 30; break;
            default: return false;
        }
        ++i;
        if (i < text.size() && (text[i] == 'i' || text[i] == 'I')) ++i;       // "KiB"
        if (i < text.size() && (text[i] == 'b' || text[i] == 'B')) ++i;       // "KB"
    }
    if (i != text.size() || n > (UINT64_MAX >> shift)) return false;
    bytes = n << shift;
    return true;
}

std::string grouped(std::uint64_t n) {
    std::string digits = std::to_string(n);
    std::string out;
    for (std::size_t i = 0; i < digits.size(); ++i) {
        if (i != 0 && (digits.size() - i) % 3 == 0) out += ',';
        out += digits[i];
    }
    return out;
}

}  // namespace fat16img
