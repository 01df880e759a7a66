#!/usr/bin/env bash
# Installs what Morvex needs, builds it and runs it with the sample workspace service.
# Without a display it runs under Xvfb (a virtual display nobody sees) and says so.
# It builds in a folder of its own, build-run/, without tests and benchmarks: build/ is
# tools/test.sh's. MORVEX_JOBS sets how many build jobs run at once (all cores by default).
set -euo pipefail
cd "$(dirname "$0")/.."
[ "${MORVEX_SKIP_DEPS:-0}" = 1 ] || tools/deps.sh
jobs="${MORVEX_JOBS:-$(nproc)}"
cmake -S . -B build-run -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMORVEX_BUILD_TESTS=OFF -DMORVEX_BUILD_BENCH=OFF
cmake --build build-run -j"$jobs"
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "No display found: running Morvex under Xvfb (virtual display)." >&2
  exec xvfb-run -a -s "-screen 0 1920x1080x24" build-run/stage/morvex "$@"
fi
exec build-run/stage/morvex "$@"
