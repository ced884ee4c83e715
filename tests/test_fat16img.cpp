// fat16img driven as a user drives it, as a process: a random host tree
// through build and get, read by mtools and judged by fsck.fat; an image with
// a master boot record and two partitions; read-only subcommands that must
// leave the image as it was; and faults that must end with one line on
// standard error and a volume that is still whole.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "name_peers.h"
#include "test_support.h"
#include "tool_run.h"

namespace fat16::test {
namespace {

namespace fs = std::filesystem;
using names::DIR;
using names::Tree;
using names::same_tree;

// ---- host trees ---------------------------------------------------------------------

using Times = std::map<std::string, std::time_t>;

void set_mtime(const fs::path& path, std::time_t when) {
    const timespec times[2] = {{when, 0}, {when, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path << ": " << std::strerror(errno);
}

std::time_t mtime_of(const fs::path& path) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) return -1;
    return st.st_mtim.tv_sec;
}

// Writes the tree under `root` and gives every entry its time, folders after
// what they hold.
void write_host_tree(const fs::path& root, const Tree& tree, const Times& times) {
    fs::create_directories(root);
    for (const auto& [path, bytes] : tree) {
        if (bytes == DIR) {
            fs::create_directories(root / path);
        } else {
            std::ofstream(root / path, std::ios::binary) << bytes;
        }
    }
    for (auto it = times.rbegin(); it != times.rend(); ++it) set_mtime(root / it->first, it->second);
}

Times host_times(const fs::path& root) {
    Times times;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        times[fs::relative(entry.path(), root).string()] = mtime_of(entry.path());
    }
    return times;
}

// Names of the classes PCs write; a counter keeps them apart.
const std::vector<std::string> WORDS = {"report", "Index", "photo", "archive", "My", "Docs", "ReadMe", "notes",
                                        "Hello World", "System Volume Information"};
const std::vector<std::string> LATIN = {"Caf\xC3\xA9", "\xC3\x84rger", "\xC3\xBC" "ber", "NA\xC3\x8FVE", "se\xC3\xB1or"};
const std::vector<std::string> CJK = {"\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E", "\xE4\xB8\xAD\xE6\x96\x87",
                                      "\xED\x95\x9C\xEA\xB8\x80"};
const std::vector<std::string> EXTENSIONS = {"docx", "html", "jpeg", "tar.gz", "txt", "c", "2"};
// Beyond the 16-bit plane: stored as pairs of units; this mtools cuts them.
const std::vector<std::string> ASTRAL = {"\xF0\x9F\x98\x80", "\xF0\x9D\x84\x9E"};
const std::string BEYOND_BMP = "beyond BMP";

class TreeDraw {
public:
    explicit TreeDraw(std::uint32_t seed) : rng_(seed) {}

    std::size_t below(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_); }
    template <class T>
    const T& pick(const std::vector<T>& v) { return v[below(v.size())]; }

    // A name of a class drawn at random; `short_only` keeps it within 12
    // characters, for the deep chain of folders.
    std::string name(bool short_only) {
        const std::string n = std::to_string(++counter_);
        switch (below(short_only ? 6 : 10)) {
            case 0: return "f" + n + (below(2) ? ".txt" : "");           // 8.3, lower case
            case 1: return "Rd" + n + ".Txt";                              // 8.3, mixed case
            case 2: return "UP" + n + ".TXT";                              // 8.3, upper case
            case 3: return "v" + n + ".2";                                 // dotted, as folders are
            case 4: return pick(CJK) + n;
            case 5: return "." + n + "rc";                                 // leading dot
            case 6: return pick(WORDS) + " " + n + "." + pick(EXTENSIONS); // long, spaces, dots
            case 7: return pick(LATIN) + " " + n + ".txt";
            case 8: return "a.b.c " + n + ".tar.gz";                       // many dots
            default: {                                                     // long as a host allows
                std::string out = pick(WORDS) + n;
                while (out.size() < 120) out += " " + pick(WORDS);
                return out + ".txt";
            }
        }
    }

    std::time_t moment() {
        // 1985 .. 2030, odd seconds included.
        return static_cast<std::time_t>(473385600 + below(1420070400));
    }

