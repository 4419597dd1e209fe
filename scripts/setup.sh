#!/usr/bin/env bash
# Installs everything the build and the tests need on a Debian machine. Idempotent.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

pkgs=(g++ cmake ninja-build libboost-dev nlohmann-json3-dev libgtest-dev libgmock-dev
      googletest libbenchmark-dev g++-mingw-w64-x86-64-posix wine64 chromium
      chromium-driver clang-format procps librsvg2-bin icoutils zip dpkg-dev clang-16
      libclang-rt-16-dev llvm desktop-file-utils xvfb xdotool iproute2 nftables)
# Node.js may come from elsewhere (its npm then conflicts with Debian's); only add it when absent.
command -v node >/dev/null 2>&1 || pkgs+=(nodejs)
command -v npm >/dev/null 2>&1 || pkgs+=(npm)
if [ "${1:-}" = "--runtime-only" ]; then
  pkgs=(g++ cmake ninja-build libboost-dev nlohmann-json3-dev)
elif [ "${1:-}" = "--release" ]; then
  # scripts/release.sh: both builds, the icon tools, zip and the Debian packaging tools.
  pkgs=(g++ cmake ninja-build libboost-dev nlohmann-json3-dev g++-mingw-w64-x86-64-posix
        librsvg2-bin icoutils zip dpkg-dev git)
fi

missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  sudo_cmd=()
  [ "$(id -u)" -ne 0 ] && sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y --no-install-recommends "${missing[@]}"
fi

if [ -z "${1:-}" ] && [ -f "$here/tests/e2e/package.json" ]; then
  (cd "$here/tests/e2e" && { { [ -d node_modules/playwright-core ] && [ -d node_modules/axe-core ]; } || npm ci --no-audit --no-fund; })
fi
