#!/usr/bin/env bash
# Prints what the library costs in a program: code (text, read-only data
# included, as `size` counts it) and static data (data + bss), with the
# largest static objects. Builds the release preset's library, the one every
# program links.
#
# Usage: scripts/library-size.sh [--symbols N]
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
symbols=8
if [[ "${1:-}" == "--symbols" ]]; then symbols="${2:?--symbols takes a count}"; fi

(cd "$root" && cmake --preset release >/dev/null &&
  cmake --build --preset release --target fat16 >/dev/null)

lib="$root/build/release/libfat16.a"
printf '%-10s %10s %10s %10s %14s\n' library text data bss "static data"
read -r text data bss _ < <(size -t "$lib" | tail -1)
printf '%-10s %10d %10d %10d %14d\n' fat16 "$text" "$data" "$bss" $((data + bss))

echo
echo "largest static objects (bytes):"
nm -S --size-sort -C "$lib" |
  while read -r _ size kind name; do
    [[ "$kind" =~ ^[bBdD]$ ]] && printf '%8d  %s\n' "$((16#$size))" "$name"
  done | sort -rn | head -n "$symbols"
