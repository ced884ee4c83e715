// Power cut at every write: the workload is run once to count its sector
// writes W, then once for every k from 0 to W with the power cut after k
// writes. Each image the cut leaves must mount, be walked and read to the
// end, keep every settled file, and pass fsck.fat but for the damage a cut
// cannot avoid (see fsck_complaints).
#include <gtest/gtest.h>

#include <cstdio>

#include "fault_workload.h"

namespace fat16::test {
namespace {

using fault::Geometry;

// The sweep runs in shards (k modulo SHARDS) so that the test command can
// run them side by side.
constexpr std::uint32_t SHARDS = 4;

struct Param {
    Geometry geometry;
    std::uint32_t shard;
};

class PowerCut : public ::testing::TestWithParam<Param> {};

TEST_P(PowerCut, EveryCutLeavesAVolumeThatLosesNothingSettled) {
    const Param p = GetParam();
    const fault::SweepReport rep = fault::sweep_power_cuts(p.geometry, p.shard, SHARDS);
    ASSERT_EQ(rep.baseline_failure, "");
    for (const auto& m : rep.messages) ADD_FAILURE() << m;
    std::printf("power cut sweep, shard %u of %u: %llu writes, %u cuts, %u survived, %u fsck.fat runs\n", p.shard,
                SHARDS, static_cast<unsigned long long>(rep.transfers), rep.runs, rep.runs - rep.failures,
                rep.fsck_runs);
    EXPECT_EQ(rep.failures, 0u);
}

std::vector<Param> all_params() {
    std::vector<Param> out;
    for (Geometry g : {Geometry::SmallClusters, Geometry::LibraryFormat}) {
        for (std::uint32_t s = 0; s < SHARDS; ++s) out.push_back({g, s});
    }
    return out;
}

std::string param_name(const ::testing::TestParamInfo<Param>& info) {
    return std::string(info.param.geometry == Geometry::SmallClusters ? "SmallClusters" : "LibraryFormat") +
           "_shard" + std::to_string(info.param.shard);
}

INSTANTIATE_TEST_SUITE_P(Sweep, PowerCut, ::testing::ValuesIn(all_params()), param_name);

}  // namespace
}  // namespace fat16::test