    std::string bytes(std::size_t size) {
        std::string out(size, '\0');
        for (char& c : out) c = static_cast<char>(rng_());
        return out;
    }

private:
    std::mt19937 rng_;
    unsigned counter_ = 0;
};

struct HostTree {
    Tree tree;
    Times times;
};

// A tree of every class of name: folders ten deep, sizes from 0 to 5 MB
// around cluster boundaries, and forty names sharing their first eight
// characters in one folder.
HostTree random_host_tree(std::uint32_t seed) {
    TreeDraw draw(seed);
    HostTree h;
    auto add_file = [&](const std::string& path, std::size_t size) {
        h.tree[path] = draw.bytes(size);
        h.times[path] = draw.moment();
    };
    auto add_folder = [&](const std::string& path) {
        h.tree[path] = DIR;
        h.times[path] = draw.moment();
    };
    // Cluster boundaries for clusters of 512 bytes to 8 KiB.
    const std::vector<std::size_t> sizes = {0, 1, 511, 512, 513, 2047, 2048, 2049, 4096, 8191, 8192, 8193,
                                            65536 + 1, (1u << 20) + 7, 5u << 20};
    add_folder("sizes");
    for (std::size_t size : sizes) add_file("sizes/" + draw.name(false), size);

    std::string deep;
    for (int level = 0; level < 10; ++level) {
        deep += (deep.empty() ? "" : "/") + draw.name(true);
        add_folder(deep);
        for (std::size_t k = draw.below(3); k > 0; --k) add_file(deep + "/" + draw.name(true), draw.below(3000));
    }

    add_folder("Programme Files");
    for (int i = 0; i < 40; ++i) {
        add_file("Programme Files/Programme Files entry " + std::to_string(i) + (i % 2 ? ".txt" : ".html"),
                 draw.below(700));
    }

    for (int top = 0; top < 4; ++top) {
        const std::string folder = draw.name(false);
        add_folder(folder);
        for (int i = 0; i < 6; ++i) {
            if (draw.below(3) == 0) {
                const std::string sub = folder + "/" + draw.name(false);
                add_folder(sub);
                for (std::size_t k = draw.below(4); k > 0; --k) add_file(sub + "/" + draw.name(false), draw.below(20000));
            } else {
                add_file(folder + "/" + draw.name(false), draw.below(40000));
            }
        }
    }
    for (int i = 0; i < 12; ++i) add_file(draw.name(false), draw.below(5000));

    add_folder(BEYOND_BMP);
    for (const std::string& c : ASTRAL) add_file(BEYOND_BMP + "/" + c + " song.mp3", 100);
    return h;
}

Tree without(const Tree& tree, const std::string& folder) {
    Tree out;
    for (const auto& [path, bytes] : tree) {
        if (path != folder && path.rfind(folder + "/", 0) != 0) out[path] = bytes;
    }
    return out;
}

// ---- images --------------------------------------------------------------------------

// ---- round trip ------------------------------------------------------------------------

TEST(Fat16img, RandomTreeComesBackThroughBuildAndGetAndPeersReadIt) {
    TempDir dir;
    const HostTree given = random_host_tree(20261215);
    write_host_tree(dir / "in", given.tree, given.times);
    const fs::path image = dir / "card.img";

    ASSERT_TRUE(succeeded(fat16img({"build", (dir / "in").string(), image.string(), "48M", "--label", "firmware"})));
    EXPECT_TRUE(fsck_silent(image));

    ASSERT_TRUE(succeeded(fat16img({"get", image.string(), "/", (dir / "out").string()})));
    EXPECT_TRUE(same_tree(names::read_host_tree(dir / "out"), given.tree));
    // Times come back at FAT's two-second resolution, folders' included.
    const Times got = host_times(dir / "out");
    for (const auto& [path, when] : given.times) {
        const auto it = got.find(path);
        ASSERT_NE(it, got.end()) << path;
        EXPECT_EQ(it->second, when - when % 2) << path;
    }

    // mtools takes the volume as any PC's; it cuts names beyond the 16-bit
    // plane, so that folder is left out of its side.
    const CommandResult listed = mtools("mdir -/ -a -b -i " + shell_quote(image.string()) + " ::/");
    EXPECT_EQ(listed.status, 0) << listed.output;
    fs::create_directories(dir / "mcopy");
    const CommandResult copied = mtools("mcopy -s -n -m -i " + shell_quote(image.string()) + " ::/ " +
                                        shell_quote((dir / "mcopy").string() + "/"));
    EXPECT_EQ(copied.status, 0) << copied.output;
    EXPECT_TRUE(same_tree(without(names::read_host_tree(dir / "mcopy"), BEYOND_BMP), without(given.tree, BEYOND_BMP)));
    const Times by_mtools = host_times(dir / "mcopy");
    for (const auto& [path, bytes] : without(given.tree, BEYOND_BMP)) {
        if (bytes != DIR) {
            EXPECT_EQ(by_mtools.at(path), given.times.at(path) - given.times.at(path) % 2) << path;
        }
    }
    const CommandResult label = mtools("mlabel -s -i " + shell_quote(image.string()) + " ::");
    EXPECT_NE(label.output.find("FIRMWARE"), std::string::npos) << label.output;
}

