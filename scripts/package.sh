#!/usr/bin/env bash
# Builds the Debian package zel-agent_<version>_<arch>.deb from a Release tree and prints its path
# on the last line.
#
#   scripts/package.sh [--arch ARCH] [--build-dir DIR] [--output-dir DIR]
#
# The Release tree defaults to build/release (the one run.sh uses); the package goes to the output
# folder, by default the Release tree itself. Only the agent and the package's own files are
# built, not the tests.
#
# --arch arm64 or armhf (another architecture than the host's) cross-builds the agent in
# build/cross-ARCH against the target's libraries in build/sysroot-ARCH (scripts/cross.sh).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"

host_arch="$(dpkg --print-architecture)"
arch="$host_arch"
build=""
out=""
usage="usage: $0 [--arch ARCH] [--build-dir DIR] [--output-dir DIR]"
while [ $# -gt 0 ]; do
  case "$1" in
    --arch) arch="${2:?$usage}"; shift 2 ;;
    --build-dir) build="${2:?$usage}"; shift 2 ;;
    --output-dir) out="${2:?$usage}"; shift 2 ;;
    *) echo "$usage" >&2; exit 2 ;;
  esac
done
cross=""
if [ "$arch" != "$host_arch" ]; then cross=1; fi
if [ -n "$cross" ]; then
  build="${build:-$root/build/cross-$arch}"
else
  build="${build:-$root/build/release}"
fi
out="${out:-$build}"

source "$root/scripts/deps.sh"
zel_install_deps
if [ -n "$cross" ]; then
  source "$root/scripts/cross.sh"
  triplet="$(zel_cross_triplet "$arch")"
  zel_install_cross_deps "$arch"
  zel_cross_sysroot "$arch"
  sysroot="$root/build/sysroot-$arch"
fi

# The user's own compiler cache, as test.sh and run.sh use it.
export CCACHE_DIR="${CCACHE_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/ccache}"
# Paths relative to the checkout, so another clone of it (CI's) reuses the same entries.
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$root}"

# cpack installs the project before packing it; without this it would first build every target
# of the tree, tests included.
if [ -n "$cross" ]; then
  zel_cross_configure "$arch" "$build"
else
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_SKIP_INSTALL_ALL_DEPENDENCY=ON
fi
cmake --build "$build" -j "$(nproc)" --target zel-agent zel-package-files

mkdir -p "$out"
cpack_args=()
if [ -n "$cross" ]; then
  # The dependencies, from dpkg-shlibdeps as for the host's package, but with the target's
  # objdump, the agent's libraries found in the sysroot, and their packages, shlibs and symbols
  # files in the sysroot's dpkg database. Unlike CPack's own call, which cannot be pointed there,
  # a library of no known package is an error, not a dependency left out.
  work="$(mktemp -d)"
  trap 'rm -rf "$work"' EXIT
  mkdir -p "$work/debian/zel-agent/DEBIAN" "$work/debian/zel-agent/usr/bin"
  printf 'Source: zel-agent\n\nPackage: zel-agent\nArchitecture: any\n' > "$work/debian/control"
  cp "$build/src/zel-agent" "$work/debian/zel-agent/usr/bin/"
  depends="$(cd "$work" && DEB_HOST_ARCH="$arch" DPKG_ADMINDIR="$sysroot/dpkg" \
    dpkg-shlibdeps -O -l"$sysroot/lib/$triplet" -l"$sysroot/usr/lib/$triplet" \
    debian/zel-agent/usr/bin/zel-agent | sed -n 's/^shlibs:Depends=//p')"
  [ -n "$depends" ] || { echo "dpkg-shlibdeps found no dependencies" >&2; exit 1; }
  cpack_args=(-D CPACK_DEBIAN_PACKAGE_ARCHITECTURE="$arch" -D CPACK_DEBIAN_PACKAGE_SHLIBDEPS=OFF
              -D CPACK_DEBIAN_PACKAGE_DEPENDS="$depends")
fi
(cd "$build" && cpack -G DEB -B "$out" --config CPackConfig.cmake "${cpack_args[@]}")

version="$(sed -n 's/^project([^)]* VERSION \([0-9.]*\).*/\1/p' "$root/CMakeLists.txt")"
package="$out/zel-agent_${version}_${arch}.deb"
[ -f "$package" ] || { echo "cpack did not make $package" >&2; exit 1; }
echo "$package"
