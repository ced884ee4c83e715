// Aliases that would give a path element two entries: a new alias must not
// spell another entry's long name, nor repeat an alias whose name part holds
// a '~' of its own.
#include "test_dir_write_support.h"

#include <initializer_list>
#include <set>
#include <vector>

#include "dir_builder.h"
#include "dir_text.h"

using namespace fat16;
using namespace fat16::test;

namespace {

class AliasCollisionTest : public DirWriteTest {
public:
    // A case of a table on a volume of its own.
    void fresh_volume() {
        for (std::uint32_t s = 0; s < image.sectors(); ++s) std::memset(image.sector(s), 0, SECTOR_SIZE);
        format_and_mount(image);
    }

    // The 8.3 name a short entry's eleven bytes spell: "NAME.EXT", "NAME".
    static std::string dotted(const std::string& stored) {
        std::string base = stored.substr(0, 8), ext = stored.substr(8);
        base.erase(base.find_last_not_of(' ') + 1);
        ext.erase(ext.find_last_not_of(' ') + 1);
        return ext.empty() ? base : base + "." + ext;
    }

    // How many entries of the root the path element `name` matches, by
    // full name or by 8.3 name, as a PC matches it.
    std::uint32_t entries_answering(const char* name) {
        EXPECT_EQ(dir_change(v, "\\", 0), FS_OK);
        std::uint32_t n = 0;
        std::array<char, ENTRY_TEXT_BYTES> text{};
        std::uint8_t attr = 0;
        ListingState listing;
        for (std::uint8_t resume = 0; dir_list_next(v, listing, text, resume, attr) == FS_OK; resume = 1) {
            EntryDetails details{};
            EXPECT_EQ(dir_listed_details(v, listing, details), FS_OK);
            const std::string full = path_last_element(text.data());
            const std::string alias = dotted(name11(image.sector(details.entry_sector) + details.entry_offset));
            if (text_equal_folded(full.c_str(), name) || text_equal_folded(alias.c_str(), name)) ++n;
        }
        return n;
    }

    std::uint32_t place_of(const char* path) {
        EntryDetails details{};
        EXPECT_EQ(fs_stat(v, path, details), FS_OK) << path;
        return details.entry_sector * SECTOR_SIZE + details.entry_offset;
    }

