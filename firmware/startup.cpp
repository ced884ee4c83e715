// Start-up for a Cortex-M core: the vector table, the reset handler that
// lays out .data and .bss and calls the program (firmware_main), and the
// semihosting calls the board offers (board.h). No C library start-up is
// linked, so nothing of stdio or the heap comes in with it.
#include <cstdint>

#include "board.h"

extern "C" {
// From the linker script.
extern std::uint32_t __data_load[];
extern std::uint32_t __data_start[];
extern std::uint32_t __data_end[];
extern std::uint32_t __bss_start[];
extern std::uint32_t __bss_end[];
extern void (*__init_array_start[])();
extern void (*__init_array_end[])();
// The initial stack pointer, declared as a function so that the table can
// hold it without a cast.
void __stack_top();

void reset_handler();
void fault_handler();
}

namespace {

enum SemihostingCall : std::uint32_t {
    SYS_WRITE0 = 0x04,
    SYS_EXIT = 0x18,
};
// The reasons SYS_EXIT takes: QEMU exits 0 for the first and 1 for others.
constexpr std::uint32_t ADP_STOPPED_APPLICATION_EXIT = 0x20026;
constexpr std::uint32_t ADP_STOPPED_RUN_TIME_ERROR = 0x20023;

std::uint32_t semihosting(std::uint32_t call, const void* argument) {
    register std::uint32_t r0 asm("r0") = call;
    register const void* r1 asm("r1") = argument;
    asm volatile("bkpt 0xAB" : "+r"(r0) : "r"(r1) : "memory");
    return r0;
}

}  // namespace

namespace fat16::firmware {

void board_print(const char* text) { semihosting(SYS_WRITE0, text); }

void board_exit(bool success) {
    // On 32-bit Arm the reason itself is the argument.
    semihosting(SYS_EXIT,
                reinterpret_cast<const void*>(success ? ADP_STOPPED_APPLICATION_EXIT : ADP_STOPPED_RUN_TIME_ERROR));
    for (;;) {
    }
}

}  // namespace fat16::firmware

extern "C" void reset_handler() {
    for (std::uint32_t *from = __data_load, *to = __data_start; to < __data_end;) *to++ = *from++;
    for (std::uint32_t* to = __bss_start; to < __bss_end;) *to++ = 0;
    for (auto** init = __init_array_start; init < __init_array_end; ++init) (*init)();
    fat16::firmware::board_exit(firmware_main() == 0);
}

extern "C" void fault_handler() {
    fat16::firmware::board_print("fault\n");
    fat16::firmware::board_exit(false);
}

// The core's exceptions up to SysTick; the example takes no interrupts.
__attribute__((section(".vectors"), used)) void (*const vector_table[16])() = {
    __stack_top,   reset_handler, fault_handler, fault_handler, fault_handler, fault_handler,
    fault_handler, nullptr,       nullptr,       nullptr,       nullptr,       fault_handler,
    fault_handler, nullptr,       fault_handler, fault_handler,
};
