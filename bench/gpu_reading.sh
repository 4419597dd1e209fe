#!/usr/bin/env bash
# The Windows program's CPU cost with the GPU reading switched on, under Wine: the in-process
# counters (the fake pdh.dll in the prefix's system32, WINEDLLOVERRIDES=pdh=n) against the
# PowerShell command (Wine's own pdh.dll has no GPU counters, so the fake powershell.exe reads),
# beside the same program with the reading off.
#
#   bench/gpu_reading.sh [seconds] [instances]
#
# Needs the Windows build with its fakes (cmake --build --preset windows). Each way starts with a
# wineserver of its own in a cpuacct cgroup of its own, so the figure counts everything the
# reading makes Wine do (the program, the wineserver, every powershell.exe start and Wine's own
# helpers), beside the program's own process. After switching the reading on, 20 s settle (the
# first readings and Wine's start-up work), then both are read at the start and the end of the
# window. The fake pdh.dll serves `instances` GPU-engine instances (a PC has a few hundred: tens
# of processes with about ten engines each). The fake powershell.exe starts far faster than
# Windows PowerShell with its WMI query, so the ratio is a lower bound. No browser is opened
# (--background) and nothing polls the panel. Runs in $PAVENOR_BENCH_PREFIX (created when
# missing); its own pdh.dll is put back at the end.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
seconds=${1:-120}
instances=${2:-400}
settle=20

exe=build/windows/pavenor.exe
fakes=build/windows/fakes
wine=/usr/lib/wine/wine64
wineserver=/usr/lib/wine/wineserver
export WINEPREFIX=${PAVENOR_BENCH_PREFIX:-/tmp/pavenor-bench-wine}
export WINEDEBUG=-all
cgroups=/sys/fs/cgroup/cpuacct
[ -x "$exe" ] && [ -f "$fakes/system32/pdh.dll" ] && [ -x "$fakes/powershell.exe" ] ||
  { echo "build the Windows preset first" >&2; exit 1; }
[ -w "$cgroups" ] || { echo "needs a writable $cgroups" >&2; exit 1; }
[ -d "$WINEPREFIX/drive_c" ] || "$wine" wineboot --init >/dev/null 2>&1 || true

