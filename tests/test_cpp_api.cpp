// The C++ objects over the engine: each refusal carries the reason the
// engine met, files close when their object ends, and files, listings and
// walks round-trip on a volume of their own.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "fat16.hpp"
#include "host_device.h"
#include "test_support.h"

using namespace fat16;
using namespace fat16::test;

namespace {

// A volume formatted on a memory image of its own.
struct ApiVolume {
    // The mount comes first although it must fail: format takes no port, so the mount is what
    // gives the volume its storage. The partition test shows the other side, where a mount that
    // finds no storage leaves format answering not_mounted. The checks here are EXPECT because a
    // constructor cannot hold gtest's ASSERT, so a failed format is recorded and the test body
    // still runs.
    explicit ApiVolume(std::uint32_t sectors, std::uint8_t cluster_sectors = 0)
        : image(sectors) {
        EXPECT_EQ(volume.mount(image.port()).error(), Error::damaged_volume) << "a blank image mounts nothing";
        EXPECT_TRUE(volume.format(FormatRequest{sectors, cluster_sectors, "API", 0x2026}).ok());
    }
    // Declared ahead of the volume, so it is destroyed after it: the storage outlasts the volume
    // mounted on its port.
    MemoryImage image;
    Volume volume;
};

// Each element adds 21 characters, a backslash and twenty copies of one letter, so 13 elements
// make a path of 273. No single name is long, which leaves the length of the whole path as the
// reason for a refusal.
std::string long_path(std::size_t elements) {
    std::string path;
    for (std::size_t i = 0; i < elements; ++i) path += "\\" + std::string(20, static_cast<char>('a' + i % 26));
    return path;
}

}  // namespace

