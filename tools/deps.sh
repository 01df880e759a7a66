#!/usr/bin/env bash
# Installs the Debian packages Morvex needs to build, run and test.
set -euo pipefail
SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update
$SUDO apt-get install -y --no-install-recommends \
  build-essential cmake pkg-config git ca-certificates \
  libgtk-3-dev libwebkit2gtk-4.1-dev libgl1-mesa-dri \
  libspdlog-dev libfmt-dev nlohmann-json3-dev libbrotli-dev brotli libgdk-pixbuf-2.0-dev \
  libpcre2-dev libicu-dev icu-devtools \
  libsodium-dev libcurl4-openssl-dev libarchive-dev openssl minisign \
  libgtest-dev libgmock-dev googletest libbenchmark-dev \
  xvfb xauth openbox x11-utils xdotool imagemagick librsvg2-bin \
  clang-format clang libclang-rt-14-dev python3 procps util-linux \
  lintian desktop-file-utils file xdg-utils
# Node.js runs the sample workspace service; keep one that is already installed.
if ! command -v node >/dev/null 2>&1 && ! command -v nodejs >/dev/null 2>&1; then
  $SUDO apt-get install -y --no-install-recommends nodejs
fi
