// The two programs run end to end as processes, each in a folder of its own:
// their standard output byte for byte, the image they leave (checked by
// fsck.fat and read back through mtools) and the host tree volsmith extracts.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "name_peers.h"
#include "test_support.h"

namespace fat16::test {
namespace {

namespace fs = std::filesystem;
using names::read_host_tree;
using names::Tree;
using ::testing::HasSubstr;

constexpr std::uint64_t IMAGE_BYTES = std::uint64_t{IMAGE_SECTORS} * SECTOR_SIZE;

// ---- running a program -----------------------------------------------------

// The answers to volsmith's four pauses.
const std::string PAUSE_ANSWERS = "\n\n\n\n";

// ---- what volsmith prints ----------------------------------------------------

// The 1,000 names of the copy-in, in order: one character of the 112-character
// name advances after every attempt, 'a' to 'y' within a pass and 'z' after it.
std::vector<std::string> bulk_names() {
    std::string name = std::string(84, 'a') + std::string(15, 'A') + std::string(9, 'a') + ".rar";
    std::vector<std::string> names;
    for (int pass = 0; pass < 40; ++pass) {
        for (int attempt = 0; attempt < 25; ++attempt) {
            names.push_back(name);
            ++name[static_cast<std::size_t>(pass)];
        }
    }
    return names;
}

std::string nested_dir(int levels, char sep) {
    std::string path;
    for (int i = 0; i < levels; ++i) {
        if (i > 0) path += sep;
        path += static_cast<char>('A' + i);
    }
    return path;
}

const std::string RENAMED = "DFDFDFDFDFDFDFDFSDFSDQUIX.TXT";

std::string entry_line(const std::string& text, unsigned attr) {
    std::ostringstream line;
    line << "\nreaded entry=" << text << " Attr = " << std::hex << attr;
    return line.str();
}

std::string read_lines(std::size_t size) {
    std::string out;
    for (std::size_t left = size;; left -= 50000) {
        const std::size_t chunk = std::min<std::size_t>(left, 50000);
        out += "\nreaded chars = " + std::to_string(chunk) + " ";
        if (chunk < 50000) return out;
    }
}

// Clusters of 64 sectors that a first run takes with a "readed.rar" of `size`
// bytes: the folder CREATE_FOLDER_TEST, the 26 nested folders, the folder OK
// ("." and ".." and 1,000 names of nine long-name slots and an alias each)
// and the 1,000 copies.
std::uint32_t clusters_after_first_run(std::size_t size) {
    constexpr std::uint32_t CLUSTER = 64 * SECTOR_SIZE;
    const std::uint32_t ok_dir = ((2 + 1000 * 10) * 32 + CLUSTER - 1) / CLUSTER;
    const auto per_file = static_cast<std::uint32_t>((size + CLUSTER - 1) / CLUSTER);
    return 1 + 26 + ok_dir + 1000 * per_file;
}

enum class Run { first, again, no_source };

// A second run finds "created_file.txt" gone (the first run renamed it), so it
// creates it anew, in whichever free slots the folder offers: before or after
// the renamed file.
std::string expected_volsmith(std::size_t size, Run run, bool created_first = false) {
    std::string out;
    if (run != Run::again) {
        out += "make fat16.img in progress!\n" + std::string(484, '#') + "\nmake fat16.img complete\n";
    }
    std::uint32_t free_clusters = 7542;
    if (run == Run::again) free_clusters -= clusters_after_first_run(size);
    out += "Volume Capacity: 483328\n";
    out += "Volume FreeSpace: " + std::to_string(free_clusters * 64) + "\n";
    const std::string renamed = entry_line("C:\\CREATE_FOLDER_TEST\\" + RENAMED, 0x20);
    const std::string created = entry_line("C:\\CREATE_FOLDER_TEST\\created_file.txt", 0x20);
    const std::string in_folder = run != Run::again ? renamed
                                  : created_first   ? created + renamed
                                                    : renamed + created;
    out += in_folder;
    out += entry_line("C:\\CREATE_FOLDER_TEST", 0x10);
    out += entry_line("C:\\A", 0x10);
    if (run == Run::again) out += entry_line("C:\\OK", 0x10);

    const std::vector<std::string> names = bulk_names();
    if (run == Run::no_source) return out + "Create file c:\\ok\\" + names[0] + " successfully\n";
    for (const std::string& name : names) {
        const std::string path = "c:\\ok\\" + name;
        if (run == Run::again) {
            out += "Create file " + path + " failed\n";
        } else {
            out += "Create file " + path + " successfully\n";
            out += "\nOpen File " + path + " successfully" + std::string(size / 40000 + 1, 'x');
        }
    }

    out += entry_line("C:\\CREATE_FOLDER_TEST", 0x10);
    if (run != Run::again) {
        out += renamed + read_lines(0);
    } else if (created_first) {
        out += created + read_lines(0) + renamed + read_lines(0);
    } else {
        out += renamed + read_lines(0) + created + read_lines(0);
    }
    for (int level = 1; level <= 26; ++level) out += entry_line("C:\\" + nested_dir(level, '\\'), 0x10);
    out += entry_line("C:\\OK", 0x10);
    for (const std::string& name : names) out += entry_line("C:\\OK\\" + name, 0x20) + read_lines(size);
    return out;
}

// Console texts run to megabytes: on a difference, show where it starts
// rather than both texts whole.
::testing::AssertionResult same_text(const std::string& actual, const std::string& expected) {
    if (actual == expected) return ::testing::AssertionSuccess();
    const auto [a, e] = std::mismatch(actual.begin(), actual.end(), expected.begin(), expected.end());
    const auto at = static_cast<std::size_t>(a - actual.begin());
    const std::size_t from = at < 80 ? 0 : at - 80;
    return ::testing::AssertionFailure()
           << "texts of " << actual.size() << " and " << expected.size() << " bytes differ at byte "
           << at << "\n  actual:   ..." << actual.substr(from, 160) << "\n  expected: ..."
           << expected.substr(from, 160);
}

// ---- trees -------------------------------------------------------------------


// The tree a first run stores in the image, with `content` in every copy.
Tree scenario_tree(const std::string& content) {
    Tree tree;
    tree["CREATE_FOLDER_TEST"] = "<dir>";
    tree["CREATE_FOLDER_TEST/" + RENAMED] = "";
    for (int level = 1; level <= 26; ++level) tree[nested_dir(level, '/')] = "<dir>";
    tree["OK"] = "<dir>";
    for (const std::string& name : bulk_names()) tree["OK/" + name] = content;
    return tree;
}

const std::vector<std::string> RUN_INPUTS = {"fat16.img", "readed.rar"};

Tree mtools_tree(const fs::path& image, const fs::path& out) {
    fs::create_directories(out);
    const CommandResult r = run_command("mcopy -s -n -i " + shell_quote(image.string()) + " ::/ " +
                                        shell_quote(out.string() + "/"));
    EXPECT_EQ(r.status, 0) << r.output;
    return read_host_tree(out);
}

std::string as_text(const std::vector<std::uint8_t>& bytes) { return {bytes.begin(), bytes.end()}; }

// A working folder inside a temporary folder, so that whatever a program
// might write beside its working folder is seen too.
struct Workplace {
    TempDir temp;
    fs::path work = temp / "work";
    Workplace() { fs::create_directories(work); }
    void put_source(const std::string& content) const {
        write_host_file(work / "readed.rar", {content.begin(), content.end()});
    }
};

// ---- volsmith ----------------------------------------------------------------

TEST(VolsmithRun, FirstAndSecondRunPrintTheScenarioAndRebuildTheTree) {
    Workplace place;
    const std::string content = as_text(pattern_bytes(100000, 7));
    place.put_source(content);

    const ProgramRun first = run_program("volsmith", place.work, PAUSE_ANSWERS);
    EXPECT_EQ(first.status, 0) << first.err;
    EXPECT_EQ(first.err, "");
    EXPECT_TRUE(same_text(first.out, expected_volsmith(content.size(), Run::first)));
    EXPECT_EQ(fs::file_size(place.work / "fat16.img"), IMAGE_BYTES);

    const Tree expected = scenario_tree(content);
    EXPECT_TRUE(read_host_tree(place.work, RUN_INPUTS) == expected);
    const FsckReport fsck = fsck_image(place.work / "fat16.img");
    EXPECT_TRUE(fsck.clean) << fsck.output;
    EXPECT_TRUE(mtools_tree(place.work / "fat16.img", place.temp / "mcopy") == expected);

    // Over the same image and the tree it left: no folder is new, every bulk
    // create fails, and the extraction writes the tree again.
    fs::remove(place.work / "OK" / bulk_names()[3]);
    const ProgramRun again = run_program("volsmith", place.work, PAUSE_ANSWERS);
    EXPECT_EQ(again.status, 0) << again.err;
    const bool created_first = again.out.find("created_file.txt") < again.out.find(RENAMED);
    EXPECT_TRUE(same_text(again.out, expected_volsmith(content.size(), Run::again, created_first)));
    Tree expected_again = expected;
    expected_again["CREATE_FOLDER_TEST/created_file.txt"] = "";
    EXPECT_TRUE(read_host_tree(place.work, RUN_INPUTS) == expected_again);
    EXPECT_TRUE(fsck_image(place.work / "fat16.img").clean);
}

// Sizes around the 40,000-byte chunks of the copy-in and the 50,000-byte
// chunks of the extraction: an empty source prints one mark per copy, and a
// multiple of 40,000 ends in an empty chunk with one mark more.
class VolsmithSourceSize : public ::testing::TestWithParam<std::size_t> {};

TEST_P(VolsmithSourceSize, PrintsTheMarksAndCopiesEveryByte) {
    Workplace place;
    const std::string content = as_text(pattern_bytes(GetParam(), 11));
    place.put_source(content);

    const ProgramRun run = run_program("volsmith", place.work, PAUSE_ANSWERS);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    EXPECT_TRUE(same_text(run.out, expected_volsmith(content.size(), Run::first)));
    EXPECT_TRUE(read_host_tree(place.work, RUN_INPUTS) == scenario_tree(content));
    EXPECT_TRUE(fsck_image(place.work / "fat16.img").clean);
}

INSTANTIATE_TEST_SUITE_P(Sizes, VolsmithSourceSize, ::testing::Values(0, 80000));

TEST(VolsmithRun, MissingSourceEndsAfterTheFirstCreateWithAReason) {
    Workplace place;
    const ProgramRun run = run_program("volsmith", place.work, PAUSE_ANSWERS);
    EXPECT_NE(run.status, 0);
    EXPECT_EQ(run.out, expected_volsmith(0, Run::no_source));
    EXPECT_THAT(run.err, HasSubstr("readed.rar"));
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
    EXPECT_TRUE(fsck_image(place.work / "fat16.img").clean);
}

TEST(VolsmithRun, UnusableImageIsReportedAndEndsTheRun) {
    Workplace place;
    fs::create_directory(place.work / "fat16.img");
    const ProgramRun run = run_program("volsmith", place.work, PAUSE_ANSWERS);
    EXPECT_NE(run.status, 0);
    EXPECT_EQ(run.out, "Open file fat16.img failed!\n");
    EXPECT_THAT(run.err, HasSubstr("fat16.img"));
}

// The transcript of a run in which the image file `text` (of `size` bytes)
// could not be copied out: its entry is listed, but no chunk is read.
std::string without_copy_of(std::string out, const std::string& text, std::size_t size) {
    const std::string copied = entry_line(text, 0x20) + read_lines(size);
    const std::size_t at = out.find(copied);
    if (at != std::string::npos) out.replace(at, copied.size(), entry_line(text, 0x20));
    return out;
}

// A host entry that cannot be made during the extraction is reported and the
// extraction goes on with the rest of the tree; the run ends with status 1.
// Here a host file stands where the image holds a folder, so the folder and
// the file inside it cannot be made.
TEST(VolsmithRun, HostEntriesThatCannotBeMadeAreReportedAndTheExtractionGoesOn) {
    Workplace place;
    place.put_source("");
    write_host_file(place.work / "CREATE_FOLDER_TEST", {});
    const ProgramRun run = run_program("volsmith", place.work, PAUSE_ANSWERS);
    EXPECT_EQ(run.status, 1);
    EXPECT_TRUE(same_text(run.out, without_copy_of(expected_volsmith(0, Run::first),
                                                   "C:\\CREATE_FOLDER_TEST\\" + RENAMED, 0)));
    EXPECT_THAT(run.err, HasSubstr("cannot create the folder CREATE_FOLDER_TEST for C:\\CREATE_FOLDER_TEST"));
    EXPECT_THAT(run.err, HasSubstr("cannot create CREATE_FOLDER_TEST/" + RENAMED));
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 2) << run.err;
    EXPECT_TRUE(fs::is_regular_file(place.work / "CREATE_FOLDER_TEST"));
    EXPECT_TRUE(fs::exists(place.work / "OK" / bulk_names().back()));
}

// Symbolic links planted in the working folder, one where the image holds a
// folder and one where it holds a file, are never followed: what they point
// at stays as it was, each is reported, and the rest of the tree is still
// extracted.
TEST(VolsmithRun, PlantedLinksAreNotFollowedAndTheRestIsExtracted) {
    Workplace place;
    const std::string content = as_text(pattern_bytes(1000, 5));
    place.put_source(content);
    const fs::path outside = place.temp / "outside";
    fs::create_directory(outside);
    fs::create_directory_symlink(outside, place.work / "CREATE_FOLDER_TEST");
    const fs::path secret = place.temp / "secret.txt";
    write_host_file(secret, {'k', 'e', 'e', 'p'});
    fs::create_directory(place.work / "OK");
    fs::create_symlink(secret, place.work / "OK" / bulk_names().front());

    const ProgramRun run = run_program("volsmith", place.work, PAUSE_ANSWERS);
    EXPECT_EQ(run.status, 1);
    std::string expected = expected_volsmith(content.size(), Run::first);
    expected = without_copy_of(expected, "C:\\CREATE_FOLDER_TEST\\" + RENAMED, 0);
    expected = without_copy_of(expected, "C:\\OK\\" + bulk_names().front(), content.size());
    EXPECT_TRUE(same_text(run.out, expected));
    EXPECT_TRUE(fs::is_empty(outside));
    EXPECT_EQ(read_host_file(secret), (std::vector<std::uint8_t>{'k', 'e', 'e', 'p'}));
    EXPECT_TRUE(fs::is_symlink(place.work / "OK" / bulk_names().front()));
    EXPECT_THAT(run.err, HasSubstr("cannot create the folder CREATE_FOLDER_TEST"));
    EXPECT_THAT(run.err, HasSubstr("cannot create CREATE_FOLDER_TEST/" + RENAMED));
    EXPECT_THAT(run.err, HasSubstr("cannot create OK/" + bulk_names().front()));
    EXPECT_THAT(run.err, HasSubstr("symbolic link"));
    // Everything else is there, whole.
    for (std::size_t i = 1; i < bulk_names().size(); ++i) {
        ASSERT_EQ(as_text(read_host_file(place.work / "OK" / bulk_names()[i])), content) << i;
    }
    EXPECT_TRUE(fs::is_directory(place.work / "A" / "B" / "C"));
}

// A source larger than the volume can hold a thousand times: the volume fills
// part-way through the copy-in, the run still ends normally, every short copy
// and failed create is visible, and the volume stays consistent.
TEST(VolsmithRun, SourceThatFillsTheVolumeLeavesVisibleFailuresAndAConsistentVolume) {
    Workplace place;
    const std::string content = as_text(pattern_bytes(1000000, 13));
    place.put_source(content);

    const ProgramRun run = run_program("volsmith", place.work, PAUSE_ANSWERS);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_THAT(run.out, HasSubstr(" failed\n"));
    EXPECT_THAT(run.err, HasSubstr("holds only part of readed.rar"));
    EXPECT_THAT(run.out, HasSubstr(entry_line("C:\\OK", 0x10)));
    const FsckReport fsck = fsck_image(place.work / "fat16.img");
    EXPECT_TRUE(fsck.clean) << fsck.output;

    // Every copy holds a prefix of the source, whole copies come first, and
    // the extraction agrees with mtools file for file.
    const Tree extracted = read_host_tree(place.work, RUN_INPUTS);
    std::size_t whole = 0;
    std::size_t partial = 0;
    for (const auto& [path, bytes] : extracted) {
        if (path.rfind("OK/", 0) != 0) continue;
        EXPECT_EQ(content.compare(0, bytes.size(), bytes), 0) << path;
        (bytes.size() == content.size() ? whole : partial) += 1;
    }
    EXPECT_GT(whole, 200u);
    EXPECT_LT(whole, 1000u);
    EXPECT_GT(partial, 0u);
    for (std::size_t i = 0; i < whole; ++i) {
        EXPECT_EQ(extracted.at("OK/" + bulk_names()[i]).size(), content.size()) << i;
    }
    EXPECT_TRUE(mtools_tree(place.work / "fat16.img", place.temp / "mcopy") == extracted);
}

// ---- a crafted image whose names try to leave the working folder -----------

// Directory records written by hand, as another system (or an attacker)
// might have left them.
struct RawDirectory {
    std::vector<std::uint8_t> bytes;

