#!/bin/sh
# Builds the optimised configuration and starts the editor on a sample database it creates
# (build/editor-sample/sample.qsc, tables "notes" and "places").
#   sh scripts/editor.sh                  the editor on the display; under Xvfb without one
#   sh scripts/editor.sh --smoke          offscreen: opens the sample, lists its tables, closes
#   sh scripts/editor.sh --screenshot F   under Xvfb: saves a picture of the main window with
#                                         the sample open to the PNG file F, then closes
set -e
cd "$(dirname "$0")/.."
sh scripts/setup-deps.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUARN_BUILD_TESTS=OFF
cmake --build build/release --target qrneditor qrneditor_sample
db=$(./build/release/examples/qrneditor_sample build/editor-sample)
editor=./build/release/src/editor/qrneditor
case "$1" in
--smoke)
    QRNEDITOR_SMOKE_EXIT=1 exec "$editor" -platform offscreen "$db" ;;
--screenshot)
    shot=$(realpath -m "${2:-build/editor-screenshot.png}")
    QRNEDITOR_SCREENSHOT="$shot" exec xvfb-run -a -s "-screen 0 1280x800x24" "$editor" -platform xcb "$db" ;;
*)
    if [ -z "$DISPLAY" ] && [ -z "$WAYLAND_DISPLAY" ]; then
        exec xvfb-run -a -s "-screen 0 1280x800x24" "$editor" "$db"
    fi
    exec "$editor" "$db" ;;
esac