TEST(CppApi, EachRefusalCarriesTheEngineReason) {
    ApiVolume own(65536);
    Volume& v = own.volume;
    // Parents stand before their children in both lists, since creating inside a missing folder is
    // itself one of the refusals below.
    for (const char* folder : {"\\A", "\\A\\sub", "\\B"}) ASSERT_TRUE(v.make_folder(folder).ok()) << folder;
    for (const char* file : {"\\A\\f.txt", "\\A\\g.txt", "\\A\\sub\\deep.txt"}) ASSERT_TRUE(v.create_file(file).ok());
    File open_file;
    std::array<std::uint8_t, SECTOR_SIZE> window{};
    // This file stays open until the test ends. The two in_use cases depend on it, and its name is
    // also the one the rename of f.txt runs into.
    ASSERT_TRUE(open_file.open(v, "\\A\\g.txt", window).ok());
    File other;

    struct Case {
        const char* what;
        std::function<Status()> run;
        Error expected;
    };
    // The cases share one volume and each is meant to be refused, so none prepares the ground for
    // another. The lambdas capture by reference and must run while v, other and window live.
    // "\\A\\F.TXT" meets f.txt because names match without regard to case. The NUL case passes its
    // length, 6, explicitly: a view made from the bare literal would stop at the NUL and name a
    // storable file.
    const std::vector<Case> cases = {
        {"create over a file", [&] { return v.create_file("\\A\\F.TXT"); }, Error::exists},
        {"folder over a folder", [&] { return v.make_folder("\\a\\SUB"); }, Error::exists},
        {"rename onto a name held", [&] { return v.rename("\\A\\f.txt", "G.txt"); }, Error::exists},
        {"create in a missing folder", [&] { return v.create_file("\\nope\\x.txt"); }, Error::not_found},
        {"remove a missing file", [&] { return v.remove_file("\\A\\missing.txt"); }, Error::not_found},
        {"stat a missing entry", [&] { return v.stat("\\B\\none").status(); }, Error::not_found},
        {"create through a file", [&] { return v.create_file("\\A\\f.txt\\x"); }, Error::not_a_folder},
        {"enter a file", [&] { return v.change_folder("\\A\\f.txt"); }, Error::not_a_folder},
        {"remove a file as a folder", [&] { return v.remove_folder("\\A\\f.txt"); }, Error::not_a_folder},
        {"list a file", [&] { Dir d; return d.open(v, "\\A\\f.txt"); }, Error::not_a_folder},
        {"remove a folder as a file", [&] { return v.remove_file("\\A\\sub"); }, Error::not_a_file},
        {"open a folder", [&] { return other.open(v, "\\A", window); }, Error::not_a_file},
        {"remove a folder holding entries", [&] { return v.remove_folder("\\A"); }, Error::not_empty},
        {"a forbidden character", [&] { return v.create_file("\\A\\bad|name"); }, Error::name_not_storable},
        {"a trailing dot", [&] { return v.make_folder("\\B\\dot."); }, Error::name_not_storable},
        {"rename to an unstorable name", [&] { return v.rename("\\A\\f.txt", "a*b"); }, Error::name_not_storable},
        {"a path past the unit limit", [&] { return v.make_folder(long_path(13)); }, Error::path_too_long},
        {"a path past the buffer", [&] { return v.stat(std::string(2000, 'x')).status(); }, Error::path_too_long},
        {"delete an open file", [&] { return v.remove_file("\\A\\g.txt"); }, Error::in_use},
        {"rename an open file", [&] { return v.rename("\\A\\g.txt", "h.txt"); }, Error::in_use},
        {"move a folder into itself", [&] { return v.move("\\A", "\\A\\sub\\A"); }, Error::invalid_argument},
        {"remove the root", [&] { return v.remove_folder("\\"); }, Error::invalid_argument},
        {"a NUL inside a path", [&] { return v.create_file(std::string_view("\\A\\x\0y", 6)); }, Error::invalid_argument},
        {"up from the root", [&] { return v.change_to_parent(); }, Error::not_found},
    };
    for (const Case& c : cases) {
        const Status s = c.run();
        EXPECT_EQ(s.error(), c.expected) << c.what << ": got " << error_name(s.error());
        // PORT_OK shows that the engine itself refused, and that no failed transfer was behind it.
        EXPECT_EQ(s.port_error(), PORT_OK) << c.what;
    }
    // The refusals changed nothing the listing shows.
    Dir dir;
    ASSERT_TRUE(dir.open(v, "\\A").ok());
    std::vector<std::string> names;
    Entry entry;
    // The result has two layers: not ok is a failure, ok with false is the end of the listing. The
    // loop stops on both, so a failure part way shows up as missing names in the comparison below.
    for (Result<bool> more = dir.next(entry); more.ok() && *more; more = dir.next(entry)) names.emplace_back(entry.name);
    // The order counts: sub was made before the two files. deep.txt is absent because a listing
    // stays in its own folder.
    EXPECT_EQ(names, (std::vector<std::string>{"sub", "f.txt", "g.txt"}));
}

TEST(CppApi, TheCurrentFolderAndThoseAboveItAreInUse) {
    ApiVolume own(65536);
    Volume& v = own.volume;
    ASSERT_TRUE(v.make_folder("\\A").ok());
    ASSERT_TRUE(v.make_folder("\\A\\B").ok());
    ASSERT_TRUE(v.change_folder("\\A\\B").ok());
    EXPECT_EQ(v.current_folder(), "C:\\A\\B");
    // \A\B is refused as the current folder itself, \A as a folder above it, whose move would
    // change the path of the current one.
    EXPECT_EQ(v.remove_folder("\\A\\B").error(), Error::in_use);
    EXPECT_EQ(v.move("\\A", "\\C").error(), Error::in_use);
    // The first step leads to \A, the second to the root. The removal refused above then goes
    // through, so only the current folder stood in its way.
    ASSERT_TRUE(v.change_to_parent().ok());
    ASSERT_TRUE(v.change_to_parent().ok());
    EXPECT_TRUE(v.remove_folder("\\A\\B").ok());
}

