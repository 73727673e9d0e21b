#!/usr/bin/env bash
# Builds the fuzz targets (clang, AddressSanitizer + UndefinedBehaviorSanitizer, libFuzzer) and runs
# each for a bounded time on a copy of its seeds, then prints one table row per target: executions,
# inputs that found new coverage, and crashes (crashes, hangs, leaks, out-of-memory, broken promises).
#
#   fuzz/run.sh [seconds-per-target] [targets at once]        (defaults: 20 s, 2 at once)
#
# The build folder is QRN_SANITIZE_BUILD_DIR (default build-clang-asan), shared with the sanitized
# test stage. A target's findings are kept in <out>/artifacts/<target>/ and the run exits 1 when any
# target found something; add the input to fuzz/corpus/<target>/ once the fault is fixed. <out> is
# QRN_FUZZ_OUT_DIR (default <build>/fuzz); QRN_FUZZ_BIN_DIR runs copies of the targets from elsewhere
# (a long run that a rebuild must not disturb), QRN_FUZZ_NO_BUILD=1 skips the build.
# QRN_FUZZ_TARGETS="settings image" runs those targets only, in that order.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
seconds="${1:-20}"
parallel="${2:-2}"
build="${QRN_SANITIZE_BUILD_DIR:-$here/build-clang-asan}"
out="${QRN_FUZZ_OUT_DIR:-$build/fuzz}"
bin="${QRN_FUZZ_BIN_DIR:-$build/fuzz}"

if [ ! -f "$build/build.ninja" ]; then
  werror=OFF
  [ "${CI:-}" = "true" ] && werror=ON
  CC=clang CXX=clang++ cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -gline-tables-only" -DQRN_WERROR="$werror" \
    -DQRN_BUILD_FUZZERS=ON -DQRN_BUILD_BENCHMARKS=OFF -DQRN_BUILD_LAUNCHER=OFF >/dev/null
fi
if [ -z "${QRN_FUZZ_NO_BUILD:-}" ]; then
  cmake --build "$build" -j"$(nproc)" --target fuzzers
fi

# Every target, or those QRN_FUZZ_TARGETS names (blank-separated, in that order).
targets=()
if [ -n "${QRN_FUZZ_TARGETS:-}" ]; then
  read -r -a targets <<<"$QRN_FUZZ_TARGETS"
else
  for src in "$here"/fuzz/*_fuzzer.cpp; do
    targets+=("$(basename "$src" _fuzzer.cpp)")
  done
fi

# One target: its seeds copied into a work corpus (the repository's seeds never grow by themselves),
# the JSON dictionary for every target but the binary ones, a 10 s limit per input (a slower input
# is a hang), and the final statistics written to <name>.log.
run_one() {
  local name="$1"
  local corpus="$out/runs/$name-corpus" artifacts="$out/artifacts/$name"
  rm -rf "$corpus" "$artifacts"
  mkdir -p "$corpus" "$artifacts"
  [ -d "$here/fuzz/corpus/$name" ] && cp -r "$here/fuzz/corpus/$name/." "$corpus/"
  local dict=()
  case "$name" in
    image | command_line) ;;
    *) dict=(-dict="$here/fuzz/json.dict") ;;
  esac
  ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}" \
    UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}" \
    QT_QPA_PLATFORM=offscreen \
    "$bin/fuzz_$name" "${dict[@]}" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$artifacts/" "$corpus" >"$out/runs/$name.log" 2>&1 || true
}
export -f run_one
export here out bin seconds
mkdir -p "$out/runs"
printf '%s\n' "${targets[@]}" | xargs -P "$parallel" -I{} bash -c 'run_one "$@"' _ {}

found=0
printf '%-18s %12s %14s %8s\n' target executions "new coverage" crashes
for name in "${targets[@]}"; do
  log="$out/runs/$name.log"
  execs="$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)"
  added="$(sed -n 's/^stat::new_units_added: *//p' "$log" | tail -1)"
  crashes="$(find "$out/artifacts/$name" -type f | wc -l)"
  # A run that ended without its statistics died outside an input (start-up, the corpus itself).
  if [ -z "$execs" ]; then
    crashes=$((crashes > 0 ? crashes : 1))
    execs="-"
    added="-"
  fi
  printf '%-18s %12s %14s %8s\n' "$name" "$execs" "$added" "$crashes"
  if [ "$crashes" != 0 ]; then
    found=1
    echo "  see $log" >&2
  fi
done
exit "$found"
