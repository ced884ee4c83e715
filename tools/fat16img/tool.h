// fat16img: what the subcommands share. The image session (the image file,
// its port and the volume on it, all the tool's own: opening the image by
// path, choosing the partition, mounting, the durable close), paths inside
// the image, the names FAT can hold, the one-line failure and the words for
// each of the library's errors, the clock hook and the progress bar.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <ctime>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "fat16.hpp"
#include "host_device.h"
#include "port.h"

namespace fat16img {

inline constexpr const char* PROGRAM = "fat16img";

// ---- failures -----------------------------------------------------------------

// A subcommand that cannot go on throws this; main prints it as the one line
// "fat16img: OPERATION: WHAT: WHY" on standard error, releases the image
// durably and exits non-zero.
struct Failure {
    std::string what;  // the path or argument concerned, may be empty
    std::string why;
};
[[noreturn]] void fail(std::string what, std::string why);
// The subcommand running, named in every message.
extern std::string operation;
// A message that does not end the run (an entry get or put leaves out), on
// its own line even while the progress bar is drawn. The run then ends with
// status 1.
void warn(const std::string& what, const std::string& why);
// Whether any warning was given.
extern bool warned;
// The text with every byte a terminal could take for a command (control
// characters, DEL, the C1 controls, bytes that are not UTF-8) written as a
// backslash and three octal digits: names and labels come from the image
// and are not trusted.
std::string printable(std::string_view text);

// What the tool was doing when a call of the library failed: with the
// call's Status it chooses the words of the message.
enum class Doing {
    LOOKING_UP,        // what a path names: no entry there is "no such file or folder"
    LISTING,           // starting to list a folder
    LISTING_ON,        // the next entry of a folder
    OPENING,           // opening a file to copy it; `subject` "it" or "the new file"
    READING,           // a file's bytes
    MOUNTING,          // `subject`: "it" or "partition N"
    DESCRIBING,        // the volume's table; `subject`: what is read ("its table")
    PARTITION_TABLE,   // the image's first sector
    FORMATTING,        // `subject`: the cluster size asked for, in bytes
    MAKING,            // a new entry: a folder, a file, a move's; `subject`: its folder, shown
    REMOVING,
    WRITING,           // a file's bytes
    REPLACING,         // a new copy into the old file's place
    RENAMING,          // a new spelling of the same name
};
// The reason the message gives for `failure`. An io_error names the host's
// reason, from the code the image's port gave.
std::string why(const fat16::Status& failure, Doing doing, const std::string& subject = "it");
// The host's reason behind an image file's code (its error(), or the code a
// transfer failed with).
std::string host_reason(int code);

// ---- the image ---------------------------------------------------------------------

// Which partition to use: 0 is the default (the first FAT16 partition when
// sector 0 is a master boot record, else the whole image), 1-4 an entry of the
// partition table.
struct VolumeChoice {
    std::string image;
    int partition = 0;
};

// The image file the tool has open, its port, and the volume on it.
fat16::ImageFile& image_file();
const fat16::SectorPort& image_port();
fat16::Volume& volume();

// Opens the image (read-only or read-write), chooses the partition and
// mounts the volume; fails with the reason otherwise.
void open_volume(const VolumeChoice& choice, bool read_only);
// The two steps of open_volume, for info (which shows the partition table
// first) and mkfs.
void open_image(const std::string& image, bool read_only);
void mount_volume(const VolumeChoice& choice, bool read_only);
// Creates a new image file of `sectors` zero sectors and opens it; failures
// name `shown_as`, the file the user named.
void create_image(const std::string& image, std::uint32_t sectors, const std::string& shown_as);
// Fails saying what is wrong with entry `index` (0-3) of `table`, the open
// image's, when the entry cannot be a partition of the image.
void check_partition(const VolumeChoice& choice, const fat16::PartitionTable& table, int index);
// Installs the clock hook: entries take the present moment until
// stamp_with says otherwise.
void start_clock();
// Releases the image, making what was written durable. Fails when that could
// not be done; a second call does nothing.
void close_image();
// The index (0-3) of the partition `choice` names on the open image, or -1
// when sector 0 is no master boot record (and no partition was asked for);
// `table` gets the image's partition table. `for_format`: an unformatted
// partition qualifies by its type alone.
int choose_partition(const VolumeChoice& choice, bool for_format, fat16::PartitionTable& table);

// A window for a file of `size` bytes read through the volume: one cluster,
// or less for a smaller file. A load that cannot follow the chain fails
// whole, so a window of one cluster hands out every byte up to a break.
std::span<std::uint8_t> read_window(std::uint32_t size);

// ---- paths inside the image ----------------------------------------------------------

// A path as its elements, from the root. "/", "" and "\" are the root.
struct ImagePath {
    std::vector<std::string> elements;

