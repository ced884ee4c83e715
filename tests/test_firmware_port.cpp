// The firmware example's port (a sparse RAM disk) and its sequence, run on
// the host: the same code the Cortex-M images run under QEMU.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <vector>

#include "example.h"
#include "fat16.h"
#include "port.h"
#include "ram_disk.h"
#include "test_support.h"

using namespace fat16;
using namespace fat16::firmware;
using namespace fat16::test;

namespace {

using Sector = std::array<std::uint8_t, SECTOR_SIZE>;

// The example runs with the settings of the program the test runs as (the
// suite hands quickmint's windows).
ExampleSettings example_settings() {
    return test_settings() == Settings::QUICKMINT ? ExampleSettings::QUICKMINT : ExampleSettings::VOLSMITH;
}

Sector filled(std::uint8_t value) {
    Sector s{};
    s.fill(value);
    return s;
}

struct SmallDisk {
    explicit SmallDisk(std::size_t slots, std::uint32_t sectors = 100) : pool(slots), disk{pool, sectors} {
        ram_disk_clear(disk);
    }
    std::uint8_t read(Sector& s, std::uint32_t sector) {
        return ram_disk_read(&disk, s.data(), sector, 1) == PORT_OK ? FS_OK : FS_ERR;
    }
    std::uint8_t write(const Sector& s, std::uint32_t sector) {
        return ram_disk_write(&disk, s.data(), sector, 1) == PORT_OK ? FS_OK : FS_ERR;
    }
    std::vector<RamDiskSlot> pool;
    RamDisk disk;
};

// Copies the disk's held sectors into a sparse image file of its full size.
void save_image(const RamDisk& disk, const std::filesystem::path& file) {
    std::FILE* f = std::fopen(file.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    for (const RamDiskSlot& slot : disk.slots) {
        if (slot.sector == RAM_DISK_FREE_SLOT) continue;
        ASSERT_EQ(std::fseek(f, static_cast<long>(slot.sector) * SECTOR_SIZE, SEEK_SET), 0);
        ASSERT_EQ(std::fwrite(slot.bytes.data(), 1, SECTOR_SIZE, f), SECTOR_SIZE);
    }
    ASSERT_EQ(std::fclose(f), 0);
    std::filesystem::resize_file(file, std::uintmax_t{disk.sector_count} * SECTOR_SIZE);
}

}  // namespace

// Only sectors holding something take a slot: a sector reads as zeros until
// written, as written afterwards, and gives its slot back when zeros are
// written over it.
TEST(RamDisk, KeepsOnlyNonZeroSectors) {
    SmallDisk d(3);
    Sector s = filled(0x77);
    ASSERT_EQ(d.read(s, 42), FS_OK);
    EXPECT_EQ(s, filled(0));
    EXPECT_EQ(ram_disk_slots_used(d.disk), 0u);

    ASSERT_EQ(d.write(filled(0xA5), 42), FS_OK);
    ASSERT_EQ(d.write(filled(0x5A), 42), FS_OK);  // the same sector again: the same slot
    ASSERT_EQ(d.write(filled(0x11), 7), FS_OK);
    EXPECT_EQ(ram_disk_slots_used(d.disk), 2u);
    ASSERT_EQ(d.read(s, 42), FS_OK);
    EXPECT_EQ(s, filled(0x5A));
    ASSERT_EQ(d.read(s, 7), FS_OK);
    EXPECT_EQ(s, filled(0x11));

    ASSERT_EQ(d.write(filled(0), 42), FS_OK);
    EXPECT_EQ(ram_disk_slots_used(d.disk), 1u);
    ASSERT_EQ(d.read(s, 42), FS_OK);
    EXPECT_EQ(s, filled(0));
}

// A full pool refuses a new non-zero sector and keeps what it holds; zeros
// and sectors it already holds are still written. Past the disk's end every
// transfer fails.
TEST(RamDisk, RefusesWhatItCannotHold) {
    SmallDisk d(2, 100);
    ASSERT_EQ(d.write(filled(1), 10), FS_OK);
    ASSERT_EQ(d.write(filled(2), 20), FS_OK);
    EXPECT_EQ(d.write(filled(3), 30), FS_ERR);
    EXPECT_EQ(d.write(filled(0), 30), FS_OK);
    EXPECT_EQ(d.write(filled(4), 20), FS_OK);
    Sector s{};
    ASSERT_EQ(d.read(s, 10), FS_OK);
    EXPECT_EQ(s, filled(1));
    ASSERT_EQ(d.read(s, 30), FS_OK);
    EXPECT_EQ(s, filled(0));

    EXPECT_EQ(d.read(s, 100), FS_ERR);
    EXPECT_EQ(d.write(filled(0), 100), FS_ERR);
    EXPECT_EQ(d.write(filled(5), 0xFFFFFFFF), FS_ERR);
}

// A run moves in one call: one reaching past the disk's end is refused
// before anything moves, and a pool that fills up mid-run keeps the sectors
// before the one it cannot hold.
TEST(RamDisk, ServesRunsAndStopsOneAtTheSectorItCannotHold) {
    SmallDisk d(3, 100);
    std::vector<std::uint8_t> run(4 * SECTOR_SIZE, 0x5A);
    EXPECT_EQ(ram_disk_write(&d.disk, run.data(), 98, 4), RAM_DISK_PAST_END);
    EXPECT_EQ(ram_disk_read(&d.disk, run.data(), 99, 2), RAM_DISK_PAST_END);
    EXPECT_EQ(ram_disk_slots_used(d.disk), 0u);

    std::fill(run.begin() + SECTOR_SIZE, run.begin() + 2 * SECTOR_SIZE, std::uint8_t{0});  // a zero sector takes no slot
    EXPECT_EQ(ram_disk_write(&d.disk, run.data(), 10, 4), PORT_OK);
    EXPECT_EQ(ram_disk_slots_used(d.disk), 3u);
    EXPECT_EQ(ram_disk_write(&d.disk, run.data(), 50, 2), RAM_DISK_FULL);
    std::vector<std::uint8_t> back(4 * SECTOR_SIZE, 0xEE);
    ASSERT_EQ(ram_disk_read(&d.disk, back.data(), 10, 4), PORT_OK);
    EXPECT_EQ(back, run);
    EXPECT_EQ(ram_disk_sector_count(&d.disk), 100u);
}

// The example's whole sequence through the library, then the volume it
// leaves read by the standard tools: fsck.fat finds nothing, and mtools
// lists the folder and gives back the file's bytes.
TEST(FirmwareExample, RunsItsSequenceAndLeavesAVolumeOthersRead) {
    SmallDisk d(12, IMAGE_SECTORS);
    ASSERT_EQ(run_example(d.disk, example_settings()), ExampleStep::DONE);
    EXPECT_LE(ram_disk_slots_used(d.disk), 10u);

    TempDir dir;
    const auto img = dir / "ram.img";
    save_image(d.disk, img);
    const FsckReport report = fsck_image(img);
    EXPECT_TRUE(report.clean) << report.output;

    const auto out = dir / "readings";
    const CommandResult copied =
        run_command("mcopy -i " + shell_quote(img.string()) + " '::Sensor logs/Readings.txt' " + shell_quote(out.string()));
    ASSERT_EQ(copied.status, 0) << copied.output;
    const std::vector<std::uint8_t> bytes = read_host_file(out);
    ASSERT_EQ(bytes.size(), EXAMPLE_FILE_BYTES);
    for (std::uint32_t i = 0; i < EXAMPLE_FILE_BYTES; ++i) ASSERT_EQ(bytes[i], example_byte(i)) << i;
}

// A disk that fills up fails the step that needed room, with a status, and
// leaves no crash behind; a disk as large as the image needs more than three
// sectors for a folder beside the formatted volume.
TEST(FirmwareExample, ReportsTheStepThatFindsTheDiskFull) {
    SmallDisk d(3, IMAGE_SECTORS);
    EXPECT_EQ(run_example(d.disk, example_settings()), ExampleStep::MAKE_FOLDER);
}