    static std::array<std::uint8_t, 11> alias(const char* text) {
        std::array<std::uint8_t, 11> a{};
        std::memcpy(a.data(), text, 11);
        return a;
    }
    static std::uint8_t checksum(const std::array<std::uint8_t, 11>& a) {
        std::uint8_t sum = 0;
        for (std::uint8_t b : a) sum = static_cast<std::uint8_t>(((sum & 1) << 7) + (sum >> 1) + b);
        return sum;
    }
    void short_entry(const std::array<std::uint8_t, 11>& a, std::uint8_t attr, std::uint16_t cluster) {
        std::array<std::uint8_t, 32> e{};
        std::copy(a.begin(), a.end(), e.begin());
        e[11] = attr;
        e[26] = static_cast<std::uint8_t>(cluster);
        e[27] = static_cast<std::uint8_t>(cluster >> 8);
        bytes.insert(bytes.end(), e.begin(), e.end());
    }
    // A long name of any bytes, in slots of 13 units, then its alias.
    void long_entry(const std::string& name, const char* alias_text, std::uint8_t attr,
                    std::uint16_t cluster = 0) {
        const auto a = alias(alias_text);
        const std::size_t pieces = std::max<std::size_t>(1, (name.size() + 12) / 13);
        std::vector<std::uint16_t> units(pieces * 13, 0xFFFF);
        for (std::size_t i = 0; i < name.size(); ++i) units[i] = static_cast<unsigned char>(name[i]);
        if (name.size() < units.size()) units[name.size()] = 0;
        static constexpr std::array<int, 13> AT = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};
        for (std::size_t k = pieces; k >= 1; --k) {
            std::array<std::uint8_t, 32> slot{};
            slot[0] = static_cast<std::uint8_t>(k + (k == pieces ? 0x40 : 0));
            slot[11] = 0x0F;
            slot[13] = checksum(a);
            for (std::size_t u = 0; u < 13; ++u) {
                const std::uint16_t unit = units[(k - 1) * 13 + u];
                slot[AT[u]] = static_cast<std::uint8_t>(unit);
                slot[AT[u] + 1] = static_cast<std::uint8_t>(unit >> 8);
            }
            bytes.insert(bytes.end(), slot.begin(), slot.end());
        }
        short_entry(a, attr, cluster);
    }
};

