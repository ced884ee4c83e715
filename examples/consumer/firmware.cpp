// The firmware's variant: the volume on a card that moves one sector per
// call, served through looping_port.h. Here the card is RAM, standing in for
// a board's card driver; a board without semihosting tells the outcome by
// main's result (its start-up code decides what that does).
#include <array>
#include <cstring>

#include <fat16/looping_port.h>

#include "roundtrip.h"

namespace {

// 4 MiB: about the smallest FAT16 volume, one sector per cluster.
constexpr std::uint32_t SECTORS = 8192;
std::array<std::uint8_t, std::size_t{SECTORS} * fat16::SECTOR_SIZE> card;

fat16::PortError card_read(void*, std::uint8_t* buffer, std::uint32_t sector) {
    std::memcpy(buffer, &card[std::size_t{sector} * fat16::SECTOR_SIZE], fat16::SECTOR_SIZE);
    return fat16::PORT_OK;
}

fat16::PortError card_write(void*, const std::uint8_t* buffer, std::uint32_t sector) {
    std::memcpy(&card[std::size_t{sector} * fat16::SECTOR_SIZE], buffer, fat16::SECTOR_SIZE);
    return fat16::PORT_OK;
}

}  // namespace

// What the C library asks of the system, which a board's start-up code
// supplies: here every call fails, and no heap is given (the library needs
// none).
extern "C" {
void _exit(int) {
    for (;;) {
    }
}
void* _sbrk(int) { return reinterpret_cast<void*>(-1); }
int _kill(int, int) { return -1; }
int _getpid() { return 1; }
int _write(int, const char*, int) { return -1; }
int _read(int, char*, int) { return -1; }
int _close(int) { return -1; }
int _lseek(int, int, int) { return -1; }
int _isatty(int) { return 0; }
struct stat;
int _fstat(int, struct stat*) { return -1; }
}

int main() {
    // looping_port refuses a run past sector_count before it calls the card.
    fat16::SingleSectorDevice device{card_read, card_write, nullptr, SECTORS};
    const fat16::SectorPort port = fat16::looping_port(device);
    return consumer::format_write_read(port, SECTORS).status.ok() ? 0 : 1;
}
