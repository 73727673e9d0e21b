#!/usr/bin/env bash
# Installs what is missing, builds everything, and runs the whole test suite: CTest over the gcc
# build, then the sanitized stage (scripts/sanitize.sh: the engine and its tests built with clang
# under AddressSanitizer + UndefinedBehaviorSanitizer, and a short run of every fuzz target).
# Extra arguments go to ctest (e.g. -L engine, -R media) and run that selection only, without the
# sanitized stage. CTest runs twice as many tests as there are cores: most of them spend their time
# waiting for the programs they start (ffmpeg, the ComfyUI stand-in, wine), not computing.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
start=$SECONDS
"$here/scripts/install-deps.sh"
"$here/scripts/build.sh"
built=$SECONDS
status=0
(
  cd "${QRN_BUILD_DIR:-$here/build}"
  ctest --output-on-failure -j"$((2 * $(nproc)))" --timeout 600 "$@"
) || status=1
tested=$SECONDS
if [ "$#" -eq 0 ]; then
  "$here/scripts/sanitize.sh" || status=1
fi
echo "Test suite: build $((built - start)) s, tests $((tested - built)) s, sanitized stage $((SECONDS - tested)) s," \
  "total $((SECONDS - start)) s"
exit "$status"
