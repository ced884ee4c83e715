#!/usr/bin/env bash
# The whole test suite: installs whatever the build and the tests need and
# is missing (Debian packages with apt-get, the node packages of tests/peers
# with npm), then configures, builds and runs the suite under
# AddressSanitizer and UndefinedBehaviorSanitizer (the "test" workflow),
# builds the public headers' reference (Doxygen, failing on any warning),
# builds and runs examples/consumer against the installed library and
# through FetchContent (scripts/consumer-check.sh), then cross-compiles the
# firmware build (the "firmware" workflow), prints its footprint (failing
# when a heap or stdio symbol is linked) and runs its example under QEMU.
#
# Usage: bash scripts/test.sh
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

# The file-system checkers live in sbin, which a user's PATH may lack.
for dir in /usr/sbin /sbin; do
  case ":$PATH:" in *":$dir:"*) ;; *) PATH="$PATH:$dir" ;; esac
done
export PATH

have() { command -v "$1" >/dev/null 2>&1; }

# What the suite runs, and the Debian package that brings it. GoogleTest is
# found by its headers.
programs=(g++=g++ cmake=cmake make=make
          fsck.fat=dosfstools mkfs.fat=dosfstools
          mcopy=mtools mdir=mtools mmd=mtools mrd=mtools mdel=mtools
          sfdisk=fdisk
          python3=python3 arm-none-eabi-g++=gcc-arm-none-eabi qemu-system-arm=qemu-system-arm
          doxygen=doxygen pkg-config=pkg-config)
if [[ -f tests/peers/package.json ]]; then
  programs+=(node=nodejs npm=npm)
fi

missing_packages() {
  local entry program package
  local -A seen=()
  for entry in "${programs[@]}"; do
    program="${entry%%=*}"
    package="${entry#*=}"
    have "$program" || seen[$package]=1
  done
  [[ -f /usr/include/gtest/gtest.h ]] || seen[libgtest-dev]=1
  [[ -f /usr/include/gmock/gmock.h ]] || seen[libgmock-dev]=1
  compgen -G '/usr/include/newlib/c++/*/array' >/dev/null || seen[libstdc++-arm-none-eabi-newlib]=1
  echo "${!seen[@]}"
}

read -r -a need <<< "$(missing_packages)"
if [[ ${#need[@]} -gt 0 ]]; then
  echo "test.sh: installing ${need[*]}"
  if ! have apt-get; then
    echo "test.sh: missing ${need[*]}, and there is no apt-get here to install them" >&2
    exit 1
  fi
  sudo=()
  if [[ $(id -u) -ne 0 ]]; then
    if ! have sudo; then
      echo "test.sh: missing ${need[*]}; installing them needs root or sudo" >&2
      exit 1
    fi
    sudo=(sudo)
  fi
  export DEBIAN_FRONTEND=noninteractive
  "${sudo[@]}" apt-get update
  "${sudo[@]}" apt-get install -y --no-install-recommends "${need[@]}"
fi

# Whatever the packages did not bring is named here, on one line.
for entry in "${programs[@]}"; do
  program="${entry%%=*}"
  if ! have "$program"; then
    echo "test.sh: $program is still not on PATH (Debian package ${entry#*=})" >&2
    exit 1
  fi
done

# The workflow presets need CMake 3.25.
cmake_version="$(cmake --version | sed -n '1s/[^0-9]*\([0-9][0-9.]*\).*/\1/p')"
if ! printf '3.25\n%s\n' "$cmake_version" | sort -V -C; then
  echo "test.sh: cmake $cmake_version is older than 3.25, which the test workflow needs" >&2
  exit 1
fi

if [[ -f tests/peers/package.json && ! -d tests/peers/node_modules ]]; then
  echo "test.sh: installing the node packages of tests/peers"
  if [[ -f tests/peers/package-lock.json ]]; then
    (cd tests/peers && npm ci --no-audit --no-fund)
  else
    (cd tests/peers && npm install --no-audit --no-fund)
  fi
fi

cmake --workflow --preset test
cmake --build --preset test --target docs
bash scripts/consumer-check.sh

# The firmware build: the library for Cortex-M, its footprint, its example.
cmake --workflow --preset firmware
bash scripts/footprint.sh
bash scripts/firmware-run.sh
bash scripts/sd-card-run.sh
