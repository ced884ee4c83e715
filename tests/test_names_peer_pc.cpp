// Volumes that PCs write, read here: mtools in a UTF-8 locale fills a volume
// that mkfs.fat made, with every kind of name and folder a PC leaves; FatFs
// adds the names outside the Basic Multilingual Plane, which this mtools
// stores cut to sixteen bits. volsmith's extraction must give the tree that
// `mcopy -s` gives, and the library must walk, list and open all of it.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "name_peers.h"
#include "test_support.h"

namespace fat16::test::names {
namespace {

constexpr std::uint32_t VOLUME_KB = 32768;  // 65,536 sectors, clusters of four: FAT16

struct Written {
    Tree tree;          // everything written, by the names a PC shows
    Tree by_fatfs;      // the part that FatFs wrote
    std::string label;  // the volume label mkfs.fat wrote in the root
};

// Folders in the order they are made, then files with their sizes and the
// attribute bits mattrib sets afterwards.
const std::vector<std::string> FOLDERS = {
    "My.Docs", "My.Docs/sub.dir", "v1.2", "V1", "System Volume Information", "Hidden", "docs",
    "Hello World", "Deep", "Deep/Level.2", "Deep/Level.2/Ebene 3", "Deep/Level.2/Ebene 3/\xE7\xAC\xAC\xE5\x9B\x9B\xE5\xB1\xA4",
    "Deep/Level.2/Ebene 3/\xE7\xAC\xAC\xE5\x9B\x9B\xE5\xB1\xA4/5 \xC3\xBCnf",
    "Deep/Level.2/Ebene 3/\xE7\xAC\xAC\xE5\x9B\x9B\xE5\xB1\xA4/5 \xC3\xBCnf/six",
    "Beyond BMP",
};

struct FileCase {
    std::string path;
    std::size_t size;
    const char* attrib;  // mattrib's flags, or nullptr
    std::string shown = path;
};

std::vector<FileCase> mtools_files() {
    return {
        {"report.docx", 5000, nullptr},
        {"index.html", 100, nullptr},
        {"photo.jpeg", 2048, nullptr},
        {"archive.tar.gz", 3000, nullptr},
        {".profile", 10, nullptr},
        {"plain.txt", 20, nullptr},
        {"img_0002.jpg", 4097, nullptr},
        {"ReadMe.txt", 30, nullptr},
        {"UPPER.TXT", 31, nullptr},
        {"NAME.txt", 32, nullptr},
        {"lower.TXT", 33, nullptr},
        {"Caf\xC3\xA9.txt", 40, nullptr},
        {"\xC3\x89T\xC3\x89.TXT", 42, nullptr},   // a short entry alone, code page 437 bytes
        // The same with both lower-case flags: mcopy -s and FatFs lower only
        // the ASCII letters (mdir's long listing shows all of them lower).
        {"\xC3\xA9t\xC3\xA9" "2.txt", 43, nullptr, "\xC3\x89t\xC3\x89" "2.txt"},
        {"\xC3\x84rger \xC3\xBC" "ber \xC3\x96l.txt", 41, nullptr},
        {"\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E\xE3\x81\xAE\xE3\x83\x95\xE3\x82\xA1\xE3\x82\xA4\xE3\x83\xAB.txt", 50, nullptr},
        {"\xE4\xB8\xAD\xE6\x96\x87.txt", 60, nullptr},
        {"read-only.txt", 70, "+r"},
        {"hidden.txt", 80, "+h"},
        {"system.sys", 90, "+s"},
        {"empty.txt", 0, nullptr},
        {longest_ascii_name(), 110, nullptr},
        {"My.Docs/letter.doc", 120, nullptr},
        {"My.Docs/sub.dir/deeper.txt", 130, nullptr},
        {"v1.2/notes.txt", 140, nullptr},
        {"V1/notes.txt", 150, nullptr},
        {"System Volume Information/IndexerVolumeGuid", 76, nullptr},
        {"System Volume Information/WPSettings.dat", 12, nullptr},
        {"Hidden/inside.txt", 160, nullptr},
        {"docs/a.txt", 170, nullptr},
        {"Hello World/x.txt", 180, nullptr},
        {"Deep/Level.2/Ebene 3/\xE7\xAC\xAC\xE5\x9B\x9B\xE5\xB1\xA4/5 \xC3\xBCnf/six/notes.markdown", 190, nullptr},
    };
}

const std::vector<std::string> FATFS_FILES = {
    "Beyond BMP/emoji \xF0\x9F\x98\x80.txt",
    "Beyond BMP/\xF0\x9D\x84\x9Emusic.txt",
};

void must(const CommandResult& r, const std::string& what) {
    if (r.status != 0) throw std::runtime_error(what + " failed: " + r.output);
}

// Makes the volume in `image`. `longest_cjk` adds a root file whose name
// takes 765 bytes of UTF-8: no host file system can hold it, so volsmith's
// run leaves it out.
Written make_pc_volume(const fs::path& image, bool longest_cjk) {
    Written w;
    w.label = "PCVOL";
    const std::string img = " -i " + shell_quote(image.string()) + " ";
    must(run_command("mkfs.fat -F 16 -s 4 -n " + w.label + " -C " + shell_quote(image.string()) + " " +
                     std::to_string(VOLUME_KB)),
         "mkfs.fat");
    for (const std::string& folder : FOLDERS) {
        must(utf8_command("mmd" + img + mtools_path(folder)), "mmd " + folder);
        w.tree[folder] = DIR;
    }
    const fs::path host = image.string() + ".content";
    for (const FileCase& f : mtools_files()) {
        const std::string bytes = content_for(f.path, f.size);
        write_host_file(host, {bytes.begin(), bytes.end()});
        must(utf8_command("mcopy" + img + shell_quote(host.string()) + " " + mtools_path(f.path)), "mcopy " + f.path);
        if (f.attrib != nullptr) must(utf8_command("mattrib" + img + f.attrib + " " + mtools_path(f.path)), "mattrib");
        w.tree[f.shown] = bytes;
    }
    fs::remove(host);
    must(utf8_command("mattrib" + img + "+s +h " + mtools_path("System Volume Information")), "mattrib");
    must(utf8_command("mattrib" + img + "+h " + mtools_path("Hidden")), "mattrib");

    std::vector<std::string> by_fatfs = FATFS_FILES;
    if (longest_cjk) by_fatfs.push_back(longest_cjk_name());
    std::string requests;
    for (const std::string& path : by_fatfs) {
        w.by_fatfs[path] = content_for(path, 200);
        requests += fat_write("/" + path, "new", w.by_fatfs[path]);
    }
    const FatRun run = run_fatfs(image, requests);
    if (run.status != 0 || run.answers.size() != by_fatfs.size()) throw std::runtime_error("FatFs: " + run.output);
    for (const FatAnswer& a : run.answers) {
        if (a.res != 0) throw std::runtime_error("FatFs could not write: " + run.output);
    }
    w.tree.insert(w.by_fatfs.begin(), w.by_fatfs.end());
    return w;
}

// This mtools reads a surrogate pair as two underscores; the files FatFs
// wrote are found in its tree by their bytes, which are unique, and put back
// under the names they have.
Tree with_true_names(Tree tree, const Tree& by_fatfs) {
    for (const auto& [path, bytes] : by_fatfs) {
        const auto it = std::find_if(tree.begin(), tree.end(), [&](const auto& e) { return e.second == bytes; });
        EXPECT_NE(it, tree.end()) << "mcopy lost " << path;
        if (it == tree.end()) continue;
        tree.erase(it);
        tree[path] = bytes;
    }
    return tree;
}

// ---- volsmith's extraction ---------------------------------------------------

TEST(PcVolume, VolsmithExtractsTheTreeThatMcopyGives) {
    TempDir temp;
    const fs::path work = temp / "work";
    fs::create_directories(work);
    const Written w = make_pc_volume(work / "fat16.img", false);
    const std::string source = content_for("readed.rar", 3000);
    write_host_file(work / "readed.rar", {source.begin(), source.end()});

    const ProgramRun run = run_program("volsmith", work, "\n\n\n\n");
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "") << "the extraction complained";

