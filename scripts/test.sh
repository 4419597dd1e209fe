#!/usr/bin/env bash
# Installs what is missing, builds every preset and runs every test, printing each stage's time:
#   the unit tests natively under ASan+UBSan, a short run of every fuzz target, the same unit tests
#   for Windows under Wine, a fresh Windows build compared byte for byte with the one tested, and
#   the end-to-end tests against the real executables.
# Stages overlap where they cannot disturb each other. What the end-to-end tests run (the two
# programs and their stand-ins) is built first, at full speed; every other build then runs at idle
# priority, taking only what the tests leave of the processors. The end-to-end files that must
# run alone (they say so, see tests/e2e/run.mjs) run first, one at a time, with no other test
# beside them; then the others side by side, each in its own PID namespace and Wine prefix. The
# unit tests and the fuzz runs follow. The first stage that fails ends the run; each stage's
# output is kept in build/test-logs/.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
set -m  # each background stage in a process group of its own, ended with the run

t0=$(date +%s)
logs=build/test-logs
rm -rf "$logs"
mkdir -p "$logs"
: >"$logs/times"

file_of() { printf '%s/%s' "$logs" "$(printf '%s' "$1" | tr -c 'A-Za-z0-9' '-')"; }

# record NAME BEGAN STATUS: a line of the stage table, the stage's status for `await`, and its end
# on the terminal.
record() {
  local e
  e=$(date +%s)
  printf '%s\t%d\t%d\t%d\n' "$1" $(($2 - t0)) $((e - t0)) "$3" >>"$logs/times"
  echo "$3" >"$(file_of "$1").status.tmp"
  mv "$(file_of "$1").status.tmp" "$(file_of "$1").status"
  if [ "$3" -eq 0 ]; then
    echo "== $1: done in $((e - $2)) s (at $((e - t0)) s)"
  else
    echo "== $1: FAILED (status $3) after $((e - $2)) s"
  fi
}

# stage NAME CMD...: runs CMD with its output on the terminal (as a job, so that a failed
# background stage can end the run at once).
stage() {
  local name=$1 b rc=0
  shift
  b=$(date +%s)
  echo "== $name (at $((b - t0)) s)"
  "$@" &
  wait $! || rc=$?
  record "$name" "$b" "$rc"
  return "$rc"
}

# quiet NAME CMD...: runs CMD with its output in build/test-logs/NAME.log, shown when it fails or
# when SHOW is set.
quiet() {
  local name=$1 b rc=0 log
  shift
  log="$(file_of "$name").log"
  b=$(date +%s)
  "$@" >"$log" 2>&1 || rc=$?
  if [ "$rc" -ne 0 ] || [ -n "${SHOW:-}" ]; then
    echo "== $name, its output:"
    cat "$log"
  fi
  record "$name" "$b" "$rc"
  # A background stage that failed ends the whole run.
  [ "$rc" -eq 0 ] || [ "$BASHPID" = "$main" ] || kill -USR1 "$main"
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

# background NAME CMD...: quiet, in the background. A function run this way may hold several
# stages; `await NAME...` waits for each stage's status.
declare -A pids=()
background() {
  local name=$1
  shift
  if [ "$(type -t "$1")" = function ] && [ "$1" != quiet ]; then
    "$@" &
  else
    quiet "$name" "$@" &
  fi
  pids[$name]=$!
}
await() {
  local name file pid
  for name in "$@"; do
    file="$(file_of "$name").status"
    pid=${pids[$name]:-}
    until [ -e "$file" ]; do
      # The job that was to run it ended without running it (an earlier stage of it failed).
      if [ -z "$pid" ] || ! kill -0 "$pid" 2>/dev/null; then
        [ -e "$file" ] || { echo "== $name: never ran"; return 1; }
      fi
      sleep 1
    done
    [ "$(cat "$file")" -eq 0 ] || return 1
  done
}

summary() {
  echo "== stage times (seconds since the start)"
  sort -t$'\t' -k2,2n -k3,3n "$logs/times" |
    awk -F'\t' '{ printf "%-48s %5d .. %5d  %5d s%s\n", $1, $2, $3, $3 - $2, ($4 == 0 ? "" : "  FAILED") }'
  echo "== total: $(($(date +%s) - t0)) s"
}

cleanup() {
  local rc=$? p
  trap '' USR1
  for p in $(jobs -p); do kill -- "-$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  [ -z "${WINEPREFIX:-}" ] || /usr/lib/wine/wineserver -k >/dev/null 2>&1 || true
  summary
  [ ! -s "$logs/e2e-totals" ] || awk '{ p += $1; f += $2; s += $3 }
    END { printf "end-to-end: %d passed, %d failed, %d skipped\n", p, f, s }' "$logs/e2e-totals"
  exit "$rc"
}
main=$BASHPID
trap cleanup EXIT
trap 'exit 1' USR1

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
export E2E_SUMMARY="$PWD/$logs/e2e-totals"

background "build linux programs" cmake --build --preset linux --target programs -j "$jobs"
background "build windows programs" cmake --build --preset windows --target programs -j "$jobs"
# No X display here: Wine's null display driver lets the programs create their hidden windows
# (the prefixes of the end-to-end files are copies of this one).
boot_wine() {
  /usr/lib/wine/wine64 wineboot --init &&
    /usr/lib/wine/wine64 reg add 'HKCU\Software\Wine\Drivers' /v Graphics /t REG_SZ /d null /f &&
    { /usr/lib/wine/wineserver -k || true; } && /usr/lib/wine/wineserver -w
}
wine_prefix() { quiet "Wine prefix" boot_wine; }
background "Wine prefix" wine_prefix
# One after another, so that the first needed is done first: the unit tests' builds, then the
# fuzz targets, then the rest of the Linux build (the unit tests built in release) and the
# reproducibility check. A folder's full build waits for its programs' build (one ninja at a time
# in a folder).
idle_builds() {
  quiet "build linux-asan" idle cmake --build --preset linux-asan -j "$jobs"
  await "build windows programs"
  quiet "build windows" idle cmake --build --preset windows -j "$jobs"
  quiet "build fuzz" idle ./scripts/fuzz.sh --build
  await "build linux programs"
  quiet "build linux" idle cmake --build --preset linux -j "$jobs"
  SHOW=1 quiet "reproducible Windows build" idle ./scripts/reproducible.sh build/windows/pavenor.exe
}
background "idle builds" idle_builds
for s in "build linux-asan" "build windows" "build fuzz" "build linux" "reproducible Windows build"; do
  pids[$s]=${pids["idle builds"]}
done

await "build linux programs" "build windows programs" "Wine prefix"
stage "end-to-end tests that run alone" bash -c 'cd tests/e2e && node run.mjs --serial'
stage "end-to-end tests side by side" bash -c 'cd tests/e2e && node run.mjs --pool'

await "build linux-asan" "build windows"
SHOW=1 background "unit tests (Linux, ASan+UBSan)" env ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
  UBSAN_OPTIONS=print_stacktrace=1 ctest --preset linux-asan
SHOW=1 background "unit tests (Windows, under Wine)" ctest --preset windows
await "unit tests (Linux, ASan+UBSan)" "unit tests (Windows, under Wine)"

await "build fuzz"
stage "fuzzing (each target ${PAVENOR_FUZZ_SECONDS:-20} s, 2 at a time)" \
  env FUZZ_JOBS=2 ./scripts/fuzz.sh "${PAVENOR_FUZZ_SECONDS:-20}"

await "build linux" "reproducible Windows build"
echo "== all tests passed"
