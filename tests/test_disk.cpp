// The sector device: the image file and the test device.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "console.h"
#include "host_device.h"
#include "looping_port.h"
#include "test_support.h"

using namespace fat16;
using namespace fat16::test;

namespace {

// Checks how sectors move through the disk functions to three kinds of storage: the program's
// image file, a test device that counts transfers and injects faults, and a port that loops over
// one-sector callbacks. The image tests work in a temporary folder and call the functions without
// a volume, with failures showing in vol(). The others pass their own VolumeState and look at its
// fault flag and port_error after a transfer. Sectors are filled with known values, so the stored
// bytes tell which ones moved.
constexpr std::uint64_t FULL_IMAGE_BYTES = 247463936;

class ProgramImage : public ::testing::Test {
protected:
    std::uint64_t image_size() { return std::filesystem::file_size(dir_ / IMAGE_NAME); }

    // Must stay declared before dir_, which is initialised from it: members are built in
    // declaration order.
    InTempFolder folder_;
    const TempDir& dir_ = folder_.dir();
};

std::array<std::uint8_t, SECTOR_SIZE> filled(std::uint8_t value) {
    std::array<std::uint8_t, SECTOR_SIZE> s;
    s.fill(value);
    return s;
}

TEST_F(ProgramImage, CreatesAFullImageWithItsProgressMarks) {
    testing::internal::CaptureStdout();
    ASSERT_EQ(disk_open_image(print_start_event), FS_OK);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "make fat16.img in progress!\n" + std::string(484, '#') + "\nmake fat16.img complete\n");
    // 483,328 sectors of 512 bytes make 247,463,936 bytes.
    EXPECT_EQ(image_size(), FULL_IMAGE_BYTES);

    // The last sector is 483,327; one past it lies outside the image.
    std::array<std::uint8_t, SECTOR_SIZE> buffer = filled(0x77);
    // The buffer was filled with 0x77 beforehand, so the zeros checked next must come from the
    // read.
    EXPECT_EQ(disk_read_sector(buffer, IMAGE_SECTORS - 1), FS_OK);
    EXPECT_TRUE(std::all_of(buffer.begin(), buffer.end(), [](std::uint8_t b) { return b == 0; }));
    // Cleared so that the flag checked below can be set only by the read past the end.
    vol().fault = false;
    EXPECT_EQ(disk_read_sector(buffer, IMAGE_SECTORS), FS_ERR);
    EXPECT_TRUE(vol().fault);
}

TEST_F(ProgramImage, OpensAnExistingImageUnchangedAndSilently) {
    // An empty file, one ending inside its second sector and one of three whole sectors: all are
    // far smaller than a full image, yet opening must neither grow nor refill them.
    for (std::uint64_t size : {std::uint64_t{0}, std::uint64_t{700}, std::uint64_t{3 * SECTOR_SIZE}}) {
        std::vector<std::uint8_t> content = pattern_bytes(size, 9);
        write_host_file(dir_ / IMAGE_NAME, content);
        testing::internal::CaptureStdout();
        ASSERT_EQ(disk_open_image(print_start_event), FS_OK);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
        // Closed before the comparison, so that anything written on closing would be seen too, and
        // before the next round replaces the file.
        disk_close_image();
        EXPECT_EQ(read_host_file(dir_ / IMAGE_NAME), content) << size;
    }
}

TEST_F(ProgramImage, ShortTransfersFailAndWritesPastTheEndExtendTheFile) {
    write_host_file(dir_ / IMAGE_NAME, std::vector<std::uint8_t>(700, 0x11));
    ASSERT_EQ(disk_open_image(), FS_OK);

    // Sector 1 holds only 188 bytes: they are read, the rest keeps its bytes.
    std::array<std::uint8_t, SECTOR_SIZE> buffer = filled(0x22);
    EXPECT_EQ(disk_read_sector(buffer, 1), FS_ERR);
    EXPECT_EQ(buffer[0], 0x11);
    EXPECT_EQ(buffer[187], 0x11);
    EXPECT_EQ(buffer[188], 0x22);

    // The file ended inside sector 1. Writing sector 5 makes it end at 6 x 512 = 3,072 bytes and
    // leaves sectors 2 to 4 as a gap.
    EXPECT_EQ(disk_write_sector(filled(0x33), 5), FS_OK);
    EXPECT_EQ(image_size(), 6u * SECTOR_SIZE);
    EXPECT_EQ(disk_read_sector(buffer, 5), FS_OK);
    EXPECT_EQ(buffer, filled(0x33));
    EXPECT_EQ(disk_read_sector(buffer, 3), FS_OK);  // the gap reads as zeros
    EXPECT_EQ(buffer, filled(0));
    // The limit is the first number refused. For writes this matters, since a number below it may
    // extend the file as sector 5 did.
    EXPECT_EQ(disk_read_sector(buffer, DISK_SECTOR_LIMIT), FS_ERR);
    EXPECT_EQ(disk_write_sector(buffer, DISK_SECTOR_LIMIT), FS_ERR);
}

