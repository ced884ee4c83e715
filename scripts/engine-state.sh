#!/usr/bin/env bash
# Lists the writable objects at namespace scope (data and bss symbols) in a
# build of the library, by object file, and fails when the engine has any:
# only the programs' layer (programs.cpp) and the host's ports keep state.
#
# Usage: scripts/engine-state.sh path/to/libfat16.a
set -euo pipefail
archive="$1"
allowed='^(programs|image_device|image_default|test_device)\.cpp\.o$'
status=0
while read -r object kind name; do
  if [[ "$object" =~ $allowed ]]; then
    echo "kept by ${object%.cpp.o}: $name"
  else
    echo "engine state in ${object%.cpp.o}: $name" >&2
    status=1
  fi
done < <(nm -C "$archive" | awk '
  /^[^ ]+\.o:$/ { object = substr($0, 1, length($0) - 1); next }
  $2 ~ /^[bBdD]$/ && $3 !~ /^(__|\.)/ && $0 !~ /guard variable/ {
    name = $3; for (i = 4; i <= NF; ++i) name = name " " $i
    print object, $2, name
  }')
exit "$status"
