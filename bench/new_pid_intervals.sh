#!/usr/bin/env bash
# How often a sampling interval passes with no task created on the machine: what a scanner that
# skips listing /proc when nothing was created could save. Samples the last PID handed out
# (/proc/loadavg) and the count of tasks created since boot (`processes` in /proc/stat, every
# fork and thread, PIDs chosen by their creator included) every `interval` seconds, `count`
# times, and prints how many intervals left each unchanged.
#
#   bench/new_pid_intervals.sh [count] [interval]      (defaults: 72, 1.5)
#
# CHURN=1 runs bench/churn (preset "bench") meanwhile: a thread created and joined every 20 ms
# and a short process every 500 ms, as on a desktop.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
count=${1:-72}
interval=${2:-1.5}
churn_pid=
if [ "${CHURN:-0}" = 1 ]; then
  churn=${CHURN_PROGRAM:-build/bench/bench/churn}
  [ -x "$churn" ] || { echo "no $churn: build the preset \"bench\"" >&2; exit 1; }
  "$churn" 100000 20 500 >/dev/null &
  churn_pid=$!
  trap 'kill "$churn_pid" 2>/dev/null || true' EXIT
  sleep 1
fi
# Read and wait with bash builtins alone: a forked command would itself create a task.
read_counters() {
  local a b c d
  read -r a b c d pid </proc/loadavg
  while read -r a b; do [ "$a" = processes ] && created=$b && break; done </proc/stat
}
exec {never}<> <(:)
read_counters
pid0=$pid created0=$created first_created=$created same_pid=0 same_created=0
for ((i = 0; i < count; i++)); do
  read -rt "$interval" -u "$never" || true
  read_counters
  [ "$pid" = "$pid0" ] && same_pid=$((same_pid + 1))
  [ "$created" = "$created0" ] && same_created=$((same_created + 1))
  pid0=$pid created0=$created
done
echo "intervals of ${interval} s: $count, churn: ${CHURN:-0}"
echo "last PID unchanged: $same_pid of $count"
echo "tasks created unchanged: $same_created of $count ($((created - first_created)) created)"
