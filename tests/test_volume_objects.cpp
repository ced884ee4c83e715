// The engine on objects its caller owns: several volumes at once, any number
// of files on one, every handle of a file seeing the same bytes, and a walk
// that keeps its place whatever runs between its steps.
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "engine.h"
#include "host_device.h"
#include "test_support.h"

using namespace fat16;
using namespace fat16::test;

namespace {

// A volume of its own: its storage (which carries the port to it) and the volume object,
// formatted with the general formatter and mounted.
struct OwnVolume {
    // The port is attached before the format, which writes through it, and the mount then reads
    // what the format wrote. The checks are EXPECT ones because gtest's ASSERT macros cannot be
    // used in a constructor.
    explicit OwnVolume(std::uint32_t sectors) : image(sectors) {
        disk_attach_port(v, &image.port());
        EXPECT_EQ(vol_format(v, FormatRequest{sectors, 0, "OWN", 0x1234}), FS_OK);
        EXPECT_EQ(fs_init(v), FS_OK);
    }
    // Declared before the volume, so it is built first and destroyed last: the volume is handed
    // the address of this image's port.
    MemoryImage image;
    VolumeState v{};
};

// A file object with its one-sector window.
struct OpenFile {
    FileState state{};
    std::array<std::uint8_t, SECTOR_SIZE> window{};
    // A failed ASSERT leaves a test early, so this can also run on a state that no open call
    // reached, still as its initialiser left it. The window is a member too and is therefore still
    // there during the close.
    ~OpenFile() { file_close(state); }
};

// The handle's position is at the end of the file afterwards, so a caller that goes on writing
// must seek first. Failures are reported without stopping, and the bytes returned then differ from
// what the caller compares them with.
std::vector<std::uint8_t> read_whole(FileState& f) {
    std::uint32_t size = 0;
    EXPECT_EQ(file_size(f, size), FS_OK);
    std::vector<std::uint8_t> bytes(size);
    // For an empty file there is nothing to seek to or read, and an empty vector's data pointer
    // may be null.
    if (size != 0) {
        EXPECT_EQ(file_seek(f, 0, 0), FS_OK);
        EXPECT_EQ(file_read(f, bytes.data(), size), size);
    }
    return bytes;
}

// Writes `data` in pieces of `piece` bytes to two files in turns.
void write_interleaved(FileState& a, const std::vector<std::uint8_t>& da, FileState& b,
                       const std::vector<std::uint8_t>& db, std::size_t piece) {
    // The longer file sets the number of rounds. With 20000 and 33000 bytes in pieces of 1000,
    // both files are written in rounds 1 to 20 and the second one alone in rounds 21 to 33.
    for (std::size_t at = 0; at < std::max(da.size(), db.size()); at += piece) {
        // The pairs hold pointers because an initializer list copies its elements, and the writes
        // must reach the caller's own file states.
        for (auto [f, d] : {std::pair{&a, &da}, std::pair{&b, &db}}) {
            if (at >= d->size()) continue;
            // The last piece is cut to what is left: 25000 bytes in pieces of 700 make 35 full
            // pieces, 24500 bytes, and one of 500.
            const auto n = static_cast<std::uint32_t>(std::min(piece, d->size() - at));
            // A failed ASSERT here returns from this helper alone; the test goes on, and its later
            // comparison of the contents fails as well.
            ASSERT_EQ(file_write(*f, d->data() + at, n), n);
        }
    }
}

// The file is read by mtools and not by the engine, so an error that the engine makes alike in
// writing and reading still shows. The final dash sends the bytes to standard output, where they
// are captured.
std::string mcopy_out(const std::filesystem::path& image, const std::string& inside) {
    const CommandResult r = run_command("mcopy -n -i " + shell_quote(image.string()) + " ::" + inside + " -");
    EXPECT_EQ(r.status, 0) << r.output;
    return r.output;
}

}  // namespace

