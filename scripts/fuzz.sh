#!/usr/bin/env bash
# Builds the libFuzzer targets and runs each for SECONDS (wall clock) from the committed seeds.
#   scripts/fuzz.sh SECONDS [TARGET...]     (targets: json_body journal proc gpu powercfg request)
# New inputs go to build/fuzz/corpus/TARGET, findings to build/fuzz/findings. Exits non-zero on
# any crash, leak, time-out, memory blow-up or sanitizer report, naming the reproducer; prints
# per target the executions, coverage and CPU time (FUZZ_SUMMARY=file appends them there too).
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
seconds="${1:?usage: scripts/fuzz.sh SECONDS [TARGET...]}"
shift
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(json_body journal proc gpu powercfg request)

launcher=()
command -v ccache >/dev/null 2>&1 && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
cmake --preset fuzz "${launcher[@]}" >/dev/null
cmake --build --preset fuzz -j "${FUZZ_BUILD_JOBS:-2}" --target "${targets[@]/#/fuzz_}" >/dev/null

out=build/fuzz
mkdir -p "$out/findings"
status=0
for t in "${targets[@]}"; do
  corpus="$out/corpus/$t"
  log="$out/findings/$t.log"
  mkdir -p "$corpus"
  # New inputs land in the first folder; the committed seeds are only read.
  cpu_before=$(awk '{print $14+$15+$16+$17}' /proc/$$/stat)
  set +e
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
    "$out/tests/fuzz/fuzz_$t" -max_total_time="$seconds" -timeout=20 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$out/findings/$t-" \
    "$corpus" "tests/fuzz/corpus/$t" >"$log" 2>&1
  rc=$?
  set -e
  cpu_after=$(awk '{print $14+$15+$16+$17}' /proc/$$/stat)
  cpu=$(( (cpu_after - cpu_before) / $(getconf CLK_TCK) ))
  execs=$(sed -n 's/^stat::number_executed_units: *//p' "$log" | tail -1)
  cov=$(grep -o 'cov: [0-9]*' "$log" | tail -1 | cut -d' ' -f2)
  ft=$(grep -o 'ft: [0-9]*' "$log" | tail -1 | cut -d' ' -f2)
  units=$(find "$corpus" -type f | wc -l)
  line="$t: ${seconds}s wall, ${cpu}s CPU, ${execs:-0} executions, cov ${cov:-0}, ft ${ft:-0}, corpus $units, exit $rc"
  echo "$line"
  [ -z "${FUZZ_SUMMARY:-}" ] || echo "$line" >>"$FUZZ_SUMMARY"
  if [ $rc -ne 0 ]; then
    status=1
    echo "FINDING in $t (log: $log)"
    grep -E '^(==[0-9]+==ERROR|SUMMARY|invariant broken|.*runtime error)' "$log" | head -5 || true
    repro=$(sed -n 's/.*Test unit written to \(.*\)$/\1/p' "$log" | tail -1)
    echo "reproducer: ${repro:-none written, see the log} (rerun: $out/tests/fuzz/fuzz_$t ${repro:-})"
  fi
done
exit $status
