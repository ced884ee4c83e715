#!/usr/bin/env bash
# Runs the data logger (firmware/lm3s6965/) under QEMU's lm3s6965evb board,
# whose SD card (on the SSI0 controller) holds a card image fat16img made,
# then checks on the host what it left: fsck.fat -n finds the volume clean,
# and mcopy and fat16img get each read back exactly the records the logger
# wrote, as generated here once more. Three cards:
#   - 32 MiB, the volume on the whole card (standard capacity: byte addresses),
#   - 64 MiB with a partition table, the volume in partition 1,
#   - 4 GiB with a partition table (high capacity: block addresses); the image
#     is sparse, so it costs a few MiB of disk however large it reads.
# The emulated card wants images whose size is a power of two. Prints, per
# card, the SD commands used per MiB the logger wrote and read, and the time
# QEMU took. Exits non-zero on any failure.
#
# Builds what it needs: the logger (the firmware preset), and fat16img in
# the test build when there is one, else in the release build.
#
# Usage: scripts/sd-card-run.sh
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
for dir in /usr/sbin /sbin; do
  case ":$PATH:" in *":$dir:"*) ;; *) PATH="$PATH:$dir" ;; esac
done
export MTOOLS_SKIP_CHECK=1

(cd "$root" && cmake --preset firmware >/dev/null && cmake --build --preset firmware --target firmware_sd_logger >/dev/null)
logger="$root/build/firmware/firmware/lm3s6965/firmware_sd_logger.elf"
if [[ -d "$root/build/test" ]]; then
  preset=test
else
  preset=release
  (cd "$root" && cmake --preset release >/dev/null)
fi
(cd "$root" && cmake --build --preset "$preset" --target fat16img >/dev/null)
tool="$root/build/$preset/fat16img"

scratch="$(mktemp -d "${TMPDIR:-/tmp}/sd-card-run-XXXXXX")"
trap 'rm -rf "$scratch"' EXIT

# The records, as firmware/lm3s6965/logger.cpp makes them: its TICKS and its
# logs with their periods.
python3 - "$scratch/expected" <<'EOF'
import os, sys
TICKS = 2000
LOGS = [("Logs/Engine room", "temperature.log", 1), ("Logs/Engine room", "pressure.log", 2),
        ("Logs/Deck", "wind speed.log", 3), ("Events", "EVENTS.LOG", 5)]