TEST(VolumeObjects, TwoImagesMountedAtOnceStayApart) {
    // The two sizes differ, 32 MiB and 64 MiB, so geometry shared between the volumes by mistake
    // would not fit both.
    OwnVolume a(65536);
    OwnVolume b(131072);
    for (VolumeState* v : {&a.v, &b.v}) {
        ASSERT_EQ(dir_make(*v, "\\LOGS"), FS_OK);
        ASSERT_EQ(file_create(*v, "\\LOGS\\day.txt"), FS_OK);
    }
    ASSERT_EQ(file_create(a.v, "\\only-a.txt"), FS_OK);
    OpenFile fa;
    OpenFile fb;
    ASSERT_EQ(file_open(a.v, fa.state, fa.window, "\\LOGS\\day.txt"), FS_OK);
    ASSERT_EQ(file_open(b.v, fb.state, fb.window, "\\LOGS\\day.txt"), FS_OK);
    const auto da = pattern_bytes(20000, 1);
    const auto db = pattern_bytes(33000, 2);
    // A piece of 1000 bytes is no multiple of the 512-byte sector, so the turn passes from one
    // file to the other in the middle of a sector.
    write_interleaved(fa.state, da, fb.state, db, 1000);

    // The current folder is the volume's own.
    ASSERT_EQ(dir_change(a.v, "\\LOGS", 0), FS_OK);
    EXPECT_STREQ(dir_current(a.v), "C:\\LOGS");
    EXPECT_STREQ(dir_current(b.v), "C:\\");
    EntryDetails details{};
    EXPECT_EQ(fs_stat(b.v, "\\only-a.txt", details), FS_ERR);
    EXPECT_EQ(fs_stat(a.v, "\\only-a.txt", details), FS_OK);
    EXPECT_EQ(read_whole(fa.state), da);
    EXPECT_EQ(read_whole(fb.state), db);
    // Both files are still open, and 20000 bytes end 32 bytes into a sector. The sync has to come
    // before the images are saved, or the tools below could miss what is still held in memory.
    ASSERT_EQ(file_sync(fa.state), FS_OK);
    ASSERT_EQ(file_sync(fb.state), FS_OK);

    TempDir dir;
    a.image.save(dir / "a.img");
    b.image.save(dir / "b.img");
    for (const char* name : {"a.img", "b.img"}) {
        const FsckReport fsck = fsck_image(dir / name);
        EXPECT_TRUE(fsck.clean) << name << "\n" << fsck.output;
    }
    EXPECT_EQ(mcopy_out(dir / "a.img", "/LOGS/day.txt"), std::string(da.begin(), da.end()));
    EXPECT_EQ(mcopy_out(dir / "b.img", "/LOGS/day.txt"), std::string(db.begin(), db.end()));
}

TEST(VolumeObjects, TwoPartitionsOfOneCardAtOnce) {
    constexpr std::uint32_t FIRST = 2048;
    constexpr std::uint32_t COUNT = 65536;
    MemoryImage card(FIRST + 2 * COUNT);
    std::uint8_t* mbr = card.sector(0);
    for (std::uint32_t i = 0; i < 2; ++i) {
        // The table of a master boot record starts at byte 446 with 16 bytes an entry, so the two
        // entries lie at 446 and 462. Byte 4 holds the type, byte 8 the first sector and byte 12
        // the count, both little-endian; the second partition starts at sector 67584.
        std::uint8_t* e = mbr + 446 + 16 * i;
        e[4] = 0x06;
        store_le32(e + 8, FIRST + i * COUNT);
        store_le32(e + 12, COUNT);
    }
    mbr[510] = 0x55;
    mbr[511] = 0xAA;
    const SectorPort& port = card.port();
    std::array<VolumeState, 2> volumes{};
    std::array<OpenFile, 2> files;
    for (std::uint8_t i = 0; i < 2; ++i) {
        VolumeState& v = volumes[i];
        disk_attach_port(v, &port);
        // The volume is confined to its partition before the format, whose request gives the
        // partition's length and not its place on the card. Both volumes go through the same port.
        ASSERT_EQ(disk_use_partition(v, i), FS_OK);
        ASSERT_EQ(vol_format(v, FormatRequest{COUNT, 0, i == 0 ? "FIRST" : "SECOND", i}), FS_OK);
        ASSERT_EQ(fs_init(v), FS_OK);
        ASSERT_EQ(file_create(v, "\\data.bin"), FS_OK);
        ASSERT_EQ(file_open(v, files[i].state, files[i].window, "\\data.bin"), FS_OK);
    }
    const auto d0 = pattern_bytes(40000, 3);
    const auto d1 = pattern_bytes(25000, 4);
    write_interleaved(files[0].state, d0, files[1].state, d1, 700);
    EXPECT_EQ(read_whole(files[0].state), d0);
    EXPECT_EQ(read_whole(files[1].state), d1);
    for (OpenFile& f : files) ASSERT_EQ(file_sync(f.state), FS_OK);

    TempDir dir;
    for (std::uint32_t i = 0; i < 2; ++i) {
        // A partition cut out of the card is a complete volume image that starts at its own boot
        // sector, so the tools need no offset. The second round overwrites the first round's file.
        const std::uint8_t* first = card.sector(FIRST + i * COUNT);
        write_host_file(dir / "part.img", std::vector<std::uint8_t>(first, first + std::size_t{COUNT} * SECTOR_SIZE));
        const FsckReport fsck = fsck_image(dir / "part.img");
        EXPECT_TRUE(fsck.clean) << "partition " << i << "\n" << fsck.output;
        const auto& d = i == 0 ? d0 : d1;
        EXPECT_EQ(mcopy_out(dir / "part.img", "/data.bin"), std::string(d.begin(), d.end()));
    }
}

