#!/usr/bin/env bash
# Figure, not a test: the shell's CPU time while it watches an idle workspace service.
# Starts the staged program on a private Xvfb display with a temporary home, waits until the
# service page has been requested, then reads the program's own CPU time (user + system, the
# shell process alone: not the web engine's processes, not the service) over SECONDS seconds.
# Usage: bench/idle/idle_cpu.sh [build-dir] [seconds]
set -euo pipefail
build="${1:-build}"
secs="${2:-60}"
prog="$build/stage/morvex"
root="$(mktemp -d)"
trap 'kill "$pid" 2>/dev/null || true; kill "$xvfb" 2>/dev/null || true; rm -rf "$root"' EXIT
mkdir -p "$root"/{home,data,state,run} && chmod 700 "$root/run"
exec 3<> "$root/display"
Xvfb -displayfd 3 -screen 0 1920x1080x24 >/dev/null 2>&1 &
xvfb=$!
for _ in $(seq 100); do [ -s "$root/display" ] && break; sleep 0.1; done
display=":$(head -1 "$root/display")"
port=$(python3 -c 'import socket;s=socket.socket();s.bind(("127.0.0.1",0));print(s.getsockname()[1])')
env -i PATH="$PATH" HOME="$root/home" XDG_DATA_HOME="$root/data" XDG_STATE_HOME="$root/state" \
  XDG_RUNTIME_DIR="$root/run" MORVEX_HTTP_PORT="$port" DISPLAY="$display" \
  "$prog" > "$root/out.txt" 2>&1 &
pid=$!
for _ in $(seq 600); do grep -q 'GET / 200' "$root/out.txt" 2>/dev/null && break; sleep 0.1; done
sleep 5  # let the page settle
ticks() { awk '{print $14 + $15}' "/proc/$pid/stat"; }
hz=$(getconf CLK_TCK)
t0=$(ticks)
sleep "$secs"
t1=$(ticks)
awk -v a="$t0" -v b="$t1" -v hz="$hz" -v s="$secs" \
  'BEGIN { cpu = (b - a) / hz; printf "shell CPU while idle: %.3f s over %d s = %.4f %% of one core\n", cpu, s, 100 * cpu / s }'
