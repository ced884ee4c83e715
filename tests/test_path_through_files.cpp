// A file is never read as a folder: a file whose bytes look like directory
// entries must not let any operation reach entries that are not there.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "dir.h"
#include "file.h"
#include "test_support.h"

namespace fat16::test {
namespace {

// Plants regular files whose contents are laid out as directory entries, then aims path-taking
// operations through them and compares the volume image with a copy taken beforehand. write_file
// stores bytes with the driver's own create, open, write and close calls and returns the first
// cluster, which the fixture uses to point forged entries at a real file's data. It reports
// failure by throwing, since it returns a value and gtest's ASSERT macros need a void function.
std::uint32_t write_file(VolumeState& v, const char* path, const std::vector<std::uint8_t>& bytes) {
    if (file_create(v, path) != FS_OK) throw std::runtime_error(std::string("cannot create ") + path);
    TestFile slot;
    if (slot.open(v, path) != FS_OK) throw std::runtime_error(std::string("cannot open ") + path);
    const auto put = file_write(slot, bytes.data(), static_cast<std::uint32_t>(bytes.size()));
    file_close(slot);
    if (put != bytes.size()) throw std::runtime_error(std::string("short write to ") + path);
    if (path_resolve(v, path, Kind::FILE) != FS_OK) throw std::runtime_error(std::string("cannot find ") + path);
    return v.found.first_cluster;
}

// A 32-byte short entry naming `name83` (11 bytes), as a folder would hold it.
void put_entry(std::vector<std::uint8_t>& bytes, std::size_t at, const char* name83, std::uint8_t attr,
               std::uint32_t cluster, std::uint32_t size) {
    // Copies 11 bytes unchecked, so name83 must be space-padded without a dot, and bytes must
    // extend to at least at + 32.
    std::memcpy(bytes.data() + at, name83, 11);
    bytes[at + 11] = attr;
    bytes[at + 26] = static_cast<std::uint8_t>(cluster);
    bytes[at + 27] = static_cast<std::uint8_t>(cluster >> 8);
    // Little-endian: a size of 3000 (0x0BB8) is stored as B8 0B 00 00.
    for (int i = 0; i < 4; ++i) bytes[at + 28 + i] = static_cast<std::uint8_t>(size >> (8 * i));
}

class FileAsFolder : public ::testing::Test {
protected:
    void SetUp() override {
        format_and_mount(image);
        // Written first because the forged entries below need its cluster number.
        victim_cluster = write_file(v, "C:\\VICTIM.TXT", pattern_bytes(3000, 5));
        ASSERT_EQ(dir_make(v, "C:\\SUB"), FS_OK);
        // "DATA" and "SUB\LONG FILE NAME" hold what a folder would: ".", "..",
        // an entry on the real VICTIM.TXT's clusters and a fake folder.
        std::vector<std::uint8_t> fake(SECTOR_SIZE, 0);
        put_entry(fake, 0, ".          ", ATTR_DIRECTORY, 0, 0);
        put_entry(fake, 32, "..         ", ATTR_DIRECTORY, 0, 0);
        put_entry(fake, 64, "VICTIM  TXT", ATTR_ARCHIVE, victim_cluster, 3000);
        // Bytes from 128 on stay zero, and a zero first name byte ends a FAT directory, so a scan
        // of this sector would meet just these four entries.
        put_entry(fake, 96, "INNER      ", ATTR_DIRECTORY, victim_cluster, 0);
        write_file(v, "C:\\DATA", fake);
        write_file(v, "C:\\SUB\\LONG FILE NAME", fake);
        // Taken last, so any later difference comes from the test body and not from the setup.
        snapshot.assign(image.data(), image.data() + image.size());
    }

    bool image_unchanged() { return std::memcmp(snapshot.data(), image.data(), image.size()) == 0; }

    TestVolume image;
    // Bound to a member of image, so image has to stay declared before it.
    VolumeState& v = image.v;
    std::uint32_t victim_cluster = 0;
    std::vector<std::uint8_t> snapshot;
};

TEST_F(FileAsFolder, NoOperationGoesThroughAFile) {
    const std::vector<std::string> through = {"C:\\DATA", "DATA", "\\DATA", "C:\\SUB\\LONG FILE NAME",
                                              "SUB\\long file name"};
    for (const std::string& base : through) {
        SCOPED_TRACE(base);
        const std::string victim = base + "\\VICTIM.TXT";
        const std::string inner = base + "\\INNER";
        EXPECT_EQ(TestFile().open(v, victim.c_str()), FS_ERR);
        EXPECT_NE(file_delete(v, victim.c_str()), FS_OK);
        EXPECT_NE(file_rename(v, victim.c_str(), "STOLEN.TXT"), FS_OK);
        EXPECT_NE(file_create(v, (base + "\\NEW.TXT").c_str()), FS_OK);
        EXPECT_NE(dir_make(v, (base + "\\NEWDIR").c_str()), FS_OK);
        EXPECT_NE(dir_remove(v, inner.c_str()), FS_OK);
        EXPECT_NE(dir_change(v, base.c_str(), 0), FS_OK);
        EXPECT_NE(dir_change(v, inner.c_str(), 0), FS_OK);
        // The relative bases only name the root's entries while the current directory is the root,
        // so a refused dir_change must leave it there.
        EXPECT_STREQ(v.cwd_path.data(), "C:\\");
        EXPECT_EQ(v.cwd_in_subdir, 0);
        EXPECT_NE(path_resolve(v, inner.c_str(), Kind::DIR), FS_OK);
    }
    EXPECT_TRUE(image_unchanged());

    // The real file is whole and the walk lists the two files as files only.
    TestFile slot;
    ASSERT_EQ(slot.open(v, "C:\\VICTIM.TXT"), FS_OK);
    // Larger than the file, so the read must stop at the recorded size: 4000 requested, 3000
    // returned.
    std::vector<std::uint8_t> back(4000);
    EXPECT_EQ(file_read(slot, back.data(), 4000), 3000u);
    back.resize(3000);
    EXPECT_EQ(back, pattern_bytes(3000, 5));
    file_close(slot);

    std::array<char, ENTRY_TEXT_BYTES> text{};
    std::uint8_t attr = 0;
    std::vector<std::string> walked;
    WalkState walk;
    // Any status but FS_OK ends the loop; a walk that stops early shows up as a shorter list
    // below.
    for (std::uint8_t resume = 0; walk_next(v, walk, text, resume, attr) == FS_OK; resume = 1) walked.emplace_back(text.data());
    // Depth-first order: SUB's content precedes DATA. Descending into DATA would add paths such as
    // C:\DATA\VICTIM.TXT.
    EXPECT_EQ(walked, (std::vector<std::string>{"C:\\VICTIM.TXT", "C:\\SUB", "C:\\SUB\\LONG FILE NAME",
                                                "C:\\DATA"}));
}

}  // namespace
}  // namespace fat16::test
