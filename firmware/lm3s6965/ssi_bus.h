// The LM3S6965 evaluation board's card slot: the SSI0 controller (an ARM
// PL022) as the card's SPI bus, with the card's chip select on GPIO port D
// pin 0, driven low to select it.
#pragma once

#include "sd_spi.h"

namespace fat16::firmware {

// Turns on SSI0 and GPIO ports A and D, hands pins PA2, PA4 and PA5 to SSI0
// (clock, receive, transmit), makes PD0 an output with the card deselected,
// and sets SSI0 up as an SPI master of 8-bit frames, clock idle low, data
// taken on its rising edge, at the start-up clock. The bus it gives needs no
// context.
SpiBus ssi0_bus();

}  // namespace fat16::firmware
