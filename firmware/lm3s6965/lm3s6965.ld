/* The LM3S6965 (QEMU's lm3s6965evb): 256 KiB of flash at 0, 64 KiB of
   SRAM at 0x20000000. */
MEMORY
{
    FLASH (rx) : ORIGIN = 0x00000000, LENGTH = 256K
    RAM (rwx)  : ORIGIN = 0x20000000, LENGTH = 64K
}
INCLUDE cortex-m.ld
