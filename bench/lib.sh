# Shell helpers of the benches that run the Release agent against zel-platform-sim
# (bench/footprint.sh, bench/soak.sh, bench/fleet.sh); sourced, not run.
#
# The caller sets: sim (the simulator's path), work (its work folder), limit (seconds a wait may
# take); start_sim sets sim_pid, reg_host, mqtt_host, mqtt_port and ca_file; start_agent sets
# agent_pid, agent_dir, app_addr and log (the agent's log file), which count and wait_for read.
# Hence the checks left out below: variables that seem unset or unused here are the sourcing
# script's.
# shellcheck shell=bash disable=SC2154,SC2034,SC2015

# release_programs BUILD: sets agent, sim and soak to the absolute paths of zel-agent,
# zel-platform-sim and footprint_soak in BUILD, or ends the script saying what to build.
release_programs() {
  local p
  agent="$1/src/zel-agent"
  sim="$1/tools/platform_sim/zel-platform-sim"
  soak="$1/bench/footprint_soak"
  for p in "$agent" "$sim" "$soak"; do
    [ -x "$p" ] || { echo "build it first: cmake --build $1 --target zel-agent zel-platform-sim footprint_soak ($p)" >&2; exit 1; }
  done
  agent="$(realpath "$agent")"
  sim="$(realpath "$sim")"
  soak="$(realpath "$soak")"
}

# cleanup: the exit trap of a bench. Ends the load, the agent and then the simulator (the agent
# closes its session on a live broker), and removes the work folder unless keep_work is 1.
cleanup() {
  trap - EXIT INT TERM
  stop_pid "${soak_pid:-}"
  stop_pid "${agent_pid:-}"
  stop_pid "${sim_pid:-}"
  if [ "${keep_work:-0}" = 1 ]; then echo "work folder kept: $work"; else rm -rf "$work"; fi
}

stop_pid() {  # stop_pid PID: TERM, up to 30 s, then KILL
  local p="$1"
  [ -n "$p" ] || return 0
  kill -TERM "$p" 2>/dev/null || return 0
  for _ in $(seq 1 300); do kill -0 "$p" 2>/dev/null || break; sleep 0.1; done
  kill -KILL "$p" 2>/dev/null || true
  wait "$p" 2>/dev/null || true
}

free_ports() {  # free_ports N: N distinct free loopback ports, one per line
  python3 - "$1" <<'PY'
import socket, sys
held = []
for _ in range(int(sys.argv[1])):
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    held.append(s)
for s in held:
    print(s.getsockname()[1])
PY
}

# start_sim TTL [GAP [POLL]]: the simulator in $work/sim, windows of TTL s with GAP s (1) between
# them, time-outs polled every POLL s (3600); its first line in $work/sim.out, its log in
# $work/sim.log.
start_sim() {
  mkdir -p "$work/sim"
  "$sim" --state-dir "$work/sim" --connection-ttl "$1" --next-connection "${2:-1}" \
    --poll-period "${3:-3600}" \
    --quiet > "$work/sim.out" 2> "$work/sim.log" &
  sim_pid=$!
  for _ in $(seq 1 200); do [ -s "$work/sim.out" ] && break; sleep 0.05; done
  reg_host="$(sim_field auth_url)"
  mqtt_host="$(sim_field mqtt_host)"
  mqtt_port="$(sim_field mqtt_port)"
  ca_file="$(sim_field ca_file)"
  [ -n "$reg_host" ] && [ -n "$mqtt_port" ] || { echo "the simulator did not start: $(cat "$work/sim.log")" >&2; exit 1; }
}
sim_field() { sed -n "s/.*\"$1\":\"\{0,1\}\([^\",}]*\).*/\1/p" "$work/sim.out" | head -n 1; }

agent_env() {  # agent_env DIR APP_PORT UPDATER_PORT: the environment of an agent living in DIR
  echo CONFIG_FILE="$1/config.yml" ZELA_STORAGE_FILE="$1/storage.db" ZELA_LOG_FILE="$1/zela.log" \
    ZELA_LOG_LEVEL=debug ZELA_PORT="$2" ZELU_PORT="$3" ZEL_REG_HOST="$reg_host" \
    ZEL_MQTT_HOST="$mqtt_host" ZEL_MQTT_PORT="$mqtt_port" SSL_CERT_FILE="$ca_file"
}

