#!/usr/bin/env bash
# Installs what is missing, builds a Release tree and runs the agent in the foreground with its
# settings, store and log under .run/ (Ctrl-C stops it). The log is shown as it grows.
set -euo pipefail
cd "$(dirname "$0")"
source scripts/deps.sh
zel_install_deps

export CCACHE_DIR="${CCACHE_DIR:-$PWD/.ccache}"
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release
cmake --build build/release -j "$(nproc)" --target zel-agent

state="$PWD/.run"
mkdir -p "$state"
export CONFIG_FILE="$state/config.yml"
export ZELA_STORAGE_FILE="$state/storage.db"
export ZELA_LOG_FILE="$state/zela.log"

touch "$ZELA_LOG_FILE"
tail -n 0 -F "$ZELA_LOG_FILE" &
tail_pid=$!
trap 'kill "$tail_pid" 2>/dev/null || true' EXIT

echo "zel-agent: settings $CONFIG_FILE, store $ZELA_STORAGE_FILE, log $ZELA_LOG_FILE (Ctrl-C stops it)"
status=0
build/release/src/zel-agent "$@" || status=$?
sleep 0.2  # let tail print the last lines
exit "$status"
