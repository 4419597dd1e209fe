#!/usr/bin/env bash
# Builds the libFuzzer targets and runs each for SECONDS (wall clock) from the committed seeds.
#   scripts/fuzz.sh SECONDS [TARGET...]    targets: json_body journal proc gpu powercfg request
#   scripts/fuzz.sh --build [TARGET...]     only builds them
# FUZZ_JOBS=N runs N targets at a time (default 1). One input running over 60 s counts as a hang
# (generous: a starved machine stretches wall time). New inputs go to build/fuzz/corpus/TARGET,
# reports and reproducers to build/fuzz/findings. Exits non-zero on any crash, leak, time-out,
# memory blow-up, sanitizer report or broken invariant, naming the reproducer. Prints per target
# the executions, coverage and CPU time (FUZZ_SUMMARY=file appends them there too).
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
seconds="${1:?usage: scripts/fuzz.sh SECONDS|--build [TARGET...]}"
shift
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(json_body journal proc gpu powercfg request)

launcher=()
command -v ccache >/dev/null 2>&1 && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
cmake --preset fuzz "${launcher[@]}" >/dev/null
cmake --build --preset fuzz -j "${FUZZ_BUILD_JOBS:-2}" --target "${targets[@]/#/fuzz_}" >/dev/null
[ "$seconds" != --build ] || exit 0

out=build/fuzz
mkdir -p "$out/findings"
# Reports with function names and lines.
if [ -z "${ASAN_SYMBOLIZER_PATH:-}" ] && command -v llvm-symbolizer >/dev/null 2>&1; then
  export ASAN_SYMBOLIZER_PATH="$(command -v llvm-symbolizer)"
fi
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1

# One target: its figures on stdout, its whole output in findings/TARGET.log.
fuzz_one() {
  local t=$1 corpus="$out/corpus/$1" log="$out/findings/$1.log" rc
  mkdir -p "$corpus"
  # CPU time of this subshell's waited-for children, before and after.
  local me=$BASHPID before after
  before=$(awk '{print $16+$17}' "/proc/$me/stat")
  set +e
  # New inputs land in the first folder; the committed seeds are only read.
  "$out/tests/fuzz/fuzz_$t" -max_total_time="$seconds" -timeout=60 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$out/findings/$t-" \
    "$corpus" "tests/fuzz/corpus/$t" >"$log" 2>&1
  rc=$?
  set -e
  after=$(awk '{print $16+$17}' "/proc/$me/stat")
  local execs cov ft units rss
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  cov=$(grep -o 'cov: [0-9]*' "$log" | tail -1 | cut -d' ' -f2 || true)
  ft=$(grep -o 'ft: [0-9]*' "$log" | tail -1 | cut -d' ' -f2 || true)
  units=$(find "$corpus" -type f | wc -l)
  rss=$(sed -n 's/^stat::peak_rss_mb: *//p' "$log" | tail -1)
  echo "$t: ${seconds}s wall, $(((after - before) / $(getconf CLK_TCK)))s CPU," \
    "${execs:-0} executions, cov ${cov:-0}, ft ${ft:-0}, corpus $units, peak RSS ${rss:-?} MB, exit $rc"
  if [ $rc -ne 0 ]; then
    local repro
    repro=$(sed -n 's/.*Test unit written to \(.*\)$/\1/p' "$log" | tail -1)
    echo "FINDING in $t (log: $log)"
    grep -E '^(==[0-9]+==ERROR|SUMMARY|invariant broken)|runtime error' "$log" | head -5 || true
    echo "reproducer: ${repro:-none written, see the log} (rerun: $out/tests/fuzz/fuzz_$t ${repro:-})"
    return 1
  fi
}

status=0
jobs_max="${FUZZ_JOBS:-1}"
pids=()
for t in "${targets[@]}"; do
  fuzz_one "$t" >"$out/findings/$t.summary" &
  pids+=($!)
  if [ ${#pids[@]} -ge "$jobs_max" ]; then
    wait "${pids[0]}" || status=1
    pids=("${pids[@]:1}")
  fi
done
for p in "${pids[@]}"; do wait "$p" || status=1; done
for t in "${targets[@]}"; do
  cat "$out/findings/$t.summary"
  [ -z "${FUZZ_SUMMARY:-}" ] || head -1 "$out/findings/$t.summary" >>"$FUZZ_SUMMARY"
done
exit $status
