#!/usr/bin/env bash
# A fleet of N Release agents on this machine against one local platform simulator, the way
# thousands of devices share one platform broker. Prints how registrations and first connections
# spread over time, memory (PSS) and CPU per agent at idle, then kills the broker, starts it again
# after a few seconds, and prints how the reconnections spread and how long until every agent is
# connected again. Last, the morning: the whole fleet is stopped (the shop's devices switched off)
# and started again at once; it prints the broker's connects per second (from the broker's own
# log: every connect, the agents' main sessions and any they make to collect what earlier
# sessions left), how long until every agent is connected, the collections the agents' logs tell
# of, and the dead sessions left at the broker ($SYS/broker/clients/disconnected: persistent
# sessions nobody is connected to; the goal is 0). Ends every process it started.
#
# Usage: bench/fleet.sh N [build dir]          (default build/release)
# Knobs (environment): FLEET_OUTAGE seconds the broker stays down (3), FLEET_IDLE seconds of the
# idle measurement (30), FLEET_SETTLE seconds between the last first connection and the idle
# measurement (15), FLEET_LIMIT seconds allowed for each phase (300), FLEET_AGENTS=1 one line per
# agent, FLEET_KEEP=1 keeps the work folder (agents' logs, settings and stores), FLEET_STOP the
# signal that switches the fleet off in the morning phase (TERM: an orderly stop; KILL: the power
# cut), FLEET_OFF seconds it stays off (5), FLEET_COLLECTED the text of the agents' log line for
# one collected earlier session (counted when set), FLEET_DRAIN seconds allowed after the last
# agent is back for collections to end, before the dead sessions are counted (30).
set -euo pipefail
# shellcheck source=bench/lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
n="${1:-}"
build="${2:-build/release}"
[[ "$n" =~ ^[1-9][0-9]*$ ]] || { echo "usage: bench/fleet.sh N [build dir]" >&2; exit 2; }
agent="$build/src/zel-agent"
sim="$build/tools/platform_sim/zel-platform-sim"
for p in "$agent" "$sim"; do
  [ -x "$p" ] || { echo "build it first: cmake --build $build --target zel-agent zel-platform-sim ($p)" >&2; exit 1; }
done
agent="$(realpath "$agent")"
sim="$(realpath "$sim")"
mosquitto="$(command -v mosquitto || echo /usr/sbin/mosquitto)"
outage="${FLEET_OUTAGE:-3}"
idle="${FLEET_IDLE:-30}"
settle="${FLEET_SETTLE:-15}"
limit="${FLEET_LIMIT:-300}"
stop_signal="${FLEET_STOP:-TERM}"
off="${FLEET_OFF:-5}"
collected="${FLEET_COLLECTED:-}"
drain="${FLEET_DRAIN:-30}"
[[ "$stop_signal" =~ ^(TERM|KILL)$ ]] || { echo "FLEET_STOP: TERM or KILL" >&2; exit 2; }
[[ "$off $drain" =~ ^[0-9]+\ [0-9]+$ ]] || { echo "FLEET_OFF and FLEET_DRAIN are whole seconds" >&2; exit 2; }
command -v mosquitto_sub > /dev/null || { echo "fleet.sh needs mosquitto_sub" >&2; exit 2; }

work="$(mktemp -d /tmp/zel-fleet-XXXXXX)"
sim_pid=""
broker_pid=""  # the broker started again by this script
pids=()

now() { date +%s.%N; }

