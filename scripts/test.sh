#!/usr/bin/env bash
# Installs what is missing, builds everything, and runs the whole test suite with CTest.
# Extra arguments go to ctest (e.g. -L engine, -R media).
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$here/scripts/install-deps.sh"
"$here/scripts/build.sh"
cd "${QRN_BUILD_DIR:-$here/build}"
ctest --output-on-failure -j"$(nproc)" --timeout 600 "$@"
