// fat16img: makes, inspects and fills FAT16 images from the command line,
// partitions included. One program with subcommands; this file reads the
// command line and hands each subcommand its arguments.
//
// Standard output carries what a subcommand shows (info, ls, cat, --help);
// every failure is one line on standard error and a non-zero exit status.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>
#include <string_view>
#include <vector>

#include "tool.h"

using namespace fat16img;

namespace {

// Turns a command line into one call of a subcommand, and its outcome into an exit status. main
// looks the first argument up in a table, read_arguments splits the remaining ones into options
// and operands, and run passes them on to the function that does the work. Operands are counted
// against the table's limits before run indexes them, so that order has to stay. Problems travel
// up as Failure exceptions to main, which prints them and closes the image, while warnings leave a
// flag that turns an otherwise good run into status 1.
struct Subcommand {
    const char* name;
    // Printed after the program's name in three places: the list of subcommands, the help text and
    // the message for a wrong operand count.
    const char* usage;
    // Has to end in a line break, because print_help prints COMMON_HELP directly behind it.
    const char* help;
    // Both limits count what is left once options and their values are taken out, with the image
    // among them; run relies on least being 1 or more when it reads o[0].
    std::size_t least;  // operands
    std::size_t most;
};

constexpr std::size_t MANY = 1u << 30;

constexpr const char* COMMON_HELP =
    "  --partition N  use partition N (1-4) of the image's partition table; without\n"
    "                 it, the first FAT16 partition when the image has a table.\n"
    "                 A partition may lie anywhere on a card of up to 2 TiB\n"
    "  --help         show this text\n"
    "Paths in the image use '/' (or '\\') between names and are UTF-8; \"/\" is the\n"
    "root. A subcommand that changes the image takes it for itself, one that only\n"
    "reads shares it with other readers; neither waits: while another process holds\n"
    "the image, it stops at once with \"the image is in use by another process\".\n"
    "Names and labels from the image are shown with control characters escaped\n"
    "(\\ooo). Exit status: 0 done, 1 failed or something was left out.\n";

// The names are compared again as text in read_arguments and run, so a new row needs a branch in
// run as well: a name that matches none there ends up in run_mv.
const Subcommand SUBCOMMANDS[] = {
    {"mkfs", "mkfs IMAGE SIZE [--cluster-size N] [--label L]",
     "Makes IMAGE a FAT16 volume of SIZE bytes (a number with K, M or G): from\n"
     "about 2 MiB (4,085 clusters) to 4 GiB (65,524 clusters of 64 KiB). A new\n"
     "file is made; an existing file is formatted in place (it keeps its links,\n"
     "owner and mode), its length set to SIZE (left out: as long as it is); an\n"
     "image with a partition table keeps it and has its partition formatted (SIZE\n"
     "left out: the whole partition).\n"
     "  --cluster-size N  bytes per cluster, 512 to 64K; without it, as mkfs.fat\n"
     "                    chooses for the size\n"
     "  --label L         the volume label, up to 11 characters\n",
     1, 2},
    {"info", "info IMAGE",
     "Shows the volume's geometry, capacity, free space and label, and the\n"
     "partition table when the image has one.\n",
     1, 1},
    {"ls", "ls [-l] [-R] IMAGE [PATH]",
     "Lists a folder of the image (the root by default); folders end in '/'.\n"
     "  -l  adds attributes (d folder, r read-only, h hidden, s system, a archive),\n"
     "      size and modification time\n"
     "  -R  lists the folders inside too\n",
     1, 2},
    {"cat", "cat IMAGE PATH", "Writes a file of the image to standard output.\n", 2, 2},
    {"get", "get IMAGE PATH... HOSTDIR",
     "Copies files and folders (with everything inside) out of the image into the\n"
     "host folder HOSTDIR, made when missing, keeping modification times. \"/\"\n"
     "copies the whole volume. Nothing is written outside HOSTDIR: no link there is\n"
     "followed. An entry that cannot be copied (a name that could leave HOSTDIR, a\n"
     "damaged file, a host error) is left out with a message, no part of it kept,\n"
     "and the rest is copied; the exit status is then 1.\n",
     2, MANY},
    {"put", "put [-L] IMAGE HOSTPATH... PATH",
     "Copies host files and folders (with everything inside) into the image: into\n"
     "the folder PATH, or as PATH when one is given and PATH is not a folder.\n"
     "Modification times are kept. A file of the same name is replaced whole: the\n"
     "new copy is written beside it and takes its place only once complete, so a\n"
     "failed or killed run leaves the old file or the new one (a killed run may\n"
     "leave a \".fat16img-partial-*\" file, removed by the next put there). What FAT\n"
     "cannot hold (a FIFO, a socket, a device, a name it cannot store, a path over\n"
     "259 UTF-16 units) is left out with a message, and the exit status is then 1.\n"
     "Links are followed only when their target lies inside the tree being copied;\n"
     "others, and link loops, are left out with a message.\n"
     "  -L, --follow-links  follow every link, wherever it leads\n",
     3, MANY},
    {"mkdir", "mkdir IMAGE PATH...", "Makes folders in the image; the folders above each must exist.\n", 2, MANY},
    {"rm", "rm [-r] IMAGE PATH...",
     "Removes files from the image.\n"
     "  -r  removes folders too, with everything inside\n",
     2, MANY},
    {"mv", "mv IMAGE PATH... TARGET",
     "Moves or renames a file or folder of the image: into the folder TARGET, or to\n"
     "the name TARGET when one is given and TARGET is not a folder. A new name that\n"
     "differs only in case changes the case the name is stored in.\n",
     3, MANY},
    {"build", "build [-L] HOSTDIR IMAGE SIZE [--cluster-size N] [--label L]",
     "Makes IMAGE as mkfs does and copies everything HOSTDIR holds into its root.\n"
     "A tree larger than the volume is refused before anything is touched. A new\n"
     "image is filled completely beside an existing IMAGE and takes its place only\n"
     "then (keeping its mode and owner); IMAGE with a partition table has its\n"
     "partition formatted and filled in place. Leaves out and follows links as put\n"
     "does.\n"
     "  --cluster-size N, --label L  as for mkfs\n"
     "  -L, --follow-links           as for put\n",
     3, 3},
};

void print_overview() {
    std::printf("usage: %s SUBCOMMAND [--partition N] ARGUMENTS...\n"
                "Makes, inspects and fills FAT16 images, partitions included.\n\n",
                PROGRAM);
    for (const Subcommand& s : SUBCOMMANDS) std::printf("  %s %s\n", PROGRAM, s.usage);
    std::printf("\n%s SUBCOMMAND --help tells more.\n", PROGRAM);
}

void print_help(const Subcommand& s) {
    std::printf("usage: %s %s [--partition N]\n%s%s", PROGRAM, s.usage, s.help, COMMON_HELP);
}

const Subcommand* find_subcommand(std::string_view name) {
    for (const Subcommand& s : SUBCOMMANDS) {
        if (name == s.name) return &s;
    }
    return nullptr;
}

struct Arguments {
    std::vector<std::string> operands;
    VolumeChoice choice;
    MkfsOptions mkfs;
    bool long_form = false;
    bool recursive = false;
    bool follow_links = false;
    bool help = false;
};

// The value of an option given as "--name VALUE" or "--name=VALUE".
bool option_value(std::string_view arg, std::string_view name, int argc, char** argv, int& i, std::string& value) {
    if (arg == name) {
        if (i + 1 >= argc) fail(std::string(name), "it needs a value");
        // The value is the next argument whatever it looks like, even one that starts with '-'.
        // Moving i past it keeps the caller's loop from reading it again as an operand.
        value = argv[++i];
        return true;
    }
    // The '=' has to follow the name directly, so "--labels" is not taken for "--label".
    // "--label=" matches and gives an empty value.
    if (arg.size() > name.size() && arg.substr(0, name.size()) == name && arg[name.size()] == '=') {
        value = std::string(arg.substr(name.size() + 1));
        return true;
    }
    return false;
}

// Goes once through the arguments behind the subcommand. Options and operands may be mixed, and of
// an option given twice the last value stands. --help does not end the loop, so a bad option
// beside it is reported instead of the help.
Arguments read_arguments(const Subcommand& s, int argc, char** argv) {
    Arguments a;
    const std::string name = s.name;
    const bool formats = name == "mkfs" || name == "build";
    bool options_end = false;
    for (int i = 2; i < argc; ++i) {
        const std::string_view arg = argv[i];
        std::string value;
        // A lone "-" is shorter than two characters and so counts as an operand, as does
        // everything after "--", which is how a name starting with '-' can be given.
        if (options_end || arg.size() < 2 || arg[0] != '-') {
            a.operands.emplace_back(arg);
        } else if (arg == "--") {
            options_end = true;
        } else if (arg == "--help" || arg == "-h") {
            a.help = true;
        } else if ((name == "put" || name == "build") && (arg == "-L" || arg == "--follow-links")) {
            a.follow_links = true;
        } else if (option_value(arg, "--partition", argc, argv, i, value)) {
            // 0 is refused too, because choose_partition reads a partition of 0 as none chosen.
            if (value.size() != 1 || value[0] < '1' || value[0] > '4') fail(value, "a partition is numbered 1 to 4");
            a.choice.partition = value[0] - '0';
        } else if (formats && option_value(arg, "--cluster-size", argc, argv, i, value)) {
            std::uint64_t bytes = 0;
            // A power of two shares no bit with the number below it: 4096 & 4095 is 0, while 3072
            // & 3071 leaves 2048. The upper bound also makes the cast to 32 bits below lossless.
            if (!parse_size(value, bytes) || bytes < 512 || bytes > 65536 || (bytes & (bytes - 1)) != 0) {
                fail(value, "a cluster holds 512, 1K, 2K, 4K, 8K, 16K, 32K or 64K bytes");
            }
            a.mkfs.cluster_bytes = static_cast<std::uint32_t>(bytes);
        } else if (formats && option_value(arg, "--label", argc, argv, i, value)) {
            a.mkfs.label = value;
        } else if ((name == "ls" || name == "rm") && arg[1] != '-') {
            // Letters can be joined, so "-lR" sets both flags. For rm, 'R' is taken as well as
            // 'r'.
            for (char c : arg.substr(1)) {
                if (name == "ls" && c == 'l') a.long_form = true;
                else if (c == 'R' || (name == "rm" && c == 'r')) a.recursive = true;
                else fail(std::string(arg), "no such option (see " + name + " --help)");
            }
        } else {
            fail(std::string(arg), "no such option (see " + name + " --help)");
        }
    }
    return a;
}

// Zero is refused because run hands make_volume a 0 when SIZE was left out; an explicit 0 must not
// be mistaken for that.
std::uint64_t size_operand(const std::string& text) {
    std::uint64_t bytes = 0;
    if (!parse_size(text, bytes) || bytes == 0) fail(text, "SIZE is a number of bytes, with K, M or G after it");
    return bytes;
}

int run(const Subcommand& s, const Arguments& a) {
    const std::string name = s.name;
    const std::vector<std::string>& o = a.operands;
    VolumeChoice choice = a.choice;
    // build comes first because its image is the second operand; the code after it takes o[0] as
    // the image.
    if (name == "build") {
        choice.image = o[1];
        return run_build(choice, o[0], size_operand(o[2]), a.mkfs, a.follow_links);
    }
    choice.image = o[0];
    const std::vector<std::string> rest(o.begin() + 1, o.end());
    if (name == "mkfs") {
        make_volume(choice, o.size() > 1 ? size_operand(o[1]) : 0, a.mkfs);
        // Closing here lets a failure to write the image out arrive as a Failure; main itself
        // calls close_image only once something has failed.
        close_image();
        return 0;
    }
    if (name == "info") return run_info(choice);
    if (name == "ls") return run_ls(choice, o.size() > 1 ? o[1] : "/", a.long_form, a.recursive);
    if (name == "cat") return run_cat(choice, o[1]);
    if (name == "get") return run_get(choice, {rest.begin(), rest.end() - 1}, rest.back());
    // The last operand is the target and those before it are the sources: for "put img a b /" rest
    // is {a, b, /}, giving {a, b} and "/".
    if (name == "put") return run_put(choice, {rest.begin(), rest.end() - 1}, rest.back(), a.follow_links);
    if (name == "mkdir") return run_mkdir(choice, rest);
    if (name == "rm") return run_rm(choice, rest, a.recursive);
    return run_mv(choice, rest);
}

// Takes the progress line away and flushes standard output first, so that what was already shown
// comes out before the message. An empty operation or subject is left out together with its colon.
void report(const Failure& f) {
    clear_progress_line();
    std::fflush(stdout);
    std::fprintf(stderr, "%s: %s%s%s%s%s\n", PROGRAM, operation.c_str(), operation.empty() ? "" : ": ",
                 printable(f.what).c_str(), f.what.empty() ? "" : ": ", printable(f.why).c_str());
}

// What was shown must have reached standard output whole: a full disk or a
// closed pipe is a failure, not a success.
void check_output() {
    // The error flag stays set once a write has failed, so an earlier loss is noticed even if this
    // last flush succeeds.
    if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0) {
        fail("", std::string("cannot write standard output: ") + std::strerror(errno));
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "%s: no subcommand given (see %s --help)\n", PROGRAM, PROGRAM);
        return 2;
    }
    const std::string_view first = argv[1];
    if (first == "--help" || first == "-h" || first == "help") {
        print_overview();
        if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0) {
            std::fprintf(stderr, "%s: cannot write standard output: %s\n", PROGRAM, std::strerror(errno));
            return 1;
        }
        return 0;
    }
    const Subcommand* s = find_subcommand(first);
    if (s == nullptr) {
        std::fprintf(stderr, "%s: no such subcommand: %s (see %s --help)\n", PROGRAM, argv[1], PROGRAM);
        return 2;
    }
    // Set before anything can throw, as report and warn put it into their messages.
    operation = s->name;
    try {
        const Arguments a = read_arguments(*s, argc, argv);
        // Comes before the operand count, so that --help works without an image.
        if (a.help) {
            print_help(*s);
            check_output();
            return 0;
        }
        if (a.operands.size() < s->least || a.operands.size() > s->most) {
            fail("", std::string("usage: ") + PROGRAM + " " + s->usage);
        }
        const int status = run(*s, a);
        check_output();
        // A subcommand that returned 0 but warned on the way still ends in 1.
        return status != 0 ? status : warned ? 1 : 0;
    } catch (const Failure& f) {
        report(f);
        try {
            // Does nothing if the image was not opened or is closed already. A second Failure is
            // dropped here so that it cannot escape main and end the program abruptly.
            close_image();
        } catch (const Failure&) {
            // The first failure is the one reported.
        }
        return 1;
    } catch (const std::exception& e) {
        report(Failure{"", e.what()});
        try {
            close_image();
        } catch (const Failure&) {
        }
        return 1;
    }
}
