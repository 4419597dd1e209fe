#!/usr/bin/env bash
# What reading the network adds to a sample: BM_CollectPlatform of a build without the network
# reading (BEFORE, a tree built with preset "bench") against this tree's, interleaved round by
# round so that both see the same machine, and this tree's BM_NetworkReading alone. Run through
# `slot exclusive`; it waits (up to WAIT seconds) for the 1-minute load average to fall below 1
# and prints it before the run.
#   bench/network_cost.sh BEFORE_TREE [ROUNDS]
set -euo pipefail
before="${1:?usage: network_cost.sh BEFORE_TREE [ROUNDS]}/build/bench/bench/sampling_bench"
after="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)/build/bench/bench/sampling_bench"
rounds=${2:-3}
wait_s=${WAIT:-240}
for ((i = 0; i < wait_s; i += 5)); do
  awk '{ exit !($1 < 1) }' /proc/loadavg && break
  sleep 5
done
echo "load average before the run: $(cut -d' ' -f1-3 /proc/loadavg)"
args=(--benchmark_min_time=1 --benchmark_repetitions=3 --benchmark_report_aggregates_only=true)
for ((r = 1; r <= rounds; r++)); do
  echo "round $r before"
  "$before" --benchmark_filter='BM_CollectPlatform/0/new_pid:0$' "${args[@]}" 2>/dev/null | grep -E '_median'
  echo "round $r after"
  "$after" --benchmark_filter='BM_CollectPlatform/0/new_pid:0$|BM_NetworkReading' "${args[@]}" 2>/dev/null |
    grep -E '_median'
done
echo "load average after the run: $(cut -d' ' -f1-3 /proc/loadavg)"
