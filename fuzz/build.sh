#!/bin/sh
# Builds the libFuzzer target over the library's public operations and a
# seed corpus of small volumes made by mkfs.fat and mcopy. Not part of the
# CMake build; run by hand:
#   fuzz/build.sh [out-dir]
#   out-dir/fuzz_volume -max_len=131072 -timeout=10 out-dir/corpus
set -eu
here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
out=${1:-$here/build}
mkdir -p "$out/corpus"

clang++ -std=c++20 -g -O1 -Wall -Wextra \
    -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all \
    -I"$root/include/fat16" -I"$root/src/engine" -I"$root/tests/support" \
    "$here/fuzz_volume.cpp" "$root"/src/engine/*.cpp "$root"/src/programs/*.cpp "$root"/src/host/*.cpp -o "$out/fuzz_volume"

# Seeds: volumes of 8192 sectors with one-sector clusters, cut to the
# sectors that hold anything (boot, FATs, root, the first clusters).
export MTOOLS_SKIP_CHECK=1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
head -c 100 /dev/urandom >"$work/small"
head -c 5000 /dev/urandom >"$work/mid"
seed() {
    rm -f "$work/v.img"
    mkfs.fat -F 16 -C -s 1 "$work/v.img" 4096 >/dev/null
    (cd "$work" && sh -c "$2") >/dev/null
    head -c 131072 "$work/v.img" >"$out/corpus/$1"
}
seed empty ":"
seed files "mcopy -i v.img small ::/SMALL.TXT && mcopy -i v.img mid '::/a long file name.dat'"
seed tree "mmd -i v.img ::/DIR1 ::/DIR1/SUB '::/Long Directory Name' &&
    mcopy -i v.img mid ::/DIR1/SUB/MID.BIN && mcopy -i v.img small '::/Long Directory Name/inner file.txt'"
seed many "mmd -i v.img ::/D && for n in 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20; do
    mcopy -i v.img small ::/D/member_file_number_\$n.txt || exit 1; done"
echo "built $out/fuzz_volume; run: $out/fuzz_volume -max_len=131072 -timeout=10 $out/corpus"
