#!/usr/bin/env bash
# Runs a Windows program of the cross build under wine, headless: the emulator of the Windows
# build (CMAKE_CROSSCOMPILING_EMULATOR), so ctest and GoogleTest's test discovery work as usual.
#   tools/wine-run.sh PROGRAM.exe [ARGS...]   run it; its exit code is the program's
#   tools/wine-run.sh --init                  only make sure the wine prefix exists
# The prefix is $WINEPREFIX, by default build-win/wineprefix of this checkout. It is made on
# first use: no graphics driver, no Mono or Gecko installers, no menu entries.
set -euo pipefail
repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
export WINEPREFIX="${WINEPREFIX:-$repo/build-win/wineprefix}"
export WINEDEBUG="${WINEDEBUG:--all}"
export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
export WINEARCH=win64
# Debian keeps wine64 and wineserver out of PATH.
export PATH="/usr/lib/wine:$PATH"
wine=/usr/lib/wine/wine64
[ -x "$wine" ] || wine="$(command -v wine64 || command -v wine || true)"
if [ -z "$wine" ]; then
  echo "wine-run.sh: wine64 is not installed (tools/deps-windows.sh installs it)" >&2
  exit 127
fi

init_prefix() {
  [ -f "$WINEPREFIX/.morvex-ready" ] && return 0
  mkdir -p "$(dirname "$WINEPREFIX")"
  # Parallel first uses wait for one another: one makes the prefix, the others find it made.
  exec 9>"$WINEPREFIX.lock"
  flock 9
  if [ ! -f "$WINEPREFIX/.morvex-ready" ]; then
    "$wine" wineboot --init >/dev/null 2>&1 || true
    "$wine" reg add 'HKCU\Software\Wine\Drivers' /v Graphics /d null /f >/dev/null 2>&1
    # The registry is written out when the server ends.
    wineserver -w || true
    touch "$WINEPREFIX/.morvex-ready"
  fi
  flock -u 9
  exec 9>&-
}

init_prefix
if [ "${1:-}" = "--init" ]; then
  exit 0
fi
exec "$wine" "$@"
