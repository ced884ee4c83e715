#!/usr/bin/env bash
# The main job: builds the programs (release preset) and runs volsmith's whole
# scenario in a scratch folder on a generated 100,000-byte "readed.rar",
# answering its four pauses, then says where the image and the tree are.
#
# Usage: scripts/main-job.sh [scratch-folder]
# Without an argument a new folder is made under ${TMPDIR:-/tmp}.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
(cd "$root" && cmake --preset release >/dev/null && cmake --build --preset release --target volsmith quickmint)
volsmith="$root/build/release/volsmith"

if [[ $# -ge 1 ]]; then
  scratch="$1"
  mkdir -p "$scratch"
else
  scratch="$(mktemp -d "${TMPDIR:-/tmp}/volsmith-job-XXXXXX")"
fi
scratch="$(cd "$scratch" && pwd)"
work="$scratch/work"
if [[ -e "$work" ]]; then
  echo "main-job: $work exists already; give an empty or new scratch folder" >&2
  exit 1
fi
mkdir "$work"

head -c 100000 /dev/urandom > "$work/readed.rar"

# The console text runs to about half a megabyte; it is kept beside the
# working folder, so that the folder holds only what volsmith left there.
echo "main-job: running volsmith in $work ..."
start=$(date +%s.%N)
status=0
(cd "$work" && printf '\n\n\n\n' | "$volsmith" > "$scratch/volsmith-output.txt") || status=$?
end=$(date +%s.%N)
if [[ $status -ne 0 ]]; then
  echo "main-job: volsmith ended with status $status (its reason is above)" >&2
  exit "$status"
fi

folders=$(find "$work" -mindepth 1 -type d | wc -l)
files=$(find "$work" -mindepth 1 -type f ! -name fat16.img ! -name readed.rar | wc -l)
echo "main-job: volsmith finished in $(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.2f", b - a }') s"
echo "  image:          $work/fat16.img"
echo "  extracted tree: $work (CREATE_FOLDER_TEST, A/B/.../Z, OK): $folders folders, $files files"
echo "  source file:    $work/readed.rar"
echo "  console output: $scratch/volsmith-output.txt"
