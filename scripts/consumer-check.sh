#!/usr/bin/env bash
# The library as other projects take it in, each way built and run with
# examples/consumer:
#   1. installed: `cmake --install` into a scratch prefix, then the consumer
#      through find_package(fat16) and, compiled by hand, through pkg-config;
#   2. FetchContent of this checkout (no network): only the library is
#      built, and none of this project's warning flags reach the consumer's
#      own sources;
#   3. FetchContent for a Cortex-M4 with cmake/arm-none-eabi.cmake: the
#      engine without the host's ports, linked into the consumer's firmware.
# Every host run's image is checked by fsck.fat and read back with mtools.
# Everything lands in build/consumer, made afresh.
#
# Usage: bash scripts/consumer-check.sh
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
out="$root/build/consumer"
example="$root/examples/consumer"
rm -rf "$out"
mkdir -p "$out"

fail() {
  echo "consumer-check: $*" >&2
  exit 1
}
quiet() {
  local log="$out/last.log"
  "$@" >"$log" 2>&1 || { cat "$log" >&2; fail "failed: $*"; }
}

# The file the consumer writes: lines "sample 0001" to "sample 0300".
seq -f 'sample %04g' 1 300 >"$out/expected.txt"
run_and_check() {
  local program="$1" image="$2"
  quiet "$program" "$image"
  quiet fsck.fat -n "$image"
  MTOOLS_SKIP_CHECK=1 mtype -i "$image" '::/logs/first day.txt' >"$out/read.txt" ||
    fail "mtools cannot read the file from $image"
  cmp -s "$out/expected.txt" "$out/read.txt" || fail "$image does not hold the expected file"
}

# Only the consumer's own sources: none may be compiled with a flag that
# the library's project uses for its own targets, while the library's own
# sources are (proof that the flags are there to leak).
check_flags() {
  python3 - "$1" "$example" <<'PY'
import json, sys
commands = json.load(open(sys.argv[1]))
own_flags = ["-Wall", "-Wextra", "-Wpedantic", "-Wshadow", "-Wnon-virtual-dtor", "-fsanitize"]
mine = [c for c in commands if c["file"].startswith(sys.argv[2] + "/")]
library = [c for c in commands if "/src/engine/" in c["file"]]
assert mine and library, "compile_commands.json lacks the consumer's or the library's sources"
leaked = {c["file"]: [f for f in own_flags if f in c["command"]] for c in mine}
leaked = {k: v for k, v in leaked.items() if v}
assert not leaked, f"the library's flags reached the consumer: {leaked}"
assert all("-Wshadow" in c["command"] for c in library), "the library's sources lost their warnings"
PY
}

echo "consumer-check: installing the library into build/consumer/prefix"
quiet cmake -S "$root" -B "$out/library" -DCMAKE_BUILD_TYPE=Release -DFAT16_TESTS=OFF -DFAT16_TOOLS=OFF -DFAT16_DOCS=OFF -DFAT16_INSTALL=ON
quiet cmake --build "$out/library" -j 2
quiet cmake --install "$out/library" --prefix "$out/prefix"
# Every public header (a host build has them all), the archive, the CMake
# package and fat16.pc; nothing else.
(cd "$out/prefix" && find . -type f | sort) >"$out/installed.txt"
{
  (cd "$root" && find include/fat16 -type f | sed 's|^|./|')
  printf './%s\n' lib/libfat16.a lib/pkgconfig/fat16.pc lib/cmake/fat16/fat16Config.cmake \
    lib/cmake/fat16/fat16ConfigVersion.cmake lib/cmake/fat16/fat16Targets.cmake \
    lib/cmake/fat16/fat16Targets-release.cmake
} | sort >"$out/expected-install.txt"
diff "$out/expected-install.txt" "$out/installed.txt" >&2 || fail "the install differs from the list above (< expected, > installed)"

# The package's version answers as semantic versioning asks: any release of
# the same major version from the one asked for on, nothing of another.
cat >"$out/version.cmake" <<'CMAKE'
string(REPLACE "." ";" parts "${PACKAGE_FIND_VERSION}")
list(GET parts 0 PACKAGE_FIND_VERSION_MAJOR)
include("${VERSION_FILE}")
message("${PACKAGE_VERSION_COMPATIBLE}")
CMAKE
for asked in 1.0=TRUE 1.0.0=TRUE 1=TRUE 1.1=FALSE 0.9=FALSE 2.0=FALSE; do
  answer="$(cmake -DPACKAGE_FIND_VERSION="${asked%=*}" \
              -DVERSION_FILE="$out/prefix/lib/cmake/fat16/fat16ConfigVersion.cmake" -P "$out/version.cmake" 2>&1)"
  [[ "$answer" == "${asked#*=}" ]] || fail "asked for version ${asked%=*}, the package answers '$answer'"
done

echo "consumer-check: find_package(fat16)"
quiet cmake -S "$example" -B "$out/installed" -DCMAKE_PREFIX_PATH="$out/prefix" -DCMAKE_EXPORT_COMPILE_COMMANDS=ON
quiet cmake --build "$out/installed" -j 2
run_and_check "$out/installed/consumer" "$out/installed/consumer.img"

echo "consumer-check: pkg-config fat16"
read -r -a pc_flags <<<"$(PKG_CONFIG_PATH="$out/prefix/lib/pkgconfig" pkg-config --cflags --libs fat16)"
quiet g++ -std=c++20 -Wall -Wextra -o "$out/pkg-config-consumer" "$example/main.cpp" "$example/roundtrip.cpp" "${pc_flags[@]}"
run_and_check "$out/pkg-config-consumer" "$out/pkg-config.img"

echo "consumer-check: FetchContent of this checkout"
quiet cmake -S "$example" -B "$out/fetched" -DCONSUMER_FETCH=ON -DFETCHCONTENT_SOURCE_DIR_FAT16="$root" \
  -DCMAKE_EXPORT_COMPILE_COMMANDS=ON
cmake --build "$out/fetched" --target help >"$out/targets.txt"
if grep -E '^\.\.\. (volsmith|quickmint|fat16img|test_|bench_|docs|firmware_)' "$out/targets.txt"; then
  fail "taken in by another project, this project builds more than the library"
fi
quiet cmake --build "$out/fetched" -j 2
check_flags "$out/fetched/compile_commands.json"
run_and_check "$out/fetched/consumer" "$out/fetched/consumer.img"

echo "consumer-check: FetchContent for Cortex-M4 with cmake/arm-none-eabi.cmake"
quiet cmake -S "$example" -B "$out/firmware" -DCONSUMER_FETCH=ON -DFETCHCONTENT_SOURCE_DIR_FAT16="$root" \
  --toolchain "$root/cmake/arm-none-eabi.cmake"
quiet cmake --build "$out/firmware" -j 2
[[ -f "$out/firmware/consumer_firmware.elf" ]] || fail "no firmware image was linked"
if arm-none-eabi-ar t "$out/firmware/_deps/fat16-build/libfat16.a" | grep -E 'image_|test_device'; then
  fail "the firmware's library holds the host's ports"
fi

echo "consumer-check: the library installs, is found, is fetched and cross-compiles as a consumer takes it"