TEST(VolsmithRun, CraftedNamesNeverLeadTheExtractionOutOfTheWorkingFolder) {
    Workplace place;
    place.put_source("");
    const std::string marker = place.temp.path().filename().string();
    const fs::path abs_target = place.temp / "escaped-absolute.txt";

    {
        ProgramsImage image;
        format_and_mount(image);
        RawDirectory root;
        root.long_entry("..\\..\\" + marker + "-escaped-up.txt", "ESCUP   TXT", ATTR_ARCHIVE);
        root.long_entry(abs_target.string(), "ESCABS  TXT", ATTR_ARCHIVE);
        // Its dots lie more than 15 characters from the end, so the reader
        // takes the whole text for the folder's name.
        root.long_entry("..\\escaped-directory-xx", "ESCDIR     ", ATTR_DIRECTORY, 2);
        root.long_entry("..", "DOTDOT  TXT", ATTR_ARCHIVE);
        root.long_entry(".", "DOT     TXT", ATTR_ARCHIVE);
        root.long_entry("", "EMPTY   TXT", ATTR_ARCHIVE);
        root.long_entry("bad\x01name.txt", "BADNAME TXT", ATTR_ARCHIVE);
        root.long_entry("fat16.img", "FAT16   IMG", ATTR_ARCHIVE);
        root.long_entry("kept-after.txt", "KEPT-A~1TXT", ATTR_ARCHIVE);
        // A short name holds what it holds: no 8.3 name stands behind it.
        root.short_entry(RawDirectory::alias("SL/SH   TXT"), ATTR_ARCHIVE, 0);
        std::copy(root.bytes.begin(), root.bytes.end(), image.sector(513));

        // Cluster 2 is the crafted folder: its "." and "..", then one file.
        RawDirectory sub;
        sub.short_entry(RawDirectory::alias(".          "), ATTR_DIRECTORY, 2);
        sub.short_entry(RawDirectory::alias("..         "), ATTR_DIRECTORY, 0);
        sub.short_entry(RawDirectory::alias("INSIDE  TXT"), ATTR_ARCHIVE, 0);
        std::copy(sub.bytes.begin(), sub.bytes.end(), image.sector(577));
        for (std::uint32_t fat : {1u, 257u}) {
            image.sector(fat)[4] = 0xFF;
            image.sector(fat)[5] = 0xFF;
        }
        image.save(place.work / "fat16.img");
    }

    const ProgramRun run = run_program("volsmith", place.work, PAUSE_ANSWERS);
    EXPECT_EQ(run.status, 0) << run.err;

    // Outside the working folder there are only the run's own stream files.
    std::vector<std::string> beside;
    for (const auto& entry : fs::directory_iterator(place.temp.path())) {
        beside.push_back(entry.path().filename().string());
    }
    std::sort(beside.begin(), beside.end());
    EXPECT_THAT(beside, ::testing::ElementsAre("stderr.txt", "stdin.txt", "stdout.txt", "work"));
    EXPECT_FALSE(fs::exists(place.temp.path().parent_path() / (marker + "-escaped-up.txt")));

    EXPECT_EQ(fs::file_size(place.work / "fat16.img"), IMAGE_BYTES);
    EXPECT_TRUE(fs::exists(place.work / "kept-after.txt"));
    EXPECT_TRUE(fs::exists(place.work / "OK" / bulk_names().back()));
    // A long name PCs do not accept (a backslash, a slash, a control
    // character, "." or "..") is no name: the entry is copied under its 8.3
    // name, and the crafted text is never shown.
    for (const char* made : {"ESCUP.TXT", "ESCABS.TXT", "DOTDOT.TXT", "DOT.TXT", "EMPTY.TXT", "BADNAME.TXT",
                             "ESCDIR/INSIDE.TXT"}) {
        EXPECT_TRUE(fs::is_regular_file(place.work / made)) << made;
    }
    EXPECT_THAT(run.out, ::testing::Not(HasSubstr("escaped")));
    EXPECT_THAT(run.out, HasSubstr(entry_line("C:\\ESCDIR\\INSIDE.TXT", 0x20)));
    EXPECT_THAT(run.err, ::testing::Not(HasSubstr("escaped")));
    EXPECT_THAT(run.err, HasSubstr("skipped C:\\fat16.img"));
    EXPECT_THAT(run.err, HasSubstr("skipped C:\\SL/SH.TXT: its name holds '/'"));
    // The walk went on past every skipped entry to the end of the tree.
    EXPECT_THAT(run.out, HasSubstr(entry_line("C:\\OK\\" + bulk_names().back(), 0x20)));
}

