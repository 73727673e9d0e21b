#!/usr/bin/env bash
# Takes the user guide's pictures (docs/images/<tab id>.png, 1366 x 768): makes sample media with
# ffmpeg (test patterns, so nothing outside the repository is needed), builds the picture program
# (tests/gui/shell/docs_screenshots_test.cpp) and runs it on a virtual X display of 1366 x 768.
#   bash scripts/docs_screenshots.sh [build folder]      (default: build)
# Set QRN_DOCS_NO_BUILD=1 to use the program already built. Needs ffmpeg and Xvfb (xvfb-run).
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$repo/build}" && pwd)
target=gui_shell_docs_screenshots_test
out="$repo/docs/images"

if [ "${QRN_DOCS_NO_BUILD:-}" != 1 ]; then
    cmake --build "$build" --target "$target" Quorrin-App
fi

samples=$(mktemp -d /tmp/qrn-docs-samples.XXXXXX)
trap 'rm -rf "$samples"' EXIT
mkdir -p "$samples/clips" "$samples/images"

ff() { ffmpeg -hide_banner -loglevel error -y "$@"; }
# Three 4-second clips with sound, in the size and rate a render typically has.
sources=("testsrc2=size=832x480:rate=24" "mandelbrot=size=832x480:rate=24" "smptehdbars=size=832x480:rate=24")
for i in 0 1 2; do
    ff -f lavfi -i "${sources[$i]}" -f lavfi -i "sine=frequency=$((330 + 110 * i)):sample_rate=44100" \
        -t 4 -c:v libx264 -pix_fmt yuv420p -preset veryfast -c:a aac -shortest \
        "$samples/clips/clip_0$((i + 1)).mp4"
done
# Four stills.
stills=("mandelbrot=size=1024x768" "testsrc2=size=1024x768" "cellauto=size=1024x768:rule=110" "life=size=1024x768:mold=10:ratio=0.3")
for i in 0 1 2 3; do
    ff -f lavfi -i "${stills[$i]}" -frames:v 1 -update 1 "$samples/images/frame_0$((i + 1)).png"
done

mkdir -p "$out"
QRN_DOCS_SCREENSHOT_DIR="$out" QRN_DOCS_SAMPLE_DIR="$samples" QT_QPA_PLATFORM=xcb \
    xvfb-run -a -s "-screen 0 1366x768x24" "$build/tests/$target"
ls -l "$out"
