#!/usr/bin/env bash
# Builds pavenor.exe twice, each from its own copy of the working tree in a fresh folder, and
# compares the two byte for byte: the same source must give the same executable wherever it is
# built. With an argument, one fresh build is compared with that executable instead (not one
# built through ccache with a base_dir, which rewrites the paths the compiler sees).
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
ref="${1:-}"
# A reference built through a compiler launcher (ccache) is not an independent build.
if [ -n "$ref" ] && [ -f "$(dirname "$ref")/CMakeCache.txt" ] &&
  grep -Eq '^CMAKE_CXX?_COMPILER_LAUNCHER:[A-Z]+=.' "$(dirname "$ref")/CMakeCache.txt"; then
  echo "$ref was built through a compiler launcher; configure its folder without one" >&2
  exit 2
fi
# No compiler launcher: ccache with a base_dir would change the paths the compiler sees.
unset CMAKE_CXX_COMPILER_LAUNCHER CMAKE_C_COMPILER_LAUNCHER
work=$(mktemp -d /tmp/pavenor-repro.XXXXXX)
trap 'rm -rf "$work"' EXIT

fresh_build() {  # $1: folder name; prints the path of the executable built there
  local src="$work/$1/src"
  mkdir -p "$src"
  # Tracked and new files as they stand, without ignored ones (build folders, node_modules).
  git ls-files -z -co --exclude-standard |
    tar --null -T - --ignore-failed-read -cf - 2>/dev/null | tar -xf - -C "$src"
  (cd "$src" && cmake --preset windows -B "$work/$1/out" -DPAVENOR_TESTS=OFF >/dev/null)
  cmake --build "$work/$1/out" --target pavenor -j "$(nproc)" >/dev/null
  echo "$work/$1/out/pavenor.exe"
}

first=$(fresh_build a)
if [ -z "$ref" ]; then
  ref=$(fresh_build second-folder)
fi
sha256sum "$ref" "$first"
if ! cmp "$ref" "$first"; then
  echo "pavenor.exe differs between two builds of the same source" >&2
  exit 1
fi
echo "pavenor.exe is the same byte for byte"
