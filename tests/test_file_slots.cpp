// Open-file slots: opening, closing, the read-only second opening, and slot
// numbers that name no slot.
#include <gtest/gtest.h>

#include <vector>

#include "dir.h"
#include "fat16.h"
#include "file.h"
#include "test_support.h"

using namespace fat16;
using namespace fat16::test;

namespace {

class FileSlots : public ::testing::Test {
protected:
    void SetUp() override { format_and_mount(image); }

    std::uint8_t create_and_open(const char* path) {
        EXPECT_EQ(file_create(path), FS_OK);
        return file_open(path);
    }

    ProgramsImage image;
};

TEST_F(FileSlots, SecondOpeningOfAFileIsReadOnly) {
    const std::vector<std::uint8_t> data = pattern_bytes(1000);
    const std::uint8_t writer = create_and_open("A.TXT");
    ASSERT_EQ(writer, 0);
    ASSERT_EQ(file_write(writer, data.data(), 1000), 1000u);

    const std::uint8_t reader = file_open("A.TXT");
    ASSERT_EQ(reader, 1);
    EXPECT_EQ(file_write(reader, data.data(), 10), 0u);
    std::vector<std::uint8_t> got(1000);
    EXPECT_EQ(file_read(reader, got.data(), 1000), 1000u);
    EXPECT_EQ(got, data);

    // Closing the writer does not make the reader writable.
    EXPECT_EQ(file_close(writer), FS_OK);
    EXPECT_EQ(file_seek(reader, 0, 0), FS_OK);
    EXPECT_EQ(file_write(reader, data.data(), 10), 0u);
}

// Files are told apart by their directory entries: two empty files (both
// without a cluster) are two files, and both may be written.
TEST_F(FileSlots, TwoEmptyFilesAreBothWritable) {
    const std::uint8_t a = create_and_open("A.TXT");
    const std::uint8_t b = create_and_open("B.TXT");
    ASSERT_NE(a, NO_SLOT);
    ASSERT_NE(b, NO_SLOT);
    const std::uint8_t byte = 'x';
    EXPECT_EQ(file_write(b, &byte, 1), 1u);
    EXPECT_EQ(file_write(a, &byte, 1), 1u);
    EXPECT_TRUE(file_is_open(vol(), program_file(a).entry_sector, program_file(a).entry_offset));
    EXPECT_FALSE(file_is_open(vol(), program_file(a).entry_sector, program_file(a).entry_offset, &program_file(a)));
}

TEST_F(FileSlots, ThirdOpenFailsUntilASlotIsFreed) {
    ASSERT_EQ(create_and_open("A.TXT"), 0);
    ASSERT_EQ(create_and_open("B.TXT"), 1);
    ASSERT_EQ(file_create("C.TXT"), FS_OK);
    EXPECT_EQ(file_open("C.TXT"), NO_SLOT);
    EXPECT_EQ(file_close(0), FS_OK);
    EXPECT_EQ(file_close(0), FS_ERR);
    EXPECT_EQ(file_open("C.TXT"), 0);
}

TEST_F(FileSlots, OpenFailsForPathsNamingNoFile) {
    ASSERT_EQ(file_create("A.TXT"), FS_OK);
    ASSERT_EQ(file_open("A.TXT"), 0);  // leaves A.TXT in the found entry
    ASSERT_EQ(file_close(0), FS_OK);
    for (const char* path : {"B.TXT", "C:\\", "\\", ""}) {
        EXPECT_EQ(file_open(path), NO_SLOT) << '"' << path << '"';
    }
    EXPECT_EQ((program_file(0).volume != nullptr ? 1 : 0), 0);
    EXPECT_EQ((program_file(1).volume != nullptr ? 1 : 0), 0);
}

// Slot numbers past the table (255 is what a failed open returns) are
// refused with each operation's failure value and touch nothing.
TEST_F(FileSlots, SlotNumbersPastTheTableAreRefused) {
    ASSERT_EQ(create_and_open("A.TXT"), 0);
    std::uint8_t buffer[16] = {};
    for (std::uint8_t slot : {std::uint8_t{2}, std::uint8_t{3}, std::uint8_t{128}, NO_SLOT}) {
        EXPECT_EQ(file_close(slot), FS_ERR);
        EXPECT_EQ(file_seek(slot, 0, 0), FS_ERR);
        EXPECT_EQ(file_read(slot, buffer, 16), 0u);
        EXPECT_EQ(file_write(slot, buffer, 16), 0u);
        std::uint32_t size = 0;
        EXPECT_EQ(file_size(slot, size), FS_NOT_OPEN);
    }
    // The same for a slot that is in the table but not open.
    EXPECT_EQ(file_read(1, buffer, 16), 0u);
    EXPECT_EQ(file_write(1, buffer, 16), 0u);
    EXPECT_EQ(file_seek(1, 0, 2), FS_ERR);
}

// Each write leaves the entry current; close itself writes nothing.
TEST_F(FileSlots, EntryIsCurrentAfterWritesAndCloseWritesNothing) {
    const std::vector<std::uint8_t> data = pattern_bytes(40000);
    const std::uint8_t slot = create_and_open("A.TXT");
    ASSERT_EQ(file_write(slot, data.data(), 40000), 40000u);
    const std::uint8_t* entry = image.sector(program_file(slot).entry_sector) + program_file(slot).entry_offset;
    EXPECT_EQ(entry[26] | entry[27] << 8, 2);
    EXPECT_EQ(entry[28] | entry[29] << 8 | entry[30] << 16, 40000);
    image.reset_counts();
    EXPECT_EQ(file_close(slot), FS_OK);
    EXPECT_EQ(image.total_writes() + image.total_reads(), 0u);

    const std::uint8_t again = file_open("A.TXT");
    std::vector<std::uint8_t> got(50000);
    EXPECT_EQ(file_read(again, got.data(), 50000), 40000u);
    got.resize(40000);
    EXPECT_EQ(got, data);
    EXPECT_EQ(file_read(again, got.data(), 50000), 0u);
}

}  // namespace