// Sectors that cannot be read are reported, never taken for the end of a
// folder or of a file: the image file here ends long before the clusters of
// one folder and one file. The extraction names both, goes on with the rest
// of the tree, and the run ends with a non-zero status.
TEST(VolsmithRun, UnreadableFolderAndFileAreReportedAndFailTheRun) {
    Workplace place;
    place.put_source("");
    constexpr std::uint16_t FAR_FOLDER = 7000;
    constexpr std::uint16_t NEAR_CLUSTER = 50;  // LOST.BIN's first cluster lies inside the file ...
    constexpr std::uint16_t FAR_FILE = 7001;    // ... its second does not
    {
        ProgramsImage image;
        format_and_mount(image);
        RawDirectory root;
        root.short_entry(RawDirectory::alias("UNREAD     "), ATTR_DIRECTORY, FAR_FOLDER);
        root.short_entry(RawDirectory::alias("LOST    BIN"), ATTR_ARCHIVE, NEAR_CLUSTER);
        root.bytes[32 + 28] = 0x88;  // LOST.BIN holds 37,768 bytes: one cluster and 5,000 more
        root.bytes[32 + 29] = 0x93;
        std::copy(root.bytes.begin(), root.bytes.end(), image.sector(513));
        for (std::uint32_t fat : {1u, 257u}) {
            for (std::uint32_t cluster : {FAR_FOLDER, FAR_FILE}) {
                image.sector(fat)[cluster * 2] = 0xFF;
                image.sector(fat)[cluster * 2 + 1] = 0xFF;
            }
            image.sector(fat)[NEAR_CLUSTER * 2] = FAR_FILE & 0xFF;
            image.sector(fat)[NEAR_CLUSTER * 2 + 1] = FAR_FILE >> 8;
        }
        image.save(place.work / "fat16.img", 4000);
    }

    const ProgramRun run = run_program("volsmith", place.work, PAUSE_ANSWERS);
    EXPECT_NE(run.status, 0);
    EXPECT_THAT(run.err, HasSubstr("cannot read the folder C:\\UNREAD"));
    EXPECT_THAT(run.err, HasSubstr("cannot read C:\\LOST.BIN whole: 32768 of its 37768 bytes"));
    // Everything after them is still extracted.
    EXPECT_THAT(run.out, HasSubstr(entry_line("C:\\OK\\" + bulk_names().back(), 0x20)));
    EXPECT_TRUE(fs::exists(place.work / "OK" / bulk_names().back()));
}

