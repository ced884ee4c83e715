// What the example needs from the board: a way to say how it went. On the
// emulator this is semihosting, which the debugger or QEMU serves; no stdio.
#pragma once

// The program, called by the start-up once memory is laid out; 0 is success.
// (C++ does not let the start-up call main.)
extern "C" int firmware_main();

namespace fat16::firmware {

// Writes a NUL-ended text to the host's console.
void board_print(const char* text);
// Ends the program: QEMU exits with status 0 when `success`, 1 otherwise.
[[noreturn]] void board_exit(bool success);

}  // namespace fat16::firmware