// The windows a program hands are whole sectors, at most 128 of them, and
// change only while both slots are closed; a refusal changes neither slot.
// A handed window of three sectors carries a file's bytes across its edges
// as the library's own does, and an empty span gives the slot its own back.
TEST_F(FileSlots, HandedWindowsAreWholeSectorsAndChangeOnlyWhileClosed) {
    std::vector<std::uint8_t> a(3 * SECTOR_SIZE), b(SECTOR_SIZE), odd(SECTOR_SIZE + 1), huge(129 * SECTOR_SIZE);
    EXPECT_EQ(fs_use_file_windows(odd, b), FS_ERR);
    EXPECT_EQ(fs_use_file_windows(a, huge), FS_ERR);

    const std::uint8_t slot = create_and_open("W.BIN");
    ASSERT_EQ(slot, 0);
    EXPECT_EQ(program_file(0).window.size(), SECTOR_SIZE) << "a refusal changes neither slot";
    EXPECT_EQ(fs_use_file_windows(a, b), FS_ERR);
    ASSERT_EQ(file_close(slot), FS_OK);
    ASSERT_EQ(fs_use_file_windows(a, b), FS_OK);

    const std::vector<std::uint8_t> data = pattern_bytes(7 * SECTOR_SIZE + 100, 9);
    const std::uint8_t writer = file_open("W.BIN");
    EXPECT_EQ(program_file(0).window.data(), a.data());
    EXPECT_EQ(program_file(0).window.size(), a.size());
    ASSERT_EQ(file_write(writer, data.data(), 1000), 1000u);
    ASSERT_EQ(file_write(writer, data.data() + 1000, data.size() - 1000), data.size() - 1000);
    ASSERT_EQ(file_close(writer), FS_OK);

    ASSERT_EQ(fs_use_file_windows({}, {}), FS_OK);
    const std::uint8_t reader = file_open("W.BIN");
    EXPECT_EQ(program_file(0).window.size(), SECTOR_SIZE);
    std::vector<std::uint8_t> got(data.size());
    EXPECT_EQ(file_read(reader, got.data(), got.size()), got.size());
    EXPECT_EQ(got, data);
}
