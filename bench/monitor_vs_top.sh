#!/usr/bin/env bash
# The Linux program's monitoring cost against `top -b -d 1.5`, side by side in the same window.
#
#   bench/monitor_vs_top.sh [program] [seconds] [sleepers] [memory-minutes]
#
# Starts `sleepers` extra sleeping processes, a process tree named like LIVE Studio and two
# processes named like Discord, then the program (with a browser launcher that only records the
# address) and `top -b -d 1.5`, and polls /api/status every 1.5 s as the panel does. After a
# settling sample, every program's CPU time is read at the start and the end of the same window
# from /proc/<pid>/task/*/schedstat (nanoseconds: /proc/<pid>/stat counts 10-ms ticks, too
# coarse for a window of minutes). With memory-minutes > 0 the polling then continues, and the
# program's resident memory is printed every minute. When bench/stat_floor is built (preset
# "bench"), two copies run in the same window: one stat read per process per sample alone (the
# floor of reading every stat line), and one comm read per process per sample alone (the floor
# of reading names and watching for changes).
#
# POLL=keepalive (the default) polls over one kept-alive connection, as the panel's browser does;
# POLL=connect opens a new connection for every poll (curl once per poll).
#
# WITH_NGINX=1 adds nginx (one worker, installed as nginx-light when missing) serving the program's
# status reply as a file, polled alike in the same window: the cost of answering the panel's
# polls on a server that does nothing else. The program's threads are then listed by CPU too.
#
# NOFILE=N starts the program under a soft open-file limit of N (`ulimit -Sn N`; a desktop
# session's is 1,024) rather than the machine's. CHURN=1 runs bench/churn (preset "bench") through
# the window: a thread created and joined every 20 ms and a short process every 500 ms, as on a
# desktop; its CPU time is in no figure.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
program=${1:-build/linux/pavenor}
seconds=${2:-120}
sleepers=${3:-300}
minutes=${4:-0}

source bench/stand_ins.sh
bench_work pavenor-bench
# Processes to watch.
start_stand_ins
cp /bin/sleep "$work/sleeper"
start /bin/sh -c "for i in \$(seq $sleepers); do '$work/sleeper' 100000 & done; wait"

fake_browser
nofile=${NOFILE:-$(ulimit -Sn)}
(
  ulimit -Sn "$nofile"
  PATH="$work/bin:$PATH" PAVENOR_FAKE_BROWSER_FILE="$work/url" LOCALAPPDATA="$work/data" \
    exec setsid "$program" </dev/null >/dev/null 2>&1
) &
program_pid=$!
disown
setsid top -b -d 1.5 >/dev/null 2>&1 &
top_pid=$!
disown
pids+=("$program_pid" "$top_pid")
# The floors: one stat (or comm) read per process per sample and nothing else
# (bench/stat_floor.cpp).
floor=${FLOOR:-build/bench/bench/stat_floor}
floor_pid= comm_pid=
if [ -x "$floor" ]; then
  setsid "$floor" $((seconds + 30)) 1500 stat >/dev/null 2>&1 &
  floor_pid=$!
  disown
  setsid "$floor" $((seconds + 30)) 1500 comm >/dev/null 2>&1 &
  comm_pid=$!
  disown
  pids+=("$floor_pid" "$comm_pid")
fi

churn=${CHURN_PROGRAM:-build/bench/bench/churn}
if [ "${CHURN:-0}" = 1 ]; then
  [ -x "$churn" ] || { echo "no $churn: build the preset \"bench\"" >&2; exit 1; }
  setsid "$churn" $((seconds + minutes * 60 + 30)) 20 500 >/dev/null 2>&1 &
  pids+=($!)
  disown
fi

wait_for_url
url=$(head -n1 "$work/url")
token=$(curl -s "$url" | sed -n 's/.*name="api-token" content="\([^"]*\)".*/\1/p')
[ -n "$token" ] || { echo "no session token from $url" >&2; exit 1; }

poll() {
  while :; do
    curl -s -o /dev/null -w '%{http_code}\n' -H "X-Pavenor-Token: $token" "${url}api/status" \
      >>"$work/polls" || true
    sleep 1.5
  done
}
# One curl for every poll of the run to TARGET, paced at one per 1.5 s, reusing its connection;
# the codes into CODES.
#   poll_kept TARGET CODES
poll_kept() {
  local n=$(((seconds + minutes * 60) * 2 / 3 + 40))
  for _ in $(seq "$n"); do printf 'url = "%s"\noutput = "/dev/null"\n' "$1"; done >"$2.conf"
  # The codes go to stderr, which is not buffered: curl is killed, not ended, with the window.
  exec curl -s --rate 40/m -w '%{stderr}%{http_code}\n' -H "X-Pavenor-Token: $token" \
    -K "$2.conf" 2>>"$2"
}
case ${POLL:-keepalive} in
  connect) poll & ;;
  *) poll_kept "${url}api/status" "$work/polls" & ;;
