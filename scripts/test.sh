#!/usr/bin/env bash
# Installs what is missing, builds both targets and runs every test:
#   unit tests natively under ASan+UBSan, a short run of every fuzz target, the same unit tests
#   for Windows under Wine, and the end-to-end tests against the real executables.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
./scripts/setup.sh

jobs=$(nproc)
echo "== build: linux, linux-asan, windows"
cmake --preset linux >/dev/null
cmake --build --preset linux -j "$jobs"
cmake --preset linux-asan >/dev/null
cmake --build --preset linux-asan -j "$jobs"
cmake --preset windows >/dev/null
cmake --build --preset windows -j "$jobs"

echo "== reproducible Windows build: two builds in fresh folders, compared"
./scripts/reproducible.sh

echo "== unit tests (Linux, ASan+UBSan)"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --preset linux-asan

echo "== fuzzing (each target ${PAVENOR_FUZZ_SECONDS:-20} s, ASan+UBSan)"
./scripts/fuzz.sh "${PAVENOR_FUZZ_SECONDS:-20}"

echo "== unit tests (Windows, under Wine)"
export WINEPREFIX="${PAVENOR_WINEPREFIX:-$(mktemp -d /tmp/pavenor-wine.XXXXXX)}"
export WINEDEBUG=-all
/usr/lib/wine/wine64 wineboot --init >/dev/null 2>&1 || true
# No X display here: Wine's null display driver lets the programs create their hidden windows.
/usr/lib/wine/wine64 reg add 'HKCU\Software\Wine\Drivers' /v Graphics /t REG_SZ /d null /f >/dev/null 2>&1
/usr/lib/wine/wineserver -k >/dev/null 2>&1 || true
/usr/lib/wine/wineserver -w >/dev/null 2>&1 || true
ctest --preset windows

echo "== end-to-end tests"
(cd tests/e2e && node --test --test-concurrency=1 ./*.test.mjs)

/usr/lib/wine/wineserver -k >/dev/null 2>&1 || true
echo "== all tests passed"
