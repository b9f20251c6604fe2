#!/usr/bin/env bash
# Builds the Debian package zel-agent_<version>_<arch>.deb from a Release tree and prints its path
# on the last line.
#
#   scripts/package.sh [--build-dir DIR] [--output-dir DIR]
#
# The Release tree defaults to build/release (the one run.sh uses); the package goes to the output
# folder, by default the Release tree itself. Only the agent and the package's own files are
# built, not the tests.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"

build="$root/build/release"
out=""
while [ $# -gt 0 ]; do
  case "$1" in
    --build-dir) build="$2"; shift 2 ;;
    --output-dir) out="$2"; shift 2 ;;
    *) echo "usage: $0 [--build-dir DIR] [--output-dir DIR]" >&2; exit 2 ;;
  esac
done
out="${out:-$build}"

source "$root/scripts/deps.sh"
zel_install_deps

# The user's own compiler cache, as test.sh and run.sh use it.
export CCACHE_DIR="${CCACHE_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/ccache}"
# Paths relative to the checkout, so another clone of it (CI's) reuses the same entries.
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$root}"

# cpack installs the project before packing it; without this it would first build every target
# of the tree, tests included.
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_SKIP_INSTALL_ALL_DEPENDENCY=ON
cmake --build "$build" -j "$(nproc)" --target zel-agent zel-package-files

mkdir -p "$out"
(cd "$build" && cpack -G DEB -B "$out" --config CPackConfig.cmake)

version="$(sed -n 's/^project([^)]* VERSION \([0-9.]*\).*/\1/p' "$root/CMakeLists.txt")"
package="$out/zel-agent_${version}_$(dpkg --print-architecture).deb"
[ -f "$package" ] || { echo "cpack did not make $package" >&2; exit 1; }
echo "$package"
