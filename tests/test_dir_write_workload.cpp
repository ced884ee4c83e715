// Whole workloads checked by the real tools: fsck.fat finds the volume clean
// and mdir lists exactly the names we made.
#include <algorithm>
#include <sstream>

#include "test_dir_write_support.h"

using namespace fat16;
using namespace fat16::test;

namespace {

// Runs long sequences of folder and file operations on a volume and keeps, beside it, a set of the
// paths that ought to exist. The helpers change both together: they call the library with a
// backslash path, require success, then add or erase the same path in mdir's spelling. Each test
// ends in check_with_tools, which saves the image and compares the set with mdir's listing, so a
// change made on one side alone shows up as a difference.
class WorkloadTest : public DirWriteTest {
protected:
    std::set<std::string> model;  // every path as mdir -/ -b prints it

    // The name as the volume shows it: 8.3 names upper case, long names as given.
    static std::string shown(const std::string& name) {
        const std::size_t dot = name.find('.');
        const std::size_t base = dot == std::string::npos ? name.size() : dot;
        // A part that mixes cases keeps them only in a long name.
        const auto one_case = [](const std::string& part) {
            return std::none_of(part.begin(), part.end(), ::islower) || std::none_of(part.begin(), part.end(), ::isupper);
        };
        const std::string ext = dot == std::string::npos ? "" : name.substr(dot + 1);
        // The short form needs a base of 1 to 8 characters, at most a dot and three more after it,
        // none of the listed characters, and one case per part. REP1.TXT qualifies with a base of
        // 4; "Report no 7.TX" fails on its length and spaces and is returned as given.
        const bool short_form = base >= 1 && base <= 8 && name.size() - base <= 4 &&
                                name.find_first_of(" +,;=[]") == std::string::npos &&
                                ext.find('.') == std::string::npos && one_case(name.substr(0, base)) &&
                                one_case(ext);
        if (!short_form) return name;
        std::string up = name;
        for (char& c : up) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        return up;
    }
    // Folder W\Projects and plans with name DEEP1 gives ::/W/Projects and plans/DEEP1, and an
    // empty folder gives ::/DEEP1. The folder does not pass through shown(), so callers must spell
    // it as the volume shows it.
    static std::string mdir_path(const std::string& folder, const std::string& name) {
        std::string p = "::/" + folder;
        std::replace(p.begin(), p.end(), '\\', '/');
        if (!folder.empty()) p += '/';
        return p + name;
    }

