#!/usr/bin/env bash
# Cross-builds Morvex for 64-bit Windows with mingw-w64 (warnings as errors) and runs its tests
# under wine in a fresh headless prefix. The web view (WebView2) is not part of this build.
set -euo pipefail
cd "$(dirname "$0")/.."
[ "${MORVEX_SKIP_DEPS:-0}" = 1 ] || tools/deps-windows.sh
# MORVEX_JOBS sets how many jobs run at once (all cores by default).
jobs="${MORVEX_JOBS:-$(nproc)}"
export WINEPREFIX="$PWD/build-win/wineprefix"
export WINEDEBUG=-all
export PATH="/usr/lib/wine:$PATH"

echo "== windows: wine prefix"
# A server left running for an earlier prefix of this path would outlive its folder.
[ ! -d "$WINEPREFIX" ] || wineserver -k 2>/dev/null || true
rm -rf "$WINEPREFIX" "$WINEPREFIX.lock"
tools/wine-run.sh --init
# One server for the whole run keeps each program's start short; it goes with the run.
wineserver -p
trap 'wineserver -k || true' EXIT
# The prefix's background programs (services, device managers) start with the first program
# and inherit its standard streams: start them here, away from the pipes that the build's test
# discovery and ctest read to their end.
tools/wine-run.sh cmd.exe /c exit 0 </dev/null >/dev/null 2>&1

echo "== windows: build"
# The configuration a user gets with the toolchain alone (plus warnings as errors): a fresh
# cache each time, so no option left from an earlier run hides what the defaults build.
rm -f build-win/CMakeCache.txt
cmake -S . -B build-win -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-mingw64.cmake -DMORVEX_WERROR=ON
cmake --build build-win -j"$jobs"

echo "== windows: tests under wine"
(cd build-win && ctest --output-on-failure --no-tests=error -j"$jobs" --timeout 300)
