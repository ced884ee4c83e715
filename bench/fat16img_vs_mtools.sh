#!/usr/bin/env bash
# Times fat16img against mtools on the same work, side by side in one run:
#  1. put: 2,000 files with long names sharing their first 8 characters into
#     one folder (fat16img put) against mcopy of the same files into the same
#     folder of an identical image;
#  2. get: a whole tree (folders, small files and files of megabytes) out of
#     the image (fat16img get IMAGE / DIR) against mcopy -s of the same image;
#  3. put of large files: a tree of two folders holding twelve files of 2 to
#     7 MiB (54 MiB in all) into the root (fat16img put) against mcopy -s of
#     the same tree into an identical image.
# Prints each side's time (best of the runs), wall-clock and processor
# (user + system), and the ratios mtools / fat16img.
#
# Usage: bench/fat16img_vs_mtools.sh [fat16img-runs] [mtools-runs]
# (default 3 and 1: mcopy needs minutes for the 2,000 names of case 1)
# CASES="2 3" runs only those cases (default: all three).
set -euo pipefail

f_runs="${1:-3}"
m_runs="${2:-1}"
cases=" ${CASES:-1 2 3} "
files=2000
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
(cd "$root" && cmake --preset release >/dev/null && cmake --build --preset release --target fat16img >/dev/null)
tool="$root/build/release/fat16img"
export MTOOLS_SKIP_CHECK=1

scratch="$(mktemp -d "${TMPDIR:-/tmp}/fat16img-bench-XXXXXX")"
trap 'rm -rf "$scratch"' EXIT

source "$(dirname "${BASH_SOURCE[0]}")/timing.sh"

wanted() { [[ "$cases" == *" $1 "* ]]; }
summary=()

# ---- 1. put of 2,000 long names sharing their first 8 characters ----------------
if wanted 1; then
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
  summary+=("put of $files long names into one folder: fat16img ${best_fp} s (processor ${best_fp_cpu} s), mcopy ${best_mp} s (processor ${best_mp_cpu} s)")
  summary+=("  ratio mcopy/fat16img: $(ratio "$best_mp" "$best_fp") wall-clock, $(ratio "$best_mp_cpu" "$best_fp_cpu") processor (target: at least 50)")
fi

# ---- 2. get of a whole tree ---------------------------------------------------------
if wanted 2; then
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
  summary+=("get of a whole tree ($(du -sh "$tree" | cut -f1)): fat16img ${best_fg} s (processor ${best_fg_cpu} s), mcopy -s ${best_mg} s (processor ${best_mg_cpu} s)")
  summary+=("  ratio mcopy/fat16img: $(ratio "$best_mg" "$best_fg") wall-clock, $(ratio "$best_mg_cpu" "$best_fg_cpu") processor (target: at least 4)")
fi

# ---- 3. put of a tree of large files ------------------------------------------------
if wanted 3; then
  large="$scratch/large/media"
  mkdir -p "$large/videos"
  for ((i = 0; i < 6; i++)); do
    head -c $(((2 + i) * 1048576 + i * 1000)) /dev/urandom > "$large/recording $i.bin"
    head -c $(((7 - i) * 1048576 + 333)) /dev/urandom > "$large/videos/clip $i.mp4"
  done
  "$tool" mkfs "$scratch/large.img" 128M

  best_fl="" best_fl_cpu=""
  for ((run = 1; run <= f_runs; run++)); do
    cp "$scratch/large.img" "$scratch/fl.img"
    timed "$tool" put "$scratch/fl.img" "$large" /
    echo "fat16img put (large files) run $run: ${wall} s (processor ${cpu} s)"
    best_fl=$(min "$best_fl" "$wall"); best_fl_cpu=$(min "$best_fl_cpu" "$cpu")
  done
  best_ml="" best_ml_cpu=""
  for ((run = 1; run <= m_runs; run++)); do
    cp "$scratch/large.img" "$scratch/ml.img"
    timed mcopy -s -i "$scratch/ml.img" "$large" ::/
    echo "mcopy -s (large files) run $run: ${wall} s (processor ${cpu} s)"
    best_ml=$(min "$best_ml" "$wall"); best_ml_cpu=$(min "$best_ml_cpu" "$cpu")
  done
  # Both images must hold the tree whole for the times to compare.
  for img in "$scratch/fl.img" "$scratch/ml.img"; do
    rm -rf "$scratch/lout" && mkdir "$scratch/lout"
    mcopy -s -n -i "$img" ::/media "$scratch/lout/"
    if ! diff -r "$large" "$scratch/lout/media" >/dev/null; then
      echo "fat16img_vs_mtools: $img does not hold the large files whole" >&2
      exit 1
    fi
  done
  summary+=("put of large files ($(du -sh "$large" | cut -f1) in 12 files): fat16img ${best_fl} s (processor ${best_fl_cpu} s), mcopy -s ${best_ml} s (processor ${best_ml_cpu} s)")
  summary+=("  ratio mcopy/fat16img: $(ratio "$best_ml" "$best_fl") wall-clock, $(ratio "$best_ml_cpu" "$best_fl_cpu") processor (target: at least 1.5)")
fi

printf '%s\n' "${summary[@]}"
