#!/bin/sh
# Builds the optimised configuration and starts the editor on a sample database it creates
# (build/editor-sample/sample.qsc, tables "notes" and "places").
#   sh scripts/editor.sh                  the editor on the display; under Xvfb without one
#   sh scripts/editor.sh --smoke          offscreen: opens the sample, lists its tables, closes;
#                                         fails unless it did
#   sh scripts/editor.sh --screenshot F   under Xvfb: saves a picture of the main window with
#                                         the sample open to the PNG file F, then closes
# The smoke and screenshot runs use settings and runtime folders and a sample database of their
# own, in a temporary folder: an editor the user left open on the sample never holds them up.
set -e
cd "$(dirname "$0")/.."
sh scripts/setup-deps.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUARN_BUILD_TESTS=OFF
cmake --build build/release --target qrneditor qrneditor_sample
editor=./build/release/src/editor/qrneditor
# The smoke and screenshot runs keep to a settings folder and a runtime folder of their own:
# they neither read nor write the user's editor settings, and an editor the user has running
# does not take their file over (its hand-over socket lives in the user's runtime folder).
private() {
    work=$(mktemp -d)
    trap 'rm -rf "$work"' EXIT
    mkdir -p "$work/config" "$work/runtime"
    chmod 700 "$work/runtime"
    export XDG_CONFIG_HOME="$work/config" XDG_RUNTIME_DIR="$work/runtime"
}
case "$1" in
--smoke)
    # Fails unless the editor opened the sample, listed its tables and wrote its settings.
    private
    sh tests/editor_qt/smoke.sh ./build/release/examples/qrneditor_sample "$editor" "$work/smoke" ;;
--screenshot)
    shot=$(realpath -m "${2:-build/editor-screenshot.png}")
    private
    db=$(./build/release/examples/qrneditor_sample "$work/sample")
    rm -f "$shot"
    out=$(QRNEDITOR_SCREENSHOT="$shot" xvfb-run -a -s "-screen 0 1280x800x24" "$editor" -platform xcb "$db")
    echo "$out"
    echo "$out" | grep -qF "saved $shot" && test -s "$shot" ;;
*)
    db=$(./build/release/examples/qrneditor_sample build/editor-sample)
    if [ -z "$DISPLAY" ] && [ -z "$WAYLAND_DISPLAY" ]; then
        exec xvfb-run -a -s "-screen 0 1280x800x24" "$editor" "$db"
    fi
    exec "$editor" "$db" ;;
esac
