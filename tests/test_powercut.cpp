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

// A cut between the slot writes of a long name leaves slots that no alias
// closes. The next entry made in that folder lands right behind them and
// must keep its own name: a reader that took every run of long-name slots
// for the name of the entry after it renamed that entry.
TEST(PowerCutLongName, LeftOverSlotsDoNotNameTheNextEntry) {
    TempDir tmp;
    const fault::Template t = fault::make_template(Geometry::SmallClusters, tmp);
    const char* cut_name = "C:\\a long name cut short by the power.txt";  // four slots and an alias
    std::uint64_t writes = 0;
    {
        TestVolume image(t.sectors);
        VolumeState& v = image.v;
        fault::install(image, t);
        ASSERT_EQ(file_create(v, cut_name), FS_OK);
        writes = image.total_writes();
    }
    for (std::uint64_t k = 0; k < writes; ++k) {
        TestVolume image(t.sectors);
        VolumeState& v = image.v;
        fault::install(image, t);
        image.device().power_cut_after = k;
        file_create(v, cut_name);
        image.device().power_cut_after = std::numeric_limits<std::uint64_t>::max();
        ASSERT_EQ(fs_init(v, test_mount_options()), FS_OK);
        for (const char* next : {"C:\\NEXT.TXT", "C:\\the next long name.txt"}) {
            ASSERT_EQ(file_create(v, next), FS_OK) << "cut after write " << k << ": " << next;
            TestFile slot;
            EXPECT_EQ(slot.open(v, next), FS_OK) << "cut after write " << k << ": " << next << " is not found by its name";
            if (slot.is_open()) file_close(slot);
        }
    }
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