TEST(CppApi, AFullVolumeRefusesTheWriteThatDoesNotFit) {
    // 512-byte clusters: a few thousand sectors fill quickly.
    ApiVolume own(8000, 1);
    Volume& v = own.volume;
    ASSERT_TRUE(v.create_file("\\big.bin").ok());
    File f;
    std::array<std::uint8_t, 4 * SECTOR_SIZE> window{};
    ASSERT_TRUE(f.open(v, "\\big.bin", window).ok());
    // A piece is 64 KiB, or 128 sectors. The volume's 8000 sectors could not hold 63 of them
    // (8064), so the write must fail well before the loop's bound of 100.
    const auto piece = pattern_bytes(64 * 1024, 1);
    Status s;
    std::uint32_t written = 0;
    for (int i = 0; i < 100 && s.ok(); ++i) {
        s = f.write(piece);
        // Only writes that succeeded whole are counted. The refused one may have stored part of
        // its piece, so the file's size is checked as at least this sum, not as equal to it.
        if (s.ok()) written += static_cast<std::uint32_t>(piece.size());
    }
    EXPECT_EQ(s.error(), Error::volume_full);
    EXPECT_GE(f.size(), written) << "the size covers what reached the volume";
    EXPECT_EQ(f.position(), f.size());
    // A write given back in part can leave a cluster or two: folders take them.
    Status made;
    // Stopping with volume_full and not folder_full shows that clusters ran out before the root's
    // entries did, which the free count of 0 then confirms.
    for (int i = 0; i < 20 && made.ok(); ++i) made = v.make_folder("\\more" + std::to_string(i));
    EXPECT_EQ(made.error(), Error::volume_full);
    EXPECT_EQ(v.describe()->free_clusters, 0u);
}

TEST(CppApi, AFailedTransferGivesTheDevicesOwnCode) {
    ApiVolume own(65536);
    Volume& v = own.volume;
    ASSERT_TRUE(v.create_file("\\data.bin").ok());
    TestDevice& device = own.image.device();
    // An arbitrary value, so that meeting it again in port_error shows the device's code passed
    // through unchanged.
    device.fault_code = 4242;

    // The threshold is set against the running count of transfers: one more than the writes so far
    // makes the very next write fail and leaves the setup above unaffected. Setting it back to 0
    // lifts the fault.
    device.fail_every_write_from = device.writes + 1;
    Status s = v.make_folder("\\LOGS");
    EXPECT_EQ(s.error(), Error::io_error);
    EXPECT_EQ(s.port_error(), 4242);
    device.fail_every_write_from = 0;

    device.fail_every_read_from = device.reads + 1;
    s = v.stat("\\data.bin").status();
    EXPECT_EQ(s.error(), Error::io_error);
    EXPECT_EQ(s.port_error(), 4242);
    File f;
    std::array<std::uint8_t, SECTOR_SIZE> window{};
    // Opening a file has to hand on the device's code just as the volume's own calls do.
    EXPECT_EQ(f.open(v, "\\data.bin", window).port_error(), 4242);
    device.fail_every_read_from = 0;

    // Healed, the same operations go through: nothing was left half done.
    EXPECT_TRUE(v.make_folder("\\LOGS").ok());
    EXPECT_TRUE(v.stat("\\data.bin").ok());
}

TEST(CppApi, MountRefusesWhatIsNoFat16Volume) {
    MemoryImage card(4096);
    const SectorPort& port = card.port();
    Volume v;
    EXPECT_EQ(v.mount(port).error(), Error::damaged_volume);
    // The refused mount leaves the volume unmounted, so later calls are turned away for that
    // reason.
    EXPECT_EQ(v.make_folder("\\A").error(), Error::not_mounted);
    // Index 0 is a possible entry, so the answer comes from what sector 0 holds. Index 7 lies
    // beyond the four entries of a master boot record and is refused as an argument.
    EXPECT_EQ(v.mount_partition(port, 0).error(), Error::not_found) << "no master boot record";
    EXPECT_EQ(v.mount_partition(port, 7).error(), Error::invalid_argument);
    // A boot sector whose cluster size is no power of two.
    card.sector(0)[0] = 0xEB;
    card.sector(0)[13] = 3;
    card.sector(0)[510] = 0x55;
    card.sector(0)[511] = 0xAA;
    EXPECT_EQ(v.mount(port).error(), Error::damaged_volume);
    // With the threshold at 1 and reads already made, each further read fails. The same mount must
    // now answer io_error: a sector that cannot be read is told apart from one that reads as
    // nonsense.
    card.device().fail_every_read_from = 1;
    card.device().fault_code = 77;
    const Status unreadable = v.mount(port);
    EXPECT_EQ(unreadable.error(), Error::io_error);
    EXPECT_EQ(unreadable.port_error(), 77);
}

