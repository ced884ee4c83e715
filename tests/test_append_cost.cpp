// Writing a file costs transfers in proportion to its size, even where every
// sector the file grows by needs a new cluster.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <vector>

#include "host_device.h"
#include "records.h"
#include "test_support.h"
#include "volume.h"

using namespace fat16;
using namespace fat16::test;

namespace {

// A volume of 512-byte clusters: 577 sectors before the data, then as many
// one-sector clusters as a FAT16 table allows.
constexpr std::uint32_t SMALL_CLUSTER_SECTORS = 577 + 65524;

TEST(AppendCost, TheSecondHalfOfAFileCostsWhatTheFirstDid) {
    TestVolume image(SMALL_CLUSTER_SECTORS);
    VolumeState& v = image.v;
    ASSERT_EQ(vol_format(v, vol_blank_format_request(SMALL_CLUSTER_SECTORS, 1)), FS_OK);
    ASSERT_EQ(fs_init(v, test_mount_options()), FS_OK);
    ASSERT_EQ(file_create(v, "BIG.BIN"), FS_OK);
    TestFile slot;
    ASSERT_EQ(slot.open(v, "BIG.BIN"), FS_OK);

    constexpr std::uint32_t HALF = 4000 * SECTOR_SIZE;
    const std::vector<std::uint8_t> data = pattern_bytes(2 * HALF, 3);
    std::uint64_t reads[2] = {}, writes[2] = {};
    for (int half = 0; half < 2; ++half) {
        image.reset_counts();
        for (std::uint32_t at = 0; at < HALF; at += 40000) {
            const std::uint32_t n = std::min<std::uint32_t>(40000, HALF - at);
            ASSERT_EQ(file_write(slot, data.data() + half * HALF + at, n), n);
        }
        reads[half] = image.total_reads();
        writes[half] = image.total_writes();
    }
    // A search or walk from the file's or the table's start would make the
    // second half cost several times the first.
    EXPECT_LE(reads[1], reads[0] + reads[0] / 4) << reads[0] << " then " << reads[1];
    EXPECT_LE(writes[1], writes[0] + writes[0] / 4) << writes[0] << " then " << writes[1];

    ASSERT_EQ(file_seek(slot, 0, 0), FS_OK);
    std::vector<std::uint8_t> back(2 * HALF);
    EXPECT_EQ(file_read(slot, back.data(), 2 * HALF), 2 * HALF);
    EXPECT_EQ(back, data);
    file_close(slot);
}

}  // namespace
