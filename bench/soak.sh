#!/usr/bin/env bash
# A long run of the Release agent under steady load, to show that nothing it holds grows without
# bound. Starts zel-platform-sim with connection windows of 1 s, 1 s apart (time-outs polled
# hourly), and the agent (settings, store and log in a temp folder, free loopback ports), waits
# for its first window, then runs bench/footprint_soak until the time is up: configuration-export
# requests and, every fourth request, a configuration import from the platform through the
# simulator's broker; application sessions over gRPC (connect, register or authenticate, a task
# stream opened and cancelled, pings, a pending-task request, disconnect); and one application
# that holds its task stream open a few seconds at a time and answers the imports. At most 32
# requests wait for an answer; one without an answer after 3 s is lost: sent while no window was
# open, or answered after the window closed. The agent answers an export after a pause of 1 s, so
# in windows of 1 s most export answers are made too late and dropped, an error and a warning
# line each ("Ошибка обновления токена/переподключения: MQTT отключен"); imports are handed to
# the application at once. Every minute (and once when the load starts) it prints the agent's RSS
# and anonymous memory (/proc/PID/smaps_rollup), threads and open descriptors, with the windows
# opened so far, the store's size on disk, the error lines of the log and the load's counts. At
# the end the load's summary, the agent log's most frequent error and warning lines, the figures'
# verdict. Ends every process it started; everything it writes stays in a mktemp folder, removed
# at the end.
#
# Usage: bench/soak.sh [MINUTES]          (default 30; build zel-agent, zel-platform-sim and
#                                         footprint_soak in build/release first)
# Knobs (environment): SOAK_BUILD build folder (build/release), SOAK_INTERVAL seconds between
# samples (60), SOAK_IMPORTS_EVERY every how many platform requests one is an import (4; 0: none),
# SOAK_SESSION_PAUSE milliseconds between application sessions (500), SOAK_LIMIT seconds allowed
# for the agent to start and open its first window (300), SOAK_KEEP=1 keeps the work folder.
#
# Verdict: exit 1 (FAIL) when the agent ends, its log holds a fatal or panic line, the load ends
# before its time or reached nothing (no request answered, no import handled, no session
# completed), or a figure grows without bound:
#   - the first samples are a warm-up (the larger of 3 samples and 10% of them; fewer when the
#     run is too short to leave two samples after it) and are left out of the growth test;
#   - RSS and anonymous memory: the mean of the last third of the samples after the warm-up may
#     exceed the mean of the first third after it by at most 1 MiB. Means of thirds take out the
#     ups and downs of single samples (allocator caches, a window open or closed at the moment);
#     a leak shows as a later third that stays higher;
#   - threads and descriptors: no sample of that last third more than 4 threads / 8 descriptors
#     above the largest of the warm-up and the first third. Many come and go with the load (the
#     bus starts a worker for each export the agent holds back for its pause, and ends it after
#     10 s idle; gRPC connections; the MQTT session), so the reference is the peak of the early
#     samples; a leak adds one per window or session and soon passes it.
# The least-squares slope over the samples after the warm-up is printed too (per hour), as a hint
# only. A run of a few minutes has few samples after its warm-up: its verdict is a smoke test, not
# a proof; 30 minutes give thirds of nine samples.
set -euo pipefail
# shellcheck source=bench/lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

minutes="${1:-30}"
[[ "$minutes" =~ ^[1-9][0-9]*$ ]] || { echo "usage: bench/soak.sh [MINUTES]   (whole minutes, at least 1)" >&2; exit 2; }
release_programs "${SOAK_BUILD:-build/release}"
interval="${SOAK_INTERVAL:-60}"
imports_every="${SOAK_IMPORTS_EVERY:-4}"
session_pause="${SOAK_SESSION_PAUSE:-500}"
limit="${SOAK_LIMIT:-300}"

work="$(mktemp -d /tmp/zel-soak-XXXXXX)"
sim_pid=""
agent_pid=""
soak_pid=""
keep_work="${SOAK_KEEP:-0}"
trap cleanup EXIT
trap 'exit 130' INT TERM

start_sim 1
start_agent