    // A failed ASSERT leaves this helper but not the test that called it: the model stays without
    // the path and the test's later steps still run. The trailing slash is how mdir marks a
    // folder.
    void make_folder(const std::string& folder, const std::string& name) {
        const std::string path = folder.empty() ? name : folder + "\\" + name;
        ASSERT_EQ(dir_make(v, path.c_str()), FS_OK) << path;
        model.insert(mdir_path(folder, shown(name)) + "/");
    }
    void remove_folder(const std::string& folder, const std::string& name) {
        const std::string path = folder.empty() ? name : folder + "\\" + name;
        ASSERT_EQ(dir_remove(v, path.c_str()), FS_OK) << path;
        ASSERT_EQ(model.erase(mdir_path(folder, shown(name)) + "/"), 1u) << path;
    }
    void make_file(const std::string& folder, const std::string& name, std::uint32_t clusters = 0) {
        const std::string path = folder + "\\" + name;
        if (clusters == 0) {
            ASSERT_EQ(file_create(v, path.c_str()), FS_OK) << path;
        } else {
            // Builds the chain by hand, then an entry that points at it. Passing last as both the
            // old tail and the result moves it along the chain, so clusters = 3 extends twice.
            std::uint32_t first = 0;
            ASSERT_EQ(fat_alloc_cluster(v, first, Clear::FILE), FS_OK);
            for (std::uint32_t last = first, i = 1; i < clusters; ++i) {
                ASSERT_EQ(fat_extend_chain(v, last, last, Clear::FILE), FS_OK);
            }
            // dir_create_entry gets a bare name, so the folder has to be resolved right before it.
            ASSERT_EQ(path_resolve(v, folder.c_str(), Kind::DIR), FS_OK);
            // Fills every cluster but the last, which gets 100 bytes, so the size needs exactly
            // the chain's length: 3 clusters hold two full ones plus 100 bytes. fsck.fat would
            // report a mismatch.
            const std::uint32_t size = (clusters - 1) * v.sectors_per_cluster * SECTOR_SIZE + 100;
            ASSERT_EQ(dir_create_entry(v, name.c_str(), ATTR_ARCHIVE, first, size), FS_OK) << path;
            ASSERT_EQ(cache_write_back(v), FS_OK);
        }
        model.insert(mdir_path(folder, shown(name)));
    }
    void delete_file(const std::string& folder, const std::string& name) {
        const std::string path = folder + "\\" + name;
        ASSERT_EQ(file_delete(v, path.c_str()), FS_OK) << path;
        ASSERT_EQ(model.erase(mdir_path(folder, shown(name))), 1u) << path;
    }
    void rename_file(const std::string& folder, const std::string& from, const std::string& to) {
        const std::string path = folder + "\\" + from;
        ASSERT_EQ(file_rename(v, path.c_str(), to.c_str()), FS_OK) << path << " -> " << to;
        ASSERT_EQ(model.erase(mdir_path(folder, shown(from))), 1u) << path;
        model.insert(mdir_path(folder, shown(to)));
    }

