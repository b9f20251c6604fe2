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
