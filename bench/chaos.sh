#!/usr/bin/env bash
# At-least-once delivery of platform tasks, end to end, while the agent's surroundings keep
# breaking. Starts zel-platform-sim with short connection windows (5 s open, 3 s closed, plus the
# agent's own random wait before each), the Release agent (settings, store and log in a temp
# folder, free loopback ports) and one application played by zel-app-client: connect, register,
# verify, then its task stream held open and every task answered DONE; after a crash it connects
# again and authenticates with its instance id. Then it sends N tasks through the simulator's
# broker (`zel-platform-sim send`), one kind at random each time: a configuration export of the
# agent, a configuration import to the agent (the agent's own settings as it exported them first)
# and a configuration for the application (a small JSON object naming the task's number). While
# it sends, at random moments, one fault at a time:
#   - agent:  the agent is killed with SIGKILL and started again at once on the same settings,
#             store and ports;
#   - broker: the broker is stopped and started again on the same port after an outage of
#             CHAOS_OUTAGE s; the simulator's own client reconnects by itself. As CHAOS_BROKER says:
#             persistent (the default, as a production broker runs): persistence on, its file in
#             the run's own folder (broker/), stopped with SIGTERM, so sessions and queued
#             messages survive; crash: persistence on, saved every second, killed with SIGKILL
#             (what came in since the last save is gone); volatile (the old mode): the
#             simulator's own configuration, no persistence, killed with SIGKILL (sessions and
#             queued messages are gone). With persistence on, the simulator's broker is replaced
#             by this script's before the agent starts;
#   - app:    the application is killed with SIGKILL and started again (connect, authenticate,
#             task stream) a second later.
# After the last task the faults stop and it waits until every task has a final status at the
# platform or CHAOS_SETTLE s have passed. The platform's view is the simulator's message log
# (messages.jsonl of its state folder) and a recorder of this script's own (mosquitto_sub on the
# agent's outbound topics, QoS 1, persistent session: recorded.jsonl), which also holds what the
# agent published while the simulator's client, on a clean session, was not back on a restarted
# broker yet: a task is answered when the agent sent a status "done" or "error" for its id (seen
# by either), repeated when the same final status came more than once. For the
# application's configurations "done" is the agent's word that the application's stream took it;
# the application's own answer (DONE, reported as "executing") follows and is not counted. The
# application's side is what zel-app-client printed: "app received" counts the configurations it
# got, by their content.
#
# Per kind it prints: sent, answered (done / error), lost (received by the agent, as its log
# says, and no final status at the platform, with the last status the platform saw), unreached
# (no final status and never received: published while the agent was not running, so queued in a
# session it left behind, or lost by the broker), repeated; the final statuses only the recorder
# saw (the simulator's log missed them); then the broker's restarts (how soon the simulator's own
# client was back), the faults injected, and counts from the agent's log. The lost and unreached
# tasks are listed in lost.ids of the work folder (how, kind, id, the statuses the simulator and
# the recorder saw). Ends every process it started; everything it writes stays in a mktemp
# folder, removed at the end unless CHAOS_KEEP=1.
#
# Usage: bench/chaos.sh [N]               (default 300 tasks; build zel-agent, zel-platform-sim and
#                                         zel-app-client in build/release first)
# Knobs (environment): CHAOS_BUILD build folder (build/release of this checkout); CHAOS_SEED seed
# of the random choices (default a fresh one, printed; a seed repeats the kinds, pauses and faults,
# not the timing of the processes); CHAOS_PACE mean seconds between tasks (1; a send itself takes
# about half a second more); CHAOS_FAULT_EVERY mean seconds between faults (20; 0: none);
# CHAOS_FAULTS the kinds drawn from (agent,broker,app); CHAOS_OUTAGE seconds the broker stays down
# (2); CHAOS_BROKER persistent, crash or volatile (persistent); CHAOS_TTL and CHAOS_GAP seconds
# of a window and between windows (5, 3); CHAOS_SETTLE seconds allowed after the last task (120);
# CHAOS_LIMIT seconds allowed for the start (300); CHAOS_KEEP=1 keeps the work folder. 300 tasks
# take about 10 minutes. Needs jq, python3, mosquitto, mosquitto_sub and mosquitto_pub.
#
# Exit 0 when no task of any kind is lost, 1 otherwise (unreached tasks and repeats are reported,
# not failed); 2 on a usage error or when the run could not start.
#
# Functions run by a trap or handed to wait_until look unreachable to shellcheck.
# shellcheck disable=SC2317
set -euo pipefail
# shellcheck source=bench/lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

