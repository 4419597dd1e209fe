#!/usr/bin/env bash
# Installs what is missing, builds every preset and runs every test, printing each stage's time:
#   the unit tests natively under ASan+UBSan, a short run of every fuzz target, the same unit tests
#   for Windows under Wine, a fresh Windows build compared byte for byte with the one tested, and
#   the end-to-end tests against the real executables.
# Stages overlap where they cannot disturb each other. Builds that nothing waits for yet run at
# idle priority, so they only take what the tests leave. The end-to-end files run side by side,
# each in its own PID namespace and Wine prefix (tests/e2e/run.mjs); the files that say they must
# run alone (timing-sensitive ones) run last, with the machine to themselves. A failed build or
# test stops the run; each stage's output is in build/test-logs/.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
set -m  # each background stage in a process group of its own, ended with it

t0=$(date +%s)
logs=build/test-logs
rm -rf "$logs"
mkdir -p "$logs"
: >"$logs/times"

# record NAME BEGAN STATUS: one line of the stage table, and the stage's end on the terminal.
record() {
  local e
  e=$(date +%s)
  printf '%s\t%d\t%d\t%d\n' "$1" $(($2 - t0)) $((e - t0)) "$3" >>"$logs/times"
  if [ "$3" -eq 0 ]; then
    echo "== $1: done in $((e - $2)) s (at $((e - t0)) s)"
  else
    echo "== $1: FAILED (status $3) after $((e - $2)) s"
  fi
}

# stage NAME CMD...: runs CMD with its output on the terminal.
stage() {
  local name=$1 b rc=0
  shift
  b=$(date +%s)
  echo "== $name (at $((b - t0)) s)"
  "$@" || rc=$?
  record "$name" "$b" "$rc"
  return "$rc"
}

# quiet NAME CMD...: runs CMD with its output in build/test-logs/NAME.log, shown when it fails
# (or when SHOW is set).
quiet() {
  local name=$1 b rc=0
  shift
  b=$(date +%s)
  "$@" >"$logs/$name.log" 2>&1 || rc=$?
  if [ "$rc" -ne 0 ] || [ -n "${SHOW:-}" ]; then
    echo "== $name, its output:"
    cat "$logs/$name.log"
  fi
  record "$name" "$b" "$rc"
  return "$rc"
}

# At idle priority: runs only on what the other stages leave of the processors.
idle() {
  if chrt --idle 0 true 2>/dev/null; then
    nice -n 19 chrt --idle 0 "$@"
  else
    nice -n 19 "$@"
  fi
}

# background NAME CMD...: quiet, in the background; `join NAME...` waits for it.
declare -A pids=()
background() {
  local name=$1
  shift
  quiet "$name" "$@" &
  pids[$name]=$!
}
join() {
  local name rc=0
  for name in "$@"; do
    wait "${pids[$name]}" || rc=1
    unset "pids[$name]"
  done
  return "$rc"
}

summary() {
  echo "== stage times (seconds since the start)"
  awk -F'\t' '{ printf "%-34s %5d .. %5d  %5d s%s\n", $1, $2, $3, $3 - $2, ($4 == 0 ? "" : "  FAILED") }' \
    "$logs/times"
  echo "== total: $(($(date +%s) - t0)) s"
}

cleanup() {
  local rc=$? p
  for p in "${pids[@]}"; do kill -- "-$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  [ -z "${WINEPREFIX:-}" ] || /usr/lib/wine/wineserver -k >/dev/null 2>&1 || true
  summary
  exit "$rc"
}
trap cleanup EXIT

stage installs ./scripts/setup.sh

# The Windows build is the reference of the reproducibility check: configured without a compiler
# launcher (ccache with a base_dir would rewrite the paths the compiler sees).
configure() {
  cmake --preset linux
  cmake --preset linux-asan
  env -u CMAKE_CXX_COMPILER_LAUNCHER -u CMAKE_C_COMPILER_LAUNCHER \
    cmake --preset windows -DCMAKE_CXX_COMPILER_LAUNCHER= -DCMAKE_C_COMPILER_LAUNCHER=
}
quiet configure configure

jobs=$(nproc)
export WINEPREFIX="${PAVENOR_WINEPREFIX:-$(mktemp -d /tmp/pavenor-wine.XXXXXX)}"
export WINEDEBUG=-all

# What the end-to-end tests need first, at full speed; the other builds beside them at idle
# priority.
background "build linux" cmake --build --preset linux -j "$jobs"
background "build windows" cmake --build --preset windows -j "$jobs"
background "wine prefix" idle /usr/lib/wine/wine64 wineboot --init
background "build linux-asan" idle cmake --build --preset linux-asan -j "$jobs"
background "build fuzz" idle ./scripts/fuzz.sh --build
join "build linux" "build windows"
SHOW=1 background "reproducible Windows build" idle ./scripts/reproducible.sh build/windows/pavenor.exe
join "wine prefix"

stage "end-to-end tests, side by side" bash -c 'cd tests/e2e && node run.mjs --pool'

join "build linux-asan" "build fuzz"
SHOW=1 background "unit tests (Linux, ASan+UBSan)" env ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
  UBSAN_OPTIONS=print_stacktrace=1 ctest --preset linux-asan
SHOW=1 background "unit tests (Windows, under Wine)" ctest --preset windows
join "unit tests (Linux, ASan+UBSan)" "unit tests (Windows, under Wine)"

stage "fuzzing (each target ${PAVENOR_FUZZ_SECONDS:-20} s, ASan+UBSan, 2 at a time)" \
  env FUZZ_JOBS=2 ./scripts/fuzz.sh "${PAVENOR_FUZZ_SECONDS:-20}"

join "reproducible Windows build"

stage "end-to-end tests, alone" bash -c 'cd tests/e2e && node run.mjs --serial'

echo "== all tests passed"
