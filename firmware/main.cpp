// The firmware example: formats a RAM disk, makes a folder, writes a file
// and reads it back, and says how it went through the board.
#include <array>

#include "board.h"
#include "example.h"

namespace {

// Enough for every sector the example leaves non-zero, with room to spare.
constexpr std::uint32_t POOL_SLOTS = 12;
std::array<fat16::firmware::RamDiskSlot, POOL_SLOTS> pool;

}  // namespace

int firmware_main() {
    using namespace fat16::firmware;
    RamDisk disk{pool, fat16::IMAGE_SECTORS};
    ram_disk_clear(disk);
    const ExampleStep reached = run_example(disk);
    if (reached != ExampleStep::DONE) {
        board_print("firmware example: failed at: ");
        board_print(example_step_name(reached));
        board_print("\n");
        return 1;
    }
    board_print("firmware example: formatted, made \"Sensor logs\", wrote and read back \"Readings.txt\": ok\n");
    return 0;
}
