#!/usr/bin/env bash
# Installs what is missing, builds, and starts Quorrin (arguments are passed to the application:
# none opens the window, "section action --option value" runs one command).
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$here/scripts/install-deps.sh"
"$here/scripts/build.sh"
exec "${QRN_BUILD_DIR:-$here/build}/app/QRN resources/Quorrin-App" "$@"
