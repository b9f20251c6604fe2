#!/usr/bin/env bash
# Installs what is missing, builds a Release tree, starts the local platform simulator and runs
# the agent against it in the foreground, with its settings, store and log under .run/ (Ctrl-C
# stops both). The log is shown as it grows.
set -euo pipefail
cd "$(dirname "$0")"
source scripts/deps.sh
zel_install_deps

# The user's own compiler cache (ccache's default place), so a fresh clone on a machine that has
# built before reuses it; set CCACHE_DIR to use another.
export CCACHE_DIR="${CCACHE_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/ccache}"
# Paths relative to the checkout, so a clone in another folder hits the same cache entries.
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1
state="$PWD/.run"
mkdir -p "$state"
# The build's own output goes to a file: the screen starts with what the agent does. A first
# build takes minutes (ccache makes the next ones quick).
echo "building the Release tree build/release (a first build takes several minutes; output in .run/build.log)"
if ! { cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release &&
       cmake --build build/release -j "$(nproc)" --target zel-agent zel-platform-sim zel-app-client \
         zel-updater-client; } > "$state/build.log" 2>&1; then
  tail -n 40 "$state/build.log" >&2
  echo "the build failed; the whole output is in $state/build.log" >&2
  exit 1
fi
# One run per .run/: a second one would take over the simulator's ports and files.
exec 9>>"$state/run.lock"
if ! flock -n 9; then
  echo "./run.sh is already running on $state (pid $(cat "$state/run.pid" 2>/dev/null || echo '?'));" \
    "stop it with Ctrl-C first, or look at it with: . .run/env; zel-agent status" >&2
  exit 1
fi
echo $$ > "$state/run.pid"
export CONFIG_FILE="$state/config.yml"
export ZELA_STORAGE_FILE="$state/storage.db"
export ZELA_LOG_FILE="$state/zela.log"
export ZELA_RUNTIME_DIR="$state/runtime"

# The local platform simulator: authorization service and TLS broker on loopback, with short
# connection windows so that a new user sees them open and close.
mkdir -p "$state/sim"
# In a session of its own: the Ctrl-C that stops the agent must not take the platform away while
# the agent says goodbye to it. The trap below ends it once the agent has stopped.
setsid build/release/tools/platform_sim/zel-platform-sim --state-dir "$state/sim" \
  --connection-ttl "${SIM_CONNECTION_TTL:-30}" --next-connection "${SIM_NEXT_CONNECTION:-20}" \
  --poll-period "${SIM_POLL_PERIOD:-60}" > "$state/sim.out" 2> "$state/sim.log" &
sim_pid=$!
for _ in $(seq 1 100); do
  [ -s "$state/sim.out" ] && break
  sleep 0.1
done
field() { sed -n "s/.*\"$1\":\"\{0,1\}\([^\",}]*\).*/\1/p" "$state/sim.out" | head -n 1; }
export ZEL_REG_HOST="$(field auth_url)"
export ZEL_MQTT_HOST="$(field mqtt_host)"
export ZEL_MQTT_PORT="$(field mqtt_port)"
export SSL_CERT_FILE="$(field ca_file)"
if [ -z "$ZEL_REG_HOST" ]; then
  echo "the platform simulator did not start; see $state/sim.log" >&2
  exit 1
fi
echo "platform simulator: authorization $ZEL_REG_HOST, broker $ZEL_MQTT_HOST:$ZEL_MQTT_PORT"

# A second terminal sources this to reach this run: the programs on PATH and the agent's files,
# so that `zel-agent status`, `zel-agent log` and the clients work as the README writes them.
{
  echo "# Written by ./run.sh for this run; source it: . .run/env"
  printf 'export PATH=%q:"$PATH"\n' \
    "$PWD/build/release/src:$PWD/build/release/tools/platform_sim:$PWD/build/release/tools/app_client:$PWD/build/release/tools/updater_client"
  for name in CONFIG_FILE ZELA_STORAGE_FILE ZELA_LOG_FILE ZELA_RUNTIME_DIR ZEL_REG_HOST \
              ZEL_MQTT_HOST ZEL_MQTT_PORT SSL_CERT_FILE; do
    printf 'export %s=%q\n' "$name" "${!name}"
  done
} > "$state/env.tmp" && mv -f "$state/env.tmp" "$state/env"

# The console: the agent's log as text at info level (ZEL_CONSOLE_LEVEL=debug shows everything;
# the file keeps everything either way), and the platform's side of the conversation ([platform]
# lines). The agent's own standard error goes to a file: what it says there is in the log too.
# Each run gets a log of its own, so the console shows this run from its first line; the previous
# run's log is kept beside it.
if [ -s "$ZELA_LOG_FILE" ]; then mv -f "$ZELA_LOG_FILE" "$ZELA_LOG_FILE.prev"; fi
touch "$ZELA_LOG_FILE"
build/release/src/zel-agent log -f -l "${ZEL_CONSOLE_LEVEL:-info}" "$ZELA_LOG_FILE" &
view_pid=$!
tail -q -n 0 -F "$state/sim.log" &
tail_pid=$!
trap 'kill "$view_pid" "$tail_pid" "$sim_pid" 2>/dev/null || true; rm -f "$state/run.pid"' EXIT

echo "zel-agent: settings $CONFIG_FILE, store $ZELA_STORAGE_FILE, log $ZELA_LOG_FILE (Ctrl-C stops it)"
echo "from another terminal in this folder, first:  . .run/env"
echo "  then its state:  zel-agent status"
echo "  send it a task (export, template, import FILE, update FILE):"
echo "    zel-platform-sim send export --state-dir .run/sim --wait"
status=0
build/release/src/zel-agent "$@" 2>> "$state/agent.stderr" || status=$?
sleep 0.5  # let the console print the last lines
exit "$status"