TEST(CppApi, AFileClosesWhenItsObjectEnds) {
    ApiVolume own(65536);
    Volume& v = own.volume;
    ASSERT_TRUE(v.create_file("\\log.txt").ok());
    std::array<std::uint8_t, SECTOR_SIZE> w1{};
    std::array<std::uint8_t, SECTOR_SIZE> w2{};
    const auto first = pattern_bytes(700, 2);
    {
        // Neither file in this block is closed by hand. Their destructors run at the closing
        // brace, while the window arrays outside the block are still alive.
        File writer;
        ASSERT_TRUE(writer.open(v, "\\log.txt", w1).ok());
        ASSERT_TRUE(writer.write(first).ok());
        File second;
        ASSERT_TRUE(second.open(v, "\\log.txt", w2).ok());
        EXPECT_TRUE(second.read_only()) << "a file open elsewhere opens read-only";
        EXPECT_EQ(second.write(first).error(), Error::in_use);
        EXPECT_EQ(v.remove_file("\\log.txt").error(), Error::in_use);
    }
    File writer;
    ASSERT_TRUE(writer.open(v, "\\log.txt", w1).ok());
    EXPECT_FALSE(writer.read_only());
    // A file opens at position 0. Without this seek the second 700 bytes would overwrite the first
    // and the size would stay at 700.
    ASSERT_TRUE(writer.seek(0, Whence::end).ok());
    EXPECT_TRUE(writer.write(first).ok());
    // 700 + 700: the sum comes out only if the first writer's size was recorded when its object
    // ended.
    EXPECT_EQ(writer.size(), 1400u);
    File chosen;
    ASSERT_TRUE(chosen.open(v, "\\log.txt", w2, OpenMode::READ_ONLY).ok());
    // The same call gave in_use above. There the file had become read-only because another object
    // held it; here the caller asked for READ_ONLY, so writing is a wrong argument.
    EXPECT_EQ(chosen.write(first).error(), Error::invalid_argument);
    // Both objects must be closed before the removal, which refuses an open file. Closing by hand
    // also yields a status, which a destructor cannot return.
    ASSERT_TRUE(writer.close().ok());
    ASSERT_TRUE(chosen.close().ok());
    EXPECT_TRUE(v.remove_file("\\log.txt").ok());
}

