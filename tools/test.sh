#!/usr/bin/env bash
# Installs what Morvex needs, builds it with warnings as errors, checks the formatting and runs
# every test (unit, integration, end to end under Xvfb), checks the .deb with lintian and
# desktop-file-validate, then runs the unit and integration tests again in a build with
# AddressSanitizer and UndefinedBehaviorSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."
[ "${MORVEX_SKIP_DEPS:-0}" = 1 ] || tools/deps.sh
jobs="$(nproc)"

echo "== formatting"
files=$(git ls-files '*.cpp' '*.hpp' 2>/dev/null || find src tests bench -name '*.[ch]pp')
clang-format --dry-run --Werror $files

echo "== build"
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMORVEX_WERROR=ON
cmake --build build -j"$jobs"

echo "== tests"
(cd build && ctest --output-on-failure -j"$jobs" --timeout 600 -L 'unit|integration')
# Each end-to-end test runs its own display server and web engine: fewer at once.
(cd build && ctest --output-on-failure -j3 --timeout 900 -L e2e)

echo "== package check"
tools/package-check.sh build

echo "== sanitizer build"
cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DMORVEX_WERROR=ON -DMORVEX_SANITIZE=ON -DMORVEX_BUILD_BENCH=OFF
cmake --build build-asan -j"$jobs"
(cd build-asan && ASAN_OPTIONS=detect_leaks=1 ctest --output-on-failure -j"$jobs" -L 'unit|integration' --timeout 600)

echo "== windows cross build and tests under wine"
tools/test-windows.sh
