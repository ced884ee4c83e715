// fat16img: the subcommands that make, show and change the volume's tree
// without copying host files: mkfs, info, ls, cat, mkdir, rm, mv.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <vector>

#include "tool.h"

using namespace fat16;
namespace hostfs = std::filesystem;

namespace fat16img {

namespace {

// Sectors a volume of this library can address.
constexpr std::uint64_t MOST_SECTORS = DISK_SECTOR_LIMIT;

// The count is 64 bits wide so that the product cannot wrap: 8388608 sectors of 512 bytes are
// 4294967296 bytes, one more than 32 bits hold.
std::string sectors_text(std::uint64_t sectors) {
    return grouped(sectors * SECTOR_SIZE) + " bytes (" + grouped(sectors) + " sectors)";
}

// Seconds, nanoseconds and process number are mixed, so that volumes made within the same second
// are still likely to get different numbers. Two runs with the same arguments therefore do not
// give identical images.
std::uint32_t volume_id_now() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<std::uint32_t>(now.tv_sec) ^ (static_cast<std::uint32_t>(now.tv_nsec) << 7) ^
           static_cast<std::uint32_t>(getpid());
}

// Each attribute has a fixed place, and a dash means it is not set: 0x03 gives "-rh--".
std::string attributes_text(std::uint8_t attr) {
    std::string out = "-----";
    if ((attr & ATTR_DIRECTORY) != 0) out[0] = 'd';
    if ((attr & 0x01) != 0) out[1] = 'r';
    if ((attr & 0x02) != 0) out[2] = 'h';
    if ((attr & 0x04) != 0) out[3] = 's';
    if ((attr & ATTR_ARCHIVE) != 0) out[4] = 'a';
    return out;
}

std::string date_text(std::uint16_t date, std::uint16_t time) {
    // Months and days count from 1, so a zero in either means that no date was stored. The dashes
    // are as wide as a real date and time, 19 characters, which keeps the names in line.
    if ((date & 0x1F) == 0 || ((date >> 5) & 0x0F) == 0) return "---------- --:--:--";
    // The date packs the day in 5 bits, the month in 4 and the years since 1980 in 7: 0x5821 is
    // 44, 1 and 1, or 2024-01-01. The time keeps seconds in steps of two, so a stored 29 is shown
    // as 58.
    std::array<char, 32> text{};
    std::snprintf(text.data(), text.size(), "%04d-%02d-%02d %02d:%02d:%02d", (date >> 9) + 1980, (date >> 5) & 0x0F,
                  date & 0x1F, time >> 11, (time >> 5) & 0x3F, (time & 0x1F) * 2);
    return text.data();
}

void print_entry(const std::string& name, const EntryDetails& details, bool long_form) {
    const bool folder = (details.attr & ATTR_DIRECTORY) != 0;
    if (long_form) {
        std::printf("%s %10lu %s %s%s\n", attributes_text(details.attr).c_str(),
                    static_cast<unsigned long>(folder ? 0 : details.size),
                    date_text(details.modified_date, details.modified_time).c_str(), printable(name).c_str(),
                    folder ? "/" : "");
    } else {
        std::printf("%s%s\n", printable(name).c_str(), folder ? "/" : "");
    }
}

// One budget goes through the whole recursion and is told of a folder before that folder is
// listed. The flag for the first folder leaves out the blank line that separates the later
// headings.
void list_recursively(const ImagePath& folder, bool long_form, FolderBudget& budget, bool first) {
    budget.enter(folder);
    const std::vector<Listed> entries = list_folder(folder);
    std::printf("%s%s:\n", first ? "" : "\n", printable(folder.shown()).c_str());
    for (const Listed& e : entries) print_entry(e.name, e.details, long_form);
    // A second pass over the same list, so that a folder's own entries stand together under its
    // heading before the heading of a folder inside it.
    for (const Listed& e : entries) {
        if (e.is_folder()) list_recursively(folder.child(e.name), long_form, budget, false);
    }
}

// Goes depth first, since a folder is removed after everything in it is gone. The first failure
// ends the whole removal, and what was removed before it stays removed.
void remove_tree(const ImagePath& folder, FolderBudget& budget) {
    budget.enter(folder);
    // The entries are collected in a list before the first one is removed, so the removals do not
    // change a folder that is still being walked.
    for (const Listed& e : list_folder(folder)) {
        const ImagePath child = folder.child(e.name);
        if (e.is_folder()) {
            remove_tree(child, budget);
        } else if (const Status removed = volume().remove_file(child.library()); !removed.ok()) {
            fail(child.shown(), why(removed, Doing::REMOVING));
        }
    }
    if (const Status removed = volume().remove_folder(folder.library()); !removed.ok()) {
        fail(folder.shown(), why(removed, Doing::REMOVING));
    }
}


}  // namespace

