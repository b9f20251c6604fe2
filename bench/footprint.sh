#!/usr/bin/env bash
# The agent's footprint, idle and after a soak. Starts zel-platform-sim and the Release agent
# (settings, store and log in a temp folder, free ports for both gRPC servers), waits until both
# servers listen, a connection window is open and the agent is idle, and prints from /proc its
# resident set (RSS), anonymous memory and PSS (smaps_rollup), threads, open descriptors and the
# largest mappings grouped per file (smaps). Then a warm-up (a tenth of what the soak does, enough
# for the store's page cache and the allocator's pools to reach what a busy agent keeps) and the
# same figures again: the reference the soak is held to. Each measurement also counts the wakeups
# a second over a few seconds of idle. Then the soak, meanwhile the
# platform's windows keep opening and closing: export requests from the platform through the
# simulator's broker and application sessions over gRPC, both by bench/footprint_soak; and the
# same figures once it is over. First of all, the start time: from exec to "Сервис успешно
# запущен" and to both servers listening, with a fresh store each run. Ends every process it
# started.
#
# Usage: bench/footprint.sh [build dir]             (default build/release; build zel-agent,
#                                                   zel-platform-sim and footprint_soak there)
# Knobs (environment): FOOTPRINT_WINDOWS connection windows the soak lasts at least (100),
# FOOTPRINT_REQUESTS platform requests answered (10000), FOOTPRINT_SESSIONS application sessions
# (1000), FOOTPRINT_TTL seconds a window stays open (25: room for the quiet time and the wakeups'
# count in one window), FOOTPRINT_WAKE seconds the wakeups are counted (3), FOOTPRINT_QUIET
# seconds without a log line that make the agent idle (12: longer than the bus keeps an unused
# worker thread),
# FOOTPRINT_STARTS start-time runs (10), FOOTPRINT_TOP mappings listed (15), FOOTPRINT_LIMIT
# seconds allowed for each wait (300), FOOTPRINT_KEEP=1 keeps the work folder.
#
# Every window opens after a random wait of up to 10 s (the agent's connection jitter), so with
# the time an idle measurement needs a window takes about 31 s, and 1,000 of them nine hours: the
# soak runs 100 by default, about 50 minutes.
set -euo pipefail
# shellcheck source=bench/lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
release_programs "${1:-build/release}"
windows="${FOOTPRINT_WINDOWS:-100}"
requests="${FOOTPRINT_REQUESTS:-10000}"
sessions="${FOOTPRINT_SESSIONS:-1000}"
ttl="${FOOTPRINT_TTL:-25}"
wake="${FOOTPRINT_WAKE:-3}"
quiet="${FOOTPRINT_QUIET:-12}"
starts="${FOOTPRINT_STARTS:-10}"
top="${FOOTPRINT_TOP:-15}"
limit="${FOOTPRINT_LIMIT:-300}"

work="$(mktemp -d /tmp/zel-footprint-XXXXXX)"
sim_pid=""
agent_pid=""
soak_pid=""

keep_work="${FOOTPRINT_KEEP:-0}"
trap cleanup EXIT
trap 'exit 130' INT TERM

# The simulator: windows of $ttl s with 1 s between them, time-outs polled hourly.
start_sim "$ttl"

# ---- start time, fresh store each run ----
echo "Start time of $agent, fresh store, $starts runs (ms from exec)"
for ((i = 0; i < starts; i++)); do
  dir="$work/start$i"
  mkdir -p "$dir"
  mapfile -t ports < <(free_ports 2)
  # shellcheck disable=SC2046
  env $(agent_env "$dir" "${ports[0]}" "${ports[1]}") python3 - "$agent" "$dir/zela.log" "$limit" <<'PY' >> "$work/starts"
import datetime, json, os, signal, subprocess, sys, time
agent, log, limit = sys.argv[1], sys.argv[2], float(sys.argv[3])
marks = {"started": "Сервис успешно запущен", "app": "Сервер приложений запущен",
         "updater": "gRPC-сервер сервиса обновлений запущен"}
