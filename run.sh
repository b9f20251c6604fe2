#!/usr/bin/env bash
# Installs what is missing, builds a Release tree and runs the agent.
set -euo pipefail
cd "$(dirname "$0")"
source scripts/deps.sh
zel_install_deps

export CCACHE_DIR="${CCACHE_DIR:-$PWD/.ccache}"
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release
cmake --build build/release -j "$(nproc)"

if [ ! -x build/release/src/zel-agent ]; then
  echo "built; the zel-agent executable does not exist yet"
  exit 0
fi
exec build/release/src/zel-agent "$@"
