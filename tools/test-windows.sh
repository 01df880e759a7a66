#!/usr/bin/env bash
# Cross-builds Morvex for 64-bit Windows with mingw-w64 (warnings as errors) and runs its tests
# under wine in a fresh headless prefix. The web view (WebView2) is not part of this build.
set -euo pipefail
cd "$(dirname "$0")/.."
[ "${MORVEX_SKIP_DEPS:-0}" = 1 ] || tools/deps-windows.sh
jobs="$(nproc)"
export WINEPREFIX="$PWD/build-win/wineprefix"
export WINEDEBUG=-all
export PATH="/usr/lib/wine:$PATH"

echo "== windows: wine prefix"
rm -rf "$WINEPREFIX" "$WINEPREFIX.lock"
tools/wine-run.sh --init
# One server for the whole run keeps each program's start short; it goes with the run.
wineserver -p
trap 'wineserver -k || true' EXIT

echo "== windows: build"
cmake -S . -B build-win -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-mingw64.cmake \
  -DCMAKE_BUILD_TYPE=Release -DMORVEX_WERROR=ON -DMORVEX_BUILD_BENCH=OFF
cmake --build build-win -j"$jobs"

echo "== windows: tests under wine"
(cd build-win && ctest --output-on-failure -j"$jobs" --timeout 300)