for f, (folder, name, period) in enumerate(LOGS):
    os.makedirs(os.path.join(sys.argv[1], folder), exist_ok=True)
    with open(os.path.join(sys.argv[1], folder, name), "w") as out:
        for n in range((TICKS + period - 1) // period):
            x = ((n * 2654435761) ^ (f * 0x85EBCA6B)) & 0xFFFFFFFF
            out.write(f"rec {n:05d} file{f} {x:08x} {(x * 3 + n) & 0xFFFFFFFF:010d}\n")
EOF

# Copies LENGTH bytes from OFFSET of a sparse IMAGE into a sparse file,
# moving only the extents that hold data.
extract() {
  python3 - "$@" <<'EOF'
import os, sys
src, offset, length, dst = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
with open(src, "rb") as i, open(dst, "wb") as o:
    o.truncate(length)
    fd, pos, end = i.fileno(), offset, offset + length
    while pos < end:
        try:
            data = os.lseek(fd, pos, os.SEEK_DATA)
        except OSError:
            break
        if data >= end:
            break
        hole = min(os.lseek(fd, data, os.SEEK_HOLE), end)
        i.seek(data)
        o.seek(data - offset)
        while data < hole:
            chunk = i.read(min(hole - data, 1 << 20))
            o.write(chunk)
            data += len(chunk)
        pos = hole
EOF
}

fail() {
  echo "sd-card-run: $card: $*" >&2
  status=1
}

PARTITION_START=2048  # sectors
status=0
empty="$scratch/empty"
mkdir "$empty"
# name:size:layout:what the card must start as
for run in plain-32M:32M:whole:"standard capacity" \
           partitioned-64M:64M:partition:"standard capacity" \
           partitioned-4G:4G:partition:"high capacity"; do
  IFS=: read -r card size layout capacity <<< "$run"
  image="$scratch/$card.img"
  truncate -s "$size" "$image"
  image_bytes=$(stat -c %s "$image")
  if [[ $layout == partition ]]; then
    echo "start=$PARTITION_START, type=6" | sfdisk -q "$image"
    offset=$((PARTITION_START * 512))
    volume_bytes=$((image_bytes - offset))
  else
    offset=0
    volume_bytes=$image_bytes
  fi
  if ! "$tool" build "$empty" "$image" "$volume_bytes" >"$scratch/build.out" 2>&1; then
    fail "fat16img build failed: $(cat "$scratch/build.out")"
    continue
  fi

  started=$(date +%s%N)
  qemu_status=0
  # The logger's semihosting text goes to a file of its own, QEMU's own
  # messages to its standard error.
  rm -f "$scratch/out"
  timeout 120 qemu-system-arm -M lm3s6965evb -nographic -monitor none -serial none \
    -chardev "file,id=log,path=$scratch/out" -semihosting-config enable=on,target=native,chardev=log \
    -kernel "$logger" -drive "if=sd,format=raw,file=$image" >"$scratch/err" 2>&1 || qemu_status=$?
  ms=$((($(date +%s%N) - started) / 1000000))
  # QEMU notes that the board's timer has no clock yet; anything else on its
  # standard error (the display sharing the bus complains of bytes other
  # than 0xFF sent while the card is deselected) is a fault.
  complaints=$(grep -v '^Timer with period zero, disabling$' "$scratch/err" || true)
  if [[ $qemu_status -ne 0 || -n $complaints ]] || ! grep -qs '^sd logger: ok$' "$scratch/out"; then
    fail "the logger failed (status $qemu_status):"
    cat "$scratch/out" "$scratch/err" >&2 2>/dev/null || true
    continue
  fi
  grep -q "^sd logger: card started: .*$capacity" "$scratch/out" || fail "the card did not start as $capacity"
  if [[ $layout == partition ]]; then
    grep -q '^sd logger: mounting partition 1 ' "$scratch/out" || fail "the logger did not mount partition 1"
  else
    grep -q '^sd logger: mounting the whole card$' "$scratch/out" || fail "the logger did not mount the whole card"
  fi

  volume="$image"
  if [[ $offset -ne 0 ]]; then
    volume="$scratch/volume.img"
    extract "$image" "$offset" "$volume_bytes" "$volume"
  fi
  fsck_status=0
  fsck.fat -n "$volume" >"$scratch/fsck" 2>&1 || fsck_status=$?
  if [[ $fsck_status -ne 0 ]] || grep -qv -e '^fsck.fat ' -e ' files, [0-9]*/[0-9]* clusters$' "$scratch/fsck"; then
    fail "fsck.fat -n finds the volume unclean:"
    cat "$scratch/fsck" >&2
  fi
  rm -f "$scratch/volume.img"

  rm -rf "$scratch/mcopy" "$scratch/get"
  mkdir "$scratch/mcopy" "$scratch/get"
  mcopy -s -n -i "$image@@$offset" ::/ "$scratch/mcopy/" || fail "mcopy failed"
  diff -r "$scratch/expected" "$scratch/mcopy" >/dev/null || fail "mcopy reads other records than were written"
  "$tool" get "$image" / "$scratch/get" >/dev/null || fail "fat16img get failed"
  diff -r "$scratch/expected" "$scratch/get" >/dev/null || fail "fat16img get reads other records than were written"

  echo "$card ($capacity, $layout): QEMU ran $((ms / 1000)).$(printf %03d $((ms % 1000))) s"
  sed -n 's/^sd logger: per MiB /  commands per MiB /p' "$scratch/out"
  rm -f "$image"
done
[[ $status -eq 0 ]] && echo "sd-card-run: every card checked: fsck.fat clean, mcopy and fat16img get read exactly the records written"
exit "$status"
