// volsmith: exercises the FAT16 library end to end on "fat16.img" in the
// current working directory, then copies the image's whole tree out into
// that directory.
//
// Standard output carries the exerciser's own console text and nothing else;
// every diagnostic goes to standard error, so that a run's output can be
// compared byte for byte with another's.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "console.h"
#include "host_device.h"
#include "fat16.h"
#include "programs.h"

using namespace fat16;

namespace {

constexpr const char* PROGRAM = "volsmith";

constexpr const char* HOST_SOURCE = "readed.rar";
constexpr std::size_t COPY_CHUNK = 40000;
constexpr std::size_t EXTRACT_CHUNK = 50000;
constexpr int BULK_PASSES = 40;
constexpr int BULK_ATTEMPTS = 25;
constexpr std::size_t BULK_NAME_START = 6;  // just past "c:\ok\"

std::array<char, ENTRY_TEXT_BYTES> entry_text{};
std::array<std::uint8_t, 65536> work{};
// The copy being written into the image: made and opened in one pass over
// its folder (a create and then an open would each search the thousand long
// names), through a one-sector window as a program slot's.
FileState copy_file{};
std::array<std::uint8_t, SECTOR_SIZE> copy_window{};
// Set when a folder or a file of the image could not be read whole, or
// copied out whole: the run goes on, and ends with a non-zero status.
bool read_failed = false;


// An image name as it can safely appear on one line of a message.
std::string printable(std::string_view text) {
    std::string out;
    for (unsigned char c : text) {
        if (c < 0x20 || c == 0x7F) {
            char hex[5];
            std::snprintf(hex, sizeof hex, "\\x%02X", c);
            out += hex;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

// Why the walk text `text` may not become a host path under the working
// folder, or nullptr when it may. The image's names are not trusted: a
// crafted long name can hold anything a 16-bit unit's low byte can.
const char* unsafe_reason(std::string_view text) {
    if (text.size() <= 3 || text.substr(0, 3) != "C:\\") return "it does not lie under C:\\";
    std::string_view rest = text.substr(3);
    for (unsigned char c : rest) {
        if (c < 0x20 || c == 0x7F) return "its name holds a control character";
        if (c == '/') return "its name holds '/'";
    }
    while (true) {
        std::size_t cut = rest.find('\\');
        std::string_view element = rest.substr(0, cut);
        if (element.empty()) return "it holds an empty name";
        if (element == "." || element == "..") return "it holds a \".\" or \"..\" name";
        if (cut == std::string_view::npos) return nullptr;
        rest.remove_prefix(cut + 1);
    }
}

// The image's separators become the host's, so that each folder level of
// the image is a folder level on the host.
std::string host_path_of(std::string_view text) {
    std::string path(text.substr(3));
    for (char& c : path) {
        if (c == '\\') c = '/';
    }
    return path;
}

// Whether the host path names the file `known` describes (a link to it too).
bool same_host_file(const std::string& path, const struct stat& known) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && st.st_dev == known.st_dev && st.st_ino == known.st_ino;
}

// Writes to the copy as a program slot's file_write does: the bytes are in
// the image when it returns, and only those the sync stored are counted.
std::uint32_t write_copy(const std::uint8_t* buffer, std::uint32_t count) {
    const std::uint32_t start = copy_file.position;
    const std::uint32_t written = file_write(copy_file, buffer, count);
    if (file_sync(copy_file) == FS_OK) return written;
    return copy_file.position > start ? std::min(written, copy_file.position - start) : 0;
}

// Reads up to `count` bytes of the host file at `at`, as fread would: fewer
// only at its end. -1 when the host refused.
ssize_t read_at(int fd, std::uint8_t* into, std::size_t count, off_t at) {
    std::size_t done = 0;
    while (done < count) {
        const ssize_t n = pread(fd, into + done, count - done, at + static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return -1;
        if (n == 0) break;
        done += static_cast<std::size_t>(n);
    }
    return static_cast<ssize_t>(done);
}

// Copies "readed.rar" into the image a thousand times under long names.
// The host file is opened once, at the first copy, and each copy reads it
// from its start. Returns false when the run must end.
bool copy_in() {
    // The folder "c:\ok\" and a 112-character name; one character of the name
    // advances after every attempt, so no two attempts share a name.
    std::string bulk = "c:\\ok\\" + std::string(84, 'a') + std::string(15, 'A') +
                       std::string(9, 'a') + ".rar";
    int source = -1;
    for (int pass = 0; pass < BULK_PASSES; ++pass) {
        for (int attempt = 0; attempt < BULK_ATTEMPTS; ++attempt) {
            const char* name = bulk.c_str();
            if (file_open(default_volume(), copy_file, copy_window, name, OpenMode::CREATE_NEW) != FS_OK) {
                std::printf("Create file %s failed\n", name);
            } else {
                std::printf("Create file %s successfully\n", name);
                if (source < 0) source = open(HOST_SOURCE, O_RDONLY | O_CLOEXEC);
                if (source < 0) {
                    complain(PROGRAM, "cannot open %s: %s", HOST_SOURCE, std::strerror(errno));
                    file_close(copy_file);
                    return false;
                }
                std::printf("\nOpen File %s successfully", name);
                bool warned = false;
                std::size_t got = 0;
                off_t at = 0;
                do {
                    std::printf("x");
                    const ssize_t n = read_at(source, work.data(), COPY_CHUNK, at);
                    if (n < 0) {
                        complain(PROGRAM, "cannot read %s: %s", HOST_SOURCE, std::strerror(errno));
                        file_close(copy_file);
                        close(source);
                        return false;
                    }
                    got = static_cast<std::size_t>(n);
                    at += n;
                    const std::uint32_t put = write_copy(work.data(), static_cast<std::uint32_t>(got));
                    if (put < got && !warned) {
                        complain(PROGRAM, "%s holds only part of %s: the volume took %u of %zu bytes", name,
                                 HOST_SOURCE, static_cast<unsigned>(put), got);
                        warned = true;
                    }
                } while (got == COPY_CHUNK);
                file_close(copy_file);
            }
            ++bulk[BULK_NAME_START + static_cast<std::size_t>(pass)];
        }
    }
    if (source >= 0) close(source);
    return true;
}

// Why a host path could not be made, from the errno of an open that follows
// no link.
const char* host_reason(int error) {
    return error == ELOOP ? "a symbolic link stands in the way, and links are not followed"
                          : std::strerror(error);
}

// The host folder that is to hold `host`'s last element, opened level by
// level from the working folder without following a link: a link planted
// there (or where the extraction makes a folder) would lead a write outside
// it. Returns the descriptor, or -1 with errno set; `last` gets the last
// element.
int open_parent_folder(const std::string& host, std::string& last) {
    int folder = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    std::size_t from = 0;
    for (std::size_t cut = 0; folder >= 0 && (cut = host.find('/', from)) != std::string::npos; from = cut + 1) {
        const std::string element = host.substr(from, cut - from);
        const int next = openat(folder, element.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        int error = errno;
        // Refused for being a link, the element is named so: the host
        // answers only that it is no folder.
        struct stat there {};
        if (next < 0 && fstatat(folder, element.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(there.st_mode)) {
            error = ELOOP;
        }
        close(folder);
        errno = error;
        folder = next;
    }
    last = host.substr(from);
    return folder;
}

// The host folder the last entry went into, kept open: the walk gives a
// folder's entries one after another, and each would otherwise open every
// level of the path again.
struct OpenFolder {
    std::string path;  // as host_path_of gives it; "" for the working folder
    int fd = -1;
};
OpenFolder last_folder;

// open_parent_folder, through last_folder: the descriptor stays the
// extraction's, and is not to be closed.
int parent_folder(const std::string& host, std::string& last) {
    const std::size_t cut = host.rfind('/');
    const std::string_view parent = cut == std::string::npos ? std::string_view() : std::string_view(host).substr(0, cut);
    if (last_folder.fd >= 0 && last_folder.path == parent) {
        last = host.substr(cut == std::string::npos ? 0 : cut + 1);
        return last_folder.fd;
    }
    const int folder = open_parent_folder(host, last);
    if (folder < 0) return -1;
    if (last_folder.fd >= 0) close(last_folder.fd);
    last_folder = OpenFolder{std::string(parent), folder};
    return folder;
}

void close_last_folder() {
    if (last_folder.fd >= 0) close(last_folder.fd);
    last_folder = OpenFolder{};
}

// Makes the host folder for an image folder. One that is there already is
// what a second run expects; anything else in its place is reported.
void extract_folder(const char* image_path, const std::string& host) {
    std::string last;
    const int folder = parent_folder(host, last);
    int error = folder < 0 ? errno : 0;
    if (folder >= 0) {
        if (mkdirat(folder, last.c_str(), 0777) != 0) error = errno;
        struct stat there {};
        if (error == EEXIST) {
            if (fstatat(folder, last.c_str(), &there, AT_SYMLINK_NOFOLLOW) != 0) {
                error = errno;
            } else if (S_ISDIR(there.st_mode)) {
                error = 0;
            } else {
                error = S_ISLNK(there.st_mode) ? ELOOP : ENOTDIR;
            }
        }
    }
    if (error != 0) {
        complain(PROGRAM, "cannot create the folder %s for %s: %s", printable(host).c_str(),
                 printable(image_path).c_str(), host_reason(error));
        read_failed = true;
    }
}

bool write_all(int fd, const std::uint8_t* data, std::size_t count) {
    while (count > 0) {
        const ssize_t n = write(fd, data, count);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (n == 0) errno = ENOSPC;
            return false;
        }
        data += n;
        count -= static_cast<std::size_t>(n);
    }
    return true;
}

// Copies one image file out to `host`. A host file that cannot be made or
// written is reported (a partial copy removed) and the extraction goes on.
void extract_file(const char* image_path, const std::string& host) {
    std::string last;
    const int folder = parent_folder(host, last);
    const int out = folder < 0 ? -1
                               : openat(folder, last.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC,
                                        0666);
    if (out < 0) {
        complain(PROGRAM, "cannot create %s: %s", printable(host).c_str(), host_reason(errno));
        read_failed = true;
        return;
    }
    bool written = true;
    // By the place of the entry the walk returned, not by a search of its
    // folder for the name.
    EntryDetails listed{};
    const std::uint8_t slot = dir_listed_details(listed) == FS_OK ? file_open_listed(listed) : NO_SLOT;
    if (slot == NO_SLOT) {
        complain(PROGRAM, "cannot open %s in the image; %s stays empty", printable(image_path).c_str(),
                 printable(host).c_str());
        read_failed = true;
    } else {
        std::uint32_t size = 0;
        file_size(slot, size);
        std::uint64_t total = 0;
        std::uint32_t got = 0;
        do {
            got = file_read(slot, work.data(), EXTRACT_CHUNK);
            total += got;
            std::printf("\nreaded chars = %ld ", static_cast<long>(got));
            written = write_all(out, work.data(), got);
        } while (written && got == EXTRACT_CHUNK);
        file_close(slot);
        // Reads that end before the recorded size met a sector that could
        // not be read (or a chain that ends too soon).
        if (written && total != size) {
            complain(PROGRAM, "cannot read %s whole: %llu of its %lu bytes were read",
                     printable(image_path).c_str(), static_cast<unsigned long long>(total),
                     static_cast<unsigned long>(size));
            read_failed = true;
        }
    }
    written = close(out) == 0 && written;
    if (!written) {
        const int error = errno;
        unlinkat(folder, last.c_str(), 0);
        complain(PROGRAM, "cannot write %s: %s; the partial copy is removed", printable(host).c_str(),
                 std::strerror(error));
        read_failed = true;
    }
}

// Walks the image's whole tree and rebuilds it under the working folder. An
// entry that cannot be copied is reported and the walk goes on.
void extract_tree() {
    // The image the whole run works on, looked up once.
    struct stat image {};
    const bool image_known = stat(IMAGE_NAME, &image) == 0;
    std::uint8_t resume = 0;
    std::uint8_t attr = 0;
    for (std::uint8_t status = FS_OK; (status = walk_next(entry_text, resume, attr)) != FS_ERR;) {
        resume = 1;
        entry_text.back() = '\0';
        const char* text = entry_text.data();
        if (status != FS_OK) {
            complain(PROGRAM, "cannot read the folder %s: what it holds is missing from the extraction",
                     printable(text).c_str());
            read_failed = true;
            continue;
        }
        std::printf("\nreaded entry=%s Attr = %x", text, attr);
        if (const char* why = unsafe_reason(text)) {
            complain(PROGRAM, "skipped %s: %s", printable(text).c_str(), why);
            continue;
        }
        const std::string host = host_path_of(text);
        if ((attr & ATTR_DIRECTORY) != 0) {
            extract_folder(text, host);
            continue;
        }
        if (image_known && same_host_file(host, image)) {
            complain(PROGRAM, "skipped %s: it would overwrite the image being read",
                     printable(text).c_str());
            continue;
        }
        extract_file(text, host);
    }
    close_last_folder();
}

void list_current_directory() {
    std::uint8_t resume = 0;
    std::uint8_t attr = 0;
    std::uint8_t status = FS_OK;
    while ((status = dir_list_next(entry_text, resume, attr)) == FS_OK) {
        entry_text.back() = '\0';
        std::printf("\nreaded entry=%s Attr = %x", entry_text.data(), attr);
        resume = 1;
    }
    if (status == FS_IO_ERROR) {
        complain(PROGRAM, "cannot read the current folder to its end: the listing is incomplete");
        read_failed = true;
    }
}

// The scenario that follows start-up. Returns the exit status.
int run_scenario() {
    dir_make("CREATE_FOLDER_TEST");
    dir_make("CREATE_FOLDER_TEST");

    // "a", "a\b", ... "a\b\...\z": each call one level deeper.
    std::string nested;
    for (char letter = 'a'; letter <= 'z'; ++letter) {
        if (!nested.empty()) nested += '\\';
        nested += letter;
        dir_make(nested.c_str());
    }

    file_create("C:\\CREATE_FOLDER_TEST\\created_file.txt");
    file_create("C:\\CREATE_FOLDER_TEST\\created_file.txt");
    file_rename("C:\\CREATE_FOLDER_TEST\\created_file.txt", "DFDFDFDFDFDFDFDFSDFSDQUIX.TXT");

    dir_change("CREATE_FOLDER_TEST", 0);
    list_current_directory();
    pause_for_key();

    dir_change(" ", 1);
    list_current_directory();
    pause_for_key();

    dir_make("OK");
    if (!copy_in()) return 1;
    extract_tree();
    pause_for_key();
    return read_failed ? 1 : 0;
}

}  // namespace

int main() {
    if (disk_open_image(print_start_event) != FS_OK) {
        complain(PROGRAM, "cannot open or create %s: %s", IMAGE_NAME,
                 disk_host_error != 0 ? std::strerror(disk_host_error) : "unknown cause");
        return 1;
    }
    vol_format_if_blank(0, 6, IMAGE_SECTORS);
    // Short names are stored and listed upper case, lower-case ones included.
    const std::uint8_t mounted = fs_init(MountOptions{.keep_lower_case_names = false});
    std::uint32_t capacity = 0;
    std::uint32_t free_space = 0;
    vol_get_info('c', capacity, free_space);
    std::printf("Volume Capacity: %ld\n", static_cast<long>(capacity));
    std::printf("Volume FreeSpace: %ld\n", static_cast<long>(free_space));
    pause_for_key();
    if (mounted != FS_OK) {
        complain(PROGRAM, "%s holds no FAT16 volume that can be mounted", IMAGE_NAME);
        return 1;
    }
    return run_scenario();
}
