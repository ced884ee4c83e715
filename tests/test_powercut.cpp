// Power cut at every write: the workload is run once to count its sector
// writes W, then once for every k from 0 to W with the power cut after k
// writes. Each image the cut leaves must mount, be walked and read to the
// end, keep every settled file, and pass fsck.fat but for the damage a cut
// cannot avoid (see fsck_complaints). The same sweep runs on a device whose
// volatile cache loses some of the writes made since the last sync.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <set>
#include <vector>

#include "fault_workload.h"

namespace fat16::test {
namespace {

using fault::Geometry;

// The sweep runs in shards (k modulo SHARDS) so that the test command can
// run them side by side.
constexpr std::uint32_t SHARDS = 4;

struct Param {
    Geometry geometry;
    fault::WriteCache cache;
    std::uint32_t shard;
};

class PowerCut : public ::testing::TestWithParam<Param> {};

TEST_P(PowerCut, EveryCutLeavesAVolumeThatLosesNothingSettled) {
    const Param p = GetParam();
    const fault::SweepReport rep = fault::sweep_power_cuts(p.geometry, p.shard, SHARDS, p.cache);
    ASSERT_EQ(rep.baseline_failure, "");
    for (const auto& m : rep.messages) ADD_FAILURE() << m;
    std::printf("power cut sweep%s, shard %u of %u: %llu writes, %u images checked, %u survived, %u fsck.fat runs\n",
                p.cache == fault::WriteCache::VOLATILE ? " behind a volatile cache" : "", p.shard, SHARDS,
                static_cast<unsigned long long>(rep.transfers), rep.runs, rep.runs - rep.failures, rep.fsck_runs);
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

// The volatile cache the sweeps cut behind: sector 1 is written three times,
// with a sync after the first, and sector 2 once between the other two, so
// what the two end with tells which pending writes survived.
struct Outcome {
    int sector1;  // the write (1 to 3) sector 1 ends with
    int sector2;  // 9 when its write survived, else 0
    auto operator<=>(const Outcome&) const = default;
};

Outcome cut_and_power_up(void (*power_up)(TestDevice&, std::uint64_t), std::uint64_t value) {
    MemoryImage image(8);
    TestDevice& dev = image.device();
    std::vector<PendingWrite> log(4);
    dev.volatile_log = log;
    const SectorPort port = image.port();
    std::array<std::uint8_t, SECTOR_SIZE> bytes{};
    auto write = [&](std::uint32_t sector, std::uint8_t fill) {
        bytes.fill(fill);
        EXPECT_EQ(port.write(port.context, bytes.data(), sector, 1), PORT_OK);
    };
    write(1, 1);
    EXPECT_EQ(port.sync(port.context), PORT_OK);
    write(1, 2);
    write(2, 9);
    write(1, 3);
    dev.power_cut_after = dev.writes;
    write(3, 7);                                    // after the cut: dropped, not pending
    EXPECT_EQ(port.sync(port.context), PORT_OK);  // nobody there: nothing made durable
    EXPECT_EQ(image.sector(1)[0], 3);               // reads saw the pending writes
    EXPECT_EQ(dev.pending, 3u);
    power_up(dev, value);
    EXPECT_EQ(dev.pending, 0u);
    EXPECT_EQ(image.sector(3)[0], 0);
    for (std::uint32_t s : {1u, 2u}) {
        EXPECT_TRUE(std::all_of(image.sector(s), image.sector(s) + SECTOR_SIZE,
                                [&](std::uint8_t b) { return b == image.sector(s)[0]; }))
            << "sector " << s << " is a mix of writes";
    }
    const Outcome out{image.sector(1)[0], image.sector(2)[0]};
    write(3, 7);  // the power is back: writes land again
    EXPECT_EQ(image.sector(3)[0], 7);
    return out;
}

TEST(VolatileCache, ACutKeepsTheLastSurvivingWriteOfEachSector) {
    const Outcome kept_first[] = {{1, 0}, {2, 0}, {2, 9}, {3, 9}};
    for (std::uint64_t k = 0; k < 4; ++k) {
        EXPECT_EQ(cut_and_power_up(test_device_power_up_keeping_first, k), kept_first[k]) << "first " << k << " kept";
    }
    // Coins reach every outcome (each is whole: sector 1 as one of its
    // writes left it), and a seed always throws the same ones.
    std::set<Outcome> seen;
    for (std::uint64_t seed = 0; seed < 64; ++seed) {
        const Outcome out = cut_and_power_up(test_device_power_up_keeping_random, seed);
        EXPECT_EQ(cut_and_power_up(test_device_power_up_keeping_random, seed), out) << "seed " << seed;
        seen.insert(out);
    }
    EXPECT_EQ(seen.size(), 6u);
}

std::vector<Param> all_params() {
    std::vector<Param> out;
    for (Geometry g : {Geometry::SmallClusters, Geometry::LibraryFormat}) {
        for (fault::WriteCache c : {fault::WriteCache::DURABLE, fault::WriteCache::VOLATILE}) {
            for (std::uint32_t s = 0; s < SHARDS; ++s) out.push_back({g, c, s});
        }
    }
    return out;
}

std::string param_name(const ::testing::TestParamInfo<Param>& info) {
    return std::string(info.param.geometry == Geometry::SmallClusters ? "SmallClusters" : "LibraryFormat") +
           (info.param.cache == fault::WriteCache::VOLATILE ? "_VolatileCache" : "") + "_shard" +
           std::to_string(info.param.shard);
}

INSTANTIATE_TEST_SUITE_P(Sweep, PowerCut, ::testing::ValuesIn(all_params()), param_name);

}  // namespace
}  // namespace fat16::test