t0 = time.time()
p = subprocess.Popen([agent], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
seen = {}
try:
    while len(seen) < len(marks):
        if time.time() - t0 > limit or p.poll() is not None:
            sys.exit(f"the agent did not start: {sorted(set(marks) - set(seen))} missing")
        try:
            with open(log, encoding="utf-8", errors="replace") as f:
                for raw in f:
                    try:
                        rec = json.loads(raw)
                    except ValueError:
                        continue
                    for key, text in marks.items():
                        if key not in seen and text in rec.get("msg", ""):
                            # The log's own clock, not this loop's polling.
                            t = rec["time"]
                            at = datetime.datetime.strptime(
                                t, "%Y.%m.%d %H:%M:%S.%f" if "." in t[11:] else "%Y.%m.%d %H:%M:%S")
                            seen[key] = (at.timestamp() - t0) * 1000.0
        except FileNotFoundError:
            pass
        time.sleep(0.002)
finally:
    p.send_signal(signal.SIGTERM)
    p.wait()
print(f"{seen['started']:.1f} {max(seen['app'], seen['updater']):.1f}")
PY
  rm -rf "$dir"
done
python3 - "$work/starts" <<'PY'
import statistics, sys
rows = [tuple(map(float, l.split())) for l in open(sys.argv[1]) if l.strip()]
for name, k in (("\"Сервис успешно запущен\"", 0), ("both servers listening", 1)):
    v = [r[k] for r in rows]
    print(f"  {name:<26} min {min(v):6.1f}  median {statistics.median(v):6.1f}  max {max(v):6.1f}")
med = statistics.median(r[0] for r in rows)
print(f"  goal, start within 150 ms: median {med:.1f} ms {'met' if med <= 150 else 'missed'}")
PY

# ---- the agent under measurement ----
start_agent

# Idle inside an open window: the window's opening conversation is over and the log has been
# quiet for $quiet s; the figures are kept only if the window is still open and the log still
# quiet once they are read.
window_open() {
  python3 - "$log" <<'PY'
import sys
opened = closed = -1
with open(sys.argv[1], encoding="utf-8", errors="replace") as f:
    for i, line in enumerate(f):
        if "Успешное подключение к облаку" in line:
            opened = i
        elif "Остановка активной работы MQTT клиента" in line:
            closed = i
sys.exit(0 if opened > closed else 1)
PY
}
quiet_for() { python3 -c 'import os, sys, time; sys.exit(0 if time.time() - os.path.getmtime(sys.argv[1]) >= float(sys.argv[2]) else 1)' "$log" "$1"; }
idle() { window_open && quiet_for "$quiet"; }

# wakeups PID SECONDS: the process's wakeups a second over SECONDS (context switches of all its
# threads, voluntary and not: each is a thread woken up), in all and by thread name.
wakeups() {
  python3 - "$1" "$2" <<'PY'
import collections, os, sys, time
pid, seconds = sys.argv[1], float(sys.argv[2])
def tasks():
    out = {}
    for t in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{t}/comm") as f:
                name = f.read().strip()
            switches = 0
            with open(f"/proc/{pid}/task/{t}/status") as f:
                for line in f:
                    if line.startswith(("voluntary_ctxt_switches", "nonvoluntary_ctxt_switches")):
                        switches += int(line.split()[1])
            out[t] = (name, switches)
        except OSError:
            pass
    return out
before = tasks()
time.sleep(seconds)
after = tasks()
woken = collections.Counter()
for t, (name, n) in after.items():
    woken[name] += n - before.get(t, (name, 0))[1]
print(f"  wakeups a second: {sum(woken.values()) / seconds:.1f} (" +
      ", ".join(f"{n} {w / seconds:.1f}" for n, w in woken.most_common() if w) + ")")
PY
}

measure() {  # measure NAME: prints the figures and keeps them in $work/figures.NAME
  local name="$1" deadline=$(($(date +%s) + limit)) size
  while true; do
    wait_for "idle open window" idle
    size="$(stat -c %s "$log")"
    proc_figures "$agent_pid" "$top" > "$work/figures.$name.tmp"
    wakeups "$agent_pid" "$wake" > "$work/wakeups.$name.tmp"
    if idle && [ "$(stat -c %s "$log")" = "$size" ]; then break; fi
    [ "$(date +%s)" -lt "$deadline" ] || { echo "the agent did not stay idle for a measurement" >&2; exit 1; }
  done
  mv "$work/figures.$name.tmp" "$work/figures.$name"
  awk -v n="$name" 'NR == 1 { printf "%s: RSS %.1f MiB, Anonymous %.1f MiB, PSS %.1f MiB, threads %d, descriptors %d\n", n, $2/1024, $4/1024, $6/1024, $8, $10; next } { print }' "$work/figures.$name"
  cat "$work/wakeups.$name.tmp"
}

started_at=$(date +%s)
wait_for "servers listening" servers_up
echo
echo "Agent $agent_pid: both servers listening; waiting for its registration and first window"
wait_for "first window" bash -c "grep -q -F 'Успешное подключение к облаку' '$log'"
echo "  first window after $(($(date +%s) - started_at)) s"
echo
measure idle

soak_run() {  # soak_run REQUESTS SESSIONS PAUSE_MS: footprint_soak in the background
  "$soak" --state-dir "$work/sim" --app-addr "$app_addr" --requests "$1" --sessions "$2" \
    --session-pause "$3" > "$work/soak.out" 2> "$work/soak.err" &
  soak_pid=$!
}
soak_wait() {  # soak_wait MIN_WINDOWS [PROGRESS]: until footprint_soak is done and that many
  # windows have opened since; PROGRESS=1 prints a line a minute.
  local base started status=0 deadline next
  base="$(count "Успешное подключение к облаку")"
  started=$(date +%s)
  deadline=$((started + $1 * (ttl + 20) + limit))
  next=$((started + 60))
  while kill -0 "$soak_pid" 2>/dev/null ||
    [ "$(($(count "Успешное подключение к облаку") - base))" -lt "$1" ]; do
    kill -0 "$agent_pid" 2>/dev/null || { echo "the agent ended during the soak" >&2; exit 1; }
    [ "$(date +%s)" -lt "$deadline" ] || { echo "the soak did not end in time" >&2; exit 1; }
    if [ "${2:-0}" = 1 ] && [ "$(date +%s)" -ge "$next" ]; then
      next=$((next + 60))
      echo "  after $(($(date +%s) - started)) s: $(($(count "Успешное подключение к облаку") - base)) windows;" \
        "$(tail -n 1 "$work/soak.err" | sed 's/^ *soak: //')"
    fi
    if [ -n "$soak_pid" ] && ! kill -0 "$soak_pid" 2>/dev/null; then
      wait "$soak_pid" || status=$?
      soak_pid=""
      [ "$status" = 0 ] || { echo "footprint_soak failed ($status): $(tail -n 3 "$work/soak.err")" >&2; exit 1; }
      tail -n 1 "$work/soak.out" | sed 's/^/  /'
    fi
    sleep 1
  done
  if [ -n "$soak_pid" ]; then
    wait "$soak_pid" || status=$?
    soak_pid=""
    [ "$status" = 0 ] || { echo "footprint_soak failed ($status): $(tail -n 3 "$work/soak.err")" >&2; exit 1; }
    tail -n 1 "$work/soak.out" | sed 's/^/  /'
  fi
  echo "  $(($(count "Успешное подключение к облаку") - base)) windows in $(($(date +%s) - started)) s"
}

echo
warm_requests=$((requests / 10))
warm_sessions=$((sessions / 10))
echo "Warm-up: $warm_requests platform requests, $warm_sessions application sessions, at least 2 windows"
soak_run "$warm_requests" "$warm_sessions" 0
soak_wait 2
measure warm

echo
echo "Soak: $requests platform requests, $sessions application sessions, at least $windows windows of $ttl s"
# Sessions spread over about the windows' time; requests go as fast as open windows take them.
pause_ms=$((windows * (ttl + 6) * 1000 / (sessions > 0 ? sessions : 1)))
soak_run "$requests" "$sessions" "$pause_ms"
soak_wait "$windows" 1
measure soak

echo
python3 - "$work" <<'PY'
import sys
work = sys.argv[1]
def figures(name):
    v = open(f"{work}/figures.{name}").readline().split()
    return dict(zip(v[0::2], map(int, v[1::2])))
idle, warm, soak = figures("idle"), figures("warm"), figures("soak")
mib = lambda k: k / 1024.0
print(f"{'':>16} {'idle':>9} {'warm':>9} {'soak':>9} {'soak-warm':>10}")
for key, label in (("rss", "RSS MiB"), ("anon", "Anonymous MiB"), ("pss", "PSS MiB")):
    print(f"{label:>16} {mib(idle[key]):>9.1f} {mib(warm[key]):>9.1f} {mib(soak[key]):>9.1f} "
          f"{mib(soak[key] - warm[key]):>+10.1f}")
for key, label in (("threads", "threads"), ("fds", "descriptors")):
    print(f"{label:>16} {idle[key]:>9} {warm[key]:>9} {soak[key]:>9} {soak[key] - warm[key]:>+10}")
def goal(text, ok):
    print(f"goal, {text}: {'met' if ok else 'missed'}")
goal(f"idle anonymous at most 4 MiB ({mib(warm['anon']):.1f})", warm["anon"] <= 4096)
goal(f"idle RSS at most 20 MiB ({mib(warm['rss']):.1f})", warm["rss"] <= 20480)
goal(f"RSS after the soak within 1 MiB of idle ({mib(soak['rss'] - warm['rss']):+.1f})",
     soak["rss"] - warm["rss"] <= 1024)
goal("threads and descriptors back to idle", soak["threads"] <= warm["threads"] and
     soak["fds"] <= warm["fds"])
PY