    const Tree extracted = read_host_tree(work, {"fat16.img", "readed.rar"});
    const Tree mcopy = with_true_names(mcopy_tree(work / "fat16.img", temp / "mcopy"), w.by_fatfs);
    EXPECT_TRUE(same_tree(extracted, mcopy));
    // What mtools wrote is all there under its own names, so that the
    // comparison above cannot pass on a tree both sides lost.
    Tree written_part;
    for (const auto& [path, bytes] : extracted) {
        if (w.tree.contains(path)) written_part[path] = bytes;
    }
    EXPECT_TRUE(same_tree(written_part, w.tree));
    EXPECT_TRUE(extracted.contains("OK/" + std::string(84, 'a') + std::string(15, 'A') + std::string(9, 'a') + ".rar"));

    const FsckReport fsck = fsck_image(work / "fat16.img");
    EXPECT_TRUE(fsck.clean) << fsck.output;
}

// ---- the library on the same volume ------------------------------------------

class PcVolumeInLibrary : public ::testing::Test {
protected:
    TempDir temp;
    Written written = make_pc_volume(temp / "pc.img", true);
    TestVolume image{VOLUME_KB * 2};
    VolumeState& v = image.v;

    void SetUp() override {
        image.load(temp / "pc.img");
        ASSERT_EQ(fs_init(v, test_mount_options()), FS_OK);
    }