TEST(CppApi, FilesListingsAndWalksRoundTrip) {
    ApiVolume own(65536);
    Volume& v = own.volume;
    ASSERT_TRUE(v.make_folder("\\Sensor logs").ok());
    ASSERT_TRUE(v.make_folder("\\Sensor logs\\2026").ok());
    const std::map<std::string, std::vector<std::uint8_t>> files = {
        {"\\Sensor logs\\day one.csv", pattern_bytes(5000, 3)},
        {"\\Sensor logs\\2026\\DEC.BIN", pattern_bytes(1537, 4)},
        {"\\empty.txt", {}},
    };
    // One window serves all the files because each File ends before the next one opens.
    std::array<std::uint8_t, 2 * SECTOR_SIZE> window{};
    for (const auto& [path, data] : files) {
        ASSERT_TRUE(v.create_file(path).ok()) << path;
        File f;
        ASSERT_TRUE(f.open(v, path, window).ok()) << path;
        // Steps of 100 bytes do not line up with sectors: the sixth covers bytes 500 to 599 and
        // crosses the boundary at 512. The 1537-byte file ends with a piece of 37, a single byte
        // into its fourth sector. The empty file skips the loop and is only created.
        for (std::size_t at = 0; at < data.size(); at += 100) {
            const std::size_t n = std::min<std::size_t>(100, data.size() - at);
            ASSERT_TRUE(f.write(std::span(data).subspan(at, n)).ok());
        }
    }
    for (const auto& [path, data] : files) {
        File f;
        ASSERT_TRUE(f.open(v, path, window, OpenMode::READ_ONLY).ok()) << path;
        EXPECT_EQ(f.size(), data.size());
        std::vector<std::uint8_t> back;
        std::array<std::uint8_t, 70> piece{};
        // Reading in steps of 70 shares no rhythm with the writes. 5000 bytes come back as 71 full
        // pieces and one of 30; the read after that succeeds with 0, which marks the end.
        for (;;) {
            const Result<std::uint32_t> n = f.read(piece);
            ASSERT_TRUE(n.ok()) << path;
            if (*n == 0) break;
            back.insert(back.end(), piece.begin(), piece.begin() + *n);
        }
        EXPECT_EQ(back, data) << path;
        // The empty file is left out because ten bytes back from its end would lie before its
        // start.
        if (!data.empty()) {
            EXPECT_EQ(f.seek(static_cast<std::int32_t>(data.size())).error(), Error::invalid_argument);
            EXPECT_EQ(f.position(), data.size()) << "a refused seek leaves the position";
            ASSERT_TRUE(f.seek(-10, Whence::end).ok());
            // The buffer has room for 70 bytes but only ten remain, so the count comes back short
            // without being an error.
            EXPECT_EQ(*f.read(piece), 10u);
        }
    }

    Dir dir;
    ASSERT_TRUE(dir.open(v, "\\SENSOR LOGS").ok());
    std::map<std::string, std::uint32_t> listed;
    Entry entry;
    for (Result<bool> more = dir.next(entry); more.ok() && *more; more = dir.next(entry)) {
        // Folders get a marker no file here has as its size, so one map checks both kind and size.
        // The name is copied into a string because the next call reuses entry.
        listed[std::string(entry.name)] = entry.is_folder() ? 0xFFFFFFFF : entry.details.size;
    }
    EXPECT_EQ(listed, (std::map<std::string, std::uint32_t>{{"2026", 0xFFFFFFFF}, {"day one.csv", 5000}}));

    Walk walk;
    walk.start(v);
    std::vector<std::string> walked;
    for (Result<bool> more = walk.next(entry); more.ok() && *more; more = walk.next(entry)) {
        walked.emplace_back(entry.name);
        if (!entry.is_folder()) {
            // Dropping the two characters "C:" turns the walked path into a key of files. A path
            // that was never written makes at() throw, which fails the test.
            EXPECT_EQ(entry.details.size, files.at(walked.back().substr(2)).size());
        }
    }
    // A folder comes before its contents, and the walk goes down into it before moving on to its
    // neighbours: DEC.BIN appears ahead of day one.csv.
    EXPECT_EQ(walked, (std::vector<std::string>{"C:\\Sensor logs", "C:\\Sensor logs\\2026", "C:\\Sensor logs\\2026\\DEC.BIN",
                                                "C:\\Sensor logs\\day one.csv", "C:\\empty.txt"}));

    ASSERT_TRUE(v.move("\\Sensor logs\\2026\\DEC.BIN", "\\dec.bin").ok());
    // The first path takes over the second: \empty.txt now has the 1537 bytes, and the name
    // \dec.bin is gone.
    ASSERT_TRUE(v.replace("\\dec.bin", "\\empty.txt").ok());
    EXPECT_EQ(v.stat("\\empty.txt")->size, 1537u);
    EXPECT_EQ(v.stat("\\dec.bin").error(), Error::not_found);
    // Possible only because the move took the folder's one file away; otherwise the answer would
    // be not_empty.
    EXPECT_TRUE(v.remove_folder("\\Sensor logs\\2026").ok());

    TempDir tmp;
    own.image.save(tmp / "api.img");
    const FsckReport fsck = fsck_image(tmp / "api.img");
    EXPECT_TRUE(fsck.clean) << fsck.output;
}

