#!/usr/bin/env bash
# Builds the libFuzzer targets of tests/fuzz/ with Debian's clang (AddressSanitizer and
# UndefinedBehaviorSanitizer everywhere), then runs each one over its seed inputs and the
# inputs of earlier faults and fuzzes it for a short fixed time. A crash, a leak, a sanitizer
# report or an input that runs too long fails the run; the input is kept in build-fuzz/findings.
#   tools/fuzz.sh [SECONDS]   seconds per target, 10 by default
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-10}"
# MORVEX_JOBS sets how many build jobs run at once (all cores by default).
jobs="${MORVEX_JOBS:-$(nproc)}"
build=build-fuzz

echo "== fuzz: build"
cmake -S . -B "$build" -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMORVEX_FUZZ=ON -DMORVEX_BUILD_TESTS=OFF \
  -DMORVEX_BUILD_BENCH=OFF -DMORVEX_WITH_GTK=OFF >/dev/null
cmake --build "$build" -j"$jobs" --target morvex_fuzz

findings="$PWD/$build/findings"
rm -rf "$findings"
mkdir -p "$findings"
status=0
for source in tests/fuzz/*.cpp; do
  name="$(basename "$source" .cpp)"
  program="$build/tests/fuzz/fuzz_$name"
  inputs=(tests/fuzz/corpus/"$name")
  [ ! -d tests/fuzz/regressions/"$name" ] || inputs+=(tests/fuzz/regressions/"$name")
  # New inputs go to a scratch folder: the tree's corpus stays as it is.
  scratch="$(mktemp -d)"
  echo "== fuzz: $name (${seconds}s)"
  start=$(date +%s)
  if ! ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
      "$program" -max_total_time="$seconds" -timeout=5 -rss_limit_mb=2048 -print_final_stats=1 \
      -artifact_prefix="$findings/$name-" "$scratch" "${inputs[@]}" >"$findings/$name.log" 2>&1; then
    echo "fuzz: $name failed; its log is $findings/$name.log" >&2
    grep -E "ERROR|SUMMARY|Test unit written|disagree|:  \"" "$findings/$name.log" >&2 || true
    status=1
  fi
  echo "   $(grep -E '^stat::number_of_executed_units' "$findings/$name.log" | awk '{print $2}') runs in $(( $(date +%s) - start ))s"
  rm -rf "$scratch"
done
exit "$status"
