// fat16img: the image session, paths and names, time stamps, progress.
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "tool.h"

using namespace fat16;

namespace fat16img {

// Holds the one image a run works on and the helpers the subcommands share. An image is opened or
// created, a partition is chosen and checked, and the volume is mounted; after that paths,
// listings and reads go through the same session until close_image ends it. Image paths are parsed
// into elements, checked for what FAT can store and turned back into text for the library or for
// messages. Status values from the library become sentences in why, and fail throws them to main.
// Messages and the progress bar share a flag, so a warning first wipes the bar.
std::string operation;

namespace {

// The image file, its port and the volume on it: the tool's own for the
// whole run. The volume is destroyed before the port and the file it reaches.
struct Session {
    ImageFile file;
    // Members are initialised in the order they are declared, so file has to stand above port,
    // whose initialiser calls it.
    SectorPort port = file.port();
    Volume volume;
    bool open = false;
    // The mounted volume's cluster, once asked for; 0 until then.
    std::uint32_t cluster_bytes = 0;
    // The window files are read through: a cluster at most (64 KiB).
    std::array<std::uint8_t, 128 * SECTOR_SIZE> window{};
};

Session& session() {
    static Session s;
    return s;
}

bool progress_drawn = false;

FatTimestamp stamp{};
// While true, answer_stamp reads the clock; stamp_with turns it off so that stamp is given out
// instead.
bool use_now = true;

FatTimestamp stamp_of(std::time_t when, long nanoseconds);

FatTimestamp answer_stamp() {
    if (!use_now) return stamp;
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return stamp_of(now.tv_sec, now.tv_nsec);
}

// Decodes the character at text[at] and moves `at` past it, as the library
// reads names: a byte that starts no well-formed character (an overlong
// form, a surrogate, a value past U+10FFFF, a cut sequence) is passed alone,
// and the answer is false.
bool next_char(std::string_view text, std::size_t& at, char32_t& c) {
    const auto b = static_cast<unsigned char>(text[at]);
    if (b < 0x80) {
        c = b;
        ++at;
        return true;
    }
    std::size_t n = 0;
    char32_t value = 0;
    // The lead byte gives the length and its own payload bits. A byte that matches no pattern,
    // such as a stray 0x80, leaves n at 0 and so is refused.
    if ((b & 0xE0) == 0xC0) { n = 2; value = b & 0x1F; }
    else if ((b & 0xF0) == 0xE0) { n = 3; value = b & 0x0F; }
    else if ((b & 0xF8) == 0xF0) { n = 4; value = b & 0x07; }
    bool good = n != 0 && at + n <= text.size();
    // Six bits come in with each further byte: E2 82 AC starts as 2, becomes 2 * 64 + 2 = 130 and
    // then 130 * 64 + 44 = 8364, which is U+20AC.
    for (std::size_t k = 1; good && k < n; ++k) {
        const auto t = static_cast<unsigned char>(text[at + k]);
        good = (t & 0xC0) == 0x80;
        value = (value << 6) | (t & 0x3F);
    }
    // Indexed by length: the least value that needs so many bytes. C0 AF decodes to 0x2F, below
    // 0x80, and is refused as overlong.
    static constexpr char32_t SMALLEST[] = {0, 0, 0x80, 0x800, 0x10000};
    if (good && (value < SMALLEST[n] || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF))) good = false;
    // Moving on by one byte instead of n lets a good character that starts within the broken
    // sequence still be read.
    if (!good) {
        c = 0;
        ++at;
        return false;
    }
    c = value;
    at += n;
    return true;
}

// The reverse of next_char, for a value up to U+10FFFF; it makes no check itself. U+00E9 takes the
// second branch: 0xC0 | 3 and 0x80 | 0x29 give C3 A9.
void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

// Counts the UTF-16 units of a UTF-8 text; false when it is not UTF-8.
bool utf16_units(std::string_view text, std::size_t& units) {
    units = 0;
    for (std::size_t i = 0; i < text.size();) {
        char32_t c = 0;
        if (!next_char(text, i, c)) return false;
        units += c >= 0x10000 ? 2 : 1;
    }
    return true;
}

}  // namespace

// ---- failures -----------------------------------------------------------------

void fail(std::string what, std::string why) { throw Failure{std::move(what), std::move(why)}; }

