#!/usr/bin/env bash
# Configures and builds Quorrin into build/ (installation tree in build/app). Extra arguments go to
# the build step, e.g. a --target. A new build folder compiles the engine in batches (QRN_UNITY_BUILD):
# quicker from scratch; configure with -DQRN_UNITY_BUILD=OFF for quicker rebuilds of single files.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${QRN_BUILD_DIR:-$here/build}"
werror=OFF
[ "${CI:-}" = "true" ] && werror=ON
if [ ! -f "$build/build.ninja" ]; then
  cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQRN_WERROR="$werror" -DQRN_UNITY_BUILD=ON
fi
cmake --build "$build" -j"$(nproc)" "$@"