// ---- changes in place --------------------------------------------------------------------

TEST(Fat16img, PutMkdirMvAndRmChangeTheTreeAsAskedAndLsShowsIt) {
    TempDir dir;
    const fs::path image = dir / "a.img";
    const std::string img = image.string();
    ASSERT_TRUE(succeeded(fat16img({"mkfs", img, "4M", "--cluster-size", "512"})));
    write_bytes(dir / "readme.txt", "first");
    fs::create_directories(dir / "site/css");
    write_bytes(dir / "site/index.html", "<p>");
    write_bytes(dir / "site/css/Main Style.css", "p{}");
    set_mtime(dir / "readme.txt", 1000000000);  // 2001-09-09 01:46:40 UTC

    ASSERT_TRUE(succeeded(fat16img({"put", img, (dir / "readme.txt").string(), (dir / "site").string(), "/"})));
    ASSERT_TRUE(succeeded(fat16img({"mkdir", img, "/archive", "archive\\old"})));
    // A file put as another name, then replaced by a put under the same name.
    ASSERT_TRUE(succeeded(fat16img({"put", img, (dir / "readme.txt").string(), "/archive/old/notes.txt"})));
    write_bytes(dir / "readme.txt", "second, longer");
    ASSERT_TRUE(succeeded(fat16img({"put", img, (dir / "readme.txt").string(), "/archive/old/NOTES.TXT"})));
    // Moves: into a folder, and to a new name in another folder.
    ASSERT_TRUE(succeeded(fat16img({"mv", img, "/site/css", "/archive"})));
    ASSERT_TRUE(succeeded(fat16img({"mv", img, "/site/index.html", "/archive/old/start page.html"})));
    ASSERT_TRUE(succeeded(fat16img({"rm", "-r", img, "/site"})));

    const ToolRun ls = fat16img({"ls", "-R", img});
    ASSERT_TRUE(succeeded(ls));
    EXPECT_EQ(ls.out,
              "/:\nreadme.txt\narchive/\n"
              "\n/archive:\nold/\ncss/\n"
              "\n/archive/old:\nnotes.txt\nstart page.html\n"
              "\n/archive/css:\nMain Style.css\n");
    const ToolRun long_form = fat16img({"ls", "-l", img, "/readme.txt"});
    ASSERT_TRUE(succeeded(long_form));
    EXPECT_EQ(long_form.out, "----a          5 2001-09-09 01:46:40 readme.txt\n");
    const ToolRun cat = fat16img({"cat", img, "archive/old/notes.txt"});
    ASSERT_TRUE(succeeded(cat));
    EXPECT_EQ(cat.out, "second, longer");
    EXPECT_TRUE(fsck_silent(image));
}

// ---- partitions ----------------------------------------------------------------------------

constexpr std::uint64_t PART_FIRST = 18432;  // sectors
constexpr std::uint64_t PART_SECTORS = 61440;

// A 48 MiB image of random bytes with a master boot record: partition 1 a
// Linux one of 8 MiB, partition 2 of type `type` (FAT16 by its type), both
// within, and sectors outside either of them.
fs::path partitioned_image(const TempDir& dir, const std::string& type) {
    const fs::path image = dir / "disk.img";
    TreeDraw draw(7);
    write_bytes(image, draw.bytes(48u << 20));
    const CommandResult r = run_command(
        "printf 'label: dos\\nstart=2048, size=16384, type=83\\nstart=" + std::to_string(PART_FIRST) +
        ", size=" + std::to_string(PART_SECTORS) + ", type=" + type + "\\n' | sfdisk -q " +
        shell_quote(image.string()));
    EXPECT_EQ(r.status, 0) << r.output;
    return image;
}