// ---- quickmint ---------------------------------------------------------------

std::array<std::uint8_t, SECTOR_SIZE> expected_quickmint_boot_sector() {
    std::array<std::uint8_t, SECTOR_SIZE> s{};
    const std::uint8_t head[] = {0xEB, 0x3C, 0x90, 'k', 'e', 'l', 'v', 'o', 'r', 'a', 'n',
                                 0x00, 0x02, 0x08, 0x01, 0x00, 0x02, 0x00, 0x04, 0x00, 0x00,
                                 0xF8, 0x00, 0x01};
    std::copy(std::begin(head), std::end(head), s.begin());
    const std::uint8_t tail[] = {0x00, 0x60, 0x07, 0x00, 0x00, 0x00, 0x29, 0xB9, 0xD2, 0x8F, 0xA8};
    std::copy(std::begin(tail), std::end(tail), s.begin() + 32);
    std::fill(s.begin() + 43, s.begin() + 54, 0x20);
    std::memcpy(s.data() + 54, "FAT16   ", 8);
    std::fill(s.begin() + 62, s.begin() + 510, 0x20);
    s[510] = 0x55;
    s[511] = 0xAA;
    return s;
}

const std::string QUICKMINT_OUTPUT = "make fat16.img in progress!" + std::string(484, '#') +
                                     "\nauto format\nVolume Capacity: 483328\nVolume FreeSpace: 482744\n";

