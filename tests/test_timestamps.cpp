// Times and dates of entries: stamped from the installed clock as PCs stamp
// them, kept by a rename, read back by fs_stat and the listings, and all zero
// without a clock.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "dir.h"
#include "port.h"
#include "records.h"
#include "test_support.h"
#include "volume.h"

using namespace fat16;
using namespace fat16::test;

namespace {

// One more than a 16-bit sector count can hold, so the boot sector has to use its 32-bit count.
constexpr std::uint32_t SECTORS = 65536;

// Packs a moment as FAT stores it: the date holds years since 1980 from bit 9, the month from bit
// 5 and the day below; the time holds hours from bit 11, minutes from bit 5 and seconds halved.
// The odd second lost by halving moves into the hundredths, which therefore run from 0 to 199. For
// 13:45:59.37 on 2026-12-15 that gives date 0x5D8F, time 0x6DBD and hundredths 137.
constexpr FatTimestamp moment(int year, int month, int day, int hour, int minute, int second, int hundredths) {
    return {static_cast<std::uint16_t>(((year - 1980) << 9) | (month << 5) | day),
            static_cast<std::uint16_t>((hour << 11) | (minute << 5) | (second / 2)),
            static_cast<std::uint8_t>((second % 2) * 100 + hundredths)};
}

// The clock the tests set: whatever `now` holds.
FatTimestamp now{};
// Reads `now` at the moment of the call, so a test moves time by assigning `now` and need not
// install the clock again.
FatTimestamp read_clock() { return now; }

// The odd second makes the hundredths 137, so a creation stamp that dropped the lost second would
// show. The three moments differ in both date and time, so a stamp taken at the wrong step cannot
// match by chance.
constexpr FatTimestamp MADE = moment(2026, 12, 15, 13, 45, 59, 37);
constexpr FatTimestamp WRITTEN = moment(2027, 1, 2, 8, 5, 10, 0);
constexpr FatTimestamp LATER = moment(2030, 6, 30, 23, 59, 58, 99);

class Timestamps : public ::testing::Test {
protected:
    // Formats and mounts without installing a clock, so a test that wants stamps has to call
    // fs_set_clock itself. A failed ASSERT here keeps the test body from running.
    void SetUp() override {
        ASSERT_EQ(vol_format(v, {SECTORS, 0, "STAMPS", 0xCAFE0001}), FS_OK);
        ASSERT_EQ(fs_init(v, test_mount_options()), FS_OK);
    }

    // The short entry of the path's last element, as stored.
    std::array<std::uint8_t, DIR_ENTRY_SIZE> entry_of(const char* path) {
        // path_resolve leaves the entry's place in v.found, which the copy below uses at once,
        // before another lookup can replace it.
        EXPECT_EQ(path_resolve(v, path, Kind::ANY), FS_OK) << path;
        std::array<std::uint8_t, DIR_ENTRY_SIZE> e{};
        std::copy_n(image_.sector(v.found.entry_sector) + v.found.entry_offset, DIR_ENTRY_SIZE, e.begin());
        return e;
    }

    TestVolume image_{SECTORS};
    // Bound to a member of image_, so it must stay declared after it: members are initialised in
    // the order of their declaration.
    VolumeState& v = image_.v;
};

void expect_created(const EntryDetails& d, const FatTimestamp& at) {
    EXPECT_EQ(d.created_date, at.date);
    EXPECT_EQ(d.created_time, at.time);
    EXPECT_EQ(d.created_hundredths, at.hundredths);
}
// A write stamps the access date together with the modification. FAT keeps no hundredths for a
// modification and no time of day for an access, so there is nothing more to compare.
void expect_modified(const EntryDetails& d, const FatTimestamp& at) {
    EXPECT_EQ(d.modified_date, at.date);
    EXPECT_EQ(d.modified_time, at.time);
    EXPECT_EQ(d.accessed_date, at.date);
}

// Checks the stored bytes without going through fs_stat, which suits entries that are not looked
// up by name here: the dot entries and the volume label.
void expect_entry_times(const std::uint8_t* entry, const FatTimestamp& created, const FatTimestamp& modified) {
    const ConstDirEntry e{entry};
    EXPECT_EQ(e.created_date(), created.date);
    EXPECT_EQ(e.created_time(), created.time);
    EXPECT_EQ(e.created_hundredths(), created.hundredths);
    EXPECT_EQ(e.modified_date(), modified.date);
    EXPECT_EQ(e.modified_time(), modified.time);
    EXPECT_EQ(e.accessed_date(), modified.date);
}

std::uint32_t write_all(FileState& slot, const std::vector<std::uint8_t>& bytes) {
    return file_write(slot, bytes.data(), static_cast<std::uint32_t>(bytes.size()));
}

}  // namespace

