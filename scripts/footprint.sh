#!/usr/bin/env bash
# The library's footprint on Cortex-M4 and Cortex-M0+, both builds: ROM,
# static RAM and worst-case stack (scripts/footprint.py says how each is
# counted). Builds the firmware preset first. Fails when any firmware image
# links a heap or stdio symbol.
#
# Usage: scripts/footprint.sh [--paths] [--markdown]
#   --paths     also print each build's deepest call path, frame by frame
#   --markdown  print the table as Markdown (as the README shows it)
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
(cd "$root" && cmake --preset firmware >/dev/null && cmake --build --preset firmware >/dev/null)
exec python3 "$root/scripts/footprint.py" "$root/build/firmware/firmware" "$@"
