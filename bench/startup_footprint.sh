#!/usr/bin/env bash
# Time from process start to "Сервис успешно запущен" and resident memory once started, for the
# Release agent with a fresh store and settings in a temp dir (no platform reachable).
# Usage: bench/startup_footprint.sh [path/to/zel-agent] [runs]
set -euo pipefail
agent="${1:-build/release/src/zel-agent}"
runs="${2:-5}"
[ -x "$agent" ] || { echo "build the Release agent first: $agent" >&2; exit 1; }

for i in $(seq 1 "$runs"); do
  dir="$(mktemp -d)"
  export CONFIG_FILE="$dir/config.yml" ZELA_STORAGE_FILE="$dir/storage.db" ZELA_LOG_FILE="$dir/zela.log"
  export ZEL_REG_HOST="https://127.0.0.1:1" ZEL_MQTT_HOST="mqtts://127.0.0.1" ZEL_MQTT_PORT=1
  start=$(date +%s%N)
  "$agent" & pid=$!
  until grep -q "Сервис успешно запущен" "$dir/zela.log" 2>/dev/null; do sleep 0.005; done
  ready=$(date +%s%N)
  sleep 1
  rss=$(awk '/VmRSS/ {print $2}' "/proc/$pid/status")
  kill -TERM "$pid"; wait "$pid" || true
  printf 'run %d: ready after %d ms, resident %d KiB (1 s after start)\n' "$i" $(((ready - start) / 1000000)) "$rss"
  rm -rf "$dir"
done