TEST_F(ProgramImage, AWrittenSectorIsInTheFileAtOnceAndReadsBackAfterOtherTransfers) {
    ASSERT_EQ(disk_open_image(), FS_OK);
    // Out of order, and with the image's last sector among them. The fill s * 7 + 1, cut to a
    // byte, gives 1, 50, 250 and 89, so a sector stored in another's place is noticed.
    const std::array<std::uint32_t, 4> sectors = {0, 7, 483327, 1000};
    for (std::uint32_t s : sectors) ASSERT_EQ(disk_write_sector(filled(static_cast<std::uint8_t>(s * 7 + 1)), s), FS_OK);

    // Another reader of the file sees every sector now, with nothing flushed
    // or closed: a program stopped at a pause loses nothing.
    std::ifstream other(dir_ / IMAGE_NAME, std::ios::binary);
    for (std::uint32_t s : sectors) {
        std::array<char, SECTOR_SIZE> seen{};
        other.seekg(static_cast<std::streamoff>(s) * SECTOR_SIZE);
        other.read(seen.data(), SECTOR_SIZE);
        // Where char is signed, the stored 250 reads as a negative number; the cast brings it back
        // before comparing.
        EXPECT_EQ(static_cast<std::uint8_t>(seen[100]), static_cast<std::uint8_t>(s * 7 + 1)) << s;
    }
    std::array<std::uint8_t, SECTOR_SIZE> buffer{};
    for (std::uint32_t s : sectors) {
        ASSERT_EQ(disk_read_sector(buffer, s), FS_OK);
        EXPECT_EQ(buffer, filled(static_cast<std::uint8_t>(s * 7 + 1))) << s;
    }
}

TEST_F(ProgramImage, AnImageThatCanBeNeitherOpenedNorCreatedIsReported) {
    // A folder holding the image's name can neither be opened as a file nor replaced by a new one.
    std::filesystem::create_directory(dir_ / IMAGE_NAME);
    testing::internal::CaptureStdout();
    EXPECT_EQ(disk_open_image(print_start_event), FS_ERR);
    // The failure line stands alone: the start event's "in progress" text must not appear when
    // creation fails.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Open file fat16.img failed!\n");
    std::array<std::uint8_t, SECTOR_SIZE> buffer{};
    EXPECT_EQ(disk_read_sector(buffer, 0), FS_ERR);
    EXPECT_EQ(disk_write_sector(buffer, 0), FS_ERR);
}

TEST(TestDevice, CountsTransfersAndInjectsFaults) {
    TestVolume image(64);
    VolumeState& v = image.v;
    std::array<std::uint8_t, SECTOR_SIZE> buffer = filled(5);

    EXPECT_EQ(disk_write_sector(v, buffer, 3), FS_OK);
    EXPECT_EQ(disk_read_sector(v, buffer, 3), FS_OK);
    EXPECT_EQ(disk_read_sector(v, buffer, 3), FS_OK);
    EXPECT_EQ(image.writes_of(3), 1u);
    EXPECT_EQ(image.reads_of(3), 2u);
    EXPECT_EQ(image.total_reads(), 2u);
    EXPECT_EQ(disk_read_sector(v, buffer, 64), FS_ERR);  // past the device

    image.reset_counts();
    // Faults are numbered from the reset and strike once: the first read passes, the second fails,
    // the third passes again. Without the reset the earlier transfers would count as well.
    image.device().fail_read_at = 2;
    image.device().fail_write_at = 1;
    EXPECT_EQ(disk_read_sector(v, buffer, 0), FS_OK);
    EXPECT_EQ(disk_read_sector(v, buffer, 0), FS_ERR);
    EXPECT_EQ(disk_read_sector(v, buffer, 0), FS_OK);
    EXPECT_EQ(disk_write_sector(v, filled(9), 4), FS_ERR);
    // A failed write must leave the sector as it was; the retry below then stores its 9.
    EXPECT_EQ(image.sector(4)[0], 0);
    EXPECT_EQ(disk_write_sector(v, filled(9), 4), FS_OK);
    EXPECT_EQ(image.sector(4)[0], 9);
}