// Unlike fail it returns, so the caller can go on with the next item. The flag it sets makes main
// end with status 1.
void warn(const std::string& what, const std::string& why) {
    clear_progress_line();
    std::fflush(stdout);
    std::fprintf(stderr, "%s: %s: %s%s%s\n", PROGRAM, operation.c_str(), printable(what).c_str(),
                 what.empty() ? "" : ": ", printable(why).c_str());
    warned = true;
}

bool warned = false;

// Keeps well-formed text as it is and writes controls and broken bytes as octal: 0x1B becomes
// \033, and U+0085, stored as C2 85, becomes \302\205. A backslash in the text is passed
// unchanged, so the result is meant for reading and cannot be turned back with certainty.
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
        std::size_t at = i;
        char32_t c = 0;
        const bool good = next_char(text, at, c);
        // The C1 controls (U+0080..U+009F) and bytes that are not UTF-8 are
        // commands to some terminals too.
        if (!good || (c >= 0x80 && c <= 0x9F)) {
            for (std::size_t k = i; k < at; ++k) escape(static_cast<unsigned char>(text[k]));
        } else {
            out.append(text.substr(i, at - i));
        }
        i = at;
    }
    return out;
}

std::string host_reason(int code) {
    switch (code) {
        case EWOULDBLOCK: return "the image is in use by another process";
        case EISDIR: return "it is a folder, not an image";
        case ENOTBLK: return "it is neither a regular file nor a block device";
        // A run past the image's end: the host refused nothing.
        case 0:
        case ENXIO: return "the image is shorter than its volume";
        default: return std::strerror(code);
    }
}

// Words a failed Status by what was being done. An I/O error is settled in the first switch, where
// the host's reason matters; the second explains what the library itself refused. What subject
// holds depends on doing: a partition or "it" for MOUNTING, the cluster size in bytes for
// FORMATTING, a folder's path for MAKING.
std::string why(const Status& failure, Doing doing, const std::string& subject) {
    const Error error = failure.error();
    if (error == Error::io_error) {
        const std::string host = host_reason(failure.port_error());
        switch (doing) {
            case Doing::LOOKING_UP:
            case Doing::LISTING: return "cannot read the image: " + host;
            case Doing::LISTING_ON: return "cannot read the folder to its end: " + host;
            case Doing::OPENING: return "cannot open " + subject + ": " + host;
            case Doing::READING: return host;
            case Doing::MOUNTING: return "cannot read it: " + host;
            case Doing::DESCRIBING: return "cannot read " + subject + ": " + host;
            case Doing::PARTITION_TABLE: return "cannot read its first sector: " + host;
            case Doing::FORMATTING: return "cannot write it: " + host;
            case Doing::MAKING:
            case Doing::REMOVING:
            case Doing::WRITING:
            case Doing::REPLACING:
            case Doing::RENAMING: return "cannot write the image: " + host;
        }
    }
    switch (doing) {
        case Doing::LOOKING_UP: return "no such file or folder";
        case Doing::LISTING:
            return "cannot enter the folder: the image is damaged, or the path is longer than FAT16 paths are";
        case Doing::LISTING_ON: return "cannot read the folder to its end: the image is damaged";
        case Doing::OPENING: return "cannot open " + subject + ": the image is damaged";
        case Doing::READING: return "the image is damaged";
        case Doing::MOUNTING:
            if (error == Error::not_found) return subject + " cannot be used: its entry names no part of the image";
            return subject + " holds no FAT16 volume this tool can serve";
        case Doing::DESCRIBING: return "cannot read " + subject + ": the image is damaged";
        case Doing::PARTITION_TABLE: return "it holds no partition table";
        case Doing::FORMATTING:
            if (error == Error::invalid_argument) {
                return "clusters of " + subject + " bytes give no FAT16 cluster count (4,085 to 65,524)";
            }
            return "the new volume does not mount";
        case Doing::MAKING:
            switch (error) {
                case Error::exists: return "an entry of the folder holds that name (as its name or its 8.3 alias)";
                case Error::not_found:
                case Error::not_a_folder: return "the folder " + subject + " does not exist";
                case Error::volume_full: return "the volume is full";
                case Error::folder_full:
                    // The root folder of FAT16 has a fixed number of entries and can fill up in
                    // normal use, whereas a subfolder grows by clusters.
                    if (subject == "/") return "the root folder is full";
                    return "the folder " + subject + " can take no more entries (a damaged volume?)";
                case Error::path_too_long:
                    return "the path is longer than the " + std::to_string(PATH_LIMIT_UNITS) +
                           " UTF-16 units FAT16 paths hold";
                case Error::name_not_storable: return "FAT cannot hold the name";
                default: return "the image refused the entry (a damaged volume?)";
            }
        case Doing::REMOVING: return "the image refused to remove it (a damaged volume?)";
        case Doing::WRITING:
            if (error == Error::volume_full) return "the volume is full";
            return "the volume took no more of it (a damaged volume?)";
        case Doing::REPLACING: return "the image refused to put the new copy in its place";
        case Doing::RENAMING: return "the image refused the new name";
    }
    return "the image refused it (a damaged volume?)";
}