    bool is_root() const { return elements.empty(); }
    ImagePath parent() const;
    ImagePath child(const std::string& name) const;
    const std::string& name() const { return elements.back(); }
    // "\A\B", as the library takes it ("\" for the root).
    std::string library() const;
    // "/A/B", as messages show it.
    std::string shown() const;
};
// Splits a path given on the command line ('/' or '\' between elements, UTF-8).
// Fails for "." or ".." elements.
ImagePath parse_image_path(std::string_view text);

enum class Kind { NONE, FILE, FOLDER };
// What the path names; fails when the image could not be read on the way.
Kind kind_of(const ImagePath& path);

// Why FAT cannot hold `name` as an entry's name, or nullptr when it can.
const char* unstorable_reason(std::string_view name);
// Why the path's name cannot be stored or the path would pass the library's
// path limit; empty when it can be made.
std::string storable_problem(const ImagePath& path);
// Fails with that reason.
void check_storable(const ImagePath& path);
// Paths are limited in UTF-16 units, a backslash before each element counted.
inline constexpr std::size_t PATH_LIMIT_UNITS = fat16::MAX_PATH_LEN - 1;
// The UTF-16 units of a UTF-8 text (a byte that is not UTF-8 counts as one).
std::size_t path_units(std::string_view text);
// The name with each character folded as the volume folds names
// (fat16::fold_case): two names with the same folded form are the same name
// in a folder.
std::string folded(std::string_view name);

// One entry of a folder, as the listing gives it.
struct Listed {
    std::string name;
    fat16::EntryDetails details;
    bool is_folder() const { return (details.attr & fat16::ATTR_DIRECTORY) != 0; }
};
// Everything the folder holds, in the order of its entries.
std::vector<Listed> list_folder(const ImagePath& folder);
fat16::EntryDetails stat_entry(const ImagePath& path);

// Bounds a descent through folders: on a damaged volume whose folders share
// clusters, a folder can hold its own ancestor, and a descent would not end.
// One descent enters no more folders than the volume has clusters.
class FolderBudget {
public:
    FolderBudget();
    void enter(const ImagePath& folder);

private:
    std::uint32_t left_;
};

// ---- time stamps ---------------------------------------------------------------------

// Every entry made or file written from now on takes this moment.
void stamp_with(std::time_t when, long nanoseconds);
// Entries take the present moment again.
void stamp_with_now();
// The host time of a modification date and time; false when the entry has
// none (a zero date).
bool host_time_of(std::uint16_t date, std::uint16_t time, std::time_t& when);

// ---- progress -------------------------------------------------------------------------

// A bar on standard error for a copy that has run longer than about a
// second, when standard error is a terminal; nothing otherwise.
class Progress {
public:
    explicit Progress(std::uint64_t total_bytes);
    ~Progress();
    Progress(const Progress&) = delete;
    Progress& operator=(const Progress&) = delete;
    void advance(std::uint64_t bytes);

private:
    void draw(bool force);
    std::uint64_t total_;
    std::uint64_t done_ = 0;
    bool terminal_;
    std::chrono::steady_clock::time_point start_;
    std::chrono::steady_clock::time_point last_draw_;
};
// Clears a drawn bar so that a message starts on a clean line.
void clear_progress_line();

// ---- numbers ---------------------------------------------------------------------------

// "12", "64K", "32M", "1G" (binary multiples); false when it is no such number.
bool parse_size(std::string_view text, std::uint64_t& bytes);
// "1,234,567"
std::string grouped(std::uint64_t n);

// ---- subcommands ---------------------------------------------------------------------------

// Each takes its arguments without the options main has already taken and
// returns the exit status, or throws Failure.
struct MkfsOptions {
    std::uint32_t cluster_bytes = 0;  // 0: chosen by the volume's size
    std::string label;
};
// Formats: a new image of `size` bytes, an existing one in place (its length
// set to `size`), or the chosen partition of an image with a partition table
// (`size` 0: the whole partition).
void make_volume(const VolumeChoice& choice, std::uint64_t size, const MkfsOptions& options);
// Makes `path` a new image of `size` bytes, formatted and mounted; failures
// name `shown_as`. A half-made file is removed.
void make_new_volume(const std::string& shown_as, const std::string& path, std::uint64_t size,
                     const MkfsOptions& options);
// Makes a rename in the folder holding `path` durable.
void sync_folder_of(const std::string& path);
// Checks the label and gives it as stored (upper case); fails with the reason.
std::string label_for(const std::string& given);

int run_info(const VolumeChoice& choice);
int run_ls(const VolumeChoice& choice, const std::string& path, bool long_form, bool recursive);
int run_cat(const VolumeChoice& choice, const std::string& path);
int run_get(const VolumeChoice& choice, const std::vector<std::string>& paths, const std::string& host_dir);
// `follow_links`: every link is followed; otherwise only those whose target
// lies inside the tree being copied.
int run_put(const VolumeChoice& choice, const std::vector<std::string>& host_paths, const std::string& path,
            bool follow_links);
int run_mkdir(const VolumeChoice& choice, const std::vector<std::string>& paths);
int run_rm(const VolumeChoice& choice, const std::vector<std::string>& paths, bool recursive);
int run_mv(const VolumeChoice& choice, const std::vector<std::string>& paths);
// mkfs, then the host folder's whole content into the root.
int run_build(const VolumeChoice& choice, const std::string& host_dir, std::uint64_t size,
              const MkfsOptions& options, bool follow_links);

}  // namespace fat16img
