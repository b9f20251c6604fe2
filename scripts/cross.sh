#!/usr/bin/env bash
# Cross builds for ARM devices, sourced by scripts/package.sh and scripts/cross-check.sh after
# scripts/deps.sh (ZEL_CROSS_PACKAGES, zel_install_cross_deps):
#
#   zel_cross_triplet ARCH            the GNU triplet of a Debian architecture (arm64, armhf)
#   zel_cross_sysroot ARCH            the target's libraries (ZEL_CROSS_PACKAGES with everything
#                                     they depend on) unpacked into build/sysroot-ARCH, and
#                                     build/sysroot-ARCH/dpkg, a dpkg database of them for
#                                     dpkg-shlibdeps
#   zel_cross_configure ARCH BUILD    a Release tree for ARCH with cmake/cross-toolchain.cmake
#
# The target's packages never enter the host's system: apt resolves and downloads them with a
# private state (an empty list of installed packages, the target as its only architecture) and
# dpkg-deb unpacks them. The downloaded packages stay in build/sysroot-ARCH/debs, so a second run
# downloads nothing and unpacks nothing while the packages' versions stay the same.

ZEL_ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

# Folders the cross tree leaves out: the tools, the tests that need them, a broker or the
# network, the end-to-end, package, fuzz and benchmark runs. Everything else is configured; of the
# tests, tests/cross says which run under qemu.
ZEL_CROSS_SKIP_DIRS=(
  tools/platform_sim tools/app_client tools/updater_client bench
  tests/support tests/platform tests/platform/outbox tests/platform/listener tests/app_server
  tests/updater_server tests/fuzz tests/e2e tests/packaging
)

zel_cross_triplet() {
  case "$1" in
    arm64) echo aarch64-linux-gnu ;;
    armhf) echo arm-linux-gnueabihf ;;
    *) echo "unknown architecture '$1': arm64 or armhf" >&2; return 2 ;;
  esac
}

zel_cross_sysroot() {
  local arch="$1" dir="$ZEL_ROOT/build/sysroot-$1"
  mkdir -p "$dir/debs/partial" "$dir/apt"
  # One writer at a time: package.sh and cross-check.sh may run side by side.
  exec 8>"$dir/apt/lock"
  flock 8
  [ -f "$dir/apt/status" ] || : > "$dir/apt/status"
  local apt=(apt-get -q -y -o "APT::Architecture=$arch" -o "APT::Architectures=$arch"
             -o "Dir::State::status=$dir/apt/status"
             -o "Dir::State::extended_states=$dir/apt/extended_states"
             -o "Dir::Cache=$dir/apt/cache" -o "Dir::Cache::archives=$dir/debs"
             -o APT::Install-Recommends=false)
  if [ "$(id -u)" -eq 0 ]; then apt+=(-o APT::Sandbox::User=root); fi
  if ! "${apt[@]}" install --download-only "${ZEL_CROSS_PACKAGES[@]}" > "$dir/apt/download.log"
  then
    # The lists may name versions the mirror has replaced since.
    local sudo=""
    if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
    $sudo apt-get update
    "${apt[@]}" install --download-only "${ZEL_CROSS_PACKAGES[@]}" > "$dir/apt/download.log" ||
      { cat "$dir/apt/download.log" >&2; return 1; }
  fi
  # The closure as apt would install it: "Inst NAME (VERSION ORIGIN [ARCH])" lines, named in the
  # archive folder NAME_VERSION_ARCH.deb with the epoch's colon escaped.
  local debs deb
  debs="$("${apt[@]}" install --simulate "${ZEL_CROSS_PACKAGES[@]}" |
          sed -n 's/^Inst \([^ ]*\) (\([^ ]*\) [^[]*\[\([a-z0-9]*\)\].*/\1_\2_\3.deb/p' |
          sed 's/:/%3a/' | sort)"
  [ -n "$debs" ] || { echo "apt found no packages for $arch" >&2; return 1; }
  for deb in $debs; do
    [ -f "$dir/debs/$deb" ] || { echo "apt did not download $deb" >&2; return 1; }
  done
  # Versions the mirror no longer has.
  for deb in "$dir"/debs/*.deb; do
    grep -qxF "$(basename "$deb")" <<< "$debs" || rm -f "$deb"
  done

  local stamp
  stamp="$(printf '%s\n' "$dir" $debs)"
  if [ "$(cat "$dir/apt/unpacked" 2>/dev/null)" != "$stamp" ]; then
    echo "unpacking $(wc -w <<< "$debs") packages into $dir" >&2
    find "$dir" -mindepth 1 -maxdepth 1 ! -name debs ! -name apt -exec rm -rf {} +
    rm -f "$dir/apt/unpacked"
    local db="$dir/dpkg" control="$dir/apt/control" pkg link
    mkdir -p "$db/info" "$db/updates"
    echo 1 > "$db/info/format"
    printf '%s\n' "$(dpkg --print-architecture)" "$arch" > "$db/arch"
    : > "$db/status"
    for deb in $debs; do
      rm -rf "$control"
      dpkg-deb -e "$dir/debs/$deb" "$control"
      # The name dpkg gives a package's files: NAME, or NAME:ARCH for Multi-Arch: same.
      pkg="$(sed -n 's/^Package: //p' "$control/control")"
      if grep -qx 'Multi-Arch: same' "$control/control"; then
        pkg="$pkg:$(sed -n 's/^Architecture: //p' "$control/control")"
      fi
      # dpkg-shlibdeps asks dpkg-query which package holds a library it found in the sysroot, by
      # the library's path there: so the file lists hold the sysroot's paths.
      dpkg-deb -X "$dir/debs/$deb" "$dir" |
        sed -e 's|/$||' -e '/^\.$/d' -e "s|^\./|$dir/|" > "$db/info/$pkg.list"
      for f in shlibs symbols; do
        if [ -f "$control/$f" ]; then cp "$control/$f" "$db/info/$pkg.$f"; fi
      done
      { sed '/^Package:/a Status: install ok installed' "$control/control"; echo; } >> "$db/status"
    done
    rm -rf "$control"
    # Absolute links (libfoo.so -> /lib/<triplet>/libfoo.so.1) would point into the host; relative
    # ones stay inside the sysroot.
    while IFS= read -r -d '' link; do
      ln -sfn "$(realpath -sm --relative-to="$(dirname "$link")" "$dir$(readlink "$link")")" "$link"
    done < <(find "$dir" -path "$dir/debs" -prune -o -type l -lname '/*' -print0)
    echo "$stamp" > "$dir/apt/unpacked"
  fi
  exec 8>&-
}

zel_cross_configure() {
  local arch="$1" build="$2"
  local triplet
  triplet="$(zel_cross_triplet "$arch")"
  cmake -S "$ZEL_ROOT" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_TOOLCHAIN_FILE="$ZEL_ROOT/cmake/cross-toolchain.cmake" \
    -DZEL_CROSS_TRIPLET="$triplet" -DZEL_SYSROOT="$ZEL_ROOT/build/sysroot-$arch" \
    -DZEL_SKIP_DIRS="$(IFS=';'; echo "${ZEL_CROSS_SKIP_DIRS[*]}")" \
    -DCMAKE_SKIP_INSTALL_ALL_DEPENDENCY=ON
}
