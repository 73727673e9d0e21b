#!/usr/bin/env bash
# Installs the Debian packages that building, running and testing Quorrin need.
# Idempotent: when everything is present it only checks and returns.
set -euo pipefail

PACKAGES=(
  # toolchain
  build-essential cmake ninja-build ccache pkg-config git python3 clang-tidy clang-format
  clang libclang-rt-14-dev lld
  # libraries
  qt6-base-dev qt6-base-dev-tools qt6-tools-dev-tools qt6-svg-dev qt6-websockets-dev qt6-image-formats-plugins
  qt6-webengine-dev libqt6opengl6-dev
  nlohmann-json3-dev libcurl4-openssl-dev libspdlog-dev libfmt-dev libgif-dev libpng-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  # run time
  ffmpeg fonts-dejavu-core fonts-liberation fontconfig
  # window tests and the launcher's cross build
  xvfb xauth xdotool g++-mingw-w64-x86-64 wine64 wine
  # packages: the Debian package's checks, the Windows installer script's check
  dpkg-dev desktop-file-utils nsis
  # benchmarks: the PyQt6 anchor of scripts/measure_startup.py
  python3-pyqt6
)

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
# npm for the bundled 3D OpenPose editor's scripts (npm ci below). A Node.js installed from another
# source brings its own npm, and Debian's npm package would conflict with it, so only the command counts.
command -v npm >/dev/null 2>&1 || missing+=(nodejs npm)

if ((${#missing[@]})); then
  echo "Installing: ${missing[*]}"
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  # dpkg's unsafe-io skips the disk sync before each unpacked file's rename: a first install of a few
  # thousand files is much quicker on some file systems, at the cost of possibly incomplete files if
  # the machine crashes during the install.
  $SUDO apt-get install -y -qq --no-install-recommends -o Dpkg::Options::=--force-unsafe-io "${missing[@]}"
fi

# three.js for the bundled 3D OpenPose editor, at the version pinned in its package-lock.json (the
# build copies it into the installation tree; the page needs no network at run time).
editor_dir="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)/assets/openpose_3d"
if [ ! -f "$editor_dir/node_modules/three/package.json" ] ||
   ! grep -q "\"version\": \"$(sed -n 's/.*"three": "\(.*\)".*/\1/p' "$editor_dir/package.json")\"" \
     "$editor_dir/node_modules/three/package.json"; then
  (cd "$editor_dir" && npm ci --no-audit --no-fund)
fi