TEST(CppApi, AFullRootIsAFullFolderNotAFullVolume) {
    MemoryImage image(65536);
    const SectorPort& port = image.port();
    Volume v;
    EXPECT_EQ(v.mount(port).error(), Error::damaged_volume);
    // Built by hand because ApiVolume has no way to set the root's entries. The null label matters
    // too, as a label would take one of the sixteen.
    FormatRequest request{65536, 0, nullptr, 1};
    request.root_entries = 16;
    ASSERT_TRUE(v.format(request).ok());
    ASSERT_TRUE(v.make_folder("\\sub").ok());
    // sub takes one entry and F1 to F15 one each, which fills the sixteen exactly. The names are
    // short and in capitals, so they need no extra long-name entries.
    for (int i = 1; i < 16; ++i) ASSERT_TRUE(v.create_file("\\F" + std::to_string(i)).ok()) << i;
    EXPECT_EQ(v.create_file("\\one more").error(), Error::folder_full);
    // The move would free one entry, but 23 characters need two long-name entries of 13 characters
    // each plus the short one, three in all.
    EXPECT_EQ(v.move("\\sub", "\\a longer name than fits").error(), Error::folder_full);
    EXPECT_TRUE(v.create_file("\\sub\\one more").ok()) << "a folder with clusters to grow into";
    // Clusters remain, so it was the root's fixed size that refused, not the space on the volume.
    EXPECT_NE(v.describe()->free_clusters, 0u);
}

TEST(CppApi, AListedFileOpensByItsPlaceWhileItIsTheEntryListed) {
    ApiVolume own(65536);
    Volume& v = own.volume;
    ASSERT_TRUE(v.make_folder("\\A").ok());
    ASSERT_TRUE(v.create_file("\\A\\data.bin").ok());
    const auto bytes = pattern_bytes(3000, 5);
    std::array<std::uint8_t, 4 * SECTOR_SIZE> window{};
    {
        File writer;
        ASSERT_TRUE(writer.open(v, "\\A\\data.bin", window).ok());
        ASSERT_TRUE(writer.write(bytes).ok());
    }
    Dir dir;
    ASSERT_TRUE(dir.open(v, "\\A").ok());
    Entry listed;
    // The file is the folder's only listed entry, so the first step must return it.
    ASSERT_TRUE(*dir.next(listed));

    File f;
    ASSERT_TRUE(f.open_listed(v, listed.details, window).ok());
    EXPECT_TRUE(f.read_only());
    std::vector<std::uint8_t> back(4000);
    // The buffer is larger than the file, so the read stops at 3000; the surplus is cut off before
    // the bytes are compared.
    EXPECT_EQ(*f.read(back), bytes.size());
    back.resize(bytes.size());
    EXPECT_EQ(back, bytes);
    EXPECT_EQ(f.open_listed(v, listed.details, window).error(), Error::invalid_argument) << "open already";
    ASSERT_TRUE(f.close().ok());
    // The file was closed first, so the refusal now rests on the window: 100 bytes cannot hold a
    // sector.
    EXPECT_EQ(f.open_listed(v, listed.details, std::span(window).first(100)).error(), Error::invalid_argument);

    // Grown since it was listed, then gone: no longer the entry listed.
    {
        File writer;
        ASSERT_TRUE(writer.open(v, "\\A\\data.bin", window).ok());
        ASSERT_TRUE(writer.seek(0, Whence::end).ok());
        // The file grows from 3000 to 6000 bytes while listed still says 3000, and that mismatch
        // is enough to refuse the open.
        ASSERT_TRUE(writer.write(bytes).ok());
    }
    EXPECT_EQ(f.open_listed(v, listed.details, window).error(), Error::not_found);
    ASSERT_TRUE(v.remove_file("\\A\\data.bin").ok());
    // Size and cluster are set to what an empty file would have. Even then the place of a removed
    // entry must not open.
    listed.details.size = 0;
    listed.details.first_cluster = 0;
    EXPECT_EQ(f.open_listed(v, listed.details, window).error(), Error::not_found);
}

TEST(CppApi, TheVolumesClockStampsWhatIsMadeAndWritten) {
    ApiVolume own(65536);
    Volume& v = own.volume;
    // 2026-12-15 10:20:30
    v.set_clock([] { return FatTimestamp{(46 << 9) | (12 << 5) | 15, (10 << 11) | (20 << 5) | 15, 0}; });
    ASSERT_TRUE(v.create_file("\\stamped.txt").ok());
    const EntryDetails stamped = *v.stat("\\stamped.txt");
    // FAT counts years from 1980, so 46 is 2026, with the month above the low five bits of the
    // day. In the time below, seconds are stored in steps of two: 15 means 30.
    EXPECT_EQ(stamped.modified_date, (46 << 9) | (12 << 5) | 15);
    EXPECT_EQ(stamped.modified_time, (10 << 11) | (20 << 5) | 15);
    // Without a clock a new entry gets a date of 0, so the stamp above can only have come from the
    // clock set there.
    v.set_clock(nullptr);
    ASSERT_TRUE(v.create_file("\\plain.txt").ok());
    EXPECT_EQ(v.stat("\\plain.txt")->modified_date, 0u);
}

