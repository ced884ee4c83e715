// The quickmint build's formatter: eight sectors a cluster, formatted
// whenever the signature is missing, announced on the console.
#include <gtest/gtest.h>

#include <cstring>

#include "console.h"
#include "test_support.h"
#include "volume.h"

using namespace fat16;
using namespace fat16::test;

namespace {

TEST(QuickFormatter, FormatsBlankImagesWithEightSectorClusters) {
    TestVolume image;
    VolumeState& v = image.v;
    testing::internal::CaptureStdout();
    ASSERT_EQ(vol_format_if_blank(v, print_start_event), FS_OK);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "\nauto format\n");
    // Byte 13 of the boot sector holds the sectors per cluster.
    EXPECT_EQ(image.sector(0)[13], 8);
    ASSERT_EQ(fs_init(v, test_mount_options()), FS_OK);
    EXPECT_EQ(v.cluster_count, 60343u);
    std::uint32_t capacity = 0, free_space = 0;
    // Drops the transfers made by formatting and mounting, so the read count below is that of
    // vol_get_info alone.
    image.reset_counts();
    ASSERT_EQ(vol_get_info(v, 'c', capacity, free_space), FS_OK);
    EXPECT_EQ(capacity, 483328u);
    // Counted in sectors: all 60343 clusters are free, and 60343 * 8 = 482744.
    EXPECT_EQ(free_space, 482744u);
    // One pass over one table copy: 60343 entries plus the two reserved ones, 256 to a sector,
    // round up to 236.
    EXPECT_EQ(image.total_reads(), 236u);

    // The volume now carries a signature, so a second call must neither announce nor write
    // anything.
    testing::internal::CaptureStdout();
    image.reset_counts();
    ASSERT_EQ(vol_format_if_blank(v, print_start_event), FS_OK);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(image.total_writes(), 0u);
}

}  // namespace
