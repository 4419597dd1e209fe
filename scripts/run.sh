#!/usr/bin/env bash
# Installs what is missing, builds the program and starts it: the panel opens in the browser,
# and its address is printed.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
./scripts/setup.sh --runtime-only
cmake --preset linux >/dev/null
cmake --build --preset linux --target pavenor
exec ./build/linux/pavenor