TEST(CppApi, APartitionTableIsReadAndOnlyThePartitionIsFormatted) {
    constexpr std::uint32_t FIRST = 2048;
    constexpr std::uint32_t COUNT = 12288;
    MemoryImage card(16384);
    // Writes one 16-byte table entry, numbers with the low byte first. Entry 1 starts at byte 462,
    // and its first sector 2048 (0x800) is stored as 00 08 00 00.
    const auto set_entry = [&card](int i, std::uint8_t type, std::uint32_t first, std::uint32_t count) {
        std::uint8_t* e = card.sector(0) + 446 + 16 * i;
        e[4] = type;
        for (int k = 0; k < 4; ++k) {
            e[8 + k] = static_cast<std::uint8_t>(first >> (8 * k));
            e[12 + k] = static_cast<std::uint8_t>(count >> (8 * k));
        }
    };
    set_entry(0, 0x83, 64, 1024);
    set_entry(1, 0x06, FIRST, COUNT);
    card.sector(0)[510] = 0x55;
    card.sector(0)[511] = 0xAA;
    // A copy of the whole of sector 0, taken before the format so that the sector can be compared
    // afterwards.
    const std::vector<std::uint8_t> table_sector(card.sector(0), card.sector(1));
    const SectorPort& port = card.port();

    const Result<PartitionTable> table = read_partition_table(port);
    ASSERT_TRUE(table.ok());
    EXPECT_EQ((*table)[1].type, 0x06);
    EXPECT_EQ((*table)[1].first_sector, FIRST);
    EXPECT_EQ((*table)[1].sector_count, COUNT);
    EXPECT_EQ((*table)[2].type, 0);
    EXPECT_FALSE(partition_is_fat16(port, (*table)[0]));
    // The type alone is enough here, as the partition is still blank. After the format the reverse
    // is checked: an entry of type 0x83 over the same sectors is accepted for its contents.
    EXPECT_TRUE(partition_is_fat16(port, (*table)[1]));
    EXPECT_FALSE(partition_is_fat16(port, (*table)[2]));

    Volume v;
    // An empty entry gives no storage: a format then reaches nothing, the
    // table least of all.
    EXPECT_EQ(v.mount_partition(port, 2).error(), Error::not_found);
    EXPECT_EQ(v.format(FormatRequest{COUNT, 0, "PART", 1}).error(), Error::not_mounted);
    // Refused, yet unlike the empty entry this leaves the volume with the partition as its
    // storage, so the format that follows succeeds.
    EXPECT_EQ(v.mount_partition(port, 1).error(), Error::damaged_volume) << "blank";
    ASSERT_TRUE(v.format(FormatRequest{COUNT, 0, "PART", 1}).ok());
    // The volume records where its partition begins on the card.
    EXPECT_EQ(v.describe()->hidden_sectors, FIRST);
    EXPECT_TRUE(std::equal(table_sector.begin(), table_sector.end(), card.sector(0)));
    EXPECT_TRUE(partition_is_fat16(port, PartitionEntry{0, 0x83, FIRST, COUNT})) << "by its boot sector";

    // A volume at sector 0 is no table; an unreadable sector 0 is the port's failure.
    ApiVolume plain(8192);
    EXPECT_EQ(read_partition_table(plain.image.port()).error(), Error::not_found);
    // The image has been read before, so the threshold is set just past the reads counted so far.
    plain.image.device().fail_every_read_from = plain.image.device().reads + 1;
    plain.image.device().fault_code = 71;
    const Result<PartitionTable> unreadable = read_partition_table(plain.image.port());
    EXPECT_EQ(unreadable.error(), Error::io_error);
    EXPECT_EQ(unreadable.status().port_error(), 71);
}