# start_agent: the agent under measurement in $work/agent on two free ports; sets agent_pid,
# agent_dir (its folder), app_addr (its application server) and log.
start_agent() {
  local ports
  agent_dir="$work/agent"
  mkdir -p "$agent_dir"
  mapfile -t ports < <(free_ports 2)
  app_addr="127.0.0.1:${ports[0]}"
  # shellcheck disable=SC2046
  env $(agent_env "$agent_dir" "${ports[0]}" "${ports[1]}") "$agent" > "$agent_dir/stdout.txt" 2>&1 &
  agent_pid=$!
  log="$agent_dir/zela.log"
}

count() {  # count TEXT: lines of the agent's log holding TEXT
  local c
  c="$(grep -c -F -- "$1" "$log" 2>/dev/null)" || true
  echo "${c:-0}"
}
wait_for() {  # wait_for WHAT COMMAND...: until COMMAND succeeds, at most $limit s
  local what="$1" deadline=$(($(date +%s) + limit))
  shift
  until "$@"; do
    kill -0 "$agent_pid" 2>/dev/null || { echo "the agent ended while waiting for $what" >&2; exit 1; }
    [ "$(date +%s)" -lt "$deadline" ] || { echo "no $what after $limit s" >&2; exit 1; }
    sleep 0.2
  done
}
servers_up() { [ "$(count "Сервер приложений запущен")" -ge 1 ] && [ "$(count "gRPC-сервер сервиса обновлений запущен")" -ge 1 ]; }

# proc_figures PID [TOP]: from /proc, one line "rss KiB anon KiB pss KiB threads N fds N"; with
# TOP, then the threads by name and the TOP largest mappings grouped per file.
proc_figures() {
  python3 - "$1" "${2:-}" <<'PY'
import collections, os, re, sys
pid, top = sys.argv[1], int(sys.argv[2]) if sys.argv[2] else None
roll = {}
for line in open(f"/proc/{pid}/smaps_rollup"):
    k, _, v = line.partition(":")
    if v.strip().endswith("kB"):
        roll[k] = int(v.split()[0])
threads = collections.Counter(open(f"/proc/{pid}/task/{t}/comm").read().strip()
                              for t in os.listdir(f"/proc/{pid}/task"))
fds = len(os.listdir(f"/proc/{pid}/fd"))
print(f"rss {roll['Rss']} anon {roll['Anonymous']} pss {roll['Pss']} threads {sum(threads.values())} fds {fds}")
if top is None:
    sys.exit(0)
# Per file: RSS, anonymous (written copies of the file's pages), PSS. Anonymous mappings are
# grouped by what they hold: malloc's arenas of threads (64 MiB-aligned), thread stacks (just
# above a one-page guard), and the rest (large allocations, libraries' own mappings).
groups = collections.defaultdict(lambda: [0, 0, 0])
cur, guard_end = None, None
head = re.compile(r"^([0-9a-f]+)-([0-9a-f]+) (\S+) \S+ \S+ \S+\s*(.*)$")
for line in open(f"/proc/{pid}/smaps"):
    m = head.match(line)
    if m:
        start, end, perms, name = int(m[1], 16), int(m[2], 16), m[3], m[4].strip()
        if not name:
            if start % (64 << 20) == 0:
                name = "[malloc arenas]"
            elif start == guard_end and perms != "---p":
                name = "[thread stacks]"
            else:
                name = "[anonymous]"
        guard_end = end if perms == "---p" and end - start == 4096 else None
        cur = name
        continue
    k, _, v = line.partition(":")
    if k in ("Rss", "Anonymous", "Pss"):
        groups[os.path.basename(cur) if cur.startswith("/") else cur][
            ("Rss", "Anonymous", "Pss").index(k)] += int(v.split()[0])
print("  threads: " + ", ".join(f"{n} {c}" for n, c in threads.most_common()))
print(f"  {'RSS KiB':>9} {'Anon KiB':>9} {'PSS KiB':>9}  largest mappings")
for name, (r, a, p) in sorted(groups.items(), key=lambda g: -g[1][0])[:top]:
    print(f"  {r:>9} {a:>9} {p:>9}  {name}")
rest = sorted(groups.items(), key=lambda g: -g[1][0])[top:]
print(f"  {sum(g[1][0] for g in rest):>9} {sum(g[1][1] for g in rest):>9} "
      f"{sum(g[1][2] for g in rest):>9}  {len(rest)} other files")
PY
}