TEST(TestDevice, APowerCutDropsEveryLaterWrite) {
    TestVolume image(16);
    VolumeState& v = image.v;
    image.device().power_cut_after = 2;
    // Sectors 0 and 1 are stored, 2 and 3 are dropped, yet all four writes report success, since a
    // device losing power cannot tell its caller.
    for (std::uint32_t s = 0; s < 4; ++s) EXPECT_EQ(disk_write_sector(v, filled(1), s), FS_OK);
    EXPECT_EQ(image.sector(1)[0], 1);
    EXPECT_EQ(image.sector(2)[0], 0);
    EXPECT_EQ(image.sector(3)[0], 0);
    EXPECT_EQ(image.device().dropped_writes, 2u);
}

// Runs of sectors, each sector counted: a fault can fall on any sector of a
// run, and then the sectors before it have moved and no sector after it has.
std::vector<std::uint8_t> run_of(std::uint32_t sectors, std::uint8_t first_value) {
    std::vector<std::uint8_t> run(std::size_t{sectors} * SECTOR_SIZE);
    for (std::uint32_t i = 0; i < sectors; ++i) {
        std::fill_n(run.begin() + std::ptrdiff_t{i} * SECTOR_SIZE, SECTOR_SIZE, static_cast<std::uint8_t>(first_value + i));
    }
    return run;
}

TEST(TestDevice, ARunFailingAtItsKthSectorHasMovedTheSectorsBeforeItAndReportsTheDevicesCode) {
    // Faults at the first, a middle and the last sector of a five-sector run.
    for (const std::uint32_t k : {1u, 3u, 5u}) {
        SCOPED_TRACE(k);
        TestVolume image(64);
        VolumeState& v = image.v;
        TestDevice& dev = image.device();
        dev.fault_code = 1234;
        dev.fail_write_at = k;
        v.fault = false;
        EXPECT_EQ(disk_write_sectors(v, run_of(5, 1).data(), 10, 5), FS_ERR);
        EXPECT_TRUE(v.fault);
        EXPECT_EQ(v.port_error, 1234);
        // With k = 3, sectors 10 and 11 hold 1 and 2, while 12 to 14 stay zero.
        for (std::uint32_t i = 0; i < 5; ++i) EXPECT_EQ(image.sector(10 + i)[0], i + 1 < k ? i + 1 : 0) << i;
        // The failing sector is counted as well, but the sectors after it are not; the whole run
        // is a single call.
        EXPECT_EQ(dev.writes, k);
        EXPECT_EQ(dev.write_calls, 1u);

        // Filled straight in the image, so the device's counters do not move and fail_read_at = k
        // still means the run's k-th sector.
        for (std::uint32_t i = 0; i < 5; ++i) std::fill_n(image.sector(20 + i), SECTOR_SIZE, std::uint8_t(0x40 + i));
        dev.fail_read_at = k;
        std::vector<std::uint8_t> got(5 * SECTOR_SIZE, 0xEE);
        EXPECT_EQ(disk_read_sectors(v, got.data(), 20, 5), FS_ERR);
        EXPECT_EQ(v.port_error, 1234);
        for (std::uint32_t i = 0; i + 1 < k; ++i) EXPECT_EQ(got[i * SECTOR_SIZE], 0x40 + i) << i;
        EXPECT_EQ(dev.reads, k);
        EXPECT_EQ(dev.read_calls, 1u);
    }
}