// ---- the image ---------------------------------------------------------------------

ImageFile& image_file() { return session().file; }

const SectorPort& image_port() { return session().port; }

Volume& volume() { return session().volume; }

// Returns the index 0 to 3 of the partition to use, or -1 for an image without a table, which
// mount_volume then mounts as one bare volume. A given number is taken if its entry is not empty;
// without one the first suitable entry wins. table is filled whenever an index is returned.
int choose_partition(const VolumeChoice& choice, bool for_format, PartitionTable& table) {
    const Result<PartitionTable> read = read_partition_table(image_port());
    if (!read.ok()) {
        // No table is acceptable as long as the user asked for no partition; a read error is not,
        // because it leaves open whether there is a table.
        if (read.error() == Error::io_error || choice.partition != 0) {
            fail(choice.image, why(read.status(), Doing::PARTITION_TABLE));
        }
        return -1;
    }
    table = *read;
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
        // A partition about to be formatted need not hold a volume yet, so its type in the table
        // decides; otherwise partition_is_fat16 does.
        if (for_format ? (entry.type == 0x04 || entry.type == 0x06 || entry.type == 0x0E)
                       : partition_is_fat16(image_port(), entry)) {
            return i;
        }
    }
    fail(choice.image, "its partition table holds no FAT16 partition (choose one with --partition N)");
}

void open_image(const std::string& image, bool read_only) {
    ImageFile& file = image_file();
    if (file.open_at(image.c_str(), read_only ? ImageAccess::READ_ONLY : ImageAccess::READ_WRITE) != FS_OK) {
        // What the path is, or who holds it, says it all.
        const int error = file.error();
        if (error == EWOULDBLOCK || error == EISDIR || error == ENOTBLK) fail(image, host_reason(error));
        fail(image, "cannot open it: " + host_reason(error));
    }
    session().open = true;
    session().cluster_bytes = 0;
}

void create_image(const std::string& image, std::uint32_t sectors, const std::string& shown_as) {
    ImageFile& file = image_file();
    if (file.create_at(image.c_str(), sectors) != FS_OK) fail(shown_as, "cannot create it: " + host_reason(file.error()));
    session().open = true;
    session().cluster_bytes = 0;
}

// Expects the image to be open. The partition is checked against the image's size before mounting,
// and the clock is started just for a volume that may be changed.
void mount_volume(const VolumeChoice& choice, bool read_only) {
    PartitionTable table{};
    const int index = choose_partition(choice, false, table);
    Status mounted;
    if (index >= 0) {
        check_partition(choice, table, index);
        mounted = volume().mount_partition(image_port(), static_cast<std::uint8_t>(index));
    } else {
        mounted = volume().mount(image_port());
    }
    if (!mounted.ok()) {
        fail(choice.image, why(mounted, Doing::MOUNTING, index >= 0 ? "partition " + std::to_string(index + 1) : "it"));
    }
    if (!read_only) start_clock();
}

void check_partition(const VolumeChoice& choice, const PartitionTable& table, int index) {
    const PartitionEntry& e = table[static_cast<std::size_t>(index)];
    const std::string which = "partition " + std::to_string(index + 1);
    // 64 bits are needed: a start of 4,294,967,000 and a count of 1,000 would wrap round to 704 in
    // 32 bits and pass the test.
    const std::uint64_t end = std::uint64_t{e.first_sector} + e.sector_count;
    const std::uint32_t image_sectors = image_file().sectors();
    if (e.sector_count == 0) fail(choice.image, which + " holds no sectors");
    if (e.first_sector == 0) fail(choice.image, which + " starts at sector 0, over the partition table");
    // end is the first sector after the partition, so end == image_sectors still fits; the message
    // shows end - 1 as the last sector.
    if (end > image_sectors) {
        fail(choice.image, which + " (sectors " + grouped(e.first_sector) + " to " + grouped(end - 1) +
                               ") ends past the image's end at sector " + grouped(image_sectors));
    }
}

