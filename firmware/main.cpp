// The firmware example: formats a RAM disk, makes a folder, writes a file
// and reads it back, and says how it went through the board.
#include <array>

#include "board.h"
#include "example.h"
#include "fat16.h"

namespace {

// Enough for every sector the example leaves non-zero, with room to spare.
constexpr std::uint32_t POOL_SLOTS = 12;
std::array<fat16::firmware::RamDiskSlot, POOL_SLOTS> pool;

// The image is linked for one program's settings: FIRMWARE_QUICKMINT picks
// quickmint's, with its ten-sector file windows.
#if FIRMWARE_QUICKMINT
constexpr fat16::firmware::ExampleSettings SETTINGS = fat16::firmware::ExampleSettings::QUICKMINT;
constexpr std::uint32_t WINDOW_BYTES = 10 * fat16::SECTOR_SIZE;
std::array<std::uint8_t, WINDOW_BYTES> window0;
std::array<std::uint8_t, WINDOW_BYTES> window1;
#else
constexpr fat16::firmware::ExampleSettings SETTINGS = fat16::firmware::ExampleSettings::VOLSMITH;
#endif

}  // namespace

int firmware_main() {
    using namespace fat16::firmware;
    RamDisk disk{pool, fat16::IMAGE_SECTORS};
    ram_disk_clear(disk);
#if FIRMWARE_QUICKMINT
    fat16::fs_use_file_windows(window0, window1);
#endif
    const ExampleStep reached = run_example(disk, SETTINGS);
    if (reached != ExampleStep::DONE) {
        board_print("firmware example: failed at: ");
        board_print(example_step_name(reached));
        board_print("\n");
        return 1;
    }
    board_print("firmware example: formatted, made \"Sensor logs\", wrote and read back \"Readings.txt\": ok\n");
    return 0;
}