TEST(TestDevice, APowerCutInsideARunKeepsItsFirstSectorsAndSilentlyDropsTheRest) {
    TestVolume image(16);
    VolumeState& v = image.v;
    TestDevice& dev = image.device();
    // The single write uses up one of the three, so the cut falls after the second sector of the
    // run: 4 and 5 are stored, 6 and 7 are lost. Dropped sectors still count in writes, giving 1 +
    // 4 = 5.
    dev.power_cut_after = 3;
    EXPECT_EQ(disk_write_sector(v, filled(9), 0), FS_OK);
    EXPECT_EQ(disk_write_sectors(v, run_of(4, 1).data(), 4, 4), FS_OK);
    EXPECT_EQ(image.sector(4)[0], 1);
    EXPECT_EQ(image.sector(5)[0], 2);
    EXPECT_EQ(image.sector(6)[0], 0);
    EXPECT_EQ(image.sector(7)[0], 0);
    EXPECT_EQ(dev.dropped_writes, 2u);
    EXPECT_EQ(dev.writes, 5u);
    EXPECT_EQ(dev.write_calls, 2u);
}

// A run is checked as a whole: one that leaves the window never reaches the
// port, and one the port's storage cannot hold whole moves nothing.
TEST(Disk, ARunIsRefusedWholeWhenItLeavesTheWindowOrTheStorage) {
    TestVolume image(64);
    VolumeState& v = image.v;
    TestDevice& dev = image.device();
    // The window covers device sectors 10 to 29, and transfers number sectors from its start: 16
    // to 19 land on 26 to 29.
    disk_set_window(v, 10, 20);
    ASSERT_EQ(disk_write_sectors(v, run_of(4, 1).data(), 16, 4), FS_OK);  // the window's last four
    EXPECT_EQ(image.sector(26)[0], 1);
    EXPECT_EQ(image.sector(29)[0], 4);
    EXPECT_EQ(disk_storage_sectors(v), 64u);

    struct Refused {
        std::uint32_t window_first, window_count, first, count;
        PortError code;  // PORT_OK: refused by the window, before the port
    };
    // The first run ends one sector beyond the window and the second starts at its end. In the
    // third the window is long enough, but 0xFFFFFFF0 + 16 no longer fits in 32 bits. The fourth
    // passes the window and ends at 66 on a 64-sector device, so the port refuses it.
    const Refused cases[] = {
        {10, 20, 17, 4, PORT_OK},
        {10, 20, 20, 1, PORT_OK},
        {0xFFFFFFF0, 0xFFFFFFFF, 0, 32, PORT_OK},  // past the last 32-bit sector number
        {0, 0xFFFFFFFF, 62, 4, ENXIO},              // past the device's end
    };
    for (const Refused& c : cases) {
        SCOPED_TRACE(testing::Message() << c.window_first << "+" << c.first << " x" << c.count);
        disk_set_window(v, c.window_first, c.window_count);
        const std::uint64_t calls = dev.write_calls + dev.read_calls;
        std::vector<std::uint8_t> run = run_of(c.count, 0x80);
        // A stale code is planted so that a refusal by the window must be seen to replace it with
        // PORT_OK.
        v.port_error = 77;
        EXPECT_EQ(disk_write_sectors(v, run.data(), c.first, c.count), FS_ERR);
        EXPECT_EQ(v.port_error, c.code);
        EXPECT_EQ(disk_read_sectors(v, run.data(), c.first, c.count), FS_ERR);
        // The device's refusal costs one write call and one read call; the window's refusals cost
        // none.
        EXPECT_EQ(dev.write_calls + dev.read_calls, calls + (c.code == PORT_OK ? 0 : 2));
    }
    // Sectors 62 and 63 exist, so the refused run could have filled them before failing. Sector 30
    // is the first one beyond the window of 10 to 29.
    EXPECT_EQ(image.sector(62)[0], 0);
    EXPECT_EQ(image.sector(63)[0], 0);
    EXPECT_EQ(image.sector(30)[0], 0);
    // With a count of zero the null buffer is accepted.
    EXPECT_EQ(disk_write_sectors(v, nullptr, 5, 0), FS_OK);  // nothing to move
}