void start_clock() {
    use_now = true;
    volume().set_clock(answer_stamp);
}

void open_volume(const VolumeChoice& choice, bool read_only) {
    open_image(choice.image, read_only);
    mount_volume(choice, read_only);
}

// May be called more than once. open is cleared before the file is closed, so if closing fails and
// main calls again from its handler, nothing is tried twice.
void close_image() {
    Session& s = session();
    if (!s.open) return;
    s.open = false;
    s.volume.set_clock(nullptr);
    if (s.file.close() != FS_OK) fail("", "cannot make the image durable: " + host_reason(s.file.error()));
}

// Gives a piece of the shared window for reading size bytes. Callers get the same memory, so what
// was read there lasts until the next use.
std::span<std::uint8_t> read_window(std::uint32_t size) {
    Session& s = session();
    if (s.cluster_bytes == 0) {
        const Result<VolumeInfo> info = s.volume.describe();
        s.cluster_bytes = info.ok() ? std::min<std::uint32_t>(info->sectors_per_cluster * SECTOR_SIZE,
                                                              static_cast<std::uint32_t>(s.window.size()))
                                    : SECTOR_SIZE;
    }
    // Rounds up to whole sectors, at least one: with 512-byte sectors, 700 gives 1024 and 0 gives
    // 512. The cluster size then caps it, so 5000 on a volume with 2 KiB clusters gives 2048.
    const std::uint64_t needed = std::max<std::uint64_t>(SECTOR_SIZE, (std::uint64_t{size} + SECTOR_SIZE - 1) /
                                                                          SECTOR_SIZE * SECTOR_SIZE);
    return std::span(s.window).first(static_cast<std::size_t>(std::min<std::uint64_t>(needed, s.cluster_bytes)));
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

// Empty elements are dropped, so "/a//b/" gives {a, b}, and "/" gives the root, a path without
// elements.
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

// NONE stands for any lookup failure other than an I/O error, which is thrown: an unreadable image
// must not pass for a free name.
Kind kind_of(const ImagePath& path) {
    const Result<EntryDetails> found = volume().stat(path.library());
    if (!found.ok()) {
        if (found.error() == Error::io_error) fail(path.shown(), why(found.status(), Doing::LOOKING_UP));
        return Kind::NONE;
    }
    return (found->attr & ATTR_DIRECTORY) != 0 ? Kind::FOLDER : Kind::FILE;
}

EntryDetails stat_entry(const ImagePath& path) {
    const Result<EntryDetails> found = volume().stat(path.library());
    if (!found.ok()) fail(path.shown(), why(found.status(), Doing::LOOKING_UP));
    return *found;
}

// Returns nullptr for a name FAT can hold. The tests build on each other: emptiness is settled
// before back() is called, and UTF-8 before units is compared.
const char* unstorable_reason(std::string_view name) {
    std::size_t units = 0;
    if (name.empty()) return "the name is empty";
    if (name == "." || name == "..") return "\".\" and \"..\" cannot be names";
    if (!utf16_units(name, units)) return "the name is not UTF-8";
    if (units > MAX_NAME_LEN) return "the name is longer than the 255 UTF-16 units FAT can hold";
    for (unsigned char c : name) {
        if (c < 0x20 || c == 0x7F) return "the name holds a control character, which FAT cannot hold";
        if (std::strchr("\"*/:<>?\\|", c) != nullptr) {
            // One buffer serves all calls, so the text has to be copied before the next;
            // storable_problem does so by returning a string.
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
    // The limit is applied to the library's form, so the separators count: \a\b is 4 units.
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
    std::string out;
    out.reserve(name.size());
    for (std::size_t at = 0; at < name.size();) {
        const std::size_t from = at;
        char32_t c = 0;
        if (!next_char(name, at, c)) {
            out.append(name.substr(from, at - from));
            continue;
        }
        append_utf8(out, fold_case(c));
    }
    return out;
}

std::vector<Listed> list_folder(const ImagePath& folder) {
    Dir dir;
    if (const Status opened = dir.open(volume(), folder.library()); !opened.ok()) {
        fail(folder.shown(), why(opened, Doing::LISTING));
    }
    std::vector<Listed> entries;
    Entry entry;
    for (;;) {
        const Result<bool> more = dir.next(entry);
        if (!more.ok()) fail(folder.shown(), why(more.status(), Doing::LISTING_ON));
        if (!*more) return entries;
        // The name is copied into a string of its own, because entry is filled anew in the next
        // round.
        entries.push_back(Listed{std::string(entry.name), entry.details});
    }
}

FolderBudget::FolderBudget() {
    const Result<VolumeInfo> info = volume().describe();
    // A subfolder takes at least one cluster, so an undamaged volume has no more folders than
    // clusters, plus the root: 4,085 clusters allow 4,086 visits.
    left_ = info.ok() ? info->cluster_count + 1 : 65536;
}

void FolderBudget::enter(const ImagePath& folder) {
    // A walk that goes on after that many folders has met one twice; throwing here ends what would
    // be an endless descent.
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
    // Year since 1980, month and day: 15 March 2024 gives 44 * 512 + 3 * 32 + 15 = 22639.
    t.date = static_cast<std::uint16_t>(((year - 1980) << 9) | ((local.tm_mon + 1) << 5) | local.tm_mday);
    t.time = static_cast<std::uint16_t>((local.tm_hour << 11) | (local.tm_min << 5) | (local.tm_sec / 2));
    // The time field counts in steps of two seconds, so the odd second is kept here: 31.25 s is
    // stored as 15 and 125.
    t.hundredths = static_cast<std::uint8_t>((local.tm_sec % 2) * 100 + nanoseconds / 10000000);
    return t;
}

}  // namespace

// Holds the clock at a given moment until stamp_with_now or start_clock lets it run again;
// whatever the volume stamps in between gets that time.
void stamp_with(std::time_t when, long nanoseconds) {
    use_now = false;
    stamp = stamp_of(when, nanoseconds);
}

void stamp_with_now() { use_now = true; }

// Turns FAT's date and time back into host time, to two seconds. A date without a valid day or
// month, such as 0, gives false and leaves when untouched.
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
    // Leaves it to mktime to find out whether summer time applied at that moment.
    local.tm_isdst = -1;
    when = mktime(&local);
    return when != static_cast<std::time_t>(-1);
}

// ---- progress -------------------------------------------------------------------------

Progress::Progress(std::uint64_t total_bytes)
    : total_(total_bytes), terminal_(isatty(STDERR_FILENO) == 1),
      start_(std::chrono::steady_clock::now()), last_draw_(start_) {}

Progress::~Progress() {
    // Draws the final state and ends its line. If a warning wiped the bar since the last draw,
    // nothing is left to finish.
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
    // A total of 0 counts as done, which avoids dividing by zero. 30 of 120 MiB gives 0.25, so 10
    // of 40 marks and 25%.
    const double part = total_ == 0 ? 1.0 : static_cast<double>(done_) / static_cast<double>(total_);
    const int filled = static_cast<int>(part * WIDTH);
    std::string bar(static_cast<std::size_t>(filled), '#');
    bar.resize(WIDTH, ' ');
    std::fprintf(stderr, "\r[%s] %3d%%  %.1f of %.1f MiB", bar.c_str(), static_cast<int>(part * 100),
                 static_cast<double>(done_) / 1048576.0, static_cast<double>(total_) / 1048576.0);
    std::fflush(stderr);
    progress_drawn = true;
}

// Returns to the line's start and erases it. Where standard error is no terminal, no bar is drawn
// and this does nothing.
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
        // Stops before n * 10 + 9 could overflow, whatever digit follows.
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
        // Both letters are optional and either case goes, so "4K", "4KB" and "4KiB" all mean 4 *
        // 1024 = 4096.
        if (i < text.size() && (text[i] == 'i' || text[i] == 'I')) ++i;       // "KiB"
        if (i < text.size() && (text[i] == 'b' || text[i] == 'B')) ++i;       // "KB"
    }
    // Refuses leftover characters and a shift that would lose bits: with G, n may be at most
    // 17,179,869,183. bytes is set just on success.
    if (i != text.size() || n > (UINT64_MAX >> shift)) return false;
    bytes = n << shift;
    return true;
}

std::string grouped(std::uint64_t n) {
    std::string digits = std::to_string(n);
    std::string out;
    for (std::size_t i = 0; i < digits.size(); ++i) {
        // A comma goes in where the number of digits left is a multiple of three: in 65524 that is
        // before the third digit, giving 65,524.
        if (i != 0 && (digits.size() - i) % 3 == 0) out += ',';
        out += digits[i];
    }
    return out;
}

}  // namespace fat16img
