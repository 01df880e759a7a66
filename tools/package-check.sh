#!/usr/bin/env bash
# Makes the .deb of a finished build and checks it as a Debian maintainer would: lintian with
# pedantic, informational and experimental tags shown (an error or a warning fails), and
# desktop-file-validate on its desktop entry (any message fails, hints too).
# Usage: tools/package-check.sh [build folder, default build]
set -euo pipefail
cd "$(dirname "$0")/.."
build="$(realpath "${1:-build}")"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

echo "== package: .deb"
if ! cpack -G DEB -B "$work" --config "$build/CPackConfig.cmake" >"$work/cpack.log" 2>&1; then
  cat "$work/cpack.log"
  exit 1
fi
debs=("$work"/*.deb)
deb="${debs[0]}"
dpkg-deb -f "$deb" Package Version Installed-Size

echo "== package: lintian"
lintian --pedantic --display-info --display-experimental --fail-on error,warning "$deb"

echo "== package: desktop-file-validate"
dpkg-deb -x "$deb" "$work/root"
for entry in "$work"/root/usr/share/applications/*.desktop; do
  if ! out="$(desktop-file-validate "$entry" 2>&1)" || [ -n "$out" ]; then
    echo "${out:-desktop-file-validate failed on $entry}"
    exit 1
  fi
done
echo "package checks passed"