work=$(mktemp -d /tmp/pavenor-gpu-bench.XXXXXX)
system_pdh="$WINEPREFIX/drive_c/windows/system32/pdh.dll"
cp "$system_pdh" "$work/pdh.dll.saved"
cleanup() {
  "$wineserver" -k 2>/dev/null || true
  cp "$work/pdh.dll.saved" "$system_pdh.tmp" && mv "$system_pdh.tmp" "$system_pdh"
  for g in "$cgroups"/pavenor-gpu-bench-*; do [ -d "$g" ] && rmdir "$g" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

# The scripted counters: `instances` engines of 40 processes, a few 3D and encode ones busy.
python3 - "$instances" >"$work/pdh.json" <<'EOF'
import json, sys
n = int(sys.argv[1])
types = ["3D", "Copy", "VideoDecode", "VideoEncode", "VideoProcessing", "Compute_0", "Compute_1",
         "Security", "Cuda", "LegacyOverlay"]
rows = []
for i in range(n):
    pid, eng = 1000 + 4 * (i % 40), i // 40
    t = types[eng % len(types)]
    rows.append([f"pid_{pid}_luid_0x00000000_0x0000A18D_phys_0_eng_{eng}_engtype_{t}",
                 7.5 if t in ("3D", "VideoEncode") and i % 7 == 0 else 0.0])
print(json.dumps({"instances": rows}))
EOF
printf '%s\n' '{"output": "{\"usage3d\":42.46,\"encode\":12}\n"}' >"$work/powershell.json"

count() { # lines of the log $1 that hold $2
  if [ -f "$1" ]; then grep -c "$2" "$1" || true; else echo 0; fi
}

cpu_ns() { # the program's own CPU time, from its threads' schedstat
  local sum=0 t
  for t in /proc/"$1"/task/*/schedstat; do sum=$((sum + $(cut -d' ' -f1 "$t" 2>/dev/null || echo 0))); done
  echo "$sum"
}

run() { # way: off (the reading switched off, for the baseline) | inprocess | powershell
  local way=$1 group="$cgroups/pavenor-gpu-bench-$1"
  "$wineserver" -k 2>/dev/null || true
  "$wineserver" -w 2>/dev/null || true
  local data
  data="$WINEPREFIX/drive_c/users/$(id -un)/AppData/Local/PavenorOptimizer"
  rm -rf "$data"
  if [ "$way" = inprocess ]; then
    cp "$fakes/system32/pdh.dll" "$system_pdh.tmp" && mv "$system_pdh.tmp" "$system_pdh"
  else
    cp "$work/pdh.dll.saved" "$system_pdh.tmp" && mv "$system_pdh.tmp" "$system_pdh"
  fi
  rm -f "$work"/*.log
  mkdir "$group"
  (
    echo "$BASHPID" >"$group/cgroup.procs"
    exec env WINEPATH="Z:${PWD//\//\\}\\$(echo "$fakes" | tr / '\\')" \
      PAVENOR_FAKE_POWERSHELL="$work/powershell.json" PAVENOR_FAKE_PDH="$work/pdh.json" \
      WINEDLLOVERRIDES="$([ "$way" = inprocess ] && echo pdh=n)" \
      "$wine" "$exe" --background </dev/null >/dev/null 2>&1
  ) &
  local pid=$!
  local url=
  for _ in $(seq 600); do
    url=$(tr -d '\r\n' 2>/dev/null <"$data/pavenor.url" || true)
    [ -n "$url" ] && break
    sleep 0.1
  done
  [ -n "$url" ] || { echo "$way: the program did not start" >&2; exit 1; }
  local token
  token=$(curl -s "$url" | sed -n 's/.*name="api-token" content="\([0-9a-f]*\)".*/\1/p')
  if [ "$way" != off ]; then
    curl -s -H "X-Pavenor-Token: $token" -H 'Content-Type: application/json' \
      -d '{"enabled":true}' "${url}api/gpu" >/dev/null
  fi
  sleep "$settle"
  local g0 p0 g1 p1 ps0 pdh0 ps1 pdh1
  ps0=$(count "$work/powershell.json.log" args)
  pdh0=$(count "$work/pdh.json.log" PdhCollectQueryData)
  g0=$(cat "$group/cpuacct.usage")
  p0=$(cpu_ns "$pid")
  sleep "$seconds"
  g1=$(cat "$group/cpuacct.usage")
  p1=$(cpu_ns "$pid")
  ps1=$(count "$work/powershell.json.log" args)
  pdh1=$(count "$work/pdh.json.log" PdhCollectQueryData)
  local gpu
  gpu=$(curl -s -H "X-Pavenor-Token: $token" "${url}api/status" | jq -c '.metrics.gpu | {available, usage3d, videoEncode}')
  curl -s -X POST -H "X-Pavenor-Token: $token" -H 'Content-Type: application/json' -d '{}' \
    "${url}api/exit" >/dev/null || true
  wait "$pid" 2>/dev/null || true
  "$wineserver" -k 2>/dev/null || true
  "$wineserver" -w 2>/dev/null || true
  rmdir "$group" 2>/dev/null || true
  printf '| %s | %d | %d | %.2f | %d | %d | %s |\n' "$way" $(((g1 - g0) / 1000000)) \
    $(((p1 - p0) / 1000000)) "$(awk -v a="$g0" -v b="$g1" -v s="$seconds" 'BEGIN { print (b - a) / 1e6 / s }')" \
    $((ps1 - ps0)) $((pdh1 - pdh0)) "$gpu"
}

echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg); ${seconds}-s window, $instances instances"
echo "| way | everything in the cgroup (ms CPU) | the program's process (ms CPU) | ms CPU per s | powershell.exe starts | PDH collections | last reading |"
echo "|---|---|---|---|---|---|---|"
run off
run inprocess
run powershell
