// Seek, read and write at the edges of the file and of the window.
// Compiled for both builds.
#include <gtest/gtest.h>

#include <vector>

#include "fat16.h"
#include "file.h"
#include "test_support.h"

using namespace fat16;
using namespace fat16::test;

namespace {

class FileSeek : public ::testing::Test {
protected:
    void SetUp() override { format_and_mount(image); }

    // A file holding `size` pattern bytes, open at position 0.
    TestFile& file_of(std::uint32_t size) {
        data = pattern_bytes(size);
        EXPECT_EQ(file_create(v, "A.BIN"), FS_OK);
        file.open(v, "A.BIN");
        EXPECT_EQ(file_write(file, data.data(), size), size);
        // Origin 0 can reach no position in an empty file, so the seek would fail; nothing was
        // written, so the position is still 0.
        if (size > 0) {
            EXPECT_EQ(file_seek(file, 0, 0), FS_OK);
        }
        return file;
    }

    TestVolume image;
    // A reference into `image`, which therefore has to be declared first: members are initialised
    // in the order of declaration.
    VolumeState& v = image.v;
    TestFile file;  // the one file_of opens
    std::vector<std::uint8_t> data;
};

TEST_F(FileSeek, OriginsReachWhatTheyAllow) {
    struct Case {
        std::uint32_t from;  // position before the seek
        std::int32_t offset;
        std::uint8_t origin;
        bool ok;
        std::uint32_t to;
    };
    constexpr std::uint32_t size = 1000;
    // With size 1000, origins 0 (start) and 1 (current position) reach 0 to 999, so 500 + 500 is
    // refused, and so is staying at 1000 with offset 0. Origin 2 counts from the end and takes
    // offsets from -1000 to 0, which makes it the way to position 1000. INT32_MIN is an edge of
    // its own because its negation does not fit in 32 signed bits. A refused seek leaves the
    // position alone, so there `to` equals `from`.
    const Case cases[] = {
        {5, 0, 0, true, 0},          {5, 999, 0, true, 999},
        {5, 1000, 0, false, 5},      {5, -1, 0, false, 5},
        {500, 100, 1, true, 600},    {500, -500, 1, true, 0},
        {500, -501, 1, false, 500},  {500, 499, 1, true, 999},
        {500, 500, 1, false, 500},   {5, 0, 2, true, 1000},
        {5, -1000, 2, true, 0},      {5, -1001, 2, false, 5},
        {5, 1, 2, false, 5},         {5, INT32_MIN, 2, false, 5},
        {5, 0, 3, false, 5},         {1000, 0, 1, false, 1000},
    };
    TestFile& slot = file_of(size);
    for (const Case& c : cases) {
        // Setting the position directly gives any start, 1000 included, without relying on the
        // seek under test. The window then has to be loaded to match, and that must succeed at the
        // end of the file too.
        slot.position = c.from;
        ASSERT_EQ(file_load_window(slot), FS_OK);
        EXPECT_EQ(file_seek(slot, c.offset, c.origin), c.ok ? FS_OK : FS_ERR)
            << c.from << " " << c.offset << " origin " << int{c.origin};
        EXPECT_EQ(slot.position, c.to) << c.from << " " << c.offset << " origin " << int{c.origin};
    }
}

TEST_F(FileSeek, EmptyFileAllowsOnlyTheEnd) {
    TestFile& slot = file_of(0);
    // Position 0 is already the end here and not below the size, so origins 0 and 1 refuse it just
    // as they refuse 1000 in a file of 1000 bytes.
    EXPECT_EQ(file_seek(slot, 0, 0), FS_ERR);
    EXPECT_EQ(file_seek(slot, 0, 1), FS_ERR);
    EXPECT_EQ(file_seek(slot, 0, 2), FS_OK);
    std::uint8_t byte = 0;
    EXPECT_EQ(file_read(slot, &byte, 1), 0u);
}

TEST_F(FileSeek, ReadStopsAtTheEnd) {
    TestFile& slot = file_of(700);
    // The filler shows up a read that stores more than it counts: 700 - 600 leaves 100 bytes, so
    // got[100] has to stay 0xAA.
    std::vector<std::uint8_t> got(1000, 0xAA);
    ASSERT_EQ(file_seek(slot, 600, 0), FS_OK);
    EXPECT_EQ(file_read(slot, got.data(), 1000), 100u);
    EXPECT_TRUE(std::equal(data.begin() + 600, data.end(), got.begin()));
    EXPECT_EQ(got[100], 0xAA);
    EXPECT_EQ(slot.position, 700u);
    EXPECT_EQ(file_read(slot, got.data(), 1000), 0u);
}

TEST_F(FileSeek, SeekToTheEndThenWriteAppends) {
    TestFile& slot = file_of(1234);
    const std::vector<std::uint8_t> more = pattern_bytes(3000, 9);
    ASSERT_EQ(file_seek(slot, 0, 2), FS_OK);
    ASSERT_EQ(file_write(slot, more.data(), 3000), 3000u);
    data.insert(data.end(), more.begin(), more.end());
    ASSERT_EQ(file_close(slot), FS_OK);
    TestFile again;
    again.open(v, "A.BIN");
    std::vector<std::uint8_t> got(5000);
    EXPECT_EQ(file_read(again, got.data(), 5000), 4234u);
    got.resize(4234);
    EXPECT_EQ(got, data);
}

// Overwriting inside the file changes only the bytes written, and the size
// only when the write runs past the old end.
TEST_F(FileSeek, OverwriteInPlace) {
    const std::uint32_t size = 3 * test_window_bytes();
    TestFile& slot = file_of(size);
    const std::vector<std::uint8_t> patch = pattern_bytes(test_window_bytes() + 100, 5);
    // With W for the window size, this write runs from W - 50 up to 2W + 50: the last 50 bytes of
    // the first window, the whole second one and the first 50 bytes of the third.
    ASSERT_EQ(file_seek(slot, test_window_bytes() - 50, 0), FS_OK);
    ASSERT_EQ(file_write(slot, patch.data(), test_window_bytes() + 100), test_window_bytes() + 100);
    std::copy(patch.begin(), patch.end(), data.begin() + (test_window_bytes() - 50));
    EXPECT_EQ(slot.size, size);
    // Ten of these 20 bytes replace the last ten of the file and the other ten extend it, so the
    // size read back below is 3W + 10.
    ASSERT_EQ(file_seek(slot, size - 10, 0), FS_OK);
    ASSERT_EQ(file_write(slot, patch.data(), 20), 20u);
    std::copy(patch.begin(), patch.begin() + 10, data.begin() + (size - 10));
    data.insert(data.end(), patch.begin() + 10, patch.begin() + 20);
    ASSERT_EQ(file_close(slot), FS_OK);
    TestFile again;
    again.open(v, "A.BIN");
    std::vector<std::uint8_t> got(size + 100);
    ASSERT_EQ(file_read(again, got.data(), size + 100), size + 10);
    got.resize(size + 10);
    EXPECT_EQ(got, data);
}

// A write ending on a window boundary leaves the position there; the next
// read or write loads the following window first.
TEST_F(FileSeek, WriteEndingOnAWindowBoundary) {
    const std::vector<std::uint8_t> a = pattern_bytes(2 * test_window_bytes(), 1);
    EXPECT_EQ(file_create(v, "A.BIN"), FS_OK);
    TestFile slot;
    slot.open(v, "A.BIN");
    ASSERT_EQ(file_write(slot, a.data(), test_window_bytes()), test_window_bytes());
    EXPECT_EQ(slot.position, test_window_bytes());
    ASSERT_EQ(file_write(slot, a.data() + test_window_bytes(), test_window_bytes()), test_window_bytes());
    EXPECT_EQ(slot.position, 2 * test_window_bytes());
    // The two bytes lie on either side of the first window boundary, so one read has to change
    // windows between them.
    ASSERT_EQ(file_seek(slot, test_window_bytes() - 1, 0), FS_OK);
    std::uint8_t two[2] = {};
    EXPECT_EQ(file_read(slot, two, 2), 2u);
    EXPECT_EQ(two[0], a[test_window_bytes() - 1]);
    EXPECT_EQ(two[1], a[test_window_bytes()]);
}

TEST_F(FileSeek, ExerciserChunks) {
    TestFile& slot = file_of(0);
    const std::vector<std::uint8_t> a = pattern_bytes(40000, 4);
    ASSERT_EQ(file_write(slot, a.data(), 40000), 40000u);
    ASSERT_EQ(file_close(slot), FS_OK);
    TestFile again;
    again.open(v, "A.BIN");
    // 40000 bytes are 78 sectors and 64 bytes, so the read asking for 50000 has to stop inside a
    // sector.
    std::vector<std::uint8_t> got(50000);
    EXPECT_EQ(file_read(again, got.data(), 50000), 40000u);
    got.resize(40000);
    EXPECT_EQ(got, a);
    EXPECT_EQ(file_read(again, got.data(), 50000), 0u);
}

}  // namespace