// Every byte outside partition 2.
std::string outside_partition(const fs::path& image) {
    const std::string all = bytes_of(image);
    return all.substr(0, PART_FIRST * 512) + all.substr((PART_FIRST + PART_SECTORS) * 512);
}

fs::path partition_copy(const fs::path& image) {
    const fs::path part = image.string() + ".part2";
    write_bytes(part, bytes_of(image).substr(PART_FIRST * 512, PART_SECTORS * 512));
    return part;
}

TEST(Fat16img, PartitionIsListedWrittenAndReadAndNothingOutsideItChanges) {
    TempDir dir;
    const fs::path image = partitioned_image(dir, "6");
    const std::string img = image.string();
    const CommandResult made = run_command("mkfs.fat -F 16 -h " + std::to_string(PART_FIRST) + " --offset " + std::to_string(PART_FIRST) + " " +
                                           shell_quote(img) + " " + std::to_string(PART_SECTORS / 2));
    ASSERT_EQ(made.status, 0) << made.output;
    const std::string outside = outside_partition(image);

    const ToolRun info = fat16img({"info", img});
    ASSERT_TRUE(succeeded(info));
    EXPECT_NE(info.out.find("0x83"), std::string::npos) << info.out;
    EXPECT_NE(info.out.find("0x06"), std::string::npos) << info.out;
    EXPECT_NE(info.out.find("hidden sectors:    18432"), std::string::npos) << info.out;

    fs::create_directories(dir / "in/sub");
    write_bytes(dir / "in/sub/data.bin", TreeDraw(3).bytes(300000));
    write_bytes(dir / "in/Long name.txt", "x");
    ASSERT_TRUE(succeeded(fat16img({"put", img, (dir / "in").string(), "/"})));
    ASSERT_TRUE(succeeded(fat16img({"mkdir", "--partition", "2", img, "/made"})));
    ASSERT_TRUE(succeeded(fat16img({"mv", img, "/in/Long name.txt", "/made"})));
    ASSERT_TRUE(succeeded(fat16img({"rm", img, "/made/Long name.txt"})));
    ASSERT_TRUE(succeeded(fat16img({"get", img, "/in", (dir / "out").string()})));
    EXPECT_EQ(bytes_of(dir / "out/in/sub/data.bin"), bytes_of(dir / "in/sub/data.bin"));
    EXPECT_FALSE(fs::exists(dir / "out/in/Long name.txt"));

    EXPECT_TRUE(outside_partition(image) == outside) << "a byte outside the partition changed";
    EXPECT_TRUE(fsck_silent(partition_copy(image)));
    const CommandResult listed =
        mtools("mdir -/ -b -i " + shell_quote(img + "@@" + std::to_string(PART_FIRST * 512)) + " ::/");
    EXPECT_EQ(listed.status, 0) << listed.output;
    EXPECT_NE(listed.output.find("::/in/sub/data.bin"), std::string::npos) << listed.output;
    EXPECT_NE(listed.output.find("::/made/"), std::string::npos) << listed.output;

    // Partition 1 holds no FAT volume: asked for by number, it is refused.
    EXPECT_TRUE(failed_with_one_line(fat16img({"ls", "--partition", "1", img}), "ls", "partition 1"));
}

TEST(Fat16img, MkfsFormatsThePartitionOfAnImageWithATableAndNothingElse) {
    TempDir dir;
    const fs::path image = partitioned_image(dir, "e");
    const std::string img = image.string();
    const std::string outside = outside_partition(image);

    ASSERT_TRUE(succeeded(fat16img({"mkfs", img, "--label", "CARD"})));
    EXPECT_TRUE(outside_partition(image) == outside) << "a byte outside the partition changed";
    const fs::path part = partition_copy(image);
    EXPECT_TRUE(fsck_silent(part));
    // A peer takes the partition as it stands, its hidden sectors included.
    const CommandResult info = mtools("minfo -i " + shell_quote(img + "@@" + std::to_string(PART_FIRST * 512)) + " ::");
    EXPECT_EQ(info.status, 0) << info.output;
    EXPECT_NE(info.output.find("hidden sectors: " + std::to_string(PART_FIRST)), std::string::npos) << info.output;
    const ToolRun described = fat16img({"info", img});
    ASSERT_TRUE(succeeded(described));
    EXPECT_NE(described.out.find("label:             CARD"), std::string::npos) << described.out;
    EXPECT_NE(described.out.find("volume size:       31,457,280 bytes"), std::string::npos) << described.out;
}