    // fsck.fat finds nothing to repair, and mdir lists each path element
    // given as one entry.
    void expect_tools_agree(const char* what, std::initializer_list<const char*> elements) {
        TempDir dir;
        const auto img = dir / "aliases.img";
        image.save(img);
        const FsckReport fsck = fsck_image(img);
        EXPECT_TRUE(fsck.clean) << what << "\n" << fsck.output;
        for (const char* element : elements) {
            const CommandResult r = run_command("mdir -i " + shell_quote(img.string()) + " " +
                                                shell_quote(std::string("::/") + element));
            EXPECT_EQ(r.status, 0) << what << " " << element << "\n" << r.output;
            EXPECT_NE(r.output.find(" 1 file "), std::string::npos) << what << " " << element << "\n" << r.output;
        }
    }
};

// The entry made first keeps the path element its long name spells; the
// new one takes the next tail. A long name that spells an alias only when
// read as the entry reader reads it counts: the folded letters, its own
// extension or none.
TEST_F(AliasCollisionTest, ALongNameThatSpellsTheAliasTakesItsTail) {
    struct Case {
        const char* first;   // a long name
        const char* second;  // a name whose first alias is what `first` spells
        const char* alias;   // the second's alias
        const char* spelled; // the path element the first's long name spells
    };
    const Case cases[] = {
        {"Sab~1.txt", "Sab.txt", "SAB~2   TXT", "SAB~1.TXT"},
        {"Sab~1", "Sab", "SAB~2      ", "SAB~1"},
        {"sAB~1.tXT", "SAB.Txt", "SAB~2   TXT", "SAB~1.TXT"},
        {"Sab~1.Tx", "Sab.tx", "SAB~2   TX ", "SAB~1.TX"},
        // U+017F folds to 'S': the path element "SAB~1.TXT" matches it.
        {"\xC5\xBF" "ab~1.txt", "Sab.txt", "SAB~2   TXT", "SAB~1.TXT"},
        // The name part cut to leave room for a longer tail.
        {"Longna~1.dat", "LongName.dat", "LONGNA~2DAT", "LONGNA~1.DAT"},
        // What the alias stores for a space.
        {"My_Fil~1.doc", "My File.doc", "MY_FIL~2DOC", "MY_FIL~1.DOC"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.first);
        fresh_volume();
        ASSERT_EQ(file_create(v, c.first), FS_OK);
        ASSERT_EQ(file_create(v, c.second), FS_OK);
        EXPECT_EQ(name11(root_slot(3)), c.alias);
        EXPECT_EQ(entries_answering(c.spelled), 1u);
        EXPECT_EQ(place_of(c.spelled), place_of(c.first));
        EXPECT_EQ(place_of(dotted(c.alias).c_str()), place_of(c.second));
    }
    expect_tools_agree("the last case", {"MY_FIL~1.DOC", "MY_FIL~2.DOC"});

    // A tail of two digits, with the name part cut to five characters.
    fresh_volume();
    DirArea root = DirArea::root(image);
    for (int i = 1; i <= 9; ++i) root.add_short("LONGNA~" + std::to_string(i) + ".DAT", ATTR_ARCHIVE);
    ASSERT_EQ(file_create(v, "Longn~10.dat"), FS_OK);
    ASSERT_EQ(file_create(v, "LongName.dat"), FS_OK);
    EXPECT_EQ(name11(root_slot(12)), "LONGN~11DAT");
    EXPECT_EQ(entries_answering("LONGN~10.DAT"), 1u);
    expect_tools_agree("two digits", {"LONGN~10.DAT", "LONGN~11.DAT"});
}

// Long names that look like an alias but spell another text, or that name
// no entry, leave the tail free.
TEST_F(AliasCollisionTest, ALongNameThatSpellsAnotherTextLeavesTheTailFree) {
    struct Case {
        const char* first;
        const char* second;
        const char* alias;
    };
    const Case cases[] = {
        {"Sab~1", "Sab.txt", "SAB~1   TXT"},       // no extension: "SAB~1" is not "SAB~1.TXT"
        {"Sab~1.txt", "Sab", "SAB~1      "},
        {"Sab~1.doc", "Sab.txt", "SAB~1   TXT"},
        {"Sab~01.txt", "Sab.txt", "SAB~1   TXT"},      // a tail has no leading zero
        {"Sab~1 .txt", "Sab.txt", "SAB~1   TXT"},      // "SAB~1 .TXT"
        {"Sabc~1.txt", "Sab.txt", "SAB~1   TXT"},
        {"Sa~1.txt", "Sab.txt", "SAB~1   TXT"},
        {"Sab~1.txt.txt", "Sab.txt", "SAB~1   TXT"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.first);
        fresh_volume();
        ASSERT_EQ(file_create(v, c.first), FS_OK);
        const std::uint32_t slots = long_slot_count(c.first) + 1;
        ASSERT_EQ(file_create(v, c.second), FS_OK);
        EXPECT_EQ(name11(root_slot(slots + 1)), c.alias);
    }
}

// Only a run the entry reader takes for an entry's long name holds a tail:
// a slot whose alias was deleted or whose checksum is another entry's, and
// a long name that is not the whole run, name nothing.
TEST_F(AliasCollisionTest, OnlyTheLongNameOfAnEntryHoldsATail) {
    const auto sum = [](const char* dotted_name) { return short_name_checksum(short_name_bytes(dotted_name)); };
    DirArea root = DirArea::root(image);
    root.add_long("Sab~1.txt", "SAB~9.TXT", ATTR_ARCHIVE);
    root.delete_slot(root.at - 1);  // its entry deleted
    // A slot whose entry was never written, before another entry.
    root.slot(root.add_long_slot("Sab~2.txt", 0x41))[13] = sum("SAB~2.TXT");
    root.add_short("OTHER.TXT", ATTR_ARCHIVE);
    // A second slot after it: the run is no one-slot name, and is malformed.
    root.slot(root.add_long_slot("Sab~3.txt", 0x41))[13] = sum("THIRD.TXT");
    root.slot(root.add_long_slot("Sab~3.txt", 0x01))[13] = sum("THIRD.TXT");
    root.add_short("THIRD.TXT", ATTR_ARCHIVE);
    root.add_long("Sab~4.txt", "FOURTH.TXT", ATTR_ARCHIVE);
    root.add_long("Sab~5.txt", "SAB~5.TXT", ATTR_ARCHIVE);  // holds ~5 twice over
    // A slot in front of a volume label, which names no entry.
    root.slot(root.add_long_slot("Sab~6.txt", 0x41))[13] = sum("LABEL");
    root.add_short_bytes(short_name_bytes("LABEL"), ATTR_VOLUME_LABEL);
    // Four names whose first alias is SAB~1.TXT (an extension is cut to three).
    for (const char* n : {"Sab.txt", "Sab.txtx", "Sab.txty", "Sab.txtz"}) ASSERT_EQ(file_create(v, n), FS_OK) << n;
    std::set<std::string> aliases;
    for (const std::string& n : short_names(0)) {
        if (n.starts_with("SAB~")) aliases.insert(n);
    }
    EXPECT_EQ(aliases, (std::set<std::string>{"SAB~1   TXT", "SAB~2   TXT", "SAB~3   TXT", "SAB~5   TXT", "SAB~6   TXT"}));
    EXPECT_EQ(entries_answering("SAB~4.TXT"), 1u);
}

// An alias whose name part holds a '~' of the name's own: its tail is the
// one after the last '~', so a second name with the same alias text takes
// the next tail.
TEST_F(AliasCollisionTest, ANameWithATildeOfItsOwnGetsAFreshTail) {
    const char* names[] = {"Ab~cdefg.txt", "Ab~cdefh.txt", "Ab~cdefi.txt", "~Bcdefgh.TXT", "~Bcdefgi.TXT"};
    for (const char* n : names) ASSERT_EQ(file_create(v, n), FS_OK) << n;
    EXPECT_EQ(short_names(0), (std::vector<std::string>{"AB~CDE~1TXT", "AB~CDE~2TXT", "AB~CDE~3TXT",
                                                         "~BCDEF~1TXT", "~BCDEF~2TXT"}));
    for (const char* n : names) EXPECT_EQ(entries_answering(n), 1u) << n;
    expect_tools_agree("tildes", {"AB~CDE~1.TXT", "AB~CDE~2.TXT", "~BCDEF~1.TXT"});
}

}  // namespace