# The log is moved aside (and compressed) when it grows large: count in every part of it.
log_count() {  # log_count TEXT: lines of the agent's log holding TEXT
  { zgrep -c -F -- "$1" "$agent_dir"/zela*.log* 2>/dev/null || true; } | awk -F: '{ s += $NF } END { print s + 0 }'
}
agent_gone() {  # agent_gone WHEN: the agent ended; its status and the end of its log, then FAIL
  local status=0
  wait "$agent_pid" || status=$?
  agent_pid=""
  echo "FAIL: the agent ended $1 (status $status); the end of its log:"
  tail -n 20 "$log" 2>/dev/null | sed 's/^/  /'
  tail -n 5 "$agent_dir/stdout.txt" 2>/dev/null | sed 's/^/  stdout: /'
  exit 1
}

echo "Soak of $agent for $minutes min: windows of 1 s, 1 s apart; a sample every $interval s"
wait_for "servers listening" servers_up
wait_for "first window" bash -c "grep -q -F 'Успешное подключение к облаку' '$log'"

"$soak" --state-dir "$work/sim" --app-addr "$app_addr" --until-stopped \
  --imports-every "$imports_every" --session-pause "$session_pause" --timeout 3 \
  > "$work/soak.out" 2> "$work/soak.err" &
soak_pid=$!
started=$(date +%s)
ends=$((started + minutes * 60))

sample() {  # sample: one line of figures, kept in $work/samples
  local figures at store
  figures="$(proc_figures "$agent_pid" 2>/dev/null)" || agent_gone "during a sample"
  at=$(($(date +%s) - started))
  read -r _ rss _ anon _ _ _ threads _ fds <<< "$figures"
  echo "$at $rss $anon $threads $fds" >> "$work/samples"
  store="$(stat -c %s "$agent_dir"/storage.db* 2>/dev/null | awk '{ s += $1 } END { printf "%.1f", s / 1048576 }')"
  printf '%5.1f %8.1f %8.1f %7d %5d %7d %9s %6d  %s\n' "$(echo "$at" | awk '{ print $1 / 60 }')" \
    "$(echo "$rss" | awk '{ print $1 / 1024 }')" "$(echo "$anon" | awk '{ print $1 / 1024 }')" \
    "$threads" "$fds" "$(log_count "Успешное подключение к облаку")" "$store" \
    "$(log_count '"level":"error"')" "$(tail -n 1 "$work/soak.err" 2>/dev/null | sed -n 's/^ *soak: //p')"
}

echo
printf '%5s %8s %8s %7s %5s %7s %9s %6s  %s\n' min "RSS MiB" "anon MiB" threads fds windows \
  "store MiB" errors "load so far (every 10 s)"
sample
for ((i = 1; started + i * interval <= ends; i++)); do
  while [ "$(date +%s)" -lt $((started + i * interval)) ]; do
    kill -0 "$agent_pid" 2>/dev/null || agent_gone "during the soak"
    if ! kill -0 "$soak_pid" 2>/dev/null; then
      echo "FAIL: the load ended early: $(tail -n 3 "$work/soak.err")"
      exit 1
    fi
    sleep 1
  done
  sample
done

# The load's own end: SIGTERM, then its summary.
status=0
kill -TERM "$soak_pid" 2>/dev/null || true
for _ in $(seq 1 600); do kill -0 "$soak_pid" 2>/dev/null || break; sleep 0.1; done
kill -KILL "$soak_pid" 2>/dev/null || true
wait "$soak_pid" || status=$?
soak_pid=""
echo
echo "Load: $(tail -n 1 "$work/soak.out")"
kill -0 "$agent_pid" 2>/dev/null || agent_gone "at the end of the soak"
fails=()
[ "$status" = 0 ] || fails+=("the load ended with status $status: $(tail -n 3 "$work/soak.err")")
# The summary: "requests: S sent, A answered done, ...; sessions: C completed, ...; imports: I
# sent, H handled, ...".
answered="$(sed -n 's/^requests: [0-9]* sent, \([0-9]*\) answered done.*/\1/p' "$work/soak.out")"
completed="$(sed -n 's/.*; sessions: \([0-9]*\) completed.*/\1/p' "$work/soak.out")"
handled="$(sed -n 's/.*; imports: [0-9]* sent, \([0-9]*\) handled.*/\1/p' "$work/soak.out")"
answered="${answered:-0}" completed="${completed:-0}" handled="${handled:-0}"
[ $((answered + handled)) -gt 0 ] && [ "$completed" -gt 0 ] ||
  fails+=("the load reached nothing: $answered requests answered, $handled imports handled, $completed sessions completed")