    // Saves the image and checks it with fsck.fat and mdir.
    void check_with_tools() {
        TempDir dir;
        const auto file = dir / "volume.img";
        image.save(file);
        const FsckReport fsck = fsck_image(file);
        EXPECT_TRUE(fsck.clean) << fsck.output;
        const CommandResult listing = run_command("mdir -/ -b -i " + shell_quote(file.string()) + " ::/");
        ASSERT_EQ(listing.status, 0) << listing.output;
        std::set<std::string> listed;
        std::istringstream lines(listing.output);
        for (std::string line; std::getline(lines, line);) {
            if (!line.empty()) listed.insert(line);
        }
        std::vector<std::string> missing;
        std::vector<std::string> extra;
        std::set_difference(model.begin(), model.end(), listed.begin(), listed.end(), std::back_inserter(missing));
        std::set_difference(listed.begin(), listed.end(), model.begin(), model.end(), std::back_inserter(extra));
        // The message is built only when the expectation fails, so front() is not reached on an
        // empty vector.
        EXPECT_TRUE(missing.empty()) << "not listed: " << missing.size() << ", first " << missing.front();
        EXPECT_TRUE(extra.empty()) << "not made: " << extra.size() << ", first " << extra.front();
        EXPECT_EQ(listed.size(), model.size());
    }
};

TEST_F(WorkloadTest, FoldersFilesDeletesRenamesAndRemovals) {
    // Folders several levels deep, short and long names mixed.
    std::vector<std::string> folders = {""};
    std::string at;
    for (const std::string name : {"W", "Projects and plans", "DEEP1", "Deeper level two", "L3", "Level four is long"}) {
        make_folder(at, name);
        at = at.empty() ? name : at + "\\" + name;
        folders.push_back(at);
    }
    folders.erase(folders.begin());

    // Long and short names sharing their first characters in every folder.
    for (std::size_t f = 0; f < folders.size(); ++f) {
        for (int i = 0; i < 40; ++i) {
            const std::string n = std::to_string(i);
            make_file(folders[f], "Report number " + n + ".txt", (i % 9 == 0) ? 2 : 0);
            make_file(folders[f], "REP" + n + ".TXT", (i % 10 == 1) ? 3 : 0);
            make_file(folders[f], "report-" + n + "-final.doc");
        }
    }
    // Deletes, then renames long to long, short to long and long to short.
    for (const std::string& folder : folders) {
        for (int i = 0; i < 40; ++i) {
            const std::string n = std::to_string(i);
            // The two-cluster reports have multiples of 9, hence of 3, so all of them are deleted
            // here and their chains must be freed.
            if (i % 3 == 0) delete_file(folder, "Report number " + n + ".txt");
            // Takes 1, 6, 11 and so on. Of these, 1, 11, 21 and 31 own three clusters, so the
            // renamed entry must keep its first cluster and size or fsck.fat finds lost chains.
            if (i % 5 == 1) rename_file(folder, "REP" + n + ".TXT", "Renamed report " + n + ".txt");
            if (i % 7 == 2) rename_file(folder, "report-" + n + "-final.doc", "R" + n + ".DOC");
            // Multiples of 3 were deleted above and must be left out: 3 is skipped, while 7
            // becomes "Report no 7.TX".
            if (i % 3 != 0 && i % 4 == 3) rename_file(folder, "Report number " + n + ".txt", "Report no " + n + ".TX");
        }
    }
    // Folders that fill up, empty again and go.
    for (int k = 0; k < 6; ++k) {
        const std::string name = "Temporary folder " + std::to_string(k);
        make_folder("W", name);
        // The comparison serves as the cluster count: files 0, 5 and 10 get one cluster holding
        // 100 bytes, the others none.
        for (int i = 0; i < 12; ++i) make_file("W\\" + name, "Temporary file " + std::to_string(i) + ".tmp", i % 5 == 0);
    }
    for (int k = 0; k < 6; k += 2) {
        const std::string name = "Temporary folder " + std::to_string(k);
        for (int i = 0; i < 12; ++i) delete_file("W\\" + name, "Temporary file " + std::to_string(i) + ".tmp");
        remove_folder("W", name);
    }
    // Names that fit 8.3 by length but hold characters short entries cannot.
    for (const std::string& name : std::vector<std::string>{"A B.TXT", "x+y", "[bracket]", "semi;colon", "eq=1",
                                                             "co,ma.c", " lead", std::string(255, 'n'),
                                                             std::string(251, 'e') + ".txt"}) {
        make_file("W", name);
    }
    make_folder(folders.back(), "EMPTY");
    remove_folder(folders.back(), "EMPTY");
    check_with_tools();
}

// The exerciser's copy-in names: 1,000 names of 112 characters, most of them
// sharing their first 84 characters, in one folder.
TEST_F(WorkloadTest, AThousandLongNamesSharingTheirStartGetDistinctAliases) {
    make_folder("", "OK");
    std::string bulk = "c:\\ok\\" + std::string(84, 'a') + std::string(15, 'A') + std::string(9, 'a') + ".rar";
    for (int pass = 0; pass < 40; ++pass) {
        for (int attempt = 0; attempt < 25; ++attempt) {
            ASSERT_EQ(file_create(v, bulk.c_str()), FS_OK) << bulk;
            model.insert("::/OK/" + bulk.substr(6));
            // Index 6 is the first character after the path prefix. In pass p the character at
            // position p goes from 'a' to 'y' over 25 files and ends as 'z', so no name repeats.
            // Passes 6 to 39 give the 34 x 25 = 850 names with six leading 'z'.
            ++bulk[6 + pass];
        }
    }
    EXPECT_EQ(bulk.substr(6, 41), std::string(40, 'z') + 'a');
    const std::vector<std::string> names = short_names(folder_cluster("OK"));
    std::set<std::string> distinct;
    for (std::string n : names) {
        for (char& c : n) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        distinct.insert(n);
    }
    // The 1,000 files plus the folder's own . and .. entries.
    EXPECT_EQ(names.size(), 1002u);
    EXPECT_EQ(distinct.size(), 1002u);
    // 850 names start with six 'z'; aliases are stored upper case.
    EXPECT_TRUE(std::find(names.begin(), names.end(), "ZZZZ~850RAR") != names.end());
    check_with_tools();
}

}  // namespace
