#include "ssi_bus.h"

#include <cstdint>

namespace fat16::firmware {

namespace {

volatile std::uint32_t& reg(std::uintptr_t address) { return *reinterpret_cast<volatile std::uint32_t*>(address); }

// System control: the clock gates of the peripherals.
constexpr std::uintptr_t SYSCTL = 0x400FE000;
constexpr std::uintptr_t RCGC1 = SYSCTL + 0x104;
constexpr std::uintptr_t RCGC2 = SYSCTL + 0x108;
constexpr std::uint32_t RCGC1_SSI0 = 1u << 4;
constexpr std::uint32_t RCGC2_GPIOA = 1u << 0;
constexpr std::uint32_t RCGC2_GPIOD = 1u << 3;

// GPIO ports: a write to DATA reaches only the pins whose bits are in
// address bits 9-2, so one pin is driven without reading the port first.
constexpr std::uintptr_t GPIOA = 0x40004000;
constexpr std::uintptr_t GPIOD = 0x40007000;
constexpr std::uintptr_t GPIO_DIR = 0x400;
constexpr std::uintptr_t GPIO_AFSEL = 0x420;
constexpr std::uintptr_t GPIO_DEN = 0x51C;
constexpr std::uint32_t SSI0_PINS = (1u << 2) | (1u << 4) | (1u << 5);  // PA2 clock, PA4 receive, PA5 transmit
constexpr std::uint32_t CARD_SELECT = 1u << 0;                          // PD0, low selects the card
constexpr std::uintptr_t CARD_SELECT_DATA = GPIOD + (CARD_SELECT << 2);

// SSI0, a PL022.
constexpr std::uintptr_t SSI0 = 0x40008000;
constexpr std::uintptr_t SSI_CR0 = SSI0 + 0x00;
constexpr std::uintptr_t SSI_CR1 = SSI0 + 0x04;
constexpr std::uintptr_t SSI_DR = SSI0 + 0x08;
constexpr std::uintptr_t SSI_SR = SSI0 + 0x0C;
constexpr std::uintptr_t SSI_CPSR = SSI0 + 0x10;
constexpr std::uint32_t CR0_SPI_8BIT = 0x07;  // Motorola SPI frames (mode 0), 8 bits
constexpr std::uint32_t CR1_ENABLE = 1u << 1;  // master, enabled
constexpr std::uint32_t SR_RX_NOT_EMPTY = 1u << 2;
constexpr std::uint32_t FIFO_DEPTH = 8;

// The board runs on its 8 MHz crystal as reset leaves it (no PLL). The bit
// rate is that divided by an even prescaler: 400 kHz for the start-up, and
// 4 MHz, the most a PL022 master gives (half its clock), for transfers.
constexpr std::uint32_t SLOW_PRESCALER = 20;
constexpr std::uint32_t FAST_PRESCALER = 2;

void set_prescaler(std::uint32_t prescaler) {
    reg(SSI_CR1) = 0;  // the rate changes only while the controller is off
    reg(SSI_CPSR) = prescaler;
    reg(SSI_CR0) = CR0_SPI_8BIT;
    reg(SSI_CR1) = CR1_ENABLE;
}

// The receive FIFO holds as many bytes as the transmit FIFO, so a batch of
// FIFO_DEPTH bytes sent is read back whole before the next goes.
void exchange(void*, const std::uint8_t* out, std::uint8_t* in, std::uint32_t count) {
    while (count > 0) {
        const std::uint32_t batch = count < FIFO_DEPTH ? count : FIFO_DEPTH;
        for (std::uint32_t i = 0; i < batch; ++i) reg(SSI_DR) = out != nullptr ? out[i] : 0xFF;
        for (std::uint32_t i = 0; i < batch; ++i) {
            while ((reg(SSI_SR) & SR_RX_NOT_EMPTY) == 0) {
            }
            const auto byte = static_cast<std::uint8_t>(reg(SSI_DR));
            if (in != nullptr) in[i] = byte;
        }
        if (out != nullptr) out += batch;
        if (in != nullptr) in += batch;
        count -= batch;
    }
}

void select(void*, bool selected) { reg(CARD_SELECT_DATA) = selected ? 0 : CARD_SELECT; }

void fast_clock(void*, bool fast) { set_prescaler(fast ? FAST_PRESCALER : SLOW_PRESCALER); }

}  // namespace

SpiBus ssi0_bus() {
    reg(RCGC1) = reg(RCGC1) | RCGC1_SSI0;
    reg(RCGC2) = reg(RCGC2) | RCGC2_GPIOA | RCGC2_GPIOD;
    // A peripheral answers a few clocks after its gate opens: the reads back wait them out.
    [[maybe_unused]] const std::uint32_t settled = reg(RCGC1) | reg(RCGC2);
    reg(GPIOA + GPIO_AFSEL) = reg(GPIOA + GPIO_AFSEL) | SSI0_PINS;
    reg(GPIOA + GPIO_DEN) = reg(GPIOA + GPIO_DEN) | SSI0_PINS;
    reg(CARD_SELECT_DATA) = CARD_SELECT;
    reg(GPIOD + GPIO_DIR) = reg(GPIOD + GPIO_DIR) | CARD_SELECT;
    reg(GPIOD + GPIO_DEN) = reg(GPIOD + GPIO_DEN) | CARD_SELECT;
    set_prescaler(SLOW_PRESCALER);
    return SpiBus{exchange, select, fast_clock, nullptr};
}

}  // namespace fat16::firmware
