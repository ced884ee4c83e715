#!/usr/bin/env bash
# Sector traffic of the library against FatFs (js-fatfs under node) on
# byte-identical FAT16 images: builds bench_traffic_vs_fatfs in the release
# build, installs the node packages of tests/peers when they are missing, and
# runs it. The tables are figures, not a verdict: the status is non-zero only
# when a workload fails on either side or a peer is missing.
#
# Usage: bash bench/traffic_vs_fatfs.sh [--cache N]
# (--cache N adds a table with an N-sector volume cache and N-sector file windows)
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
if [[ ! -d "$root/tests/peers/node_modules" ]]; then
  (cd "$root/tests/peers" && npm ci --no-audit --no-fund >/dev/null)
fi
(cd "$root" && cmake --preset release >/dev/null && cmake --build --preset release --target bench_traffic_vs_fatfs >/dev/null)
exec "$root/build/release/bench/bench_traffic_vs_fatfs" "$@"