n="${1:-300}"
[[ "$n" =~ ^[1-9][0-9]*$ ]] || { echo "usage: bench/chaos.sh [N]   (tasks to send, at least 1)" >&2; exit 2; }
build="${CHAOS_BUILD:-$(dirname "${BASH_SOURCE[0]}")/../build/release}"
seed="${CHAOS_SEED:-$(( $(date +%s%N) / 1000 % 1000000 ))}"
[[ "$seed" =~ ^[0-9]+$ ]] || { echo "CHAOS_SEED must be a whole number" >&2; exit 2; }
pace_ms="$(awk -v p="${CHAOS_PACE:-1}" 'BEGIN { printf "%d", p * 1000 }')"
fault_every="${CHAOS_FAULT_EVERY:-20}"
fault_kinds="${CHAOS_FAULTS:-agent,broker,app}"
outage="${CHAOS_OUTAGE:-2}"
ttl="${CHAOS_TTL:-5}"
gap="${CHAOS_GAP:-3}"
settle="${CHAOS_SETTLE:-120}"
limit="${CHAOS_LIMIT:-300}"
keep_work="${CHAOS_KEEP:-0}"
broker_mode="${CHAOS_BROKER:-persistent}"
[[ "$broker_mode" =~ ^(persistent|crash|volatile)$ ]] ||
  { echo "CHAOS_BROKER: persistent, crash or volatile" >&2; exit 2; }
[[ "$fault_every $outage $ttl $gap $settle $limit" =~ ^[0-9]+( [0-9]+){5}$ ]] ||
  { echo "CHAOS_FAULT_EVERY, CHAOS_OUTAGE, CHAOS_TTL, CHAOS_GAP, CHAOS_SETTLE and CHAOS_LIMIT are whole seconds" >&2; exit 2; }
[[ ",$fault_kinds," =~ ^(,(agent|broker|app))+,$ ]] ||
  { echo "CHAOS_FAULTS: a comma-separated list of agent, broker, app" >&2; exit 2; }

agent="$build/src/zel-agent"
sim="$build/tools/platform_sim/zel-platform-sim"
app="$build/tools/app_client/zel-app-client"
for p in "$agent" "$sim" "$app"; do
  [ -x "$p" ] || { echo "build it first: cmake --build $build --target zel-agent zel-platform-sim zel-app-client ($p)" >&2; exit 2; }
done
agent="$(realpath "$agent")"
sim="$(realpath "$sim")"
app="$(realpath "$app")"
mosquitto="$(command -v mosquitto || echo /usr/sbin/mosquitto)"
if ! command -v jq > /dev/null || ! command -v python3 > /dev/null || [ ! -x "$mosquitto" ] ||
  ! command -v mosquitto_sub > /dev/null || ! command -v mosquitto_pub > /dev/null; then
  echo "chaos.sh needs jq, python3, mosquitto, mosquitto_sub and mosquitto_pub" >&2
  exit 2
fi

work="$(mktemp -d /tmp/zel-chaos-XXXXXX)"
sim_pid=""
agent_pid=""
broker_pid=""  # the broker once this script has started it again
recorder_pid=""
app_loop_pid=""
started="$(date +%s)"

