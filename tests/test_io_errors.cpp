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

constexpr std::uint32_t SHARDS = 4;

struct Param {
    Geometry geometry;
    bool writes;  // fail the n-th write rather than the n-th read
    std::uint32_t shard;
};

class IoError : public ::testing::TestWithParam<Param> {};

TEST_P(IoError, EveryFailureIsReportedAndLosesNothingSettled) {
    const Param p = GetParam();
    const fault::SweepReport rep = fault::sweep_io_errors(p.geometry, p.writes, p.shard, SHARDS);
    ASSERT_EQ(rep.baseline_failure, "");
    for (const auto& m : rep.messages) ADD_FAILURE() << m;
    std::printf("failing %s, shard %u of %u: %llu transfers, %u failures injected, %u survived, %u fsck.fat runs\n",
                p.writes ? "writes" : "reads", p.shard, SHARDS, static_cast<unsigned long long>(rep.transfers),
                rep.runs, rep.runs - rep.failures, rep.fsck_runs);
    EXPECT_EQ(rep.failures, 0u);
}

// A resolution reads on past the entry it takes; when that read fails and
// the next one works, the scan used to go on and match, and the open
// reported success over a failed transfer.
TEST(IoErrorOpen, EveryFailedReadFailsTheOpen) {
    TempDir tmp;
    const fault::Template t = fault::make_template(Geometry::SmallClusters, tmp);
    TestVolume image(t.sectors);
    VolumeState& v = image.v;
    fault::install(image, t);
    // Twenty entries: the file opened lies in the folder's second sector.
    ASSERT_EQ(dir_make(v, "C:\\D"), FS_OK);
    for (int i = 0; i < 20; ++i) ASSERT_EQ(file_create(v, ("C:\\D\\F" + std::to_string(i) + ".TXT").c_str()), FS_OK);
    const char* path = "C:\\D\\F19.TXT";
    TestDevice& dev = image.device();
    const std::uint64_t before = dev.reads;
    TestFile slot;
    ASSERT_EQ(slot.open(v, path), FS_OK);
    file_close(slot);
    const std::uint64_t reads = dev.reads - before;
    for (std::uint64_t n = 1; n <= reads; ++n) {
        dev.fail_read_at = dev.reads + n;
        const std::uint8_t opened = slot.open(v, path);
        dev.fail_read_at = 0;
        EXPECT_EQ(opened, FS_ERR) << "read " << n << " of " << reads << " failed";
        if (slot.is_open()) file_close(slot);
    }
}

// A rename writes the new entry, then marks the old one. When the marking
// fails, the file must not stay under both names: the two entries would share
// one chain, and deleting either would free the clusters the other names.
TEST(IoErrorRename, AFailedRenameLeavesTheFileOneName) {
    TempDir tmp;
    const fault::Template t = fault::make_template(Geometry::SmallClusters, tmp);
    const auto bytes = pattern_bytes(3000, 11);
    const std::string old_name = "C:\\D\\an old long name.bin", new_name = "C:\\D\\NEW NAME.BIN";
    TestVolume image(t.sectors);
    VolumeState& v = image.v;
    fault::install(image, t);
    auto prepare = [&] {
        ASSERT_EQ(dir_make(v, "C:\\D"), FS_OK);
        // Enough entries in front that the old name's slots straddle a sector.
        for (int i = 0; i < 13; ++i) ASSERT_EQ(file_create(v, ("C:\\D\\F" + std::to_string(i)).c_str()), FS_OK);
        ASSERT_EQ(file_create(v, old_name.c_str()), FS_OK);
        TestFile slot;
        ASSERT_EQ(slot.open(v, old_name.c_str()), FS_OK);
        ASSERT_EQ(file_write(slot, bytes.data(), 3000), 3000u);
        file_close(slot);
    };
    auto holds_bytes = [&](const std::string& path) {
        TestFile slot;
        if (slot.open(v, path.c_str()) != FS_OK) return false;
        std::vector<std::uint8_t> got(4000);
        got.resize(file_read(slot, got.data(), 4000));
        file_close(slot);
        return got == bytes;
    };
    prepare();
    TestDevice& dev = image.device();
    const std::uint64_t r0 = dev.reads, w0 = dev.writes;
    ASSERT_EQ(file_rename(v, old_name.c_str(), "NEW NAME.BIN"), FS_OK);
    const std::uint64_t reads = dev.reads - r0, writes = dev.writes - w0;

    for (bool fail_writes : {false, true}) {
        for (std::uint64_t n = 1; n <= (fail_writes ? writes : reads); ++n) {
            fault::restore(image, t);
            prepare();
            (fail_writes ? dev.fail_write_at : dev.fail_read_at) = (fail_writes ? dev.writes : dev.reads) + n;
            const std::uint8_t status = file_rename(v, old_name.c_str(), "NEW NAME.BIN");
            dev.fail_write_at = dev.fail_read_at = 0;
            ASSERT_EQ(fs_init(v, test_mount_options()), FS_OK);
            const bool at_old = holds_bytes(old_name), at_new = holds_bytes(new_name);
            const std::string what = std::string(fail_writes ? "write " : "read ") + std::to_string(n);
            EXPECT_NE(status, FS_OK) << what;
            EXPECT_TRUE(at_old != at_new) << what << ": under the old name " << at_old << ", the new " << at_new;
        }
    }
}

std::vector<Param> all_params() {
    std::vector<Param> out;
    for (Geometry g : {Geometry::SmallClusters, Geometry::LibraryFormat}) {
        for (bool w : {false, true}) {
            for (std::uint32_t s = 0; s < SHARDS; ++s) out.push_back({g, w, s});
        }
    }
    return out;
}

std::string param_name(const ::testing::TestParamInfo<Param>& info) {
    return std::string(info.param.geometry == Geometry::SmallClusters ? "SmallClusters_" : "LibraryFormat_") +
           (info.param.writes ? "Write" : "Read") + "_shard" + std::to_string(info.param.shard);
}

INSTANTIATE_TEST_SUITE_P(Sweep, IoError, ::testing::ValuesIn(all_params()), param_name);

}  // namespace
}  // namespace fat16::test