// ---- read-only subcommands ------------------------------------------------------------------

TEST(Fat16img, ReadingSubcommandsChangeNoByteOfTheImageNorItsTime) {
    TempDir dir;
    const fs::path image = dir / "ro.img";
    small_image(dir, image);
    const timespec old_time = {1500000000, 123456789};
    const timespec times[2] = {old_time, old_time};
    ASSERT_EQ(utimensat(AT_FDCWD, image.c_str(), times, 0), 0);
    const std::string before = bytes_of(image);
    // A file the user may not write is read all the same.
    fs::permissions(image, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);

    const std::string img = image.string();
    const std::vector<std::vector<std::string>> reads = {
        {"info", img}, {"ls", "-l", "-R", img}, {"ls", img, "/docs/kept too.txt"},
        {"cat", img, "/keep.txt"}, {"get", img, "/", (dir / "out").string()}, {"get", img, "docs", (dir / "out2").string()},
    };
    for (const auto& args : reads) {
        EXPECT_TRUE(succeeded(fat16img(args))) << args[0];
        struct stat st {};
        ASSERT_EQ(stat(image.c_str(), &st), 0);
        EXPECT_EQ(st.st_mtim.tv_sec, old_time.tv_sec) << args[0];
        EXPECT_EQ(st.st_mtim.tv_nsec, old_time.tv_nsec) << args[0];
        EXPECT_TRUE(bytes_of(image) == before) << args[0] << " changed the image";
    }
    EXPECT_EQ(bytes_of(dir / "out/docs/kept too.txt"), "kept\n");
    EXPECT_EQ(bytes_of(dir / "out2/docs/kept too.txt"), "kept\n");
    // Writing subcommands report the read-only file instead (root may write
    // it all the same).
    if (geteuid() != 0) {
        EXPECT_TRUE(failed_with_one_line(fat16img({"mkdir", img, "/new"}), "mkdir", img));
        EXPECT_TRUE(bytes_of(image) == before);
    }
}

// ---- faults -----------------------------------------------------------------------------------

// What each fault leaves: one line, a non-zero status, and a volume that
// fsck.fat finds whole, still holding what was put before.
void expect_whole_after(const TempDir& dir, const fs::path& image) {
    EXPECT_TRUE(fsck_silent(image));
    const ToolRun cat = fat16img({"cat", image.string(), "/docs/kept too.txt"});
    EXPECT_TRUE(succeeded(cat));
    EXPECT_EQ(cat.out, "kept\n");
    (void)dir;
}

TEST(Fat16img, AFullVolumeStopsThePutWithOneLineAndLeavesNoPartFile) {
    TempDir dir;
    const fs::path image = dir / "full.img";
    small_image(dir, image, "3M");
    fs::create_directories(dir / "big");
    write_bytes(dir / "big/a.bin", std::string(1u << 20, 'a'));
    write_bytes(dir / "big/b.bin", std::string(3u << 20, 'b'));  // more than is left
    const ToolRun r = fat16img({"put", image.string(), (dir / "big").string(), "/docs"});
    EXPECT_TRUE(failed_with_one_line(r, "put", "/docs/big/b.bin: the volume is full"));
    expect_whole_after(dir, image);
    // The file before it is whole; the one that did not fit is not there.
    EXPECT_EQ(fat16img({"cat", image.string(), "/docs/big/a.bin"}).out, std::string(1u << 20, 'a'));
    EXPECT_TRUE(failed_with_one_line(fat16img({"cat", image.string(), "/docs/big/b.bin"}), "cat", "no such file"));
}

