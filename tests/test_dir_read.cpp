// The directory cursor and the entry reader, on
// directories laid out slot by slot.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "dir_builder.h"

namespace fat16::test {
namespace {

// Outcome of one read. Both strings stay empty unless status is FS_OK, so a test may compare the
// name directly: a failed read gives "", which matches no name expected here.
struct Read {
    std::uint8_t status;
    std::string name;
    std::string short_name;
};

// Reads one entry from wherever v.cursor stands. The cursor is kept in the volume state, so
// calling this repeatedly walks the directory, and a test that wants to start over has to set the
// cursor again. Cluster, size, attribute and entry position are not in the result: they are looked
// up in v.found, which the next call may overwrite.
Read read_entry(VolumeState& v, Kind offered = Kind::ANY) {
    std::array<char, NAME_BUFFER_BYTES> name{};
    std::array<char, SHORT_TEXT_BYTES> short_name{};
    Read r;
    r.status = dir_read_entry(v, name.data(), short_name.data(), offered);
    if (r.status == FS_OK) {
        r.name = name.data();
        r.short_name = short_name.data();
    }
    return r;
}

// Each test gets its own freshly formatted volume with the cursor on the first root slot, so slot
// numbers in the tests count from an empty root.
class DirRead : public ::testing::Test {
protected:
    void SetUp() override {
        // Mounting comes first because point_at_root takes v.root_start from the mounted state.
        format_and_mount(image);
        point_at_root();
    }
    // The root is a fixed run of sectors and not a cluster chain, hence cluster 0 and a last
    // member of 0. A folder's cursor carries its cluster number and a last member of 1.
    void point_at_root() { v.cursor = DirCursor{0, v.root_start, 0, 0}; }
    void point_at(std::uint32_t cluster) {
        v.cursor = DirCursor{cluster, cluster_to_sector(v, cluster), 0, 1};
    }
    TestVolume image;
    // Declared after image, since members are initialised in order and this reference binds into
    // it.
    VolumeState& v = image.v;
};

TEST_F(DirRead, StepsAcrossSectorsAndFollowsTheChainAcrossClusters) {
    // A chain 5 -> 9: stepping off the last slot of a cluster goes to the
    // first sector of the cluster the table names, not the next on disk.
    DirArea d = DirArea::chain(image, {5, 9});
    // Slots in one cluster, which is also the number in the name of the first entry of cluster 9.
    const std::uint32_t per_cluster = v.sectors_per_cluster * ENTRIES_PER_SECTOR;
    // Every slot is filled, so no end marker stops a step early and each name tells which slot it
    // came from.
    for (std::uint32_t i = 0; i < d.slot_count(); ++i) d.add_short("F" + std::to_string(i) + ".X", 0x20);
    std::array<std::uint8_t, SECTOR_SIZE> buffer;

    point_at(5);
    // 480 is 15 * 32, the last slot of a 512-byte sector, so one step has to leave the sector.
    v.cursor.offset = 480;
    ASSERT_EQ(disk_read_sector(v, buffer, v.cursor.sector), FS_OK);
    EXPECT_EQ(dir_next_slot(v, buffer), FS_OK);
    EXPECT_EQ(v.cursor.sector, cluster_to_sector(v, 5) + 1);
    EXPECT_EQ(v.cursor.offset, 0u);
    EXPECT_EQ(buffer[0], 'F');  // the new sector was read into the buffer

    // The cursor is moved by hand without reading its sector. That does no harm here, because
    // leaving the last slot replaces the whole buffer, as the comparison below checks.
    v.cursor.sector = cluster_to_sector(v, 5) + v.sectors_per_cluster - 1;
    v.cursor.offset = 480;
    EXPECT_EQ(dir_next_slot(v, buffer), FS_OK);
    EXPECT_EQ(v.cursor.cluster, 9u);
    EXPECT_EQ(v.cursor.sector, cluster_to_sector(v, 9));
    EXPECT_EQ(v.cursor.offset, 0u);
    EXPECT_EQ(std::memcmp(buffer.data(), image.sector(cluster_to_sector(v, 9)), SECTOR_SIZE), 0);
    // The first slot of cluster 9 is named "F" plus per_cluster, and this compares its first
    // digit. With 64 sectors a cluster, per_cluster is 1024 and the digit is 1024 / 1000 = 1. The
    // check holds only while per_cluster has four digits, so a test volume with smaller clusters
    // needs another expression.
    EXPECT_EQ(buffer[1], '0' + per_cluster / 1000);

    // The last cluster full: the chain ends, the end-of-chain value stays.
    v.cursor.sector = cluster_to_sector(v, 9) + v.sectors_per_cluster - 1;
    v.cursor.offset = 480;
    EXPECT_EQ(dir_next_slot(v, buffer), FS_ERR);
    // The cluster is now the end-of-chain value while the sector still belongs to cluster 9, so
    // from here on the two must not be used to derive one another.
    EXPECT_EQ(v.cursor.cluster, 0xFFFFu);
    EXPECT_EQ(v.cursor.offset, 512u);
    EXPECT_EQ(v.cursor.sector, cluster_to_sector(v, 9) + v.sectors_per_cluster - 1);
}

TEST_F(DirRead, EndTestOfTheStepNeedsTwoZeroBytesWhileTheReaderNeedsOne) {
    DirArea root = DirArea::root(image);
    root.add_short("A.TXT", 0x20);
    // Slot 1 now starts 0x00 'X'. The step looks at both bytes and goes on, while the reader takes
    // the first zero byte alone as the end of the directory.
    root.slot(1)[1] = 'X';  // byte 0 is 0, byte 1 is not
    std::array<std::uint8_t, SECTOR_SIZE> buffer;
    ASSERT_EQ(disk_read_sector(v, buffer, v.root_start), FS_OK);
    EXPECT_EQ(dir_next_slot(v, buffer), FS_OK);
    EXPECT_EQ(v.cursor.offset, 32u);
    EXPECT_EQ(dir_next_slot(v, buffer), FS_ERR);  // slot 2 is all zeros

    // Back to slot 0, as the steps above left the cursor further on.
    point_at_root();
    EXPECT_EQ(read_entry(v).name, "A.TXT");
    EXPECT_EQ(read_entry(v).status, FS_ERR);
    EXPECT_EQ(v.cursor.offset, 32u);  // left on the end slot
}

TEST_F(DirRead, EmptyDirectoryEndsAtOnce) {
    // A fresh root is all zeros, so slot 0 is already the end marker. The cursor must stay on it
    // and not move past it.
    EXPECT_EQ(read_entry(v).status, FS_ERR);
    EXPECT_EQ(v.cursor.sector, v.root_start);
    EXPECT_EQ(v.cursor.offset, 0u);
}

TEST_F(DirRead, FullRootIsReadWithinItsOwnSectors) {
    DirArea root = DirArea::root(image);
    // No slot is left free, so there is no end marker and only the size of the root area can stop
    // the scan.
    for (std::uint32_t i = 0; i < root.slot_count(); ++i) root.add_short("N" + std::to_string(i), 0x20);
    image.reset_counts();
    std::uint32_t entries = 0;
    while (read_entry(v).status == FS_OK) ++entries;
    EXPECT_EQ(entries, root.slot_count());
    // The end of a full root is shown by an offset one past the last slot, in the last root
    // sector. The cursor never names the sector behind it.
    EXPECT_EQ(v.cursor.offset, 512u);
    EXPECT_EQ(v.cursor.sector, v.root_start + v.root_sectors - 1);
    // The FAT copies lie below the root. A read there would mean that the root was followed like a
    // cluster chain.
    for (std::uint32_t s = 0; s < v.root_start; ++s) ASSERT_EQ(image.reads_of(s), 0u);
    // The data area follows the root directly, so one sector too many would turn file contents
    // into entries.
    EXPECT_EQ(image.reads_of(v.first_data_sector), 0u);

    // Every slot deleted: one call passes them all, reading each root sector once.
    for (std::uint32_t i = 0; i < root.slot_count(); ++i) root.delete_slot(i);
    point_at_root();
    image.reset_counts();
    EXPECT_EQ(read_entry(v).status, FS_ERR);
    // A sector is read once for its 16 slots and not once per slot: 512 root slots would cost 32
    // reads.
    EXPECT_EQ(image.total_reads(), v.root_sectors);
    EXPECT_EQ(v.cursor.offset, 512u);
    EXPECT_EQ(v.cursor.sector, v.root_start + v.root_sectors - 1);
}

TEST_F(DirRead, LongNameIsTakenOnceWithItsAliasFields) {
    DirArea root = DirArea::root(image);
    // The name has 16 characters and a slot holds 13, so it takes slots 0 and 1 and the alias is
    // slot 2, at offset 64. The returned number is that of the alias.
    const std::uint32_t alias = root.add_long("created_file.txt", "CREATE~1.TXT", 0x20, 77, 1234);
    root.add_short("NEXT.DAT", 0x20, 3, 9);
    const Read r = read_entry(v);
    ASSERT_EQ(r.status, FS_OK);
    EXPECT_EQ(r.name, "created_file.txt");
    EXPECT_EQ(r.short_name, "CREATE~1.TXT");
    EXPECT_EQ(v.found.first_cluster, 77u);
    EXPECT_EQ(v.found.size, 1234u);
    EXPECT_EQ(v.found.attr, 0x20);
    // The recorded position is that of the alias, the slot that holds cluster and size, and not
    // that of the first long-name slot.
    EXPECT_EQ(v.found.entry_sector, root.sector_of(alias));
    EXPECT_EQ(v.found.entry_offset, DirArea::offset_of(alias));
    // The cursor rests on the slot after the alias, here offset 96, so the next call starts with a
    // new entry.
    EXPECT_EQ(v.cursor.offset, DirArea::offset_of(alias + 1));
    EXPECT_EQ(read_entry(v).name, "NEXT.DAT");  // the alias is never offered on its own
    EXPECT_EQ(read_entry(v).status, FS_ERR);
}

TEST_F(DirRead, LongNamesAreReturnedWholeWithEveryDot) {
    // A name whose length is a multiple of 13 has no terminator in its last slot, so the reader
    // has to end the text itself. The other names check that dots are neither dropped nor taken as
    // the start of an 8.3 extension.
    const char* cases[] = {
        "readme_for_the_project.markdown", "x.abcdefghijklmno", "archive.tar.gz", ".profile",
        "Mixed Case Name", "abcdefghijklm",  // exactly one full slot
        "abcdefghijklmnopqrstuvwxyz",         // exactly two
    };
    DirArea root = DirArea::root(image);
    // All runs share one alias and therefore one checksum, so nothing but their place and sequence
    // numbers keeps neighbouring names apart.
    for (const char* c : cases) root.add_long(c, "ALIAS~1", 0x20);
    for (const char* c : cases) {
        const Read r = read_entry(v);
        ASSERT_EQ(r.status, FS_OK) << c;
        EXPECT_EQ(r.name, c);
        EXPECT_EQ(r.short_name, "ALIAS~1");
    }
}

TEST_F(DirRead, LongNameIsAssembledAcrossSectorAndClusterBoundaries) {
    DirArea root = DirArea::root(image);
    // Slots 0 to 13 are used up but deleted. The 40 letters need four slots, 14 to 17, so two lie
    // in each sector and the alias is slot 18, in root sector 1.
    for (int i = 0; i < 14; ++i) root.delete_slot(root.add_short("PAD", 0x20));
    // The run's slots lie in root sectors 0 and 1.
    const std::string across_sectors = letters(40);
    root.add_long(across_sectors, "ACROSS~1", 0x20, 5);

    DirArea sub = DirArea::chain(image, {6, 11});
    sub.at = v.sectors_per_cluster * ENTRIES_PER_SECTOR - 2;  // two slots before the end of cluster 6
    // 54 characters need five slots: two at the end of cluster 6 and three at the start of cluster
    // 11, with the alias right behind them in the same sector.
    const std::string across_clusters = letters(50, 'A') + ".dat";
    const std::uint32_t alias = sub.add_long(across_clusters, "ACROSS~2.DAT", 0x20, 8, 42);

    const Read r1 = read_entry(v);
    ASSERT_EQ(r1.status, FS_OK);
    EXPECT_EQ(r1.name, across_sectors);
    EXPECT_EQ(v.found.entry_sector, v.root_start + 1);

    point_at(6);
    // Half of the two-cluster chain is one cluster, so this is the slot where the run begins. The
    // scan starts there because the slots before it were never laid out.
    v.cursor.sector = sub.sector_of(sub.slot_count() / 2 - 2);
    v.cursor.offset = DirArea::offset_of(sub.slot_count() / 2 - 2);
    const Read r2 = read_entry(v);
    ASSERT_EQ(r2.status, FS_OK);
    EXPECT_EQ(r2.name, across_clusters);
    EXPECT_EQ(v.found.entry_sector, sub.sector_of(alias));
    EXPECT_EQ(v.found.entry_sector, cluster_to_sector(v, 11) + 0);
    EXPECT_EQ(v.found.size, 42u);
}

TEST_F(DirRead, RunsUpToTwentySlotsAreAssembledLongerOnesFallBackToTheAlias) {
    struct Case {
        std::size_t length;
        bool assembled;
    };
    // 247 characters need 19 slots, 255 need 20; 260 fill 20 slots but are
    // longer than a name may be; 261 need 21.
    const Case cases[] = {{247, true}, {255, true}, {260, false}, {261, false}};
    DirArea root = DirArea::root(image);
    // The alias carries the length, so a fallback shows which run it came from.
    for (const Case& c : cases) root.add_long(letters(c.length), "LONG~" + std::to_string(c.length), 0x20, 7, 1);
    root.add_short("AFTER", 0x20);
    for (const Case& c : cases) {
        const Read r = read_entry(v);
        ASSERT_EQ(r.status, FS_OK) << c.length;
        if (c.assembled) {
            EXPECT_EQ(r.name, letters(c.length));
            EXPECT_EQ(r.name.substr(0, 13), "abcdefghijklm");  // from the slot just before the alias
        } else {
            EXPECT_EQ(r.name, "LONG~" + std::to_string(c.length));
        }
        // Dropping a long name must not drop the entry: cluster and size come from the alias in
        // either case.
        EXPECT_EQ(v.found.first_cluster, 7u);
    }
    // The 21-slot run before this entry must leave no pieces behind that attach to it.
    EXPECT_EQ(read_entry(v).name, "AFTER");
}

TEST_F(DirRead, MalformedRunsAreDroppedSafely) {
    DirArea root = DirArea::root(image);
    // A part that ends early in the middle of a name leaves a gap.
    root.add_long_slot("tail", 0x42);
    root.add_long_slot("short", 0x01);
    root.add_short("GAPPED~1.TXT", 0x20, 4);
    // A run whose alias has been deleted belongs to nothing.
    root.add_long("orphaned name.txt", "ORPHAN~1.TXT", 0x20);
    // root.at is the next free slot, so this deletes the alias just added and leaves its long-name
    // slots in place.
    root.delete_slot(root.at - 1);
    // A run cut short by a volume label, then a plain entry.
    root.add_long_slot("label", 0x41);
    root.add_short("MYLABEL", ATTR_VOLUME_LABEL);
    root.add_short("PLAIN.TXT", 0x20, 9);
    // A run whose last slot has no characters at all.
    root.add_long_slot("", 0x41);
    root.add_short("EMPTY~1", 0x20);
    // A run ending at the directory's end.
    root.add_long_slot("unfinished", 0x41);

    const Read gapped = read_entry(v);
    EXPECT_EQ(gapped.name, "GAPPED~1.TXT");
    EXPECT_EQ(v.found.first_cluster, 4u);
    // This one call passes the orphaned run, the deleted alias, the broken run and the label.
    // Cluster 9 and attribute 0x20 show that nothing of them stuck to the result.
    const Read plain = read_entry(v);
    EXPECT_EQ(plain.name, "PLAIN.TXT");
    EXPECT_EQ(v.found.first_cluster, 9u);
    EXPECT_EQ(v.found.attr, 0x20);
    EXPECT_EQ(read_entry(v).name, "EMPTY~1");
    // Long-name slots that reach the end marker without an alias are not an entry.
    EXPECT_EQ(read_entry(v).status, FS_ERR);
}

TEST_F(DirRead, DeletedEntriesAreNeverOffered) {
    DirArea root = DirArea::root(image);
    root.add_short("GONE.TXT", 0x20);
    root.delete_slot(0);
    const std::uint32_t alias = root.add_long("a deleted long name.txt", "ADELET~1.TXT", 0x20);
    // The 23-character name takes slots 1 and 2 and its alias slot 3. All three are deleted, as
    // deleting a long-named file does, so one call has to pass four deleted slots.
    for (std::uint32_t i = 1; i <= alias; ++i) root.delete_slot(i);
    root.add_short("KEPT.TXT", 0x20);
    const Read r = read_entry(v);
    EXPECT_EQ(r.name, "KEPT.TXT");
    EXPECT_EQ(read_entry(v).status, FS_ERR);
}

TEST_F(DirRead, KindFilterDecidesWhatASearchIsOffered) {
    // The folder bit makes a folder and its absence a file, whatever the
    // other bits; a volume label is never an entry.
    DirArea root = DirArea::root(image);
    root.add_short("MYLABEL", ATTR_VOLUME_LABEL);
    root.add_short("PLAINF.TXT", 0x20);
    root.add_long("long file.txt", "LONGFI~1.TXT", 0x20);
    root.add_short("DIR", ATTR_DIRECTORY, 5);
    // 0x30 is folder plus archive. Below, 0x16 is folder, system and hidden, and 0x23 is archive,
    // hidden and read-only. A filter comparing the whole attribute byte would miss them.
    root.add_short("ARCDIR", 0x30, 6);
    root.add_long("System Volume Information", "SYSTEM~1", 0x16, 7);
    root.add_short("HIDDEN.TXT", 0x23);
    root.add_long("v1.2", "V12~1", 0x10, 8);
    struct Case {
        Kind offered;
        std::vector<std::string> entries;
    };
    const std::vector<std::string> files = {"PLAINF.TXT", "long file.txt", "HIDDEN.TXT"};
    const std::vector<std::string> folders = {"DIR", "ARCDIR", "System Volume Information", "v1.2"};
    const Case cases[] = {
        {Kind::ANY,
         {"PLAINF.TXT", "long file.txt", "DIR", "ARCDIR", "System Volume Information", "HIDDEN.TXT", "v1.2"}},
        {Kind::DIR, folders},
        {Kind::FILE, files},
    };
    for (const Case& c : cases) {
        // The previous case left the cursor at the end of the directory.
        point_at_root();
        std::vector<std::string> offered;
        for (Read r = read_entry(v, c.offered); r.status == FS_OK; r = read_entry(v, c.offered)) {
            offered.push_back(r.name);
        }
        EXPECT_EQ(offered, c.entries) << int(c.offered);
    }
}

TEST_F(DirRead, ShortNamesAreCutAtTheirFirstSpaceAndKeepStoredCase) {
    DirArea root = DirArea::root(image);
    // The bytes are an eight-byte base "MY FILE " and a three-byte extension "T X". Each part is
    // cut at its own first space, which gives "MY" and "T".
    root.add_short_bytes({'M', 'Y', ' ', 'F', 'I', 'L', 'E', ' ', 'T', ' ', 'X'}, 0x20);
    root.add_short_bytes({'l', 'o', 'w', ' ', ' ', ' ', ' ', ' ', 't', 'x', 't'}, 0x20);
    const Read a = read_entry(v);
    EXPECT_EQ(a.name, "MY.T");
    const Read b = read_entry(v);
    EXPECT_EQ(b.name, "low.txt");
}

TEST_F(DirRead, ShortNamesShowTheCaseTheirFlagsGiveAndReadAsCodePage437) {
    struct Case {
        const char* stored;  // eleven bytes
        std::uint8_t flags;
        const char* name;
    };
    // A literal is split after an escape such as "\x05" when a hex digit follows, since the escape
    // would otherwise swallow the next letters too.
    const Case cases[] = {
        {"PLAIN   TXT", 0x18, "plain.txt"},
        {"IMG_0002JPG", 0x08, "img_0002.JPG"},
        {"README  TXT", 0x10, "README.txt"},
        {"NOEXT      ", 0x10, "NOEXT"},
        {"NOEXT2     ", 0x08, "noext2"},
        {"CAF\x90    TXT", 0x18, "caf\xC3\x89.txt"},  // only ASCII letters change case
        {"\x80\x81\xE1     ~  ", 0x00, "\xC3\x87\xC3\xBC\xC3\x9F.~"},
        {"\x05" "BC     TXT", 0x00, "\xCF\x83" "BC.TXT"},  // 0x05 stands for 0xE5
    };
    DirArea root = DirArea::root(image);
    for (const Case& c : cases) {
        std::array<std::uint8_t, 11> bytes;
        // Copies exactly the eleven name bytes and leaves out the literal's NUL.
        std::memcpy(bytes.data(), c.stored, 11);
        // Byte 12 holds the case flags: 0x08 shows the base in lower case, 0x10 the extension,
        // 0x18 both. It is set after the entry is added.
        root.slot(root.add_short_bytes(bytes, 0x20))[12] = c.flags;
    }
    for (const Case& c : cases) {
        const Read r = read_entry(v);
        ASSERT_EQ(r.status, FS_OK) << c.name;
        EXPECT_EQ(r.name, c.name);
        EXPECT_EQ(r.short_name, "");  // the name is the 8.3 name
    }
}

TEST_F(DirRead, LongNamesAreReadAsUtf16) {
    struct Case {
        std::u16string units;
        std::string name;
    };
    const Case cases[] = {
        {u"Caf\u00E9.txt", "Caf\xC3\xA9.txt"},
        {u"\u65E5\u672C\u8A9E\u306E\u30D5\u30A1\u30A4\u30EB.txt",
         "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E\xE3\x81\xAE\xE3\x83\x95\xE3\x82\xA1\xE3\x82\xA4\xE3\x83\xAB.txt"},
        // A pair split across two slots: units 13 and 14.
        {u"emoji_in_a_n\xD83D\xDE00.txt", "emoji_in_a_n\xF0\x9F\x98\x80.txt"},
        {u"lone\xD800" u"x", "lone\xEF\xBF\xBDx"},
        // Units whose low byte is 0, or a backslash's, or 0xE5: none is cut or
        // turned into something else.
        {u"\u0100\u015C\u00E5\u2E5C", "\xC4\x80\xC5\x9C\xC3\xA5\xE2\xB9\x9C"},
    };
    DirArea root = DirArea::root(image);
    for (const Case& c : cases) root.add_long(c.units, "ALIAS~1.TXT", 0x20, 5, 7);
    for (const Case& c : cases) {
        const Read r = read_entry(v);
        ASSERT_EQ(r.status, FS_OK) << c.name;
        EXPECT_EQ(r.name, c.name);
        EXPECT_EQ(v.found.first_cluster, 5u);
    }
    // The longest name in the widest characters fills the name buffer exactly.
    std::u16string widest(255, u'\u4E2D');
    // A folder of its own, because the root already holds the cases above.
    DirArea sub = DirArea::chain(image, {9});
    sub.add_long(widest, "WIDE~1", 0x20);
    v.cursor = DirCursor{9, cluster_to_sector(v, 9), 0, 1};
    const Read r = read_entry(v);
    ASSERT_EQ(r.status, FS_OK);
    EXPECT_EQ(r.name.size(), NAME_BUFFER_BYTES - 1);
}

TEST_F(DirRead, SizeOfAShortEntryIsSetOnlyForTheFinalElementOfAFileSearch) {
    DirArea root = DirArea::root(image);
    root.add_short("A.TXT", 0x20, 3, 100);
    root.add_short("B.TXT", 0x20, 4, 200);
    // A marker value: if it is still there after the read, the size was not touched. With
    // Kind::ANY a short entry leaves it alone, so callers must not take v.found.size as this
    // entry's size.
    v.found.size = 7;
    read_entry(v, Kind::ANY);
    EXPECT_EQ(v.found.size, 7u);
    read_entry(v, Kind::FILE);
    EXPECT_EQ(v.found.size, 200u);
}

TEST_F(DirRead, AfterTheDirectorysVeryLastSlotNothingBeyondIsRead) {
    DirArea root = DirArea::root(image);
    // Only the last root slot is used, and the cursor is set on it directly because the empty
    // slots before it would end the scan.
    root.at = root.slot_count() - 1;
    root.add_short("LAST.TXT", 0x20);
    v.cursor.sector = root.sector_of(root.slot_count() - 1);
    v.cursor.offset = 480;
    EXPECT_EQ(read_entry(v).name, "LAST.TXT");
    EXPECT_EQ(v.cursor.offset, 512u);
    // Counts only the second call, which starts at offset 512 and has to see the end without any
    // read.
    image.reset_counts();
    EXPECT_EQ(read_entry(v).status, FS_ERR);
    EXPECT_EQ(image.reads_of(v.first_data_sector), 0u);
    EXPECT_EQ(image.total_reads(), 0u);
}

TEST_F(DirRead, FailedReadsEndTheScanAndAreNeverEntries) {
    DirArea root = DirArea::root(image);
    for (int i = 0; i < 20; ++i) root.add_short("E" + std::to_string(i), 0x20);
    // The first read fails.
    image.device().fail_read_at = image.total_reads() + 1;
    // Cleared so that the check below sees the fault of this read. The status is FS_ERR both for a
    // failure and for a plain end, and only v.fault tells them apart.
    v.fault = false;
    EXPECT_EQ(read_entry(v).status, FS_ERR);
    EXPECT_TRUE(v.fault);
    // Reading into the second sector fails while passing deleted slots.
    for (std::uint32_t i = 0; i < 16; ++i) root.delete_slot(i);
    point_at_root();
    // The first read, of root sector 0, succeeds. The second, of sector 1 where E16 to E19 are
    // still live, fails, and none of them may be returned.
    image.device().fail_read_at = image.total_reads() + 2;
    v.fault = false;
    EXPECT_EQ(read_entry(v).status, FS_ERR);
    EXPECT_TRUE(v.fault);
}

TEST_F(DirRead, ACyclingChainEndsTheScan) {
    DirArea sub = DirArea::chain(image, {5, 6});
    // Every slot of both clusters is used and then deleted, so neither an entry nor an end marker
    // can stop the scan.
    for (std::uint32_t i = 0; i < sub.slot_count(); ++i) {
        sub.add_short("X", 0x20);
        sub.delete_slot(i);
    }
    // Done after the chain is built, as it replaces the end-of-chain value of cluster 6. From then
    // on the scan needs a limit of its own, or this test would never return.
    put_fat(image, 6, 5);  // 5 -> 6 -> 5 -> ...
    point_at(5);
    EXPECT_EQ(read_entry(v).status, FS_ERR);
}

TEST(DirReadUnmounted, NothingIsReadWithoutAVolume) {
    TestVolume image;
    VolumeState& v = image.v;
    std::array<std::uint8_t, SECTOR_SIZE> buffer{};
    // Offset 480 makes the step want another sector, which has to be refused before any disk read.
    v.cursor = DirCursor{0, 0, 480, 0};
    EXPECT_EQ(dir_next_slot(v, buffer), FS_ERR);
    v.cursor = DirCursor{0, 513, 0, 0};
    EXPECT_EQ(read_entry(v).status, FS_ERR);
    EXPECT_EQ(image.total_reads(), 0u);
}

}  // namespace
}  // namespace fat16::test