TEST_F(Timestamps, EntriesAreStampedAtCreationAndFilesAtEveryWrite) {
    fs_set_clock(v, read_clock);
    now = MADE;
    // Short and long names, files and folders: every kind of entry written.
    for (const char* path : {"\\SHORT.TXT", "\\A long file name.txt"}) ASSERT_EQ(file_create(v, path), FS_OK);
    for (const char* path : {"\\DIR", "\\A long folder name"}) ASSERT_EQ(dir_make(v, path), FS_OK);
    for (const char* path : {"\\SHORT.TXT", "\\A long file name.txt", "\\DIR", "\\A long folder name"}) {
        SCOPED_TRACE(path);
        EntryDetails d{};
        ASSERT_EQ(fs_stat(v, path, d), FS_OK);
        expect_created(d, MADE);
        expect_modified(d, MADE);
    }
    // A folder's "." and ".." carry the moment the folder was made, as PCs write them.
    ASSERT_EQ(path_resolve(v, "\\A long folder name", Kind::DIR), FS_OK);
    // Data clusters are numbered from 2, so cluster 2 starts at first_data_sector and cluster 5
    // lies three clusters further on. The folder's first sector opens with "." and, one entry
    // later, "..".
    const std::uint8_t* dots = image_.sector(v.first_data_sector + (v.found.first_cluster - 2) *
                                                                            v.sectors_per_cluster);
    expect_entry_times(dots, MADE, MADE);
    expect_entry_times(dots + DIR_ENTRY_SIZE, MADE, MADE);

    // Appending and overwriting both stamp the modification; the creation stays.
    now = WRITTEN;
    TestFile slot;
    ASSERT_EQ(slot.open(v, "\\A long file name.txt"), FS_OK);
    // The file was created empty, so these 5000 bytes append and have to change the size as well
    // as the time.
    ASSERT_EQ(write_all(slot, pattern_bytes(5000)), 5000u);
    file_close(slot);
    EntryDetails d{};
    ASSERT_EQ(fs_stat(v, "\\A long file name.txt", d), FS_OK);
    expect_created(d, MADE);
    expect_modified(d, WRITTEN);
    EXPECT_EQ(d.size, 5000u);
    EXPECT_EQ(d.attr, ATTR_ARCHIVE);

    now = LATER;
    ASSERT_EQ(slot.open(v, "\\A long file name.txt"), FS_OK);
    // A newly opened file is written from its start, so these 10 bytes replace the first 10 and
    // the size stays 5000. The time must change even though the size does not.
    ASSERT_EQ(write_all(slot, pattern_bytes(10, 3)), 10u);
    file_close(slot);
    ASSERT_EQ(fs_stat(v, "\\A long file name.txt", d), FS_OK);
    expect_created(d, MADE);
    expect_modified(d, LATER);
    EXPECT_EQ(d.size, 5000u);
}

TEST_F(Timestamps, ARenamedFileKeepsItsTimes) {
    fs_set_clock(v, read_clock);
    now = MADE;
    ASSERT_EQ(file_create(v, "\\OLD.TXT"), FS_OK);
    // The clock moves on before the renames, so a rename that stamped the new entry would leave
    // LATER in it.
    now = LATER;
    // To a short name and to a long one: the two ways a new entry is written.
    ASSERT_EQ(file_rename(v, "\\OLD.TXT", "A much longer name.txt"), FS_OK);
    ASSERT_EQ(file_rename(v, "\\A much longer name.txt", "NEW.TXT"), FS_OK);
    // The times have now passed from short to long, back to short and to long again, so a loss at
    // one of these steps shows in the final check.
    ASSERT_EQ(file_rename(v, "\\NEW.TXT", "Long again.txt"), FS_OK);
    EntryDetails d{};
    ASSERT_EQ(fs_stat(v, "\\Long again.txt", d), FS_OK);
    expect_created(d, MADE);
    expect_modified(d, MADE);
}

