// A rename or a move to another case of an entry's own name changes the case
// stored and keeps the 8.3 name, as PCs do; a name another entry holds is
// still refused. Built with lower-case short names kept, as the image tool is.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <string>

#include "dir.h"
#include "records.h"
#include "test_support.h"

using namespace fat16;
using namespace fat16::test;

namespace {

// Used for both the image and the format request, so the volume fills the image exactly.
constexpr std::uint32_t SECTORS = 32768;

class CaseRename : public ::testing::Test {
protected:
    // Formats, then mounts what was formatted. The first test also calls this itself to get an
    // empty root for each case.
    void SetUp() override {
        ASSERT_EQ(vol_format(v, {SECTORS, 0, nullptr, 1}), FS_OK);
        ASSERT_EQ(fs_init(v, test_mount_options()), FS_OK);
    }

    // The short entry the path names, as stored.
    std::array<std::uint8_t, DIR_ENTRY_SIZE> entry_of(const char* path) {
        std::array<std::uint8_t, DIR_ENTRY_SIZE> e{};
        // Cleared first so that a location left by an earlier lookup is not taken for this path's.
        // If the lookup fails or finds no entry, the result stays all zeros.
        v.found.entry_sector = 0;
        if (path_resolve(v, path, Kind::ANY) == FS_OK && v.found.entry_sector != 0) {
            std::copy_n(image_.sector(v.found.entry_sector) + v.found.entry_offset, DIR_ENTRY_SIZE, e.begin());
        }
        // Returned by value, so a copy taken before a rename still holds the old bytes after the
        // sector is rewritten.
        return e;
    }

    // The root's listing, names only.
    std::string root_names() {
        std::array<char, ENTRY_TEXT_BYTES> text{};
        std::uint8_t attr = 0;
        std::string names;
        ListingState listing;
        for (std::uint8_t resume = 0; dir_list_next(v, listing, text, resume, attr) == FS_OK; resume = 1) {
            // The bar after each name marks where it ends, so one string comparison checks
            // spelling, order and number of entries: "B.TXT|" also shows that no second entry was
            // left behind.
            names += std::string(path_last_element(text.data())) + "|";
        }
        return names;
    }

    TestVolume image_{SECTORS};
    // Refers into image_, so it must be declared after it: members are initialised in the order
    // they are declared.
    VolumeState& v = image_.v;
    TempDir dir_;
};

}  // namespace

TEST_F(CaseRename, AnotherCaseOfTheOwnNameIsStoredAndTheShortNameStays) {
    struct Case {
        const char* what;
        bool folder;
        const char* from;
        const char* to;
        const char* listed_after;  // the root's listing afterwards
    };
    const Case cases[] = {
        {"short file, lower to upper", false, "b.txt", "B.TXT", "B.TXT|"},
        {"short file, upper to lower", false, "B.TXT", "b.txt", "b.txt|"},
        {"short file, to a spelling that needs a long name", false, "b.txt", "B.txt", "B.txt|"},
        {"long file name, mixed case", false, "Long Name.txt", "LONG name.TXT", "LONG name.TXT|"},
        {"folder with an alias, to its upper case", true, "Docs", "DOCS", "DOCS|"},
        {"short folder, to mixed case", true, "DATA", "Data", "Data|"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Wipes the entry of the case before, since the expected listing holds just one name.
        SetUp();
        const std::string from = std::string("\\") + c.from;
        const std::string to = std::string("\\") + c.to;
        ASSERT_EQ(c.folder ? dir_make(v, from.c_str()) : file_create(v, from.c_str()), FS_OK);
        if (c.folder) {
            // A file inside lets the check after the move show that the folder still leads to its
            // contents.
            ASSERT_EQ(file_create(v, (from + "\\inside.txt").c_str()), FS_OK);
        }
        const auto before = entry_of(from.c_str());
        const ConstDirEntry old{before.data()};

        // Folders go through fs_move, which takes a full path such as "\DOCS", and files through
        // file_rename, which takes the bare new name, such as "B.TXT". Both routes are held to the
        // same result.
        ASSERT_EQ(c.folder ? fs_move(v, from.c_str(), to.c_str()) : file_rename(v, from.c_str(), c.to), FS_OK);
        EXPECT_EQ(root_names(), c.listed_after);
        const auto after = entry_of(to.c_str());
        const ConstDirEntry now{after.data()};
        // The stored 8.3 bytes must be identical; the new case has to be recorded elsewhere in the
        // entry or in a long name.
        EXPECT_TRUE(std::equal(old.name().begin(), old.name().end(), now.name().begin()));
        // The same first cluster means the entry still points at its old chain rather than at a
        // copy.
        EXPECT_EQ(now.first_cluster(), old.first_cluster());
        EXPECT_EQ(now.attr(), old.attr());
        if (c.folder) {
            EXPECT_EQ(path_resolve(v, (to + "\\inside.txt").c_str(), Kind::FILE), FS_OK);
        }

        // The saved image is then read by fsck and mdir, so the result does not rest on the
        // engine's own reading of what it wrote.
        image_.save(dir_ / "case.img");
        const FsckReport fsck = fsck_image(dir_ / "case.img");
        EXPECT_TRUE(fsck.clean) << fsck.output;
        const CommandResult listing = run_command("mdir -b -i " + shell_quote((dir_ / "case.img").string()) + " ::/");
        EXPECT_EQ(listing.status, 0) << listing.output;
        const std::string end = c.folder ? "/\n" : "\n";  // mdir -b ends a folder's line with a slash
        // The search is case-sensitive and bounded on both sides. For the Docs case "::/DOCS/"
        // must be there and "::/Docs/" must not, each followed by a line end.
        EXPECT_NE(listing.output.find("::/" + std::string(c.to) + end), std::string::npos) << listing.output;
        EXPECT_EQ(listing.output.find("::/" + std::string(c.from) + end), std::string::npos) << listing.output;
    }
}

// The entries are made once and shared by the cases, which works because a refusal must leave the
// volume unchanged.
TEST_F(CaseRename, ANameAnotherEntryHoldsIsStillRefused) {
    ASSERT_EQ(file_create(v, "\\b.txt"), FS_OK);
    ASSERT_EQ(file_create(v, "\\c.txt"), FS_OK);
    ASSERT_EQ(file_create(v, "\\A long name.txt"), FS_OK);
    ASSERT_EQ(dir_make(v, "\\Docs"), FS_OK);
    ASSERT_EQ(dir_make(v, "\\Other"), FS_OK);
    struct Case {
        const char* what;
        bool move;
        const char* from;
        const char* to;
    };
    // The alias case names the very entry being renamed, but "a_long~1.txt" differs from its long
    // name in more than case, so it counts as a name already held.
    const Case cases[] = {
        {"a file onto another file's name in another case", false, "\\b.txt", "C.TXT"},
        {"a file onto its own alias", false, "\\A long name.txt", "a_long~1.txt"},
        {"a folder onto another folder's name in another case", true, "\\Docs", "\\OTHER"},
        {"a move onto another file's name in another case", true, "\\b.txt", "\\C.txt"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Drops the writes made by the setup and the creates, so the count below belongs to this
        // attempt alone.
        image_.reset_counts();
        EXPECT_EQ(c.move ? fs_move(v, c.from, c.to) : file_rename(v, c.from, c.to), FS_ERR);
        // A refusal has to come before the first sector is written, not be undone afterwards.
        EXPECT_EQ(image_.total_writes(), 0u);
    }
    // The names keep their original spelling and creation order after all the attempts.
    EXPECT_EQ(root_names(), "b.txt|c.txt|A long name.txt|Docs|Other|");
}