# This bench's own exit trap, in place of the shared one: the application, the agent, a broker
# started again, then the simulator.
cleanup() {
  trap - EXIT INT TERM
  touch "$work/stop"
  stop_pid "$app_loop_pid"
  stop_pid "$agent_pid"
  stop_pid "$recorder_pid"
  stop_pid "$broker_pid"
  stop_pid "$sim_pid"
  if [ "$keep_work" = 1 ]; then echo "work folder kept: $work"; else rm -rf "$work"; fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

nap_ms() { sleep "$(($1 / 1000)).$(printf '%03d' $(($1 % 1000)))"; }
elapsed() { echo $(($(date +%s) - started)); }
say() { printf '%5ss  %s\n' "$(elapsed)" "$*"; }

# The agent: always the same folder and ports, so that a restart finds its identity, its stored
# tasks and its application again.
agent_dir="$work/agent"
log="$agent_dir/zela.log"
mkdir -p "$agent_dir"
agent_starts=0
agent_crashes=0
run_agent() {
  # shellcheck disable=SC2046
  env $(agent_env "$agent_dir" "$app_port" "$updater_port") "$agent" >> "$agent_dir/stdout.txt" 2>&1 &
  agent_pid=$!
  agent_starts=$((agent_starts + 1))
}
# The agent ended without being told to: counted and started again; its status is kept.
agent_alive() {
  kill -0 "$agent_pid" 2>/dev/null && return 0
  local status=0
  wait "$agent_pid" || status=$?
  agent_crashes=$((agent_crashes + 1))
  say "the agent ended by itself (status $status); started again"
  echo "$(elapsed) status $status" >> "$work/crashes"
  run_agent
}

# The application: a loop of zel-app-client sessions in the background (connect, authenticate,
# task stream), started again a second after any of them ends, until the stop file appears or
# this script is gone. What the stream hands over is appended to received.jsonl.
app_dir="$work/app"
mkdir -p "$app_dir"
app_cmd() { "$app" --state "$app_dir/state.json" --addr "$app_addr" --timeout 10 "$@"; }
app_loop() {
  local child=""
  trap '[ -n "$child" ] && kill -TERM "$child" 2>/dev/null; exit 0' TERM
  while [ ! -e "$work/stop" ] && kill -0 "$1" 2>/dev/null; do
    if app_cmd connect --uid chaos-app --version 1.0.0 >> "$app_dir/steps.log" 2>&1 &&
      app_cmd authenticate >> "$app_dir/steps.log" 2>&1; then
      app_cmd tasks --answer DONE >> "$app_dir/received.jsonl" 2>> "$app_dir/tasks.log" &
      child=$!
      echo "$child" > "$app_dir/pid"
      wait "$child" || true
      child=""
    fi
    sleep 1
  done
}
kill_app() {  # the running task stream's client, if it is still this script's
  local p
  p="$(cat "$app_dir/pid" 2>/dev/null || true)"
  if [ -n "$p" ] && [ "$(cat "/proc/$p/comm" 2>/dev/null)" = zel-app-client ]; then
    kill -KILL "$p" 2>/dev/null || true
  fi
}

# The broker: the simulator's child at first, this script's once it has replaced or restarted it.
# Its configuration is the simulator's, with persistence on in broker/ unless the mode is
# volatile; its log stays the simulator's (mosquitto.log), which the simulator reads.
broker_conf="$work/broker/mosquitto.conf"
write_broker_conf() {
  mkdir -p "$work/broker"
  if [ "$broker_mode" = volatile ]; then
    cp "$work/sim/mosquitto.conf" "$broker_conf"
    return 0
  fi
  grep -v -E '^(persistence|persistence_location|persistence_file|autosave_interval|autosave_on_changes)[[:space:]]' \
    "$work/sim/mosquitto.conf" > "$broker_conf"
  printf 'persistence true\npersistence_location %s/\n' "$work/broker" >> "$broker_conf"
  # A crash loses what came in since the last save: at most a second of it.
  [ "$broker_mode" = crash ] && printf 'autosave_interval 1\n' >> "$broker_conf"
  return 0
}
# Whether the broker on the port is up and is ours: a real MQTT publication over TLS (a bare TCP
# connect would also reach a program that took the port in the outage).
broker_answers() {
  mosquitto_pub -h 127.0.0.1 -p "$mqtt_port" --cafile "$ca_file" -i zel-chaos-probe -q 1 \
    -t zel-chaos/probe -n > /dev/null 2>&1
}
# stop_broker SIGNAL: the running broker ended with SIGNAL; waits until it has gone.
stop_broker() {
  local old="$broker_pid"
  [ -n "$old" ] || old="$(pgrep -P "$sim_pid" -x mosquitto || true)"
  [ -n "$old" ] || { say "no broker to stop"; return 0; }
  kill "-$1" "$old" 2>/dev/null || true
  if [ -n "$broker_pid" ]; then
    wait "$broker_pid" 2>/dev/null || true
    return 0
  fi
  # The simulator's child is the simulator's to reap: gone or a zombie is enough here.
  for _ in $(seq 1 600); do
    kill -0 "$old" 2>/dev/null || break
    [ "$(awk '{ print $3 }' "/proc/$old/stat" 2>/dev/null)" = Z ] && break
    sleep 0.05
  done
}
start_broker() {
  local tries
  # The port was the broker's a moment ago; another program may hold it for a while.
  for tries in $(seq 1 20); do
    "$mosquitto" -c "$broker_conf" >> "$work/mosquitto-again.out" 2>&1 &
    broker_pid=$!
    for _ in $(seq 1 200); do
      if broker_answers && kill -0 "$broker_pid" 2>/dev/null; then
        date +%s >> "$work/broker_back"
        return 0
      fi
      kill -0 "$broker_pid" 2>/dev/null || break
      sleep 0.05
    done
    kill -KILL "$broker_pid" 2>/dev/null || true
    wait "$broker_pid" 2>/dev/null || true
    say "the broker did not start again (try $tries): $(tail -n 1 "$work/mosquitto-again.out")"
    sleep 1
  done
  echo "the broker did not start again: $(tail -n 3 "$work/mosquitto-again.out")" >&2
  exit 2
}
restart_broker() {
  if [ "$broker_mode" = persistent ]; then stop_broker TERM; else stop_broker KILL; fi
  sleep "$outage"
  start_broker
}

# The recorder: what is published under external/ (the agent's outbound topics name the service
# first, external/svc:...; the tally keeps those), one JSON line per message, on a
# persistent session of its own, so that a restarted persistent broker hands it what came while
# it was away. mosquitto_sub reconnects by itself; the loop starts it again should it end.
record() {
  local child=""
  trap '[ -n "$child" ] && kill -TERM "$child" 2>/dev/null; exit 0' TERM
  while [ ! -e "$work/stop" ]; do
    mosquitto_sub -h 127.0.0.1 -p "$mqtt_port" --cafile "$ca_file" -i zel-chaos-recorder -c -q 1 \
      -t 'external/#' -F '%J' >> "$work/recorded.jsonl" 2>> "$work/recorder.err" &
    child=$!
    wait "$child" || true
    child=""
    sleep 0.5
  done
}

wait_until() {  # wait_until WHAT COMMAND...: until COMMAND succeeds, at most $limit s
  local what="$1" deadline=$(($(date +%s) + limit))
  shift
  until "$@"; do
    [ "$(date +%s)" -lt "$deadline" ] || { echo "no $what after $limit s" >&2; exit 2; }
    agent_alive
    sleep 1
  done
}

# ---- start ----

echo "Chaos of $agent: $n tasks, seed $seed (CHAOS_SEED=$seed repeats the choices)"
echo "windows of $ttl s, $gap s apart; a task every $pace_ms ms on average; a fault every" \
  "${fault_every} s on average (${CHAOS_FAULTS:-agent,broker,app}; broker outage $outage s," \
  "$broker_mode broker)"
start_sim "$ttl" "$gap"
write_broker_conf
if [ "$broker_mode" != volatile ]; then
  # The simulator's broker runs without persistence: this script's takes its place at once.
  stop_broker TERM
  start_broker
  : > "$work/broker_back"
  say "broker with persistence in $work/broker ($broker_mode mode)"
fi
record &
recorder_pid=$!
mapfile -t ports < <(free_ports 2)
app_port="${ports[0]}"
updater_port="${ports[1]}"
app_addr="127.0.0.1:$app_port"
run_agent
wait_until "first window" grep -s -q -F 'Успешное подключение к облаку' "$log"

# The application registers once (the platform answers inside a window) and proves itself.
registered() {
  app_cmd connect --uid chaos-app --version 1.0.0 > /dev/null 2>> "$app_dir/steps.log" &&
    app_cmd register >> "$app_dir/steps.log" 2>&1 && app_cmd verify chaos-secret >> "$app_dir/steps.log" 2>&1
}
wait_until "application registration" registered
instance_id="$(jq -r .instance_id "$app_dir/state.json")"
app_uid=""
known_app() {
  app_uid="$(jq -r --arg t "$instance_id" \
    '[.agents[].applications[] | select(.temporary_id | endswith($t)) | .id][0] // empty' \
    "$work/sim/applications.json" 2>/dev/null || true)"
  [ -n "$app_uid" ]
}
wait_until "application id at the platform" known_app
auid="$(jq -r --arg a "$app_uid" \
  '.agents | to_entries[] | select(any(.value.applications[]; .id == $a)) | .key' \
  "$work/sim/applications.json")"
app_cmd disconnect > /dev/null 2>&1 || true
app_loop "$$" &
app_loop_pid=$!

# The agent's own settings, as it exports them, are what every import to it sends back.
exported() {
  [ -s "$work/sim/exports/$auid.json" ] && return 0
  "$sim" send export --state-dir "$work/sim" --agent "$auid" > /dev/null 2>&1 || true
  sleep 4
  [ -s "$work/sim/exports/$auid.json" ]
}
wait_until "first export" exported
cp "$work/sim/exports/$auid.json" "$work/agent-config.json"
wait_until "application's task stream" grep -s -q -F 'waiting for tasks' "$app_dir/tasks.log"
say "agent $auid up, application $app_uid streaming; sending"

# ---- tasks and faults ----

# Every random choice is drawn up front from the seed (Python's generator, the same on every
# machine): per task the pause before it and its kind, "PAUSE_MS KIND"; per fault the time after
# the previous one and its kind, "INTERVAL_MS KIND" (more than a run can use).
draw() {
  python3 - "$seed" "$n" "$pace_ms" "$fault_every" "$fault_kinds" <<'PY'
import random, sys
seed, n, pace, every = (int(a) for a in sys.argv[1:5])
kinds = sys.argv[5].split(",")
tasks, faults = random.Random(seed), random.Random(seed + 1)
with open("plan.tasks", "w") as f:
    for _ in range(n):
        f.write(f"{tasks.randint(0, 2 * pace)} {tasks.choice(['export', 'import', 'app'])}\n")
with open("plan.faults", "w") as f:
    for _ in range(n if every > 0 else 0):
        f.write(f"{every * 500 + faults.randint(0, every * 1000)} {faults.choice(kinds)}\n")
PY
}
(cd "$work" && draw)
mapfile -t task_plan < "$work/plan.tasks"
mapfile -t fault_plan < "$work/plan.faults"
mkdir -p "$work/tasks"
: > "$work/sent.tsv"
declare -A faults=([agent]=0 [broker]=0 [app]=0)
unsent=0
next_fault=-1
fault_index=0
fault_kind=""
schedule_fault() {  # the next fault of the plan, if any: sets next_fault (ms since the epoch)
  local interval
  next_fault=-1
  [ "$fault_index" -lt "${#fault_plan[@]}" ] || return 0
  read -r interval fault_kind <<< "${fault_plan[$fault_index]}"
  fault_index=$((fault_index + 1))
  next_fault=$(($(date +%s%3N) + interval))
}
fault() {
  local kind="$fault_kind"
  faults[$kind]=$((faults[$kind] + 1))
  case "$kind" in
    agent)
      kill -KILL "$agent_pid" 2>/dev/null || true
      wait "$agent_pid" 2>/dev/null || true
      run_agent
      say "fault: agent killed (SIGKILL) and started again" ;;
    broker)
      restart_broker
      if [ "$broker_mode" = persistent ]; then
        say "fault: broker stopped (SIGTERM, sessions saved), started again after $outage s"
      else
        say "fault: broker killed (SIGKILL), started again after $outage s"
      fi ;;
    app)
      kill_app
      say "fault: application killed (SIGKILL); it starts again in 1 s" ;;
  esac
}
send_task() {  # send_task KIND SEQ: one task through the broker; its id in sent.tsv
  local kind="$1" seq="$2" id="" args
  case "$kind" in
    export) args=(export) ;;
    import) args=(import "$work/agent-config.json") ;;
    app)
      printf '{"chaos_task":%d,"seed":%d}\n' "$seq" "$seed" > "$work/tasks/$seq.json"
      args=(import "$work/tasks/$seq.json" --app "$app_uid") ;;
  esac
  # The platform publishes again when its broker does not take the message.
  for _ in 1 2 3 4 5; do
    id="$("$sim" send "${args[@]}" --state-dir "$work/sim" --agent "$auid" 2>> "$work/send.err")" && break
    id=""
    sleep 1
  done
  if [ -z "$id" ]; then
    unsent=$((unsent + 1))
    say "task $seq ($kind) not published: $(tail -n 1 "$work/send.err")"
    return 0
  fi
  printf '%s\t%s\t%s\t%s\n' "$seq" "$kind" "$id" "$(date +%s%3N)" >> "$work/sent.tsv"
}

