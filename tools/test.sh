#!/usr/bin/env bash
# Installs what Morvex needs, builds it with warnings as errors, checks the formatting and runs
# every test (unit, integration, end to end under Xvfb), checks the .deb with lintian and
# desktop-file-validate, then runs the unit and integration tests again in a build with
# AddressSanitizer and UndefinedBehaviorSanitizer.
# build/ and build-asan/ are this script's: every option the tests rely on is set here, so
# whatever an earlier configure left in their caches cannot leave tests out, and a test stage
# that finds no tests fails. MORVEX_JOBS sets how many jobs run at once (all cores by default).
set -euo pipefail
cd "$(dirname "$0")/.."
[ "${MORVEX_SKIP_DEPS:-0}" = 1 ] || tools/deps.sh
jobs="${MORVEX_JOBS:-$(nproc)}"

echo "== formatting"
files=$(git ls-files '*.cpp' '*.hpp' 2>/dev/null || find src tests bench -name '*.[ch]pp')
clang-format --dry-run --Werror $files

echo "== build"
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMORVEX_WERROR=ON \
  -DMORVEX_BUILD_TESTS=ON -DMORVEX_BUILD_BENCH=ON -DMORVEX_WITH_GTK=ON -DMORVEX_SANITIZE=OFF \
  -DMORVEX_FUZZ=OFF
cmake --build build -j"$jobs"

echo "== build again: nothing to do"
# A step that runs on every build (an output older than its input, a target without outputs)
# costs every build its time and hides what a change really rebuilds.
again="$(cmake --build build -j"$jobs" 2>&1)"
if work="$(printf '%s\n' "$again" | grep -Ev '^\[ *[0-9]+%\] Built target |^ninja: no work to do\.$')"; then
  echo "a second build with no change did work:" >&2
  printf '%s\n' "$work" >&2
  exit 1
fi

echo "== tests"
(cd build && ctest --output-on-failure --no-tests=error -j"$jobs" --timeout 600 -L 'unit|integration')
# Each end-to-end test runs its own display server and web engine: fewer at once.
(cd build && ctest --output-on-failure --no-tests=error -j3 --timeout 900 -L e2e)

echo "== package check"
tools/package-check.sh build

echo "== sanitizer build"
cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DMORVEX_WERROR=ON -DMORVEX_SANITIZE=ON -DMORVEX_BUILD_BENCH=OFF \
  -DMORVEX_BUILD_TESTS=ON
cmake --build build-asan -j"$jobs"
(cd build-asan && ASAN_OPTIONS=detect_leaks=1 ctest --output-on-failure --no-tests=error -j"$jobs" -L 'unit|integration' --timeout 600)

echo "== windows cross build and tests under wine"
tools/test-windows.sh

echo "== fuzz targets"
# Each target over its seeds and earlier faults, then fuzzed for a fixed short time.
tools/fuzz.sh 10