TEST(Fat16img, HostNamesFatCannotHoldAreRefusedWithOneLine) {
    struct Case {
        std::string name;
        std::string why;
    };
    const std::vector<Case> cases = {
        {"what?.txt", "'?'"}, {"a:b", "':'"}, {"say \"hi\"", "'\"'"}, {"pipe|d", "'|'"},
        {"trailing.", "ends in a space or a dot"}, {"tab\there", "control character"},
        {"latin1 \xE9t\xE9", "not UTF-8"},
    };
    for (const Case& c : cases) {
        TempDir dir;
        const fs::path image = dir / "names.img";
        small_image(dir, image);
        fs::create_directories(dir / "tree");
        write_bytes(dir / "tree/0 fine.txt", "fine");  // put before the refused one
        write_bytes(dir / "tree" / c.name, "refused");
        const ToolRun r = fat16img({"put", image.string(), (dir / "tree").string(), "/docs"});
        EXPECT_TRUE(failed_with_one_line(r, "put", c.why)) << c.name;
        expect_whole_after(dir, image);
        EXPECT_EQ(fat16img({"cat", image.string(), "/docs/tree/0 fine.txt"}).out, "fine") << c.name;
    }
    // Two host names that FAT takes for one.
    TempDir dir;
    const fs::path image = dir / "names.img";
    small_image(dir, image);
    fs::create_directories(dir / "twins");
    write_bytes(dir / "twins/Caf\xC3\xA9.txt", "1");
    write_bytes(dir / "twins/CAF\xC3\x89.TXT", "2");
    EXPECT_TRUE(failed_with_one_line(fat16img({"put", image.string(), (dir / "twins").string(), "/"}), "put",
                                     "same name"));
    expect_whole_after(dir, image);
}

TEST(Fat16img, ADamagedImageGivesOneLineAndNeverAHang) {
    TempDir dir;
    const fs::path image = dir / "damaged.img";
    small_image(dir, image);
    write_bytes(dir / "big.bin", std::string(100000, 'z'));
    ASSERT_TRUE(succeeded(fat16img({"put", image.string(), (dir / "big.bin").string(), "/"})));
    ASSERT_TRUE(succeeded(fat16img({"mkdir", image.string(), "/loop"})));
    const std::string sound = bytes_of(image);
    const Layout l = layout_of(sound);
    const std::uint32_t big = short_entry(sound, l.root, 16, "BIG     BIN");
    const std::uint32_t loop = short_entry(sound, l.root, 16, "LOOP       ");

    struct Case {
        const char* what;
        std::vector<std::string> args;
        std::string mentions;
        void (*damage)(std::string& image_bytes, const Layout& at, std::uint32_t big_entry, std::uint32_t loop_entry);
    };
    // The big file's chain breaks off: the entry of its first cluster, or of
    // its fifth (the chain is contiguous), is marked free.
    const auto break_first = [](std::string& b, const Layout& at, std::uint32_t big_entry, std::uint32_t) {
        const std::uint32_t first = first_cluster(b, big_entry);
        b[at.fat + first * 2] = '\0';
        b[at.fat + first * 2 + 1] = '\0';
    };
    const auto break_fifth = [](std::string& b, const Layout& at, std::uint32_t big_entry, std::uint32_t) {
        const std::uint32_t fifth = first_cluster(b, big_entry) + 4u;
        b[at.fat + fifth * 2] = '\0';
        b[at.fat + fifth * 2 + 1] = '\0';
    };
    const std::vector<Case> cases = {
        {"no boot sector", {"ls", image.string()}, "holds no FAT16 volume",
         [](std::string& b, const Layout&, std::uint32_t, std::uint32_t) { std::fill(b.begin(), b.begin() + 512, '\0'); }},
        // The first cluster is read; the break shows at the step to the next.
        {"a chain broken at once", {"cat", image.string(), "/big.bin"}, "/big.bin: reads end after 1,024 of its",
         break_first},
        {"a chain broken further on", {"cat", image.string(), "/big.bin"}, "/big.bin: reads end after", break_fifth},
        {"a chain broken further on, got", {"get", image.string(), "/", (dir / "out").string()},
         "/big.bin: reads end after", break_fifth},
        {"a folder holding itself", {"get", image.string(), "/", (dir / "out2").string()}, "/loop/",
         [](std::string& b, const Layout& at, std::uint32_t, std::uint32_t loop_entry) {
             // The folder's third entry (past "." and "..") names its own cluster.
             const std::uint32_t third = at.data + (first_cluster(b, loop_entry) - 2u) * at.cluster_bytes + 64;
             std::copy(b.begin() + loop_entry, b.begin() + loop_entry + 32, b.begin() + third);
             b[third] = 'S';
         }},
    };
    for (const Case& c : cases) {
        std::string damaged = sound;
        c.damage(damaged, l, big, loop);
        write_bytes(image, damaged);
        EXPECT_TRUE(failed_with_one_line(fat16img(c.args), c.args[0], c.mentions)) << c.what;
        EXPECT_TRUE(bytes_of(image) == damaged) << c.what << ": a reading subcommand changed the image";
    }
}

