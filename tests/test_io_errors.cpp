// A failing transfer at every point of the workload: for every n, the n-th
// sector read (then the n-th sector write) fails once. The operation it
// falls in must report the failure (FS_ERR, 255 or a short count); the
// script gives up on what failed and carries on with the rest, and the
// image afterwards must hold up as after a power cut.
#include <gtest/gtest.h>

#include <cstdio>

#include "fault_workload.h"

namespace fat16::test {
namespace {

using fault::Geometry;
using fault::Model;
using fault::RunResult;
using fault::Step;
using fault::Template;

constexpr std::uint32_t SHARDS = 4;

struct Param {
    bool writes;  // fail the n-th write rather than the n-th read
    std::uint32_t shard;
};

class IoError : public ::testing::TestWithParam<Param> {};

TEST_P(IoError, EveryFailureIsReportedAndLosesNothingSettled) {
    const Param param = GetParam();
    TempDir tmp;
    const Template t = fault::make_template(Geometry::SmallClusters, tmp);
    const std::vector<Step> steps = fault::workload_for(Geometry::SmallClusters, t);
    const fault::Baseline base = fault::run_baseline(steps, t);
    ASSERT_EQ(base.failure, "");

    fault::Checker checker{tmp, base.used, {}, 0};
    const std::uint64_t transfers = param.writes ? base.writes : base.reads;
    std::uint32_t injected = 0, failures = 0;
    for (std::uint64_t n = 1 + param.shard; n <= transfers; n += SHARDS) {
        MemoryImage image(t.sectors);
        fault::install(image, t);
        TestDevice& dev = image.device();
        (param.writes ? dev.fail_write_at : dev.fail_read_at) = n;
        const RunResult r = fault::run_workload(steps, dev, std::nullopt, true);
        dev.fail_write_at = dev.fail_read_at = 0;
        ++injected;

        std::vector<std::string> faults = r.faults;
        Model settled;
        const Step* open_step = nullptr;
        for (std::size_t i = 0; i < r.status.size(); ++i) {
            if (r.status[i] == RunResult::Ok) settled.apply(steps[i]);
            if (r.status[i] == RunResult::Failed) {
                if (r.step_hit_fault[i]) open_step = &steps[i];
                else faults.push_back(steps[i].describe() + " fails although no transfer of it failed");
            }
        }
        faults = checker.check(image, settled, open_step, faults);
        if (!faults.empty() && ++failures <= 5) {
            ADD_FAILURE() << (param.writes ? "write " : "read ") << n << " of " << transfers << " fails, during "
                          << (open_step ? open_step->describe() : std::string("a step that reported success"))
                          << fault::join(faults);
        }
    }
    std::printf("i/o error sweep (%s) shard %u: %llu transfers, %u failures injected, %u survived, %u fsck runs\n",
                param.writes ? "writes" : "reads", param.shard, static_cast<unsigned long long>(transfers),
                injected, injected - failures, checker.fsck_runs);
    EXPECT_EQ(failures, 0u);
}

std::vector<Param> all_params() {
    std::vector<Param> out;
    for (bool w : {false, true}) {
        for (std::uint32_t s = 0; s < SHARDS; ++s) out.push_back({w, s});
    }
    return out;
}

INSTANTIATE_TEST_SUITE_P(Sweep, IoError, ::testing::ValuesIn(all_params()),
                         [](const ::testing::TestParamInfo<Param>& p) {
                             return std::string(p.param.writes ? "Write" : "Read") + "_shard" +
                                    std::to_string(p.param.shard);
                         });

}  // namespace
}  // namespace fat16::test