schedule_fault
for ((seq = 1; seq <= n; seq++)); do
  read -r pause kind <<< "${task_plan[$((seq - 1))]}"
  nap_ms "$pause"
  agent_alive
  if [ "$next_fault" -ge 0 ] && [ "$(date +%s%3N)" -ge "$next_fault" ]; then
    fault
    schedule_fault
  fi
  send_task "$kind" "$seq"
  if ((seq % 50 == 0)); then say "$seq of $n tasks sent"; fi
done
say "all $n tasks sent; faults stop; settling for at most $settle s"

# ---- settle and count ----

tally() {  # tally MODE: "open" prints the tasks without a final status; "report" the figures
  python3 - "$1" "$work" <<'PY'
import collections, glob, gzip, json, os, re, sys
mode, work = sys.argv[1:]
sent = []  # (seq, kind, id)
with open(os.path.join(work, "sent.tsv")) as f:
    for line in f:
        seq, kind, tid, _ = line.rstrip("\n").split("\t")
        sent.append((int(seq), kind, tid))
ids = {tid for _, _, tid in sent}
# The platform's side: every status the agent sent, per task id, in order.
statuses = collections.defaultdict(list)
with open(os.path.join(work, "sim", "messages.jsonl"), encoding="utf-8", errors="replace") as f:
    for raw in f:
        if '"from_agent"' not in raw:
            continue
        try:
            rec = json.loads(raw)
        except ValueError:
            continue
        p = rec.get("payload")
        if rec.get("dir") == "from_agent" and isinstance(p, dict) and p.get("task") in ids:
            statuses[p["task"]].append(str(p.get("status", "")))
# The recorder's side: the same, from what this script's own subscriber took.
recorded = collections.defaultdict(list)
try:
    with open(os.path.join(work, "recorded.jsonl"), encoding="utf-8", errors="replace") as f:
        for raw in f:
            try:
                rec = json.loads(raw)
                p = rec.get("payload")
            except (ValueError, AttributeError):
                continue
            if not str(rec.get("topic", "")).startswith("external/svc:"):
                continue  # the platform's own requests: the agent publishes service-first
            if isinstance(p, str):
                try:
                    p = json.loads(p)
                except ValueError:
                    continue
            if isinstance(p, dict) and p.get("task") in ids:
                recorded[p["task"]].append(str(p.get("status", "")))
except FileNotFoundError:
    pass
finals = ("done", "error")
final = lambda tid: [s for s in statuses[tid] + recorded[tid] if s in finals]
# Answered as far as the recorder knows, and not in the simulator's log: the recording lost it.
only_recorded = lambda tid: any(s in finals for s in recorded[tid]) and \
    not any(s in finals for s in statuses[tid])
if mode == "open":
    print(sum(1 for tid in ids if not final(tid)))
    sys.exit(0)
# The agent's side: the task ids its log says it received.
got = set()
taken = re.compile(r"TaskRequest\{Type: [a-z_]+, TaskID: ([^,]+),")
for path in glob.glob(os.path.join(work, "agent", "zela*.log*")):
    with (gzip.open if path.endswith(".gz") else open)(path, "rt", encoding="utf-8", errors="replace") as f:
        for raw in f:
            if m := taken.search(raw):
                got.add(m.group(1))
# The application's side: the configurations it printed, by the number they carry.
received = collections.Counter()
try:
    with open(os.path.join(work, "app", "received.jsonl"), encoding="utf-8", errors="replace") as f:
        for raw in f:
            try:
                config = json.loads(json.loads(raw).get("configuration", ""))
                received[int(config["chaos_task"])] += 1
            except (ValueError, KeyError, TypeError, AttributeError):
                pass
except FileNotFoundError:
    pass

names = {"export": "export of the agent", "import": "import to the agent", "app": "app configuration"}
# A task the agent received and never finished at the platform is lost: that is what the agent
# answers for. One that never reached the agent was dropped on the way (published while the agent
# was not running, so its new session never had it, or held by a broker that was restarted
# without persistence); it is reported apart.
print(f"{'kind':<22} {'sent':>5} {'answered':>9} {'done':>5} {'error':>5} {'lost':>5} "
      f"{'unreached':>9} {'repeated':>8}")
total_lost = 0
details = []
ids_out = []  # lost and unreached tasks: how, kind, id, statuses at the simulator, at the recorder
for kind in ("export", "import", "app"):
    mine = [(seq, tid) for seq, k, tid in sent if k == kind]
    answered = [tid for _, tid in mine if final(tid)]
    done = sum(1 for tid in answered if final(tid)[0] == "done")
    open_ = [tid for _, tid in mine if not final(tid)]
    lost = [tid for tid in open_ if not got or tid in got]
    unreached = len(open_) - len(lost)
    repeated = sum(1 for tid in answered
                   if max(collections.Counter(s for s in statuses[tid] if s in finals).values(),
                          default=0) > 1 or
                   max(collections.Counter(s for s in recorded[tid] if s in finals).values(),
                       default=0) > 1)
    rec_only = sum(1 for tid in answered if only_recorded(tid))
    if rec_only:
        details.append(f"  {names[kind]}: {rec_only} final statuses seen by the recorder only "
                       f"(missing from the simulator's log)")
    for tid in open_:
        ids_out.append(f"{'lost' if tid in lost else 'unreached'}\t{kind}\t{tid}\t"
                       f"{','.join(statuses[tid]) or '-'}\t{','.join(recorded[tid]) or '-'}")
    total_lost += len(lost)
    print(f"{names[kind]:<22} {len(mine):>5} {len(answered):>9} {done:>5} {len(answered) - done:>5} "
          f"{len(lost):>5} {unreached:>9} {repeated:>8}")
    if lost and not got:
        details.append(f"  {names[kind]}: {len(lost)} without a final status (the agent's log "
                       f"names no task it received: cannot tell which reached it)")
    elif lost:
        last = collections.Counter(statuses[tid][-1] if statuses[tid] else "none" for tid in lost)
        seen = ", ".join(f"{s} {c}" for s, c in last.most_common())
        details.append(f"  {names[kind]}: lost {len(lost)} (last status at the platform: {seen})")
apps = [seq for seq, k, _ in sent if k == "app"]
twice = sum(1 for seq in apps if received[seq] > 1)
print(f"app received: {sum(1 for seq in apps if received[seq])} of {len(apps)} sent "
      f"({twice} more than once)")
for line in details:
    print(line)
# After each broker restart, how long the platform's own client took to be back: statuses sent
# before it was are not recorded.
try:
    back = [int(l) for l in open(os.path.join(work, "broker_back"))]
except FileNotFoundError:
    back = []
if back:
    joins = []
    with open(os.path.join(work, "sim", "mosquitto.log"), errors="replace") as f:
        for raw in f:
            if "New client connected" in raw and " as zel-platform-sim (" in raw:
                joins.append(int(raw.split(":", 1)[0]))
    delays = [min((j - b for j in joins if j >= b), default=None) for b in back]
    known = [d for d in delays if d is not None]
    print(f"broker restarts: {len(back)}; the platform's client back after at most "
          f"{max(known) if known else '?'} s" + (f" ({len(back) - len(known)} times not seen)"
                                                 if len(known) < len(back) else ""))
with open(os.path.join(work, "lost"), "w") as f:
    f.write(f"{total_lost}\n")
with open(os.path.join(work, "lost.ids"), "w") as f:
    f.writelines(line + "\n" for line in ids_out)
PY
}

settle_end=$(($(date +%s) + settle))
while [ "$(date +%s)" -lt "$settle_end" ]; do
  agent_alive
  open="$(tally open)"
  [ "$open" = 0 ] && break
  sleep 2
done
say "settled: $(tally open) tasks without a final status"
touch "$work/stop"

echo
tally report
echo "faults: agent killed ${faults[agent]}, broker restarted ${faults[broker]}, application killed" \
  "${faults[app]}; agent started $agent_starts times, ended by itself $agent_crashes times;" \
  "$unsent tasks not published"
log_count() {  # log_count TEXT: lines of the agent's log (every part of it) holding TEXT
  { zgrep -c -F -- "$1" "$agent_dir"/zela*.log* 2>/dev/null || true; } | awk -F: '{ s += $NF } END { print s + 0 }'
}
echo "agent log: $(log_count 'Успешное подключение к облаку') windows, $(log_count '"level":"error"') error" \
  "and $(log_count '"level":"warn"') warning lines, $(log_count 'MQTT отключен') about MQTT being down"
[ "$(cat "$work/lost")" = 0 ] && { echo "PASS: every task the agent received has a final status"; exit 0; }
echo "FAIL: tasks lost"
exit 1
