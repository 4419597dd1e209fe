#!/usr/bin/env bash
# Builds the release files into dist/ from clean build folders:
#   pavenor-optimizer-<version>-windows-x64.zip  pavenor.exe and LEIA-ME.txt
#   pavenor-optimizer_<version>_amd64.deb        the Linux port (the version's "-" becomes "~")
#   SHA256SUMS                                   the checksums of both
# The same commit gives the same pavenor.exe and the same zip, byte for byte: file times in the
# zip come from SOURCE_DATE_EPOCH (by default the commit's time).
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
./scripts/setup.sh --release

# No compiler launcher: ccache with a base_dir would change the paths the compiler sees, and
# with them the executable.
unset CMAKE_CXX_COMPILER_LAUNCHER CMAKE_C_COMPILER_LAUNCHER
export SOURCE_DATE_EPOCH="${SOURCE_DATE_EPOCH:-$(git log -1 --format=%ct 2>/dev/null || echo 315532800)}"
out=dist
win=build/release/windows
lin=build/release/linux
rm -rf "$win" "$lin" "$out"
mkdir -p "$out"

echo "== Windows build"
cmake --preset windows -B "$win" -DPAVENOR_TESTS=OFF >/dev/null
cmake --build "$win" --target pavenor -j "$(nproc)"
version=$(sed -n 's/.*kVersion = "\(.*\)";/\1/p' "$win/generated/core/version.h")
[ -n "$version" ] || { echo "no version in $win/generated/core/version.h" >&2; exit 1; }

echo "== zip"
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
cp "$win/pavenor.exe" "$stage/pavenor.exe"
# LEIA-ME.txt with Windows line ends, for Notepad.
sed -e "s/@VERSION@/$version/g" -e 's/$/\r/' packaging/windows/LEIA-ME.txt.in >"$stage/LEIA-ME.txt"
chmod 0644 "$stage/pavenor.exe" "$stage/LEIA-ME.txt"
touch -d "@$SOURCE_DATE_EPOCH" "$stage/pavenor.exe" "$stage/LEIA-ME.txt"
zip_name="pavenor-optimizer-$version-windows-x64.zip"
# -X: no owner or extra time fields; TZ: zip stores local times; the order is given.
(cd "$stage" && TZ=UTC zip -X -9 -q "$OLDPWD/$out/$zip_name" pavenor.exe LEIA-ME.txt)

echo "== Debian package"
cmake --preset linux -B "$lin" -DCMAKE_BUILD_TYPE=Release -DPAVENOR_TESTS=OFF >/dev/null
cmake --build "$lin" --target pavenor -j "$(nproc)"
(cd "$lin" && cpack -G DEB -B "$PWD/cpack" >/dev/null)
cp "$lin"/cpack/*.deb "$out/"

(cd "$out" && sha256sum -- *.zip *.deb >SHA256SUMS)
echo "== $out"
cat "$out/SHA256SUMS"
echo "pavenor.exe: $(sha256sum "$win/pavenor.exe" | cut -d' ' -f1)"