TEST(Disk, SyncReachesThePortAndAFailedOneIsAFault) {
    TestVolume image(16);
    VolumeState& v = image.v;
    TestDevice& dev = image.device();
    EXPECT_EQ(disk_sync(v), FS_OK);
    EXPECT_EQ(dev.sync_calls, 1u);
    // Sync calls are counted from the start of the test, and one has already been made, so the
    // next one fails.
    dev.fail_sync_at = 2;
    v.fault = false;
    EXPECT_EQ(disk_sync(v), FS_ERR);
    EXPECT_TRUE(v.fault);
    EXPECT_EQ(v.port_error, EIO);
    EXPECT_EQ(dev.sync_calls, 2u);
}

// Hardware that moves one sector per call, logging each call.
struct OneAtATime {
    std::vector<std::uint8_t> bytes = std::vector<std::uint8_t>(16 * SECTOR_SIZE);
    std::vector<std::pair<char, std::uint32_t>> calls;
    // This default matches none of the 16 sectors, so nothing fails until a test picks one.
    std::uint32_t failing_sector = 0xFFFFFFFF;
};

PortError one_read(void* context, std::uint8_t* buffer, std::uint32_t sector) {
    OneAtATime& hw = *static_cast<OneAtATime*>(context);
    // Logged before the failure check, so that the failing call shows up in the list too.
    hw.calls.emplace_back('r', sector);
    if (sector == hw.failing_sector) return 77;
    std::copy_n(hw.bytes.begin() + std::ptrdiff_t{sector} * SECTOR_SIZE, SECTOR_SIZE, buffer);
    return PORT_OK;
}

PortError one_write(void* context, const std::uint8_t* buffer, std::uint32_t sector) {
    OneAtATime& hw = *static_cast<OneAtATime*>(context);
    hw.calls.emplace_back('w', sector);
    if (sector == hw.failing_sector) return 77;
    std::copy_n(buffer, SECTOR_SIZE, hw.bytes.begin() + std::ptrdiff_t{sector} * SECTOR_SIZE);
    return PORT_OK;
}

TEST(LoopingPort, MovesARunOneSectorAtATimeAndStopsAtTheFirstFailure) {
    using Calls = std::vector<std::pair<char, std::uint32_t>>;
    OneAtATime hw;
    SingleSectorDevice device{one_read, one_write, &hw, 16};
    const SectorPort port = looping_port(device);
    EXPECT_EQ(port.sync, nullptr);
    EXPECT_EQ(port.sector_count(port.context), 16u);

    VolumeState v{};
    disk_attach_port(v, &port);
    ASSERT_EQ(disk_write_sectors(v, run_of(3, 1).data(), 5, 3), FS_OK);
    std::vector<std::uint8_t> back(3 * SECTOR_SIZE);
    ASSERT_EQ(disk_read_sectors(v, back.data(), 5, 3), FS_OK);
    EXPECT_EQ(back, run_of(3, 1));
    // Ascending order, one call per sector, with the whole write before the read.
    EXPECT_EQ(hw.calls, (Calls{{'w', 5}, {'w', 6}, {'w', 7}, {'r', 5}, {'r', 6}, {'r', 7}}));
    EXPECT_EQ(disk_sync(v), FS_OK);  // no sync: every write is durable already

    hw.calls.clear();
    // The run covers 9 to 12. Sectors 9 and 10 are stored, so 10 holds 0x20 + 1; 11 is tried and
    // fails; 12 is not tried and stays zero.
    hw.failing_sector = 11;
    EXPECT_EQ(disk_write_sectors(v, run_of(4, 0x20).data(), 9, 4), FS_ERR);
    EXPECT_EQ(v.port_error, 77);
    EXPECT_EQ(hw.calls, (Calls{{'w', 9}, {'w', 10}, {'w', 11}}));
    EXPECT_EQ(hw.bytes[10 * SECTOR_SIZE], 0x21);
    EXPECT_EQ(hw.bytes[12 * SECTOR_SIZE], 0);

    hw.calls.clear();
    // Sectors 14 and 15 exist but 16 does not, so the whole run is refused before a single
    // callback, unlike the hardware failure above, which keeps the sectors already written.
    EXPECT_EQ(disk_write_sectors(v, run_of(3, 1).data(), 14, 3), FS_ERR);
    EXPECT_EQ(v.port_error, device.past_end_error);
    EXPECT_TRUE(hw.calls.empty());
}

}  // namespace
