#!/bin/sh
# The editor's screenshot series: builds the editor, makes the sample database and drives the
# editor through its main workflow under Xvfb, saving one PNG per step.
#   sh scripts/screenshots.sh [output folder]      default: build/screenshots
# BUILD_DIR names a configured build tree to use instead of build/release (which this script
# configures and builds when it is the one used).  Needs xvfb-run (Debian: xvfb).
set -e
cd "$(dirname "$0")/.."
out=$(realpath -m "${1:-build/screenshots}")
build=${BUILD_DIR:-build/release}
if [ -z "$BUILD_DIR" ]; then
    sh scripts/setup-deps.sh
    cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUARN_BUILD_TESTS=OFF
fi
cmake --build "$build" --target qrneditor qrneditor_sample qrneditor_screenshots
command -v xvfb-run >/dev/null || { echo "xvfb-run is missing (apt-get install xvfb)" >&2; exit 1; }
rm -rf "$out/sample"
db=$("$build"/examples/qrneditor_sample "$out/sample")
# The editor's settings and its hand-over socket go to folders of the run's own, not the
# user's: an editor the user has running neither takes the run's files over nor sees its
# settings.
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/config" "$work/runtime"
chmod 700 "$work/runtime"
XDG_CONFIG_HOME="$work/config" XDG_RUNTIME_DIR="$work/runtime" xvfb-run -a -s "-screen 0 1280x800x24" \
    "$build"/examples/qrneditor_screenshots -platform xcb "$db" "$build"/src/editor "$out"
echo "screenshots in $out"