TEST(VolumeObjects, EightFilesOpenAtOnceWrittenInTurns) {
    OwnVolume own(65536);
    constexpr std::size_t FILES = 8;
    std::array<OpenFile, FILES> files;
    std::array<std::vector<std::uint8_t>, FILES> data;
    for (std::size_t i = 0; i < FILES; ++i) {
        // The spaces and the eleven characters before the dot do not fit an 8.3 name, so these
        // files need long names as well.
        const std::string path = "\\file number " + std::to_string(i) + ".dat";
        ASSERT_EQ(file_create(own.v, path.c_str()), FS_OK);
        ASSERT_EQ(file_open(own.v, files[i].state, files[i].window, path.c_str()), FS_OK) << path;
        data[i] = pattern_bytes(3000 + 977 * i, static_cast<std::uint8_t>(i));
    }
    // Sizes grow with the index, from 3000 to 9839 bytes, so the last file sets the number of
    // rounds and the shorter ones drop out one after another.
    for (std::size_t at = 0; at < data[FILES - 1].size(); at += 333) {
        for (std::size_t i = 0; i < FILES; ++i) {
            if (at >= data[i].size()) continue;
            const auto n = static_cast<std::uint32_t>(std::min<std::size_t>(333, data[i].size() - at));
            ASSERT_EQ(file_write(files[i].state, data[i].data() + at, n), n);
        }
    }
    for (std::size_t i = 0; i < FILES; ++i) EXPECT_EQ(read_whole(files[i].state), data[i]) << i;
    // One call on the volume stands in for a sync of each file; all eight are still open when the
    // image is saved.
    ASSERT_EQ(vol_sync(own.v), FS_OK);
    TempDir dir;
    own.image.save(dir / "eight.img");
    const FsckReport fsck = fsck_image(dir / "eight.img");
    EXPECT_TRUE(fsck.clean) << fsck.output;
}

TEST(VolumeObjects, AReaderSeesTheWritersBytesAndSizeAtOnce) {
    OwnVolume own(65536);
    ASSERT_EQ(file_create(own.v, "\\shared.txt"), FS_OK);
    OpenFile writer;
    OpenFile reader;
    ASSERT_EQ(file_open(own.v, writer.state, writer.window, "\\shared.txt"), FS_OK);
    const auto first = pattern_bytes(1500, 5);
    ASSERT_EQ(file_write(writer.state, first.data(), 1500), 1500u);
    // No sync is called between the write and this open, so the reader depends on the engine to
    // know of the 1500 new bytes.
    ASSERT_EQ(file_open(own.v, reader.state, reader.window, "\\shared.txt"), FS_OK);
    EXPECT_EQ(file_write(reader.state, first.data(), 1), 0u) << "a second open is read-only";

    // Overwriting bytes 0-9 after the reader loaded them.
    std::array<std::uint8_t, 10> got{};
    ASSERT_EQ(file_read(reader.state, got.data(), 10), 10u);
    const std::array<std::uint8_t, 10> patch{'o', 'v', 'e', 'r', 'w', 'r', 'i', 't', 't', 'n'};
    ASSERT_EQ(file_seek(writer.state, 0, 0), FS_OK);
    ASSERT_EQ(file_write(writer.state, patch.data(), 10), 10u);
    // The first read left the reader at byte 10. It goes back over bytes it has already loaded,
    // where a stale copy in its own window would show.
    ASSERT_EQ(file_seek(reader.state, 0, 0), FS_OK);
    ASSERT_EQ(file_read(reader.state, got.data(), 10), 10u);
    EXPECT_EQ(got, patch);

    // Appending: the reader's size follows, and the new bytes read.
    ASSERT_EQ(file_seek(writer.state, 0, 2), FS_OK);
    const auto more = pattern_bytes(2000, 6);
    ASSERT_EQ(file_write(writer.state, more.data(), 2000), 2000u);
    std::uint32_t size = 0;
    ASSERT_EQ(file_size(reader.state, size), FS_OK);
    EXPECT_EQ(size, 3500u);
    std::vector<std::uint8_t> tail(2000);
    // Byte 1500 lies 476 bytes into the third sector, so the first sector read here holds both old
    // and appended bytes.
    ASSERT_EQ(file_seek(reader.state, 1500, 0), FS_OK);
    ASSERT_EQ(file_read(reader.state, tail.data(), 2000), 2000u);
    EXPECT_EQ(tail, more);

    // An open file is neither deleted, renamed nor moved.
    EXPECT_EQ(file_delete(own.v, "\\shared.txt"), FS_ERR);
    EXPECT_EQ(file_rename(own.v, "\\shared.txt", "\\other.txt"), FS_ERR);
    EXPECT_EQ(fs_move(own.v, "\\shared.txt", "\\other.txt"), FS_ERR);
}

