#!/usr/bin/env bash
# Configures and builds Quorrin into build/ (installation tree in build/app). Extra arguments go to
# the build step, e.g. a --target.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${QRN_BUILD_DIR:-$here/build}"
werror=OFF
[ "${CI:-}" = "true" ] && werror=ON
if [ ! -f "$build/build.ninja" ]; then
  cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQRN_WERROR="$werror"
fi
cmake --build "$build" -j"$(nproc)" "$@"