    std::vector<std::string> written_in(const std::string& folder) {
        std::vector<std::string> names;
        const std::string prefix = folder.empty() ? "" : folder + "/";
        for (const auto& [path, bytes] : written.tree) {
            if (path.rfind(prefix, 0) == 0 && path.find('/', prefix.size()) == std::string::npos) {
                names.push_back(path.substr(prefix.size()));
            }
        }
        std::sort(names.begin(), names.end());
        return names;
    }
};

// The walk returns every folder and file under the name a PC shows, case
// included, enters dotted, hidden and system folders, opens every file by
// the path it returned, and never returns the volume label.
TEST_F(PcVolumeInLibrary, WalkReturnsAndOpensEveryNameAsWritten) {
    EXPECT_TRUE(same_tree(library_tree(v), written.tree));
}

TEST_F(PcVolumeInLibrary, ListingsOfTheRootAndOfDottedAndSystemFolders) {
    for (const std::string folder : {"", "My.Docs", "v1.2", "V1", "System Volume Information", "Hidden", "Beyond BMP"}) {
        EXPECT_EQ(library_listing(v, folder), written_in(folder)) << folder;
    }
}

// A path element is a whole name, matched ignoring case (ASCII and Latin-1
// letters), or a short name, an alias included.
TEST_F(PcVolumeInLibrary, PathsReachEntriesByAnyCaseAndByShortName) {
    const FatRun fat = run_fatfs(temp / "pc.img", fat_tree());
    ASSERT_EQ(fat.status, 0) << fat.output;
    auto short_name = [&](const std::string& path) {
        for (const FatEntry& e : fat.entries) {
            if (e.path == "/" + path) return e.short_name;
        }
        return std::string("<none>");
    };
    const std::string cafe = "Caf\xC3\xA9.txt";
    const struct {
        std::string path;
        std::string file;
    } cases[] = {
        {"C:\\REPORT.DOCX", "report.docx"},
        {"c:\\Archive.TAR.GZ", "archive.tar.gz"},
        {"\\.PROFILE", ".profile"},
        {"PLAIN.TXT", "plain.txt"},
        {"name.TXT", "NAME.txt"},
        {"LOWER.txt", "lower.TXT"},
        {"readme.TXT", "ReadMe.txt"},
        {"upper.txt", "UPPER.TXT"},
        {"C:\\CAF\xC3\x89.TXT", cafe},
        {"C:\\\xC3\xA9t\xC3\xA9.txt", "\xC3\x89T\xC3\x89.TXT"},
        {"C:\\\xC3\xA4RGER \xC3\x9C" "BER \xC3\xB6L.TXT", "\xC3\x84rger \xC3\xBC" "ber \xC3\x96l.txt"},
        {"C:\\my.docs\\SUB.DIR\\Deeper.txt", "My.Docs/sub.dir/deeper.txt"},
        {"C:\\V1.2\\NOTES.TXT", "v1.2/notes.txt"},
        {"C:\\v1\\notes.txt", "V1/notes.txt"},
        {"C:\\system volume information\\indexervolumeguid", "System Volume Information/IndexerVolumeGuid"},
        {"C:\\HIDDEN\\INSIDE.TXT", "Hidden/inside.txt"},
        {"C:\\DOCS\\A.TXT", "docs/a.txt"},
        {"C:\\" + short_name("Hello World") + "\\x.txt", "Hello World/x.txt"},
        {"C:\\" + short_name("report.docx"), "report.docx"},
        {"C:\\" + short_name("My.Docs") + "\\" + short_name("My.Docs/sub.dir") + "\\deeper.txt", "My.Docs/sub.dir/deeper.txt"},
        {"C:\\beyond bmp\\EMOJI \xF0\x9F\x98\x80.TXT", "Beyond BMP/emoji \xF0\x9F\x98\x80.txt"},
        {"C:\\" + longest_cjk_name(), longest_cjk_name()},
    };
    for (const auto& c : cases) {
        const std::string bytes = library_read(v, c.path);
        EXPECT_TRUE(bytes == written.tree.at(c.file)) << c.path << " reads " << (bytes == NOT_OPENED ? bytes : std::to_string(bytes.size()) + " other bytes");
    }
}

// A long name whose UTF-16 units are given one by one, then its alias, as
// the root's entries from `slot` on. Room for one slot of 13 units.
void put_long_name(std::uint8_t* root, std::size_t slot, const std::vector<std::uint16_t>& units, const char* alias) {
    std::uint8_t sum = 0;
    for (int i = 0; i < 11; ++i) sum = static_cast<std::uint8_t>(((sum & 1) << 7) + (sum >> 1) + static_cast<std::uint8_t>(alias[i]));
    std::uint8_t* e = root + slot * 32;
    std::fill(e, e + 64, std::uint8_t{0});
    e[0] = 0x41;
    e[11] = 0x0F;
    e[13] = sum;
    static constexpr std::array<int, 13> AT = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};
    for (std::size_t u = 0; u < 13; ++u) {
        const std::uint16_t unit = u < units.size() ? units[u] : u == units.size() ? 0 : 0xFFFF;
        e[AT[u]] = static_cast<std::uint8_t>(unit);
        e[AT[u] + 1] = static_cast<std::uint8_t>(unit >> 8);
    }
    std::copy(alias, alias + 11, e + 32);
    e[32 + 11] = ATTR_ARCHIVE;
}