TEST(VolumeObjects, ASearchAtEveryStepLeavesTheWalkWhole) {
    OwnVolume own(65536);
    // Folders come before what they hold, since each entry is made in a folder that must already
    // exist. A dot in the path marks a file.
    for (const char* path : {"\\A", "\\A\\one.txt", "\\A\\B", "\\A\\B\\two.txt", "\\three.txt"}) {
        const bool folder = std::string(path).find('.') == std::string::npos;
        ASSERT_EQ(folder ? dir_make(own.v, path) : file_create(own.v, path), FS_OK) << path;
    }
    auto walk_all = [&](bool search) {
        std::vector<std::string> seen;
        WalkState walk;
        std::array<char, ENTRY_TEXT_BYTES> text{};
        std::array<char, ENTRY_TEXT_BYTES> found_text{};
        std::uint8_t attr = 0;
        // The first call passes 0 to start the walk and the later ones pass 1 to go on from the
        // place kept in the walk state.
        for (std::uint8_t resume = 0; walk_next(own.v, walk, text, resume, attr) == FS_OK; resume = 1) {
            seen.emplace_back(text.data());
            // The break leaves 51 entries in the list, so a walk in a loop fails the count of 5
            // instead of hanging the test.
            if (seen.size() > 50) break;  // a walk that never ends
            if (search) {
                // The array is built anew at each step, so every search starts from the same text.
                char name[] = "two.txt";
                EXPECT_EQ(file_find(own.v, name, 1, found_text), FS_OK);
                EXPECT_STRCASEEQ(found_text.data(), "C:\\A\\B\\two.txt");
            }
        }
        return seen;
    };
    const std::vector<std::string> plain = walk_all(false);
    EXPECT_EQ(plain.size(), 5u);
    // Comparing the whole lists also catches an entry that is skipped, repeated or out of order,
    // which a count could miss.
    EXPECT_EQ(walk_all(true), plain);
}

// The programs' walk and search are two walks as well.
TEST(VolumeObjects, TheProgramsSearchLeavesTheirWalkWhole) {
    // These calls take neither a volume nor a walk state, so the place in the walk is kept outside
    // the caller, and the search between the steps must not move it.
    ProgramsImage image;
    format_and_mount(image);
    for (const char* path : {"\\A", "\\A\\ONE.TXT", "\\A\\B", "\\A\\B\\TWO.TXT", "\\THREE.TXT"}) {
        const bool folder = std::string(path).find('.') == std::string::npos;
        ASSERT_EQ(folder ? dir_make(path) : file_create(path), FS_OK) << path;
    }
    std::array<char, ENTRY_TEXT_BYTES> text{};
    std::array<char, ENTRY_TEXT_BYTES> found_text{};
    std::uint8_t attr = 0;
    std::size_t steps = 0;
    for (std::uint8_t resume = 0; walk_next(text, resume, attr) == FS_OK && steps <= 50; resume = 1) {
        ++steps;
        char name[] = "TWO.TXT";
        EXPECT_EQ(file_find(name, 1, found_text), FS_OK);
    }
    EXPECT_EQ(steps, 5u);
}
