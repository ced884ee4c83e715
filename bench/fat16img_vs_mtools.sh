#!/usr/bin/env bash
# Times fat16img against mtools on the same work, side by side in one run:
#  1. put: 2,000 files with long names sharing their first 8 characters into
#     one folder (fat16img put) against mcopy of the same files into the same
#     folder of an identical image;
#  2. get: a whole tree (folders, small files and files of megabytes) out of
#     the image (fat16img get IMAGE / DIR) against mcopy -s of the same image.
# Prints each side's time (best of the runs), wall-clock and processor
# (user + system), and the ratios mtools / fat16img.
#
# Usage: bench/fat16img_vs_mtools.sh [fat16img-runs] [mtools-runs]
# (default 3 and 1: mcopy needs about a minute for the 2,000 names)
set -euo pipefail

f_runs="${1:-3}"
m_runs="${2:-1}"
files=2000
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
(cd "$root" && cmake --preset release >/dev/null && cmake --build --preset release --target fat16img >/dev/null)
tool="$root/build/release/fat16img"
export MTOOLS_SKIP_CHECK=1

scratch="$(mktemp -d "${TMPDIR:-/tmp}/fat16img-bench-XXXXXX")"
trap 'rm -rf "$scratch"' EXIT

source "$(dirname "${BASH_SOURCE[0]}")/timing.sh"

# ---- 1. put of 2,000 long names sharing their first 8 characters ----------------
stage="$scratch/stage"
mkdir "$stage"
head -c 1000 /dev/urandom > "$scratch/content"
for ((i = 0; i < files; i++)); do
  cp "$scratch/content" "$stage/$(printf 'Firmware update package part %04d.bin' "$i")"
done
"$tool" mkfs "$scratch/blank.img" 64M

best_fp="" best_fp_cpu=""
for ((run = 1; run <= f_runs; run++)); do
  cp "$scratch/blank.img" "$scratch/f.img"
  "$tool" mkdir "$scratch/f.img" /updates
  timed "$tool" put "$scratch/f.img" "$stage"/* /updates
  echo "fat16img put run $run: ${wall} s (processor ${cpu} s)"
  best_fp=$(min "$best_fp" "$wall"); best_fp_cpu=$(min "$best_fp_cpu" "$cpu")
done
best_mp="" best_mp_cpu=""
for ((run = 1; run <= m_runs; run++)); do
  cp "$scratch/blank.img" "$scratch/m.img"
  mmd -i "$scratch/m.img" ::/updates
  timed mcopy -i "$scratch/m.img" "$stage"/* ::/updates/
  echo "mcopy run $run: ${wall} s (processor ${cpu} s)"
  best_mp=$(min "$best_mp" "$wall"); best_mp_cpu=$(min "$best_mp_cpu" "$cpu")
done
# Both sides must hold every file for the times to compare.
for img in "$scratch/f.img" "$scratch/m.img"; do
  n=$(mdir -b -i "$img" ::/updates | grep -c 'Firmware update package part' || true)
  if [[ $n -ne $files ]]; then
    echo "fat16img_vs_mtools: $img holds $n of the $files files" >&2
    exit 1
  fi
done

# ---- 2. get of a whole tree ---------------------------------------------------------
tree="$scratch/tree"
for d in 0 1 2 3 4 5 6 7; do
  mkdir -p "$tree/folder $d/sub folder $d"
  for ((i = 0; i < 40; i++)); do
    head -c $((i * 1500 + 1)) /dev/urandom > "$tree/folder $d/file number $i.dat"
  done
  head -c 4000000 /dev/urandom > "$tree/folder $d/sub folder $d/big file $d.bin"
done
"$tool" build "$tree" "$scratch/tree.img" 128M

best_fg="" best_fg_cpu=""
for ((run = 1; run <= f_runs; run++)); do
  rm -rf "$scratch/fout"
  timed "$tool" get "$scratch/tree.img" / "$scratch/fout"
  echo "fat16img get run $run: ${wall} s (processor ${cpu} s)"
  best_fg=$(min "$best_fg" "$wall"); best_fg_cpu=$(min "$best_fg_cpu" "$cpu")
done
best_mg="" best_mg_cpu=""
for ((run = 1; run <= f_runs; run++)); do
  rm -rf "$scratch/mout" && mkdir "$scratch/mout"
  timed mcopy -s -n -i "$scratch/tree.img" ::/ "$scratch/mout/"
  echo "mcopy -s run $run: ${wall} s (processor ${cpu} s)"
  best_mg=$(min "$best_mg" "$wall"); best_mg_cpu=$(min "$best_mg_cpu" "$cpu")
done
if ! diff -r "$tree" "$scratch/fout" >/dev/null || ! diff -r "$tree" "$scratch/mout" >/dev/null; then
  echo "fat16img_vs_mtools: a side's copy of the tree differs from the host tree" >&2
  exit 1
fi

echo "put of $files long names into one folder: fat16img ${best_fp} s (processor ${best_fp_cpu} s), mcopy ${best_mp} s (processor ${best_mp_cpu} s)"
echo "  ratio mcopy/fat16img: $(ratio "$best_mp" "$best_fp") wall-clock, $(ratio "$best_mp_cpu" "$best_fp_cpu") processor (target: at least 50)"
echo "get of a whole tree ($(du -sh "$tree" | cut -f1)): fat16img ${best_fg} s (processor ${best_fg_cpu} s), mcopy -s ${best_mg} s (processor ${best_mg_cpu} s)"
echo "  ratio mcopy/fat16img: $(ratio "$best_mg" "$best_fg") wall-clock, $(ratio "$best_mg_cpu" "$best_fg_cpu") processor (target: at least 1)"
