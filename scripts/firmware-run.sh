#!/usr/bin/env bash
# Runs the firmware example of every build and core under QEMU with
# semihosting: it formats a RAM disk, makes a folder, writes a file and reads
# it back. The Cortex-M4 images run on an MPS2 AN386 board (Cortex-M4); the
# Cortex-M0+ volsmith image on the micro:bit (Cortex-M0, the same
# instruction set), and the quickmint one, whose two ten-sector windows do
# not fit the micro:bit's 16 KiB, on an MPS2 AN385 (Cortex-M3, which runs
# the M0+ instruction set unchanged). Builds the firmware preset first.
#
# Usage: scripts/firmware-run.sh
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
(cd "$root" && cmake --preset firmware >/dev/null && cmake --build --preset firmware >/dev/null)
images="$root/build/firmware/firmware"

status=0
for run in volsmith_m4:mps2-an386 quickmint_m4:mps2-an386 \
           volsmith_m0plus:microbit quickmint_m0plus:mps2-an385; do
  image="firmware_example_${run%%:*}.elf"
  machine="${run#*:}"
  printf '%-36s on %-11s ' "$image" "$machine"
  if output="$(timeout 120 qemu-system-arm -M "$machine" -nographic -monitor none -serial none \
                 -semihosting -kernel "$images/$image" 2>&1)"; then
    echo "$output"
  else
    echo "FAILED: ${output:-no output}"
    status=1
  fi
done
exit "$status"