// An image cut short by another program: what lies past its end gives the
// host's reason the image's port reported, not a guess.
TEST(Fat16img, AnImageCutShortGivesTheHostsReason) {
    TempDir dir;
    const fs::path image = dir / "cut.img";
    small_image(dir, image);
    write_bytes(dir / "big.bin", std::string(3u << 20, 'b'));
    ASSERT_TRUE(succeeded(fat16img({"put", image.string(), (dir / "big.bin").string(), "/"})));
    // The tables, the root and the first megabyte of big.bin stay.
    ASSERT_EQ(truncate(image.c_str(), 2 << 20), 0);
    // A read past the end: the host refused nothing.
    const ToolRun cat = fat16img({"cat", image.string(), "/big.bin"});
    EXPECT_TRUE(failed_with_one_line(cat, "cat", "/big.bin: reads end after")) << shown(cat);
    EXPECT_NE(cat.err.find("the image is shorter than its volume"), std::string::npos) << cat.err;
    // A write past the end of an image that keeps its length: the host's own words.
    write_bytes(dir / "more.bin", std::string(5000, 'm'));
    EXPECT_TRUE(failed_with_one_line(fat16img({"put", image.string(), (dir / "more.bin").string(), "/"}), "put",
                                     "/more.bin: cannot write the image: " + std::string(std::strerror(ENOSPC))));
    EXPECT_EQ(fat16img({"cat", image.string(), "/keep.txt"}).out, "kept\n");
}

TEST(Fat16img, BadArgumentsGiveOneLineAndLeaveTheImageAlone) {
    TempDir dir;
    const fs::path image = dir / "args.img";
    small_image(dir, image);
    const std::string img = image.string();
    const std::string before = bytes_of(image);
    struct Case {
        std::vector<std::string> args;
        std::string operation;
        std::string mentions;
    };
    const std::vector<Case> cases = {
        {{"format", img}, "", "no such subcommand"},
        {{}, "", "no subcommand given"},
        {{"ls"}, "ls", "usage"},
        {{"cat", img}, "cat", "usage"},
        {{"ls", "-x", img}, "ls", "-x"},
        {{"put", "--label", "X", img, "a", "/"}, "put", "--label"},
        {{"mkfs", (dir / "new.img").string(), "12X"}, "mkfs", "12X"},
        {{"mkfs", (dir / "new.img").string(), "100K"}, "mkfs", "FAT16"},
        {{"mkfs", (dir / "new.img").string(), "8M", "--cluster-size", "3000"}, "mkfs", "3000"},
        {{"mkfs", (dir / "new.img").string(), "8M", "--label", "much too long"}, "mkfs", "11 characters"},
        {{"ls", "--partition", "5", img}, "ls", "1 to 4"},
        {{"ls", "--partition", "1", img}, "ls", "no partition table"},
        {{"ls", (dir / "missing.img").string()}, "ls", "missing.img"},
        {{"ls", img, "/nothing"}, "ls", "/nothing"},
        {{"cat", img, "/docs"}, "cat", "folder"},
        {{"mkdir", img, "/docs"}, "mkdir", "exists"},
        {{"mkdir", img, "/no/such"}, "mkdir", "/no"},
        {{"rm", img, "/docs"}, "rm", "-r"},
        {{"rm", "-r", img, "/"}, "rm", "root"},
        {{"mv", img, "/docs", "/docs/inside"}, "mv", "itself"},
        {{"mv", img, "/keep.txt", "/docs/kept too.txt"}, "mv", "exists"},
        {{"put", img, (dir / "absent").string(), "/"}, "put", "absent"},
        {{"put", img, img, "/"}, "put", "it is the image being written"},
        {{"get", img, "/../etc", (dir / "o").string()}, "get", "\"..\""},
        {{"build", (dir / "keep.txt").string(), (dir / "b.img").string(), "8M"}, "build", "not a folder"},
    };
    for (const Case& c : cases) {
        EXPECT_TRUE(failed_with_one_line(fat16img(c.args), c.operation, c.mentions)) << c.args[0] << " " << c.mentions;
        EXPECT_TRUE(bytes_of(image) == before) << c.args[0] << " " << c.mentions << " changed the image";
    }
    EXPECT_FALSE(fs::exists(dir / "new.img"));
    EXPECT_FALSE(fs::exists(dir / "b.img"));
}

