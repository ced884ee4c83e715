#!/usr/bin/env bash
# Prints what the library costs in a program: code (text, read-only data
# included, as `size` counts it) and static data (data + bss) of each build,
# with the largest static objects. Builds the release preset's libraries.
#
# Usage: scripts/library-size.sh [--symbols N]
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
symbols=8
if [[ "${1:-}" == "--symbols" ]]; then symbols="${2:?--symbols takes a count}"; fi

(cd "$root" && cmake --preset release >/dev/null &&
  cmake --build --preset release --target fat16_volsmith fat16_quickmint >/dev/null)

printf '%-10s %10s %10s %10s %14s\n' build text data bss "static data"
for build in volsmith quickmint; do
  lib="$root/build/release/libfat16_$build.a"
  read -r text data bss _ < <(size -t "$lib" | tail -1)
  printf '%-10s %10d %10d %10d %14d\n' "$build" "$text" "$data" "$bss" $((data + bss))
done

echo
echo "largest static objects of the volsmith build (bytes):"
nm -S --size-sort -C "$root/build/release/libfat16_volsmith.a" |
  while read -r _ size kind name; do
    [[ "$kind" =~ ^[bBdD]$ ]] && printf '%8d  %s\n' "$((16#$size))" "$name"
  done | sort -rn | head -n "$symbols"
