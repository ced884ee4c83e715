/* The micro:bit's nRF51 (QEMU's microbit): 256 KiB of flash, 16 KiB of RAM. */
MEMORY
{
    FLASH (rx) : ORIGIN = 0x00000000, LENGTH = 256K
    RAM (rwx)  : ORIGIN = 0x20000000, LENGTH = 16K
}
INCLUDE cortex-m.ld