void expect_quickmint_image(const fs::path& image_file) {
    ASSERT_EQ(fs::file_size(image_file), IMAGE_BYTES);
    // The boot sector, both FATs, the root and the test file's four clusters.
    std::vector<std::uint8_t> image(std::size_t{577 + 4 * 8} * SECTOR_SIZE);
    std::ifstream(image_file, std::ios::binary).read(reinterpret_cast<char*>(image.data()),
                                                     static_cast<std::streamsize>(image.size()));
    const auto sector = [&](std::uint32_t n) { return image.data() + std::size_t{n} * SECTOR_SIZE; };

    const auto boot = expected_quickmint_boot_sector();
    EXPECT_TRUE(std::equal(boot.begin(), boot.end(), sector(0)));

    // "test.txt" is the root's first entry, stored upper case with the flags
    // that show both its parts in lower case, with 16,384 bytes in clusters 2 to 5.
    const std::uint8_t* entry = sector(513);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(entry), 11), "TEST    TXT");
    EXPECT_EQ(entry[12], 0x18);
    EXPECT_EQ(entry[11], ATTR_ARCHIVE);
    EXPECT_EQ(entry[26] | entry[27] << 8, 2);
    EXPECT_EQ(entry[28] | entry[29] << 8 | entry[30] << 16 | entry[31] << 24, 16384);
    EXPECT_EQ(sector(513)[32], 0);
    EXPECT_TRUE(std::all_of(sector(577), sector(577 + 4 * 8), [](std::uint8_t b) { return b == 0; }));
    for (std::uint32_t fat : {1u, 257u}) {
        const std::uint8_t* f = sector(fat);
        const std::vector<int> entries = {f[4] | f[5] << 8, f[6] | f[7] << 8, f[8] | f[9] << 8,
                                          f[10] | f[11] << 8, f[12] | f[13] << 8};
        EXPECT_THAT(entries, ::testing::ElementsAre(3, 4, 5, 0xFFFF, 0)) << "FAT at " << fat;
    }

    const FsckReport fsck = fsck_image(image_file);
    EXPECT_TRUE(fsck.clean) << fsck.output;
    const CommandResult copy = run_command("mcopy -n -i " + shell_quote(image_file.string()) +
                                           " ::/test.txt " +
                                           shell_quote((image_file.parent_path() / "copied").string()));
    EXPECT_EQ(copy.status, 0) << copy.output;
    EXPECT_EQ(read_host_file(image_file.parent_path() / "copied"), std::vector<std::uint8_t>(16384, 0));
}