// Another system may leave a long name with a surrogate that has no partner
// (this mtools does, keeping only the low sixteen bits of a character beyond
// the Basic Multilingual Plane): such a unit reads as U+FFFD, while a proper
// pair becomes its one character.
TEST(PcVolumeUnpaired, LoneSurrogatesReadAsReplacementCharacters) {
    TestVolume image;
    VolumeState& v = format_and_mount(image);
    std::uint8_t* root = image.sector(513);  // the root area of the library's own format
    put_long_name(root, 0, {'s', 0xD800, '.', 't'}, "S_~1    T  ");
    put_long_name(root, 2, {'p', 0xDC00, 0xD800, '.', 't'}, "P__~1   T  ");
    put_long_name(root, 4, {'e', 0xD83D, 0xDE00, 0xD800, '.', 't'}, "E___~1  T  ");
    std::vector<std::string> walked;
    std::array<char, ENTRY_TEXT_BYTES> text{};
    std::uint8_t attr = 0;
    WalkState walk;
    for (std::uint8_t resume = 0; walk_next(v, walk, text, resume, attr) == FS_OK; resume = 1) walked.emplace_back(text.data());
    const std::string fffd = "\xEF\xBF\xBD";
    EXPECT_EQ(walked, (std::vector<std::string>{"C:\\s" + fffd + ".t", "C:\\p" + fffd + fffd + ".t",
                                                "C:\\e\xF0\x9F\x98\x80" + fffd + ".t"}));
}

// Folders whose names hold dots or whose attribute holds more than the folder
// bit are folders for every change too: made into, renamed in, emptied and
// removed, and the volume stays whole for fsck.fat and FatFs.
TEST_F(PcVolumeInLibrary, ChangesInsideDottedHiddenAndSystemFoldersKeepTheVolumeWhole) {
    Tree expected = written.tree;
    EXPECT_EQ(file_create(v, "C:\\my.docs\\SUB.DIR\\new file.txt"), FS_OK);
    expected["My.Docs/sub.dir/new file.txt"] = "";
    EXPECT_EQ(dir_make(v, "C:\\HIDDEN\\new.dir"), FS_OK);
    expected["Hidden/NEW.DIR"] = DIR;  // this build's short form is upper case
    EXPECT_EQ(file_rename(v, "C:\\V1.2\\notes.txt", "Notes v2.md"), FS_OK);
    expected["v1.2/Notes v2.md"] = expected.at("v1.2/notes.txt");
    expected.erase("v1.2/notes.txt");
    EXPECT_EQ(file_delete(v, "C:\\system volume information\\indexervolumeguid"), FS_OK);
    EXPECT_EQ(file_delete(v, "C:\\System Volume Information\\wpsettings.DAT"), FS_OK);
    EXPECT_EQ(dir_remove(v, "C:\\SYSTEM VOLUME INFORMATION"), FS_OK);
    for (const std::string path : {"System Volume Information", "System Volume Information/IndexerVolumeGuid",
                                   "System Volume Information/WPSettings.dat"}) {
        expected.erase(path);
    }
    EXPECT_EQ(file_delete(v, "C:\\READ-ONLY.TXT"), FS_OK);
    expected.erase("read-only.txt");
    // The volume label is no name that a file could hold.
    EXPECT_EQ(file_create(v, ("C:\\" + written.label).c_str()), FS_OK);
    expected[written.label] = "";
    EXPECT_TRUE(same_tree(library_tree(v), expected));

    const fs::path after = temp / "after.img";
    image.save(after);
    const FsckReport fsck = fsck_image(after);
    EXPECT_TRUE(fsck.clean) << fsck.output;
    const FatRun fat = run_fatfs(after, fat_tree());
    ASSERT_EQ(fat.status, 0) << fat.output;
    EXPECT_EQ(fat_listed_paths(fat), paths_of(expected));
}

}  // namespace
}  // namespace fat16::test::names
