// The power-cut sweep in the quick builder's build, whose file window holds
// ten sectors and whose formatter makes 4 KiB clusters: a write-back then
// spans two clusters and grows the chain in the middle of a window.
#include <gtest/gtest.h>

#include <cstdio>

#include "fault_workload.h"

namespace fat16::test {
namespace {

constexpr std::uint32_t SHARDS = 2;

class PowerCutQuickmint : public ::testing::TestWithParam<std::uint32_t> {};

TEST_P(PowerCutQuickmint, EveryCutLeavesAVolumeThatLosesNothingSettled) {
    const fault::SweepReport rep = fault::sweep_power_cuts(fault::Geometry::LibraryFormat, GetParam(), SHARDS);
    ASSERT_EQ(rep.baseline_failure, "");
    for (const auto& m : rep.messages) ADD_FAILURE() << m;
    std::printf("power cut sweep (ten-sector window), shard %u of %u: %llu writes, %u cuts, %u survived\n",
                GetParam(), SHARDS, static_cast<unsigned long long>(rep.transfers), rep.runs, rep.runs - rep.failures);
    EXPECT_EQ(rep.failures, 0u);
}

INSTANTIATE_TEST_SUITE_P(Sweep, PowerCutQuickmint, ::testing::Range(0u, SHARDS));

}  // namespace
}  // namespace fat16::test