fatal="$(log_count '"level":"fatal"')"
panic="$(log_count '"level":"panic"')"
[ $((fatal + panic)) = 0 ] || fails+=("the agent's log holds $fatal fatal and $panic panic lines")

# What went wrong on the agent's side, most frequent first: worth a look even when nothing failed.
echo "Agent log: $(log_count "Успешное подключение к облаку") windows, $(log_count '"level":"error"') error" \
  "and $(log_count '"level":"warn"') warning lines"
python3 - "$agent_dir" <<'PY'
import collections, glob, gzip, json, re, sys
seen = collections.Counter()
for path in glob.glob(f"{sys.argv[1]}/zela*.log*"):
    with (gzip.open if path.endswith(".gz") else open)(path, "rt", encoding="utf-8", errors="replace") as f:
        for raw in f:
            if '"level":"error"' not in raw and '"level":"warn"' not in raw:
                continue
            try:
                rec = json.loads(raw)
            except ValueError:
                continue
            # Ids and numbers vary from line to line; the kind of line is what counts.
            msg = re.sub(r"[0-9a-f]{8}-[0-9a-f-]{27}", "<id>", str(rec.get("msg", "")))
            msg = re.sub(r"\d+", "<n>", msg)
            seen[(rec.get("level"), msg[:150])] += 1
for (level, msg), n in seen.most_common(8):
    print(f"  {n:>6} {level:<5} {msg}")
PY

echo
python3 - "$work/samples" <<'PY' || fails+=("a figure grows without bound (above)")
import math, statistics, sys
rows = [tuple(map(int, l.split())) for l in open(sys.argv[1]) if l.strip()]
n = len(rows)
warm = max(3, math.ceil(n / 10))
warm = max(1, min(warm, n - 2))
post = rows[warm:]
k = max(1, len(post) // 3)
first, last = post[:k], post[-k:]
print(f"Verdict over {n} samples: warm-up {warm}, then {len(post)}; first and last third {k} each")
failed = []
for col, name in ((1, "RSS"), (2, "anonymous")):
    a = statistics.mean(r[col] for r in first)
    b = statistics.mean(r[col] for r in last)
    slope = 0.0
    if len(post) >= 2:
        ts = [r[0] / 3600 for r in post]
        vs = [r[col] / 1024 for r in post]
        mt, mv = statistics.mean(ts), statistics.mean(vs)
        den = sum((t - mt) ** 2 for t in ts)
        slope = sum((t - mt) * (v - mv) for t, v in zip(ts, vs)) / den if den else 0.0
    ok = b - a <= 1024
    print(f"  {name:<11} first third {a / 1024:7.2f} MiB, last third {b / 1024:7.2f} MiB, "
          f"growth {(b - a) / 1024:+.2f} MiB (at most +1.00), slope {slope:+.2f} MiB/h: "
          f"{'ok' if ok else 'GROWS'}")
    failed += [] if ok else [name]
for col, name, slack in ((3, "threads", 4), (4, "descriptors", 8)):
    ref = max(r[col] for r in rows[:warm] + first)
    peak = max(r[col] for r in last)
    ok = peak <= ref + slack
    print(f"  {name:<11} warm-up and first third at most {ref}, last third at most {peak} "
          f"(at most {ref + slack}): {'ok' if ok else 'GROWS'}")
    failed += [] if ok else [name]
sys.exit(1 if failed else 0)
PY
if [ ${#fails[@]} -gt 0 ]; then
  for f in "${fails[@]}"; do echo "FAIL: $f"; done
  exit 1
fi
echo "PASS: nothing grew without bound in $minutes min"
