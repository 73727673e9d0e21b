#!/usr/bin/env bash
# The sanitized stage of the test suite: builds the engine and its tests with clang under
# AddressSanitizer + UndefinedBehaviorSanitizer (any report aborts the test), runs those tests, then
# runs every fuzz target briefly on its seeds (fuzz/run.sh) so the targets keep building and passing.
# It skips what needs the window library: the widget tests, the tests that start the application
# (label "app"), and the launcher's wine tests; the gcc stage of scripts/test.sh runs those.
#
#   scripts/sanitize.sh [fuzz-seconds-per-target]        (default 5)
#
# Build folder: QRN_SANITIZE_BUILD_DIR (default build-clang-asan), ccache as in the main build.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
export QRN_SANITIZE_BUILD_DIR="${QRN_SANITIZE_BUILD_DIR:-$here/build-clang-asan}"
build="$QRN_SANITIZE_BUILD_DIR"
start=$SECONDS

if [ ! -f "$build/build.ninja" ]; then
  werror=OFF
  [ "${CI:-}" = "true" ] && werror=ON
  CC=clang CXX=clang++ cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O0 -gline-tables-only" -DQRN_WERROR="$werror" \
    -DQRN_BUILD_FUZZERS=ON -DQRN_BUILD_BENCHMARKS=OFF -DQRN_BUILD_LAUNCHER=OFF -DQRN_UNITY_BUILD=ON
fi
cmake --build "$build" -j"$(nproc)" --target engine_tests fuzzers
built=$SECONDS

status=0
(
  cd "$build"
  ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1}" UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1}" \
    ctest --output-on-failure -j"$((2 * $(nproc)))" --timeout 600 -L '^engine$' -LE '^app$'
) || status=1
tested=$SECONDS

QRN_FUZZ_NO_BUILD=1 "$here/fuzz/run.sh" "${1:-5}" 2 || status=1

echo "Sanitized stage: build $((built - start)) s, tests $((tested - built)) s, fuzzing $((SECONDS - tested)) s," \
  "total $((SECONDS - start)) s"
exit "$status"