esac
pids+=($!)
disown

nginx_worker=
if [ "${WITH_NGINX:-0}" = 1 ]; then
  source bench/nginx.sh
  nport=$(free_port)
  start_nginx "$work/nginx" "$nport"
  curl -s -H "X-Pavenor-Token: $token" "${url}api/status" >"$work/nginx/www/status"
  pids+=("$nginx_master")
  poll_kept "http://127.0.0.1:$nport/status" "$work/nginx-polls" &
  pids+=($!)
  disown
fi

# CPU time of every thread of a process, in nanoseconds.
cpu_ns() { cat /proc/"$1"/task/*/schedstat 2>/dev/null | awk '{ s += $1 } END { printf "%d\n", s }'; }
rss_kib() { awk '/^VmRSS:/ { print $2 }' "/proc/$1/status"; }
# Every thread's CPU time, as "tid nanoseconds" lines.
thread_ns() { for t in /proc/"$1"/task/*; do echo "${t##*/} $(cut -d' ' -f1 "$t/schedstat")"; done; }

sleep 5
echo "load average before the window: $(cut -d' ' -f1-3 /proc/loadavg)"
processes=$(ls /proc | grep -c '^[0-9]')
p0=$(cpu_ns "$program_pid"); t0=$(cpu_ns "$top_pid")
[ -z "$floor_pid" ] || { f0=$(cpu_ns "$floor_pid"); c0=$(cpu_ns "$comm_pid"); }
[ -z "$nginx_worker" ] || { n0=$(cpu_ns "$nginx_worker"); thread_ns "$program_pid" >"$work/threads0"; }
sleep "$seconds"
p1=$(cpu_ns "$program_pid"); t1=$(cpu_ns "$top_pid")
[ -z "$floor_pid" ] || { f1=$(cpu_ns "$floor_pid"); c1=$(cpu_ns "$comm_pid"); }
[ -z "$nginx_worker" ] || { n1=$(cpu_ns "$nginx_worker"); thread_ns "$program_pid" >"$work/threads1"; }

awk -v p=$((p1 - p0)) -v t=$((t1 - t0)) -v n="$processes" -v s="$seconds" \
  -v load="$(cut -d' ' -f1-3 /proc/loadavg)" 'BEGIN {
  printf "processes: %d, window: %d s, load average at the end: %s\n", n, s, load
  printf "program CPU: %.3f s, top CPU: %.3f s, ratio: %.3f\n", p / 1e9, t / 1e9, (t ? p / t : 0)
}'
if [ -n "$floor_pid" ]; then
  awk -v f=$((f1 - f0)) -v c=$((c1 - c0)) -v t=$((t1 - t0)) 'BEGIN {
    printf "stat floor (one stat read per process per sample) CPU: %.3f s, ratio to top: %.3f\n", f / 1e9, (t ? f / t : 0)
    printf "comm floor (one comm read per process per sample) CPU: %.3f s, ratio to top: %.3f\n", c / 1e9, (t ? c / t : 0)
  }'
fi
if [ -n "$nginx_worker" ]; then
  awk -v n=$((n1 - n0)) -v t=$((t1 - t0)) 'BEGIN {
    printf "nginx polled alike (one worker) CPU: %.3f s, ratio to top: %.3f\n", n / 1e9, (t ? n / t : 0)
  }'
  echo "program threads, CPU in the window (ms): $(join "$work/threads0" "$work/threads1" |
    awk '{ printf "%.1f\n", ($3 - $2) / 1e6 }' | sort -rn | tr '\n' ' ')"
  echo "nginx polls answered 200: $(grep -c '^200$' "$work/nginx-polls") of $(wc -l <"$work/nginx-polls")"
fi
if [ -n "$floor_pid" ] && [ -n "$nginx_worker" ]; then
  awk -v p=$((p1 - p0)) -v c=$((c1 - c0)) -v n=$((n1 - n0)) 'BEGIN {
    printf "program / (comm floor + nginx): %.3f\n", (c + n ? p / (c + n) : 0)
  }'
fi
echo "polling: ${POLL:-keepalive}, churn: ${CHURN:-0}"
echo "open-file soft limit at the program's start: $nofile, now: $(awk '/^Max open files/ { print $4 }' "/proc/$program_pid/limits"), descriptors held: $(ls "/proc/$program_pid/fd" | wc -l)"
echo "status polls answered 200: $(grep -c '^200$' "$work/polls") of $(wc -l <"$work/polls")"
echo "program resident memory: $(rss_kib "$program_pid") KiB"

for m in $(seq "$minutes"); do
  sleep 60
  echo "after $m min: resident memory $(rss_kib "$program_pid") KiB, peak $(awk '/^VmHWM:/ { print $2 }' "/proc/$program_pid/status") KiB"
done