// ---- mkfs ---------------------------------------------------------------------------------

std::string label_for(const std::string& given) {
    std::string label = given;
    for (char& c : label) {
        // Written out for ASCII letters, so the result does not depend on the locale and bytes
        // above 0x7F are left for the check below to refuse.
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    if (label.size() > 11) fail(given, "a label holds at most 11 characters");
    // An empty label passes; the test for emptiness comes first so that the first character exists
    // when it is looked at.
    if (!label.empty() && label[0] == ' ') fail(given, "a label cannot start with a space");
    // The characters are taken as unsigned, so the bytes of a UTF-8 letter compare as 0x80 and
    // above. The messages show the label as it was given, not in capitals.
    for (unsigned char c : label) {
        if (c < 0x20 || c >= 0x7F || std::string_view("\"*+,./:;<=>?[\\]|").find(static_cast<char>(c)) !=
                                          std::string_view::npos) {
            fail(given, "a label holds letters, digits, spaces and ! # $ % & ' ( ) - @ ^ _ ` { } ~ only");
        }
    }
    return label;
}

namespace {

// The cluster size a volume of `sectors` takes; fails when FAT16 cannot
// have one.
std::uint8_t cluster_sectors_for(std::uint32_t sectors, const MkfsOptions& options) {
    auto cluster_sectors = static_cast<std::uint8_t>(options.cluster_bytes / SECTOR_SIZE);
    // Zero stands first for no cluster size asked for, and after this call for a volume size that
    // no cluster size suits. A request for 4096 bytes gives 8 sectors and skips the default.
    if (cluster_sectors == 0) cluster_sectors = vol_default_cluster_sectors(sectors);
    if (cluster_sectors == 0) fail(sectors_text(sectors), "FAT16 holds volumes of about 2 MiB to 4 GiB");
    return cluster_sectors;
}

// Formats the storage the volume was last given (the image, or its
// partition) and mounts the new volume; fails naming `shown_as` with the
// reason.
void format_volume(const std::string& shown_as, std::uint32_t sectors, std::uint8_t cluster_sectors,
                   const std::string& label) {
    const FormatRequest request{sectors, cluster_sectors, label.c_str(), volume_id_now()};
    const Status formatted = volume().format(request);
    // This refusal is laid to the requested size and cluster size, so the message names them;
    // other failures name the image.
    if (formatted == Error::invalid_argument) {
        fail(sectors_text(sectors),
             why(formatted, Doing::FORMATTING, grouped(std::uint64_t{cluster_sectors} * SECTOR_SIZE)));
    }
    if (!formatted.ok()) fail(shown_as, why(formatted, Doing::FORMATTING));
    start_clock();
}

// Gives the volume the whole open image, for format_volume. Whatever the
// image holds now, it is about to be replaced: only a failed read matters.
void take_whole_image(const std::string& shown_as) {
    // The result is looked at for a read error alone, as an image without a file system on it is
    // an ordinary case here.
    const Status mounted = volume().mount(image_port());
    if (mounted == Error::io_error) fail(shown_as, why(mounted, Doing::MOUNTING));
}

// Both checks come before the cast, which therefore loses nothing: 1474560 bytes give 2880 sectors
// and 1000 bytes are refused. A size of 0 passes and returns 0, which the callers take as SIZE
// left out.
std::uint32_t sectors_of_size(std::uint64_t size) {
    if (size % SECTOR_SIZE != 0) fail(std::to_string(size), "the size must be a whole number of 512-byte sectors");
    if (size / SECTOR_SIZE > MOST_SECTORS) fail(std::to_string(size), "a FAT16 volume holds at most 4 GiB");
    return static_cast<std::uint32_t>(size / SECTOR_SIZE);
}

// The sectors asked for, or when none were (SIZE left out) all `room` of
// `what`, which FAT16 must be able to span.
std::uint32_t sectors_or_all(std::uint32_t sectors, std::uint32_t room, const std::string& image,
                             const std::string& what) {
    // A size that was asked for is returned without being compared with the room. That is left to
    // the caller, because a regular file may grow while a partition or a device may not.
    if (sectors != 0) return sectors;
    if (room > MOST_SECTORS) {
        fail(image, what + " holds " + sectors_text(room) + ", more than a FAT16 volume can (4 GiB): give SIZE");
    }
    return room;
}

}  // namespace

// The file made is the one at the given path, while messages speak of the name to show, so the two
// may differ. On success the image stays open with the new volume mounted, and closing it is left
// to the caller.
void make_new_volume(const std::string& shown_as, const std::string& path, std::uint64_t size,
                     const MkfsOptions& options) {
    // Label, size and cluster size are all checked before the image is created, so a refused
    // option leaves no file behind.
    const std::string label = label_for(options.label);
    const std::uint32_t sectors = sectors_of_size(size);
    if (sectors == 0) fail("", "give the volume's SIZE");
    const std::uint8_t cluster_sectors = cluster_sectors_for(sectors, options);
    // Outside the try block, so a failure to create the image does not lead to the removal of
    // whatever stands at that path.
    create_image(path, sectors, shown_as);
    try {
        take_whole_image(shown_as);
        format_volume(shown_as, sectors, cluster_sectors, label);
    } catch (const Failure&) {
        // A second failure while closing is dropped, so that the one passed on below is the reason
        // the format failed.
        try {
            close_image();
        } catch (const Failure&) {
        }
        unlink(path.c_str());
        throw;
    }
}

// Chooses between a new file, a partition, a regular file and a device. In each case the volume is
// left open and mounted on success, and the caller closes it.
void make_volume(const VolumeChoice& choice, std::uint64_t size, const MkfsOptions& options) {
    const std::string label = label_for(options.label);
    std::uint32_t sectors = sectors_of_size(size);
    struct stat st {};
    if (stat(choice.image.c_str(), &st) != 0) {
        // A new image is made as one volume without a partition table, so asking for a partition
        // of it cannot be met.
        if (choice.partition != 0) {
            fail(choice.image, "it does not exist, so it holds no partition table (--partition N)");
        }
        make_new_volume(choice.image, choice.image, size, options);
        return;
    }
    open_image(choice.image, false);
    ImageFile& file = image_file();
    PartitionTable table{};
    // The index counts from 0, while the option and the messages count from 1. A negative index
    // means that the whole image is the volume.
    const int index = choose_partition(choice, true, table);
    if (index >= 0) {
        // The partition table stays; only the partition is formatted.
        const std::string which = "partition " + std::to_string(index + 1);
        const std::uint32_t room = table[static_cast<std::size_t>(index)].sector_count;
        sectors = sectors_or_all(sectors, room, choice.image, which);
        // A smaller size is accepted and leaves the end of the partition outside the volume; a
        // larger one would run into what follows it.
        if (sectors > room) fail(choice.image, which + " holds only " + sectors_text(room));
        const std::uint8_t cluster_sectors = cluster_sectors_for(sectors, options);
        // Called while nothing has been written yet, so a partition refused here keeps its
        // contents.
        check_partition(choice, table, index);
        // What the partition holds now does not matter, only that the
        // volume is confined to it.
        const Status confined = volume().mount_partition(image_port(), static_cast<std::uint8_t>(index));
        if (!confined.ok() && confined != Error::damaged_volume) fail(choice.image, why(confined, Doing::MOUNTING, which));
        format_volume(choice.image, sectors, cluster_sectors, label);
    } else if (S_ISREG(st.st_mode)) {
        // Formatted in place, as mkfs.fat does: the file keeps its links,
        // owner and mode. Its length becomes the size asked for; it grows
        // before the format and shrinks only after it stands, so that a
        // refused format loses nothing.
        const std::uint32_t had = file.sectors();
        // With SIZE left out the volume takes the file's present length, and the file then neither
        // grows nor shrinks.
        sectors = sectors_or_all(sectors, had, choice.image, "it");
        const std::uint8_t cluster_sectors = cluster_sectors_for(sectors, options);
        // Going from 65536 to 131072 sectors, the file is lengthened here, formatted, and set back
        // to 65536 if the format fails.
        if (sectors > had && file.set_sectors(sectors) != FS_OK) {
            fail(choice.image, "cannot make it " + sectors_text(sectors) + " long: " + host_reason(file.error()));
        }
        try {
            take_whole_image(choice.image);
            format_volume(choice.image, sectors, cluster_sectors, label);
        } catch (const Failure&) {
            // The result is dropped because the failure being passed on is the one the user needs
            // to see.
            if (sectors > had) static_cast<void>(file.set_sectors(had));
            throw;
        }
        // The new volume already lies wholly within the part that is kept, so the cut takes away
        // nothing that belongs to it.
        if (sectors < had && file.set_sectors(sectors) != FS_OK) {
            fail(choice.image, "cannot cut it to " + sectors_text(sectors) + ": " + host_reason(file.error()));
        }
    } else {
        // A device: formatted in place.
        sectors = sectors_or_all(sectors, file.sectors(), choice.image, "it");
        // A device has a fixed length, so a larger size is refused where a regular file would be
        // lengthened.
        if (sectors > file.sectors()) fail(choice.image, "it holds only " + sectors_text(file.sectors()));
        const std::uint8_t cluster_sectors = cluster_sectors_for(sectors, options);
        take_whole_image(choice.image);
        format_volume(choice.image, sectors, cluster_sectors, label);
    }
}

// On POSIX systems a new or renamed file's name belongs to its folder, and syncing the file does
// not by itself make the name durable. This is done as far as possible: no failure is reported to
// the caller.
void sync_folder_of(const std::string& path) {
    const std::string folder = hostfs::path(path).parent_path().string();
    // A bare name such as "a.img" has an empty parent path, which stands for the current folder.
    const int fd = open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    fsync(fd);
    close(fd);
}

// ---- info ---------------------------------------------------------------------------------

int run_info(const VolumeChoice& choice) {
    open_image(choice.image, true);
    // A table that cannot be read is no error at this point: the listing is left out and the image
    // goes on to be mounted. The table is shown first, so it is printed even if the mount below
    // then fails.
    if (const Result<PartitionTable> read = read_partition_table(image_port()); read.ok()) {
        const PartitionTable& table = *read;
        std::printf("partition table (master boot record):\n");
        std::printf("  #  boot  type  %12s  %12s  %10s  FAT16\n", "first sector", "sectors", "size");
        for (std::size_t i = 0; i < table.size(); ++i) {
            const PartitionEntry& e = table[i];
            // An empty slot is skipped but still counted, so the numbers shown are slot numbers:
            // with slots 1 and 3 in use, the lines say 1 and 3.
            if (e.type == 0) continue;
            std::array<char, 32> size{};
            // The size is worked out in floating point, which gives the fraction and avoids a
            // 32-bit product: 65536 sectors show as 32.0 MiB.
            std::snprintf(size.data(), size.size(), "%.1f MiB", static_cast<double>(e.sector_count) * SECTOR_SIZE / 1048576.0);
            std::printf("  %zu  %-4s  0x%02X  %12lu  %12lu  %10s  %s\n", i + 1, e.boot_flag == 0x80 ? "*" : "", e.type,
                        static_cast<unsigned long>(e.first_sector), static_cast<unsigned long>(e.sector_count),
                        size.data(), partition_is_fat16(image_port(), e) ? "yes" : "no");
        }
    }
    mount_volume(choice, true);
    const Result<VolumeInfo> described = volume().describe();
    if (!described.ok()) fail(choice.image, why(described.status(), Doing::DESCRIBING, "its table"));
    const VolumeInfo& info = *described;
    const std::uint64_t cluster_bytes = std::uint64_t{info.sectors_per_cluster} * SECTOR_SIZE;
    std::printf("label:             %s\n", printable(info.label).c_str());
    // The upper and lower 16 bits are shown as two halves, so 0x12345678 appears as 1234-5678.
    std::printf("serial number:     %04X-%04X\n", info.volume_id >> 16, info.volume_id & 0xFFFF);
    std::printf("volume size:       %s\n", sectors_text(info.total_sectors).c_str());
    std::printf("hidden sectors:    %lu\n", static_cast<unsigned long>(info.hidden_sectors));
    std::printf("reserved sectors:  %lu\n", static_cast<unsigned long>(info.reserved_sectors));
    std::printf("tables (FATs):     %lu of %lu sectors\n", static_cast<unsigned long>(info.fat_count),
                static_cast<unsigned long>(info.sectors_per_fat));
    std::printf("root entries:      %lu\n", static_cast<unsigned long>(info.root_entry_count));
    std::printf("cluster size:      %s bytes (%lu sectors)\n", grouped(cluster_bytes).c_str(),
                static_cast<unsigned long>(info.sectors_per_cluster));
    std::printf("clusters:          %s\n", grouped(info.cluster_count).c_str());
    // Counts the clusters alone, so it comes out below the volume size, which also covers the
    // reserved sectors, the tables and the root folder.
    std::printf("capacity:          %s bytes\n", grouped(std::uint64_t{info.cluster_count} * cluster_bytes).c_str());
    std::printf("free:              %s bytes (%s clusters)\n",
                grouped(std::uint64_t{info.free_clusters} * cluster_bytes).c_str(),
                grouped(info.free_clusters).c_str());
    close_image();
    return 0;
}

// ---- ls, cat ------------------------------------------------------------------------------

int run_ls(const VolumeChoice& choice, const std::string& path, bool long_form, bool recursive) {
    open_volume(choice, true);
    const ImagePath target = parse_image_path(path);
    switch (kind_of(target)) {
        case Kind::NONE:
            // No break is needed, since fail throws and does not come back.
            fail(target.shown(), "no such file or folder");
        case Kind::FILE:
            print_entry(target.name(), stat_entry(target), long_form);
            break;
        case Kind::FOLDER:
            if (recursive) {
                // A fresh budget for the one walk that starts here; the recursion passes it on by
                // reference.
                FolderBudget budget;
                list_recursively(target, long_form, budget, true);
            } else {
                for (const Listed& e : list_folder(target)) print_entry(e.name, e.details, long_form);
            }
            break;
    }
    // Output is buffered, so a full disk or a closed pipe may not show until this flush. Without
    // the check the command could report success for a listing that was cut short.
    if (std::fflush(stdout) != 0) fail("", "cannot write standard output");
    close_image();
    return 0;
}

// The file goes out piece by piece, so a read that fails midway has already sent the bytes before
// it; the command then fails with the count that was reached.
int run_cat(const VolumeChoice& choice, const std::string& path) {
    open_volume(choice, true);
    const ImagePath source = parse_image_path(path);
    const Kind kind = kind_of(source);
    if (kind == Kind::NONE) fail(source.shown(), "no such file");
    if (kind == Kind::FOLDER) fail(source.shown(), "it is a folder");
    File file;
    const Status opened = file.open(volume(), source.library(), read_window(UINT32_MAX), OpenMode::READ_ONLY);
    if (!opened.ok()) fail(source.shown(), why(opened, Doing::OPENING));
    // Kept from before the first read, as the length that the bytes sent are compared with at the
    // end.
    const std::uint32_t size = file.size();
    std::vector<std::uint8_t> buffer(1 << 18);
    std::uint64_t total = 0;
    Status stopped;
    for (;;) {
        // A read of 0 bytes is the normal end. A file of 300000 bytes read in full buffers gives
        // 262144, then 37856, then 0.
        const Result<std::uint32_t> got = file.read(buffer);
        // The status is kept for the message after the loop, so that the file can be closed and
        // the output flushed first.
        if (!got.ok()) stopped = got.status();
        if (!got.ok() || *got == 0) break;
        if (std::fwrite(buffer.data(), 1, *got, stdout) != *got) fail("", "cannot write standard output");
        total += *got;
    }
    static_cast<void>(file.close());
    if (std::fflush(stdout) != 0) fail("", "cannot write standard output");
    // Tests the total and not the status, so a file whose data ends early without any read error
    // is reported as well.
    if (total != size) {
        fail(source.shown(), "reads end after " + grouped(total) + " of its " + grouped(size) +
                                 " bytes: " + why(stopped, Doing::READING));
    }
    close_image();
    return 0;
}

// ---- mkdir, rm, mv ------------------------------------------------------------------------

int run_mkdir(const VolumeChoice& choice, const std::vector<std::string>& paths) {
    open_volume(choice, false);
    // The paths are made in the order given, so "A A/B" works when neither exists. Missing parents
    // are not made, and a failure leaves the folders before it in place.
    for (const std::string& text : paths) {
        const ImagePath path = parse_image_path(text);
        // The root is asked about first, as it exists on every volume and has no name that could
        // be made.
        if (path.is_root() || kind_of(path) != Kind::NONE) fail(path.shown(), "it exists");
        check_storable(path);
        if (const Status made = volume().make_folder(path.library()); !made.ok()) {
            fail(path.shown(), why(made, Doing::MAKING, path.parent().shown()));
        }
    }
    close_image();
    return 0;
}

int run_rm(const VolumeChoice& choice, const std::vector<std::string>& paths, bool recursive) {
    open_volume(choice, false);
    for (const std::string& text : paths) {
        const ImagePath path = parse_image_path(text);
        // Looked up just before the removal and not for all paths beforehand, so a path given
        // twice is removed once and then reported as missing.
        switch (kind_of(path)) {
            case Kind::NONE:
                fail(path.shown(), "no such file or folder");
            case Kind::FILE:
                if (const Status removed = volume().remove_file(path.library()); !removed.ok()) {
                    fail(path.shown(), why(removed, Doing::REMOVING));
                }
                break;
            case Kind::FOLDER: {
                // Comes before the question of the recursive flag, so that the user is not told to
                // try rm -r on the root.
                if (path.is_root()) fail(path.shown(), "the root folder cannot be removed");
                if (!recursive) fail(path.shown(), "it is a folder (rm -r removes it with what it holds)");
                FolderBudget budget;
                remove_tree(path, budget);
                break;
            }
        }
    }
    close_image();
    return 0;
}

namespace {

// Two paths mean the same file or folder when their directory entry lies at the same place on the
// volume, whatever spelling led to it.
bool same_entry(const EntryDetails& a, const EntryDetails& b) {
    return a.entry_sector == b.entry_sector && a.entry_offset == b.entry_offset;
}

// Whether the folder `target` lies in is the folder `moved` or one inside it,
// by what each folder on the way is, not by how the path spells it (an 8.3
// alias, another case).
bool lies_inside(const ImagePath& target, const EntryDetails& moved) {
    ImagePath on_the_way;
    // The last element is left out because it is the new name and not a folder on the way. For a
    // move of /A to /a/B/C the first step looks up /a, finds the entry of /A and answers true.
    // Adding 1 to the index, not taking 1 from the size, keeps an empty path from wrapping around.
    for (std::size_t i = 0; i + 1 < target.elements.size(); ++i) {
        on_the_way = on_the_way.child(target.elements[i]);
        const Result<EntryDetails> details = volume().stat(on_the_way.library());
        // A folder missing on the way counts as not inside; the caller then refuses the move
        // because the target's parent is no folder.
        if (!details.ok()) return false;
        if (same_entry(*details, moved)) return true;
    }
    return false;
}

// The UTF-16 units of the longest path below `folder`, counted from it.
std::size_t deepest_below(const ImagePath& folder, FolderBudget& budget) {
    budget.enter(folder);
    std::size_t deepest = 0;
    for (const Listed& e : list_folder(folder)) {
        // The 1 is for the separator before the name. With "one.txt" and a folder "B" holding
        // "two.txt", the candidates are 1 + 7 = 8 and 1 + 1 + 8 = 10, so the result is 10. An
        // empty folder gives 0.
        std::size_t units = 1 + path_units(e.name);
        if (e.is_folder()) units += deepest_below(folder.child(e.name), budget);
        deepest = std::max(deepest, units);
    }
    return deepest;
}

}  // namespace

// The last path is the destination and the others are sources, moved one after another. Each is
// checked in full just before its own move, so a failure leaves the earlier ones at their new
// place.
int run_mv(const VolumeChoice& choice, const std::vector<std::string>& paths) {
    open_volume(choice, false);
    const ImagePath destination = parse_image_path(paths.back());
    const Kind destination_kind = kind_of(destination);
    const std::size_t sources = paths.size() - 1;
    // Several sources cannot share one new name, so the destination must then be a folder that
    // already exists.
    if (sources > 1 && destination_kind != Kind::FOLDER) fail(destination.shown(), "no such folder");
    for (std::size_t i = 0; i < sources; ++i) {
        const ImagePath source = parse_image_path(paths[i]);
        if (source.is_root()) fail(source.shown(), "the root folder cannot be moved");
        const Kind kind = kind_of(source);
        if (kind == Kind::NONE) fail(source.shown(), "no such file or folder");
        const EntryDetails moved = stat_entry(source);
        ImagePath target = destination_kind == Kind::FOLDER ? destination.child(source.name()) : destination;
        // "mv /Docs /DOCS": the destination is the source itself, under
        // another case; the entry takes the new spelling.
        if (destination_kind != Kind::NONE && same_entry(stat_entry(destination), moved)) target = destination;
        // True when the target exists but is the source's own entry, which also happens when an
        // entry is moved to the folder it is already in. It lifts the two refusals below that
        // would otherwise stop such a move.
        const bool recased = kind_of(target) != Kind::NONE && same_entry(stat_entry(target), moved);
        if (kind == Kind::FOLDER && !recased && lies_inside(target, moved)) {
            fail(source.shown(), "a folder cannot move into itself or a folder inside it");
        }
        if (kind_of(target) != Kind::NONE && !recased) fail(target.shown(), "it exists");
        // Missing folders on the way are not made, and a parent that is a file is refused with the
        // same message.
        if (kind_of(target.parent()) != Kind::FOLDER) fail(target.parent().shown(), "no such folder");
        check_storable(target);
        if (kind == Kind::FOLDER) {
            FolderBudget budget;
            const std::size_t below = deepest_below(source, budget);
            // The target's own path may be within the limit while something deeper in the folder
            // is not, so the longest path below is added to it. A file has nothing below it and
            // skips this.
            if (path_units(target.library()) + below > PATH_LIMIT_UNITS) {
                fail(source.shown(), "at " + target.shown() + " a path inside it would pass the " +
                                         std::to_string(PATH_LIMIT_UNITS) + " UTF-16 units FAT16 paths hold");
            }
        }
        if (const Status moved_to = volume().move(source.library(), target.library()); !moved_to.ok()) {
            // A change of spelling is explained as a failed rename of the source; any other move
            // is explained as making an entry in the target's folder, which is named.
            if (recased) fail(source.shown(), why(moved_to, Doing::RENAMING));
            fail(source.shown(), why(moved_to, Doing::MAKING, target.parent().shown()));
        }
    }
    close_image();
    return 0;
}

}  // namespace fat16img
