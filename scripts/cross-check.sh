#!/usr/bin/env bash
# Cross-builds the agent and the unit tests of its parts without peers for an ARM device and runs
# them under qemu's user-mode emulator (ctest label qemu, tests/cross).
#
#   scripts/cross-check.sh [--arch arm64|armhf]      (default arm64)
#
# Installs what is missing (the cross compilers and qemu; the target's libraries go into
# build/sysroot-ARCH, never into the system), then builds in build/cross-ARCH, the Release tree
# `scripts/package.sh --arch ARCH` packs from.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"

arch=arm64
while [ $# -gt 0 ]; do
  case "$1" in
    --arch) arch="${2:?usage: $0 [--arch arm64|armhf]}"; shift 2 ;;
    *) echo "usage: $0 [--arch arm64|armhf]" >&2; exit 2 ;;
  esac
done

source "$root/scripts/deps.sh"
source "$root/scripts/cross.sh"
zel_cross_triplet "$arch" > /dev/null
zel_install_deps
zel_install_cross_deps "$arch"
zel_cross_sysroot "$arch"

# The user's own compiler cache, as test.sh uses it, with paths relative to the checkout.
export CCACHE_DIR="${CCACHE_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/ccache}"
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$root}" CCACHE_NOHASHDIR=1

build="$root/build/cross-$arch"
zel_cross_configure "$arch" "$build"
cmake --build "$build" -j "$(nproc)" --target qemu_tests
cd "$build"
ctest -L qemu --output-on-failure -j "$(nproc)" --timeout 300
