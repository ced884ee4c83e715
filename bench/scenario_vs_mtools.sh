#!/usr/bin/env bash
# Times volsmith's whole scenario (a 100,000-byte "readed.rar", the pauses
# answered) against the same volume work done with mtools in the same run:
# an image with the same boot sector, mmd of the folder, one mcopy of the
# 1,000 long-named copies into it and mcopy -s of the whole tree out.
# Prints both times and the ratio (mtools time / volsmith time), in wall-clock
# time and in processor time (user + system, children included), which holds
# steadier than wall-clock time on a shared machine.
#
# Usage: bench/scenario_vs_mtools.sh [volsmith-runs] [mtools-runs]
# (default 3 and 1: mtools needs tens of seconds a run; the best run counts)
set -euo pipefail

vs_runs="${1:-3}"
mt_runs="${2:-1}"
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
(cd "$root" && cmake --preset release >/dev/null && cmake --build --preset release --target volsmith >/dev/null)
volsmith="$root/build/release/volsmith"
export MTOOLS_SKIP_CHECK=1

scratch="$(mktemp -d "${TMPDIR:-/tmp}/fat16-bench-XXXXXX")"
trap 'rm -rf "$scratch"' EXIT
head -c 100000 /dev/urandom > "$scratch/readed.rar"

source "$(dirname "${BASH_SOURCE[0]}")/timing.sh"

# The copy-in's 1,000 names: in pass p the character at position p of the
# 112-character name runs from 'a' to 'y', and is 'z' after the pass.
literal="$(printf 'a%.0s' {1..84})$(printf 'A%.0s' {1..15})$(printf 'a%.0s' {1..9}).rar"
stage="$scratch/stage"
mkdir "$stage"
letters=(a b c d e f g h i j k l m n o p q r s t u v w x y)
for ((p = 0; p < 40; p++)); do
  zs="$(printf 'z%.0s' $(seq 1 $p))"
  [[ $p -eq 0 ]] && zs=""
  for ((a = 0; a < 25; a++)); do
    cp "$scratch/readed.rar" "$stage/${zs}${letters[a]}${literal:p+1}"
  done
done

# volsmith: creates, formats and fills the image, extracts the tree.
run_volsmith() ( cd "$work" && printf '\n\n\n\n' | "$volsmith" )
best_vs=""
best_vs_cpu=""
work="$scratch/volsmith"
for ((run = 1; run <= vs_runs; run++)); do
  rm -rf "$work" && mkdir "$work" && cp "$scratch/readed.rar" "$work/"
  timed run_volsmith
  echo "volsmith run $run: ${wall} s (processor ${cpu} s)"
  best_vs=$(min "$best_vs" "$wall")
  best_vs_cpu=$(min "$best_vs_cpu" "$cpu")
done

# mtools: the same boot sector and empty FATs on an image of the same size
# (made before the clock starts), then the same volume work.
run_mtools() {
  mmd -i "$mt/fat16.img" ::/OK &&
    mcopy -i "$mt/fat16.img" "$stage"/* ::/OK/ &&
    mcopy -s -n -i "$mt/fat16.img" ::/ "$mt/out/"
}
best_mt=""
best_mt_cpu=""
mt="$scratch/mtools"
for ((run = 1; run <= mt_runs; run++)); do
  rm -rf "$mt" && mkdir -p "$mt/out"
  truncate -s 247463936 "$mt/fat16.img"
  dd if="$work/fat16.img" of="$mt/fat16.img" bs=512 count=1 conv=notrunc status=none
  printf '\xF8\xFF\xFF\xFF' | dd of="$mt/fat16.img" bs=512 seek=1 conv=notrunc status=none
  printf '\xF8\xFF\xFF\xFF' | dd of="$mt/fat16.img" bs=512 seek=257 conv=notrunc status=none
  timed run_mtools
  echo "mtools run $run: ${wall} s (processor ${cpu} s)"
  best_mt=$(min "$best_mt" "$wall")
  best_mt_cpu=$(min "$best_mt_cpu" "$cpu")
done

# Both sides must have done the whole work for the times to compare.
for side in "$work" "$mt/out"; do
  copies=$(find "$side/OK" -type f | wc -l)
  if [[ $copies -ne 1000 ]]; then
    echo "scenario_vs_mtools: $side/OK holds $copies copies, not 1000" >&2
    exit 1
  fi
done

echo "volsmith scenario (best of $vs_runs): ${best_vs} s, processor ${best_vs_cpu} s"
echo "mtools same work  (best of $mt_runs): ${best_mt} s, processor ${best_mt_cpu} s"
awk -v v="$best_vs" -v m="$best_mt" -v vc="$best_vs_cpu" -v mc="$best_mt_cpu" 'BEGIN {
  printf "ratio mtools/volsmith: %.1f wall-clock, %.1f processor (target: at least 60)\n", m / v, mc / vc
}'
