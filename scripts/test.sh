#!/usr/bin/env bash
# Installs what is missing, builds everything, and runs the whole test suite with CTest.
# Extra arguments go to ctest (e.g. -L engine, -R media) and run that selection only.
# The sanitized stage (the engine and its tests under clang's AddressSanitizer + UndefinedBehavior-
# Sanitizer, and a short run of every fuzz target) runs separately: scripts/sanitize.sh.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$here/scripts/install-deps.sh"
"$here/scripts/build.sh"
status=0
(
  cd "${QRN_BUILD_DIR:-$here/build}"
  ctest --output-on-failure -j"$(nproc)" --timeout 600 "$@"
) || status=1
exit "$status"