TEST(QuickmintRun, BuildsAFreshImageEveryRunEvenOverAnExistingOne) {
    Workplace place;
    const ProgramRun first = run_program("quickmint", place.work, "\n");
    EXPECT_EQ(first.status, 0) << first.err;
    EXPECT_EQ(first.err, "");
    EXPECT_EQ(first.out, QUICKMINT_OUTPUT);
    expect_quickmint_image(place.work / "fat16.img");

    // An image of another kind and size, carrying the boot signature, is
    // replaced all the same.
    std::vector<std::uint8_t> other(3 * SECTOR_SIZE, 0xAB);
    other[510] = 0x55;
    other[511] = 0xAA;
    write_host_file(place.work / "fat16.img", other);
    fs::remove(place.work / "copied");
    const ProgramRun again = run_program("quickmint", place.work, "");
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(again.out, QUICKMINT_OUTPUT);
    expect_quickmint_image(place.work / "fat16.img");
}

TEST(QuickmintRun, ImageThatCannotBeCreatedIsReportedAndEndsTheRun) {
    Workplace place;
    fs::create_directory(place.work / "fat16.img");
    const ProgramRun run = run_program("quickmint", place.work, "\n");
    EXPECT_NE(run.status, 0);
    EXPECT_EQ(run.out, "Open file fat16.img failed!\n");
    EXPECT_THAT(run.err, HasSubstr("fat16.img"));
}

}  // namespace
}  // namespace fat16::test
