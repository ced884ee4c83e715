/* The MPS2 boards (QEMU's mps2-an385 and mps2-an386): code memory at 0,
   data memory at 0x20000000. */
MEMORY
{
    FLASH (rx) : ORIGIN = 0x00000000, LENGTH = 4M
    RAM (rwx)  : ORIGIN = 0x20000000, LENGTH = 4M
}
INCLUDE cortex-m.ld
