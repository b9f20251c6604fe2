#!/usr/bin/env bash
# Builds every fuzz target of tests/fuzz with clang and libFuzzer (tree build/fuzz) and runs each
# in turn for SECONDS (default 60) on a copy of its corpus and crash inputs, then prints per
# target: executions per second, coverage, new corpus entries and crashes.
#
#   scripts/fuzz.sh [SECONDS] [TARGET...]      e.g. scripts/fuzz.sh 600 mqtt_payload jwt_payload
#
# A target stops at its first finding; the input is in build/fuzz/runs/<target>/artifacts/ and the
# run's output in build/fuzz/runs/<target>/log. Exit status 1 when any target found something.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/deps.sh
zel_install_deps "${ZEL_FUZZ_PACKAGES[@]}"

seconds=${1:-60}
shift || true
if ! [[ "$seconds" =~ ^[0-9]+$ ]] || [ "$seconds" -eq 0 ]; then
  echo "usage: scripts/fuzz.sh [SECONDS] [TARGET...]" >&2
  exit 2
fi
if [ $# -gt 0 ]; then
  targets=("$@")
else
  targets=()
  for dir in tests/fuzz/corpus/*/; do targets+=("$(basename "$dir")"); done
fi

export CCACHE_DIR="${CCACHE_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/ccache}"
build=build/fuzz
CC=clang-16 CXX=clang++-16 cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE= \
  -DCMAKE_C_FLAGS="-O1 -g" -DCMAKE_CXX_FLAGS="-O1 -g" -DZEL_FUZZ=ON >/dev/null
cmake --build "$build" --target fuzzers -j "$(nproc)"

# Stack traces with names and lines, for undefined behaviour too; a finding of either sanitizer
# ends the run.
export ASAN_SYMBOLIZER_PATH="${ASAN_SYMBOLIZER_PATH:-/usr/bin/llvm-symbolizer-16}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1}"

count_files() { find "$1" -maxdepth 1 -type f ! -name '.*' | wc -l; }

failed=0
report=()
for t in "${targets[@]}"; do
  bin="$build/tests/fuzz/fuzz_$t"
  if [ ! -x "$bin" ]; then
    echo "no fuzz target $t" >&2
    exit 2
  fi
  run="$build/runs/$t"
  rm -rf "$run"
  mkdir -p "$run/corpus" "$run/artifacts"
  cp tests/fuzz/corpus/"$t"/* "$run/corpus/"
  if [ -d "tests/fuzz/crashes/$t" ]; then
    find "tests/fuzz/crashes/$t" -maxdepth 1 -type f ! -name '.*' -exec cp {} "$run/corpus/" \;
  fi
  before=$(count_files "$run/corpus")
  echo "fuzzing $t for ${seconds}s"
  # One input may take 10 s and 2 GiB at most; beyond that libFuzzer reports it like a crash.
  status=0
  "$bin" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$run/artifacts/" "$run/corpus" >"$run/log" 2>&1 || status=$?
  after=$(count_files "$run/corpus")
  found=$(count_files "$run/artifacts")
  execs=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$run/log" | tail -1)
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$run/log" | tail -1)
  cov=$(grep -o 'cov: [0-9]*' "$run/log" | tail -1 | cut -d' ' -f2)
  ft=$(grep -o 'ft: [0-9]*' "$run/log" | tail -1 | cut -d' ' -f2)
  if [ "$status" -ne 0 ] && [ "$found" -eq 0 ]; then found="?"; fi
  if [ "$status" -ne 0 ]; then failed=1; fi
  report+=("$(printf '%-20s %10s %12s %8s %8s %12s %8s' "$t" "${execs:--}" "${runs:--}" \
    "${cov:--}" "${ft:--}" "$((after - before))" "$found")")
  if [ "$status" -ne 0 ]; then
    echo "  $t: finding (exit $status), see $run/log" >&2
    find "$run/artifacts" -maxdepth 1 -type f -printf '  %p\n' >&2
  fi
done

echo
printf '%-20s %10s %12s %8s %8s %12s %8s\n' target "execs/s" executions coverage features \
  "new inputs" crashes
printf '%s\n' "${report[@]}"
exit "$failed"
