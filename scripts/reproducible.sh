#!/usr/bin/env bash
# Builds pavenor.exe from a copy of the working tree in a fresh folder and compares it byte for
# byte with REFERENCE (default build/windows/pavenor.exe, built in another folder), or with a
# second fresh build when REFERENCE is "--twice": the same source must give the same executable
# wherever it is built.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
ref="${1:-build/windows/pavenor.exe}"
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
if [ "$ref" = "--twice" ]; then
  ref=$(fresh_build second-folder)
fi
sha256sum "$ref" "$first"
if ! cmp "$ref" "$first"; then
  echo "pavenor.exe differs between two builds of the same source" >&2
  exit 1
fi
echo "pavenor.exe is the same byte for byte"