# The fleet's own exit trap, in place of the shared one: many agents and a restarted broker.
cleanup() {
  trap - EXIT INT TERM
  # Agents first: they close their sessions while the broker is still there.
  if ((${#pids[@]})); then
    kill -TERM "${pids[@]}" 2>/dev/null || true
    for _ in $(seq 1 300); do
      alive=0
      for p in "${pids[@]}"; do kill -0 "$p" 2>/dev/null && alive=1 && break; done
      ((alive)) || break
      sleep 0.1
    done
    kill -KILL "${pids[@]}" 2>/dev/null || true
    wait "${pids[@]}" 2>/dev/null || true
  fi
  stop_pid "$broker_pid"
  stop_pid "$sim_pid"
  if [ "${FLEET_KEEP:-0}" = 1 ]; then echo "work folder kept: $work"; else rm -rf "$work"; fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# Everything below is read from the agents' own logs.
report() {
  python3 - "$work" "$n" "$@" <<'PY'
import collections, datetime, json, math, os, statistics, sys

work, n, mode, *args = sys.argv[1:]
n = int(n)

def lines(i):
    path = os.path.join(work, f"agent{i}", "zela.log")
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            for raw in f:
                try:
                    rec = json.loads(raw)
                except ValueError:
                    continue
                t = rec.get("time")
                if not t:
                    continue
                try:
                    at = datetime.datetime.strptime(t, "%Y.%m.%d %H:%M:%S.%f")
                except ValueError:
                    at = datetime.datetime.strptime(t, "%Y.%m.%d %H:%M:%S")
                yield at.timestamp(), rec.get("msg", "")
    except FileNotFoundError:
        return

def first(i, text, after=0.0):
    for at, msg in lines(i):
        if at >= after and text in msg:
            return at
    return None

def histogram(title, origin, columns):
    # columns: name -> list of moments; one row per second from origin.
    stamps = [t for ts in columns.values() for t in ts]
    if not stamps:
        print(f"{title}: nothing happened")
        return
    last = math.floor(max(stamps) - origin)
    start = min(0, math.floor(min(stamps) - origin))
    names = list(columns)
    print(title)
    print("  second " + " ".join(f"{c:>12}" for c in names) + "  ")
    for s in range(start, last + 1):
        row = [sum(1 for t in columns[c] if s <= t - origin < s + 1) for c in names]
        if not any(row):
            continue
        bar = "#" * row[-1]
        print(f"  {s:>6} " + " ".join(f"{v:>12}" for v in row) + "  " + bar)
    for c in names:
        ts = columns[c]
        if not ts:
            print(f"  {c}: none")
            continue
        per = [sum(1 for t in ts if s <= t - origin < s + 1) for s in range(start, last + 1)]
        print(f"  {c}: {len(ts)}, at most {max(per)} in one second ({100.0 * max(per) / n:.1f} % "
              f"of the fleet), from {min(ts) - origin:.1f} s to {max(ts) - origin:.1f} s")

if mode == "start":
    origin = float(args[0])
    reg = [t for t in (first(i, "Запуск опроса таймаутов с задержкой") for i in range(n)) if t]
    con = [t for t in (first(i, "Успешное подключение к облаку") for i in range(n)) if t]
    histogram("Registrations and first connections, per second since the fleet started",
              origin, {"registered": reg, "connected": con})

elif mode == "idle":
    # args: seconds, then per agent "pid utime0 stime0 utime1 stime1 pss threads"
    seconds = float(args[0])
    tck = os.sysconf("SC_CLK_TCK")
    rows = []
    for spec in args[1:]:
        pid, u0, s0, u1, s1, pss, thr = spec.split(":")
        cpu = (int(u1) + int(s1) - int(u0) - int(s0)) / tck / seconds * 100.0
        rows.append((int(pid), cpu, int(pss), int(thr)))
    cpus = [r[1] for r in rows]
    psss = [r[2] for r in rows]
    thr = [r[3] for r in rows]
    print(f"Idle, {len(rows)} agents over {seconds:.0f} s")
    print(f"  {'':>22} {'min':>9} {'median':>9} {'mean':>9} {'max':>9} {'fleet':>10}")
    print(f"  {'PSS (MiB)':>22} {min(psss)/1024:>9.1f} {statistics.median(psss)/1024:>9.1f} "
          f"{statistics.mean(psss)/1024:>9.1f} {max(psss)/1024:>9.1f} {sum(psss)/1024:>10.1f}")
    print(f"  {'CPU (% of one core)':>22} {min(cpus):>9.3f} {statistics.median(cpus):>9.3f} "
          f"{statistics.mean(cpus):>9.3f} {max(cpus):>9.3f} {sum(cpus):>10.2f}")
    print(f"  {'threads':>22} {min(thr):>9} {statistics.median(thr):>9.0f} "
          f"{statistics.mean(thr):>9.1f} {max(thr):>9} {sum(thr):>10}")
    if os.environ.get("FLEET_AGENTS") == "1":
        print(f"  {'agent':>6} {'pid':>8} {'PSS MiB':>8} {'CPU %':>7} {'threads':>7}")
        for i, (pid, cpu, pss, t) in enumerate(rows):
            print(f"  {i:>6} {pid:>8} {pss/1024:>8.1f} {cpu:>7.3f} {t:>7}")
    with open(os.path.join(work, "idle_cpu"), "w") as f:
        f.write(f"{sum(cpus):.3f}\n")

elif mode == "outage":
    killed, back, outage = float(args[0]), float(args[1]), float(args[2])
    lost = sum(1 for i in range(n) if first(i, "Связь с MQTT потеряна", killed) is not None)
    rec = [t for t in (first(i, "Подключение к MQTT выполнено", killed) for i in range(n)) if t]
    attempts = [t for i in range(n) for t, m in lines(i)
                if t >= killed and "Выполняется переподключение к MQTT" in m]
    restored = sum(1 for i in range(n)
                   if first(i, "Восстановление подписок после переподключения", killed) is not None)
    histogram(f"Reconnections after the broker was killed and started again {outage:.0f} s later, "
              f"per second since it accepted connections again", back,
              {"attempts": attempts, "reconnected": rec})
    print(f"  lost the link: {lost} of {n}; subscriptions made again: {restored} of {n}")
    if rec:
        per = {}
        for t in rec:
            s = math.floor(t - back)
            per[s] = per.get(s, 0) + 1
        busiest = max(per.values())
        all_back = max(rec) - back
        share = 100.0 * busiest / n
        print(f"  every agent connected again {all_back:.1f} s after the broker's return"
              if len(rec) == n else f"  only {len(rec)} of {n} connected again")
        # The goal is set for a fleet of 200; a smaller one is noisier per second.
        print(f"  goal (set for 200 agents), at most 10 % in one second: {busiest} ({share:.1f} %) "
              f"{'met' if share <= 10.0 else 'missed'}")
        print(f"  goal, all back within 40 s: {all_back:.1f} s "
              f"{'met' if len(rec) == n and all_back <= 40.0 else 'missed'}")

elif mode == "morning":
    # args: when the fleet started again, the broker log's size before, the text of a collection
    # line (may be empty), the dead sessions counted at the broker
    origin, log_from, collected, dead = float(args[0]), int(args[1]), args[2], args[3]
    con = [t for t in (first(i, "Успешное подключение к облаку", origin) for i in range(n)) if t]
    histogram("The fleet switched on again at once, per second since it started",
              origin, {"connected": con})
    # The broker's side: every CONNECT under an agent's identifier it took (main sessions and
    # collections alike), by the second of its own log's time stamp.
    connects = []
    with open(os.path.join(work, "sim", "mosquitto.log"), "rb") as f:
        f.seek(log_from)
        for raw in f.read().decode("utf-8", "replace").splitlines():
            stamp, _, text = raw.partition(": ")
            # The agents' identifiers only: not the simulator's clients, nor this script's.
            if text.startswith("New client connected") and " as agent:" in text and stamp.isdigit():
                connects.append(int(stamp))
    if connects:
        per = collections.Counter(connects)
        span = max(connects) - min(connects) + 1
        print(f"  broker: {len(connects)} agent connects over {span} s, at most {max(per.values())} in one "
              f"second, {len(connects) / span:.1f} a second on average")
    else:
        print("  broker: no connects in its log")
    if len(con) == n:
        print(f"  every agent connected again {max(con) - origin:.1f} s after the start")
    else:
        print(f"  only {len(con)} of {n} connected again")
    if collected:
        got = sum(1 for i in range(n) for t, m in lines(i) if t >= origin and collected in m)
        print(f"  collections (log lines holding \"{collected}\"): {got}")
    else:
        print("  collections: not counted (FLEET_COLLECTED names the log line of one)")
    print(f"  dead sessions left at the broker ($SYS/broker/clients/disconnected): {dead} (goal 0)")
PY
}

echo "fleet of $n agents; work folder $work"

# The simulator with windows long enough to stay open for the whole run.
start_sim 86400 60 86400

# Two distinct free loopback ports per agent (application and updater servers), held together
# while they are picked so that no two agents get the same one.
mapfile -t ports < <(free_ports "$((2 * n))")

# The whole fleet at once, each agent in its own folder on its own ports (the same at every start,
# so that a start finds its identity and store again).
start_fleet() {
  local dir
  pids=()
  for ((i = 0; i < n; i++)); do
    dir="$work/agent$i"
    mkdir -p "$dir"
    env CONFIG_FILE="$dir/config.yml" ZELA_STORAGE_FILE="$dir/storage.db" ZELA_LOG_FILE="$dir/zela.log" \
      ZELA_LOG_LEVEL=debug ZELA_PORT="${ports[$((2 * i))]}" ZELU_PORT="${ports[$((2 * i + 1))]}" \
      ZEL_REG_HOST="$reg_host" ZEL_MQTT_HOST="$mqtt_host" ZEL_MQTT_PORT="$mqtt_port" \
      SSL_CERT_FILE="$ca_file" "$agent" >> "$dir/stdout.txt" 2>&1 &
    pids+=($!)
  done
}
started="$(now)"
start_fleet

counts_of() {  # counts_of TEXT: per agent, the lines of its log holding TEXT
  local c
  for ((i = 0; i < n; i++)); do
    c="$(grep -c -F -- "$1" "$work/agent$i/zela.log" 2>/dev/null)" || true
    echo "${c:-0}"
  done
}
# Agents whose log holds more lines with TEXT than BASELINE (the output of counts_of) says.
agents_with() {  # agents_with TEXT [BASELINE]
  local baseline="${2:-}"
  if [ -z "$baseline" ]; then baseline="$work/zeros"; yes 0 | head -n "$n" > "$baseline"; fi
  counts_of "$1" | paste -d' ' - "$baseline" | awk '$1 > $2 { k++ } END { print k + 0 }'
}

wait_count() {  # wait_count WHAT TARGET COMMAND...: until COMMAND prints TARGET, at most $limit s
  local what="$1" target="$2" deadline got
  shift 2
  deadline=$(($(date +%s) + limit))
  while true; do
    got="$("$@")"
    [ "$got" -ge "$target" ] && return 0
    if [ "$(date +%s)" -ge "$deadline" ]; then
      echo "$what: only $got of $target after $limit s" >&2
      return 1
    fi
    sleep 1
  done
}
wait_count "first connections" "$n" agents_with "Успешное подключение к облаку"
echo
report start "$started"

# Idle: the windows are open, the first reports are sent.
sleep "$settle"
stat_of() { awk '{print $14 ":" $15}' "/proc/$1/stat"; }
declare -A before
for p in "${pids[@]}"; do before[$p]="$(stat_of "$p")"; done
sleep "$idle"
specs=()
for p in "${pids[@]}"; do
  pss="$(awk '/^Pss:/ {print $2}' "/proc/$p/smaps_rollup")"
  threads="$(awk '/^Threads:/ {print $2}' "/proc/$p/status")"
  specs+=("$p:${before[$p]}:$(stat_of "$p"):$pss:$threads")
done
echo
report idle "$idle" "${specs[@]}"
echo "  goal (set for 200 agents), fleet idle CPU below 10 % of one core: $(cat "$work/idle_cpu") % " \
  "$(awk -v c="$(cat "$work/idle_cpu")" 'BEGIN { print (c < 10.0 ? "met" : "missed") }')"

# The outage: the simulator's broker dies (no clean close, no saved sessions) and comes back on
# the same port with the same settings after a few seconds.
counts_of "Подключение к MQTT выполнено" > "$work/connected_before"
old_broker="$(pgrep -P "$sim_pid" -x mosquitto || true)"
[ -n "$old_broker" ] || { echo "the simulator's broker is not running" >&2; exit 1; }
killed="$(now)"
kill -KILL "$old_broker"
sleep "$outage"
"$mosquitto" -c "$work/sim/mosquitto.conf" > "$work/mosquitto-again.out" 2>&1 &
broker_pid=$!
until (exec 3<>"/dev/tcp/127.0.0.1/$mqtt_port") 2>/dev/null; do
  kill -0 "$broker_pid" 2>/dev/null || { echo "the broker did not start again: $(cat "$work/mosquitto-again.out")" >&2; exit 1; }
  sleep 0.01
done
back="$(now)"
wait_count "reconnections" "$n" agents_with "Подключение к MQTT выполнено" "$work/connected_before"
echo
report outage "$killed" "$back" "$outage"

# The morning: the fleet switched off (the broker stays up, with the sessions they leave), then on
# again all at once.
echo
log_from="$(stat -c %s "$work/sim/mosquitto.log")"
kill "-$stop_signal" "${pids[@]}" 2>/dev/null || true
for _ in $(seq 1 600); do
  alive=0
  for p in "${pids[@]}"; do kill -0 "$p" 2>/dev/null && alive=1 && break; done
  ((alive)) || break
  sleep 0.1
done
kill -KILL "${pids[@]}" 2>/dev/null || true
wait "${pids[@]}" 2>/dev/null || true
sleep "$off"
counts_of "Успешное подключение к облаку" > "$work/windows_before"
morning="$(now)"
start_fleet
wait_count "connections after the morning start" "$n" agents_with "Успешное подключение к облаку" "$work/windows_before"
# Collections end within their own limits; the broker's $SYS figures are refreshed every
# sys_interval (10 s by default).
sleep "$drain"
# shellcheck disable=SC2016 # the topic's "$SYS" is the broker's, not a variable
dead="$(mosquitto_sub -h 127.0.0.1 -p "$mqtt_port" --cafile "$ca_file" -i zel-fleet-count \
  -t '$SYS/broker/clients/disconnected' -C 1 -W 30 2>/dev/null || echo "?")"
report morning "$morning" "$log_from" "$collected" "$dead"