TEST(Fat16img, EverySubcommandExplainsItself) {
    for (const char* name : {"mkfs", "info", "ls", "cat", "get", "put", "mkdir", "rm", "mv", "build"}) {
        const ToolRun r = fat16img({name, "--help"});
        EXPECT_TRUE(succeeded(r)) << name;
        EXPECT_EQ(r.out.rfind(std::string("usage: fat16img ") + name + " ", 0), 0u) << r.out;
        EXPECT_NE(r.out.find("--partition N"), std::string::npos) << r.out;
    }
    const ToolRun overview = fat16img({"--help"});
    EXPECT_TRUE(succeeded(overview));
    EXPECT_NE(overview.out.find("fat16img build [-L] HOSTDIR IMAGE SIZE"), std::string::npos) << overview.out;
}

// get writes nowhere but into its folder: a link there is not followed, and
// names the host would read as more than one are left out.
TEST(Fat16img, GetNeverWritesOutsideItsFolder) {
    TempDir dir;
    const fs::path image = dir / "links.img";
    small_image(dir, image);
    fs::create_directories(dir / "elsewhere");
    fs::create_directories(dir / "out");
    fs::create_symlink(dir / "elsewhere", dir / "out/docs");
    fs::create_symlink(dir / "elsewhere/stolen.txt", dir / "out/keep.txt");
    EXPECT_TRUE(failed_with_one_line(fat16img({"get", image.string(), "/docs", (dir / "out").string()}), "get",
                                     "not a folder"));
    EXPECT_TRUE(failed_with_one_line(fat16img({"get", image.string(), "/keep.txt", (dir / "out").string()}), "get",
                                     "keep.txt"));
    EXPECT_TRUE(fs::is_empty(dir / "elsewhere"));

    // A crafted long name "x/y" in a folder of the image, which a host would
    // take for a file in a folder "x".
    std::string bytes = bytes_of(image);
    const Layout l = layout_of(bytes);
    // The folder "docs" holds ".", "..", then the long name's one slot and the
    // short entry of "kept too.txt".
    const std::uint32_t docs = short_entry(bytes, l.root, 16, "DOCS       ");
    const std::uint32_t slot = l.data + (first_cluster(bytes, docs) - 2u) * l.cluster_bytes + 64;
    ASSERT_EQ(static_cast<unsigned char>(bytes[slot + 11]), 0x0F);
    const char name[] = {'x', 0, '/', 0, 'y', 0, 0, 0};
    std::copy(name, name + 8, bytes.begin() + slot + 1);
    std::fill(bytes.begin() + slot + 9, bytes.begin() + slot + 11, '\xFF');
    for (std::uint32_t at : {14u, 16u, 18u, 20u, 22u, 24u, 28u, 30u}) {
        bytes[slot + at] = '\xFF';
        bytes[slot + at + 1] = '\xFF';
    }
    write_bytes(image, bytes);
    // A long name holding '/' is no name a PC would show: the entry is
    // listed and copied under its 8.3 alias.
    const ToolRun r = fat16img({"get", image.string(), "/", (dir / "out2").string()});
    EXPECT_TRUE(succeeded(r));
    EXPECT_TRUE(fs::exists(dir / "out2/keep.txt"));
    EXPECT_FALSE(fs::exists(dir / "out2/docs/x"));
    EXPECT_EQ(slurp(dir / "out2/docs/KEPT_T~1.TXT"), "kept\n");
}

}  // namespace
}  // namespace fat16::test