TEST_F(Timestamps, WithoutAClockEveryTimeFieldStaysZeroAndPeerTimesAreKept) {
    ASSERT_EQ(file_create(v, "\\A long file name.txt"), FS_OK);
    ASSERT_EQ(dir_make(v, "\\DIR"), FS_OK);
    ASSERT_EQ(file_create(v, "\\DIR\\F.TXT"), FS_OK);
    TestFile slot;
    ASSERT_EQ(slot.open(v, "\\DIR\\F.TXT"), FS_OK);
    // The write changes the entry's size and first cluster, which must not bring a time into it
    // when no clock is installed.
    ASSERT_EQ(write_all(slot, pattern_bytes(3000)), 3000u);
    file_close(slot);
    for (const char* path : {"\\A long file name.txt", "\\DIR", "\\DIR\\F.TXT"}) {
        SCOPED_TRACE(path);
        // The copy has to live as long as the view built on it in the next line.
        const auto e = entry_of(path);
        const ConstDirEntry entry{e.data()};
        for (std::uint8_t b : entry.times()) EXPECT_EQ(b, 0);
    }

    // An entry a PC stamped keeps its times through a rename and an
    // overwrite made without a clock.
    ASSERT_EQ(path_resolve(v, "\\DIR\\F.TXT", Kind::FILE), FS_OK);
    const DirEntry stamped{image_.sector(v.found.entry_sector) + v.found.entry_offset};
    // Writes into the image's own bytes, past the library, as another machine would have left
    // them. The checks at the end rely on this call setting the modification fields as well as the
    // creation ones.
    stamped.stamp_created(MADE);
    ASSERT_EQ(file_rename(v, "\\DIR\\F.TXT", "Renamed file.txt"), FS_OK);
    TestFile again;
    ASSERT_EQ(again.open(v, "\\DIR\\Renamed file.txt"), FS_OK);
    ASSERT_EQ(write_all(again, pattern_bytes(100, 9)), 100u);
    file_close(again);
    EntryDetails d{};
    ASSERT_EQ(fs_stat(v, "\\DIR\\Renamed file.txt", d), FS_OK);
    expect_created(d, MADE);
    expect_modified(d, MADE);
}

TEST_F(Timestamps, AClockCostsNoTransferWhenAFileGrows) {
    // The same appends with and without a clock: the entry that stores the
    // new size carries the time along.
    const std::vector<std::uint8_t> piece = pattern_bytes(700);
    std::array<std::uint64_t, 2> writes{};
    std::array<std::uint64_t, 2> reads{};
    for (int with_clock = 0; with_clock < 2; ++with_clock) {
        // A null pointer takes the clock away, so the first pass runs without one and fills index
        // 0; the second runs with it and fills index 1.
        fs_set_clock(v, with_clock != 0 ? read_clock : nullptr);
        now = WRITTEN;
        const std::string path = with_clock != 0 ? "\\CLOCKED.BIN" : "\\PLAIN.BIN";
        ASSERT_EQ(file_create(v, path.c_str()), FS_OK);
        TestFile slot;
        ASSERT_EQ(slot.open(v, path.c_str()), FS_OK);
        // Counting starts after the create and the open and is read off before the close, so the
        // figures cover the twenty appends and nothing else. Each append of 700 bytes changes the
        // size, so the entry has to be stored anyway.
        image_.reset_counts();
        for (int i = 0; i < 20; ++i) ASSERT_EQ(write_all(slot, piece), piece.size());
        writes[with_clock] = image_.total_writes();
        reads[with_clock] = image_.total_reads();
        file_close(slot);
    }
    EXPECT_EQ(writes[1], writes[0]);
    EXPECT_EQ(reads[1], reads[0]);
}

