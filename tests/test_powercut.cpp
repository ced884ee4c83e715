// Power cut at every write: the workload is run once to count its sector
// writes W, then once for every k from 0 to W with the power cut after k
// writes. Each image the cut leaves must mount, be walked and read to the
// end, keep every settled file, and pass fsck.fat but for the damage a cut
// cannot avoid (see fsck_complaints).
#include <gtest/gtest.h>

#include <cstdio>
#include <set>

#include "fault_workload.h"

namespace fat16::test {
namespace {

using fault::Geometry;
using fault::Model;
using fault::Step;
using fault::Template;

// The sweep runs in shards (k modulo SHARDS) so that the test command can
// run them side by side.
constexpr std::uint32_t SHARDS = 4;

struct Param {
    Geometry geometry;
    std::uint32_t shard;
};

class PowerCut : public ::testing::TestWithParam<Param> {};

TEST_P(PowerCut, EveryCutLeavesAVolumeThatLosesNothingSettled) {
    const Param param = GetParam();
    TempDir tmp;
    const Template t = fault::make_template(param.geometry, tmp);
    const std::vector<Step> steps = fault::workload_for(param.geometry, t);

    const fault::Baseline base = fault::run_baseline(steps, t);
    ASSERT_EQ(base.failure, "");

    fault::Checker checker{tmp, base.used, {}, 0};
    std::uint32_t cuts = 0, failures = 0;
    for (std::uint64_t k = param.shard; k <= base.writes; k += SHARDS) {
        MemoryImage image(t.sectors);
        fault::install(image, t);
        TestDevice& dev = image.device();
        dev.power_cut_after = k;
        const fault::RunResult r = fault::run_workload(steps, dev, k, false);
        // The step that made write k + 1, if any, was cut short; nothing after it ran.
        const bool cut_inside = dev.writes > k;
        const std::size_t open = cut_inside ? r.steps_run - 1 : steps.size();
        Model settled;
        for (std::size_t i = 0; i < open; ++i) settled.apply(steps[i]);
        const Step* open_step = cut_inside ? &steps[open] : nullptr;

        dev.power_cut_after = std::numeric_limits<std::uint64_t>::max();  // the power comes back
        const auto faults = checker.check(image, settled, open_step, r.faults);
        ++cuts;
        if (!faults.empty() && ++failures <= 5) {
            ADD_FAILURE() << "cut after write " << k << " of " << base.writes << ", during "
                          << (open_step ? open_step->describe() : std::string("nothing")) << fault::join(faults);
        }
    }
    std::printf("power cut sweep shard %u: %llu writes, %u cuts, %u survived, %u fsck runs\n", param.shard,
                static_cast<unsigned long long>(base.writes), cuts, cuts - failures, checker.fsck_runs);
    EXPECT_EQ(failures, 0u);
}

std::vector<Param> all_params() {
    std::vector<Param> out;
    for (Geometry g : {Geometry::SmallClusters, Geometry::LibraryFormat}) {
        for (std::uint32_t s = 0; s < SHARDS; ++s) out.push_back({g, s});
    }
    return out;
}

INSTANTIATE_TEST_SUITE_P(Sweep, PowerCut, ::testing::ValuesIn(all_params()),
                         [](const ::testing::TestParamInfo<Param>& p) {
                             return std::string(p.param.geometry == Geometry::SmallClusters ? "SmallClusters"
                                                                                            : "LibraryFormat") +
                                    "_shard" + std::to_string(p.param.shard);
                         });

}  // namespace
}  // namespace fat16::test
