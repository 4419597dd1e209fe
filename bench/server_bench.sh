#!/usr/bin/env bash
# Loopback server throughput and latency, side by side with nginx serving the same bytes.
#   bench/server_bench.sh [program...]     (default: build/linux/pavenor)
# For each program, and for nginx, in one run: wrk (1 thread, 8 connections, 10 s) on
# /api/status, then the same while 1,000 further kept-alive connections wait idle after one
# request each, and the resident memory with those 1,000 connections. nginx serves the same
# bytes with the program's time limits. Installs wrk and
# nginx-light when they are missing.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
root=$(pwd)
programs=("$@")
[ ${#programs[@]} -gt 0 ] || programs=(build/linux/pavenor)

need=()
command -v wrk >/dev/null || need+=(wrk)
command -v nginx >/dev/null || [ -x /usr/sbin/nginx ] || need+=(nginx-light)
if [ ${#need[@]} -gt 0 ]; then apt-get install -y --no-install-recommends "${need[@]}" >/dev/null; fi
source bench/nginx.sh

work=$(mktemp -d /tmp/pavenor-bench.XXXXXX)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  [ -f "$work/nginx/nginx.pid" ] && kill "$(cat "$work/nginx/nginx.pid")" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# Holds N idle connections to host:port: each sends one request (path, optional header line),
# reads the reply and then stays open without a further request, as a browser's kept-alive
# connections do. One the server closes is reopened.
hold_idle() {
  node -e '
    const net = require("net");
    const [port, n, path, header] = [Number(process.argv[1]), Number(process.argv[2]),
                                     process.argv[3], process.argv[4] || ""];
    const req = `GET ${path} HTTP/1.1\r\nHost: 127.0.0.1:${port}\r\n` +
                (header ? header + "\r\n" : "") + "\r\n";
    const open = () => {
      const s = net.connect(port, "127.0.0.1", () => s.write(req));
      s.on("data", () => {});
      s.on("error", () => {});
      s.on("close", () => setTimeout(open, 100));
    };
    for (let i = 0; i < n; i++) open();
  ' "$@" >/dev/null 2>&1 &
  echo $!
}

rss_kib() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status"; }

# wrk's requests/s and 99th percentile (ms) for a URL.
measure() {
  local url=$1; shift
  local out
  out=$(wrk -t1 -c8 -d10s --latency "$@" "$url")
  local rps p99
  rps=$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")
  p99=$(awk '$1 == "99%" {v=$2; if (v ~ /us$/) {sub(/us$/, "", v); v/=1000} else if (v ~ /ms$/) {sub(/ms$/, "", v)} else if (v ~ /s$/) {sub(/s$/, "", v); v*=1000} print v}' <<<"$out")
  local non2xx
  non2xx=$(awk '/Non-2xx/ {print $NF}' <<<"$out")
  echo "$rps $p99 ${non2xx:-0}"
}

# Runs both measurements against one server (name, pid, port, path, header line or "") and
# prints a row.
bench_one() {
  local name=$1 pid=$2 port=$3 path=$4 header=$5
  local url="http://127.0.0.1:$port$path" extra=()
  [ -z "$header" ] || extra=(-H "$header")
  read -r rps p99 bad < <(measure "$url" "${extra[@]}")
  local holder
  holder=$(hold_idle "$port" 1000 "$path" "$header")
  sleep 3
  local rss
  rss=$(rss_kib "$pid")
  read -r rps_idle p99_idle bad_idle < <(measure "$url" "${extra[@]}")
  kill "$holder" 2>/dev/null || true
  wait "$holder" 2>/dev/null || true
  printf '| %s | %.0f | %.3f | %.0f | %.3f | %.1f | %s |\n' "$name" "$rps" "$p99" "$rps_idle" \
    "$p99_idle" "$(awk -v k="$rss" 'BEGIN {print k/1024}')" "$((bad + bad_idle))"
  sleep 1
}

echo "| server | req/s | p99 ms | req/s, 1,000 idle | p99 ms, 1,000 idle | RSS MiB, 1,000 idle | non-2xx |"
echo "|---|---|---|---|---|---|---|"

status_body=""
for program in "${programs[@]}"; do
  data=$(mktemp -d "$work/data.XXXX")
  bin=$(mktemp -d "$work/bin.XXXX")
  cp tests/fakes/xdg-open "$bin/xdg-open"
  PATH="$bin:$PATH" PAVENOR_FAKE_BROWSER_FILE="$bin/url" LOCALAPPDATA="$data" "$program" >/dev/null 2>&1 &
  pid=$!
  pids+=("$pid")
  for _ in $(seq 100); do [ -s "$bin/url" ] && break; sleep 0.1; done
  url=$(head -1 "$bin/url")
  host=${url#http://}; host=${host%/}
  port=${host#*:}
  token=$(curl -s "$url" | sed -n 's/.*name="api-token" content="\([0-9a-f]*\)".*/\1/p')
  status_body=$(curl -s -H "X-Pavenor-Token: $token" "${url}api/status")
  bench_one "$program" "$pid" "$port" /api/status "X-Pavenor-Token: $token"
  kill "$pid"; wait "$pid" 2>/dev/null || true
done

# nginx: one worker, the same bytes as a status reply, on a free loopback port.
nport=$(free_port)
start_nginx "$work/nginx" "$nport"
printf '%s' "$status_body" > "$work/nginx/www/status"
bench_one "nginx-light (1 worker)" "$nginx_worker" "$nport" /status ""
