#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the local platform simulator need.
# Sourced by run.sh and test.sh; runs apt-get only when something is missing.
set -euo pipefail

ZEL_PACKAGES=(
  g++ cmake ninja-build ccache pkg-config
  libfmt-dev nlohmann-json3-dev libyaml-cpp-dev libsqlite3-dev libssl-dev openssl
  libpaho-mqttpp-dev libpaho-mqtt-dev
  libgrpc++-dev libprotobuf-dev protobuf-compiler protobuf-compiler-grpc
  libcli11-dev libsystemd-dev zlib1g-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  mosquitto mosquitto-clients libcpp-httplib-dev
  # libfaketime: the end-to-end tests move the agent's wall clock while it runs
  faketime
  iproute2 procps dpkg apt
  dpkg-dev file lintian man-db systemd
)

# The fuzzing build (scripts/fuzz.sh): clang 16 is the first clang of Debian 12 that compiles
# libstdc++'s std::expected; its runtime package holds libFuzzer and the sanitizers, llvm-16 the
# symbolizer that puts names and lines into their stack traces.
ZEL_FUZZ_PACKAGES=(clang-16 libclang-rt-16-dev llvm-16)

# Cross builds for ARM devices (scripts/package.sh --arch, scripts/cross-check.sh): the target's
# libraries the agent and its unit tests compile and link against. They never go into the host's
# system; scripts/cross.sh downloads them with their dependencies and unpacks them into a sysroot,
# build/sysroot-<arch>.
ZEL_CROSS_PACKAGES=(
  libfmt-dev nlohmann-json3-dev libyaml-cpp-dev libsqlite3-dev libssl-dev
  libpaho-mqttpp-dev libpaho-mqtt-dev
  libgrpc++-dev libprotobuf-dev libcli11-dev libsystemd-dev zlib1g-dev libcpp-httplib-dev
  libgtest-dev libgmock-dev
  # Only for CMake: gRPC's package configuration refuses to load without its plugins in place.
  # The build runs the host's plugin (cmake/cross-grpc).
  protobuf-compiler-grpc
)

# Installs what is missing of ZEL_PACKAGES and of the packages named as arguments.
zel_install_deps() {
  local missing=()
  for p in "${ZEL_PACKAGES[@]}" "$@"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
      missing+=("$p")
    fi
  done
  if [ ${#missing[@]} -eq 0 ]; then
    return 0
  fi
  echo "installing: ${missing[*]}"
  local sudo=""
  if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
  $sudo apt-get update
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y "${missing[@]}"
}

# The host's tools for building for ARCH (arm64, armhf): the cross compilers and qemu's user-mode
# emulators, which run the target's programs during the build and in the tests. The target
# architecture is added to dpkg only so that apt knows the target's package lists; nothing of
# that architecture is installed into the host.
zel_install_cross_deps() {
  local arch="$1"
  local sudo=""
  if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
  if ! dpkg --print-foreign-architectures | grep -qx "$arch"; then
    echo "adding the package architecture $arch"
    $sudo dpkg --add-architecture "$arch"
  fi
  # No list of the target's packages yet: the architecture was just added.
  if ! apt-cache show "libc6:$arch" >/dev/null 2>&1; then
    $sudo apt-get update
  fi
  zel_install_deps "crossbuild-essential-$arch" qemu-user-static
}
