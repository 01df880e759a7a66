#!/usr/bin/env bash
# Installs the Debian packages of the Windows cross build and of its test run under wine.
set -euo pipefail
SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"
export DEBIAN_FRONTEND=noninteractive
if ! command -v x86_64-w64-mingw32-g++-posix >/dev/null 2>&1 || [ ! -x /usr/lib/wine/wine64 ]; then
  $SUDO apt-get update
  $SUDO apt-get install -y --no-install-recommends g++-mingw-w64-x86-64 wine64 util-linux
fi