TEST_F(Timestamps, ListingsGiveTheDetailsOfWhatTheyReturn) {
    fs_set_clock(v, read_clock);
    now = MADE;
    ASSERT_EQ(dir_make(v, "\\Folder one"), FS_OK);
    // The three entries are made at three different moments, so details taken from a neighbouring
    // entry would show in the creation date.
    now = WRITTEN;
    ASSERT_EQ(file_create(v, "\\Folder one\\inner file.bin"), FS_OK);
    now = LATER;
    ASSERT_EQ(file_create(v, "\\TOP.TXT"), FS_OK);
    TestFile slot;
    slot.open(v, "\\TOP.TXT");
    ASSERT_EQ(write_all(slot, pattern_bytes(1234)), 1234u);
    file_close(slot);

    std::array<char, ENTRY_TEXT_BYTES> text{};
    std::uint8_t attr = 0;
    int seen = 0;
    WalkState walk;
    // resume is 0 for the first call and 1 afterwards, which tells the walk to go on from its
    // saved state. Whatever is not FS_OK ends the loop, an error as well as the end, so the count
    // after it is what proves the walk complete.
    for (std::uint8_t resume = 0; walk_next(v, walk, text, resume, attr) == FS_OK; resume = 1) {
        SCOPED_TRACE(text.data());
        EntryDetails listed{};
        ASSERT_EQ(walk_details(v, walk, listed), FS_OK);
        EntryDetails stat{};
        // The walk's text is a path that fs_stat accepts as it stands, which lets both ways to the
        // same entry be compared.
        ASSERT_EQ(fs_stat(v, text.data(), stat), FS_OK);
        EXPECT_EQ(listed.attr, attr);
        EXPECT_EQ(listed.size, stat.size);
        EXPECT_EQ(listed.modified_time, stat.modified_time);
        EXPECT_EQ(listed.created_date, stat.created_date);
        ++seen;
    }
    EXPECT_EQ(seen, 3);
    ListingState listing;
    // Lists the current folder, here the root, with the same resume protocol as the walk.
    for (std::uint8_t resume = 0; dir_list_next(v, listing, text, resume, attr) == FS_OK; resume = 1) {
        EntryDetails listed{};
        ASSERT_EQ(dir_listed_details(v, listing, listed), FS_OK);
        if (std::string(text.data()) == "C:\\TOP.TXT") {
            EXPECT_EQ(listed.size, 1234u);
            expect_modified(listed, LATER);
        }
    }
    EntryDetails root{};
    // The root has no entry of its own on FAT16, so its details cannot be read from one and have
    // to be made up as a plain directory.
    ASSERT_EQ(fs_stat(v, "\\", root), FS_OK);
    EXPECT_EQ(root.attr, ATTR_DIRECTORY);
    EXPECT_EQ(fs_stat(v, "\\NOTHING", root), FS_ERR);
}

TEST_F(Timestamps, PeersShowAndKeepTheStampedTimes) {
    fs_set_clock(v, read_clock);
    // The second is even and the hundredths are 0, so the stored modification time loses nothing
    // and can be compared exactly at the end.
    now = moment(2025, 3, 4, 5, 6, 8, 0);

    // The label written at formatting carries its moment too.
    ASSERT_EQ(vol_format(v, {SECTORS, 0, "STAMPED", 1}), FS_OK);
    // Mounting again keeps the installed clock: the folder and file made next are stamped without
    // another fs_set_clock.
    ASSERT_EQ(fs_init(v, test_mount_options()), FS_OK);
    // The label is the first entry of the root. It carries a modification time but zeros for its
    // creation.
    expect_entry_times(image_.sector(v.root_start), FatTimestamp{0, 0, 0}, now);
    ASSERT_EQ(dir_make(v, "\\Stamped folder"), FS_OK);
    ASSERT_EQ(file_create(v, "\\Stamped folder\\note.txt"), FS_OK);
    TestFile slot;
    slot.open(v, "\\Stamped folder\\note.txt");
    ASSERT_EQ(write_all(slot, pattern_bytes(2000)), 2000u);
    file_close(slot);

    TempDir dir;
    const std::filesystem::path file = dir / "stamped.img";
    image_.save(file);
    EXPECT_TRUE(fsck_image(file).clean);
    const std::string image = shell_quote(file.string());
    // With MTOOLS_SKIP_CHECK unset, mtools applies its own sanity checks to the image. mdir shows
    // hours and minutes but no seconds, so those are left to the copy below.
    const CommandResult listing = run_command("unset MTOOLS_SKIP_CHECK; mdir -i " + image + " '::Stamped folder'");
    EXPECT_NE(listing.output.find("2025-03-04   5:06"), std::string::npos) << listing.output;
    // -m carries the modification time over to the copy. FAT stores local time without a zone, so
    // TZ=UTC0 makes mcopy read it as UTC and the result does not depend on the host's zone.
    const CommandResult copy =
        run_command("TZ=UTC0 mcopy -m -i " + image + " '::Stamped folder/note.txt' " + shell_quote(dir.path().string()));
    ASSERT_EQ(copy.status, 0) << copy.output;
    const auto written = std::filesystem::last_write_time(dir / "note.txt");
    // The file clock's epoch is up to the library, so the time is converted to the system clock
    // before its seconds are compared with a Unix time.
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
        std::chrono::file_clock::to_sys(written).time_since_epoch());
    EXPECT_EQ(seconds.count(), 1741064768);  // 2025-03-04 05:06:08 UTC
}
