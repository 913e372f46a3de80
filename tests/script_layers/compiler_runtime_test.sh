#!/bin/sh
# The scripting engine's compiler stands apart from its runtime: no object of the compiler uses
# a function or object that only the runtime's objects define (the runtime reads what the
# compiler made; the compiler never calls into the runtime, not even to free what the runtime
# attached to a signature).
# Usage: compiler_runtime_test.sh <build folder>
set -eu
build="$1"
objects="$build/src/script/CMakeFiles/wendal_obj.dir"
work="$build/tests/script_layers"
rm -rf "$work"; mkdir -p "$work"
fail() { echo "FAIL: $*" >&2; exit 1; }

# A folder's objects: those of its files compiled one by one, and those of its unity sources
# (the test configuration compiles a folder's files in groups named after it).
folder_objects() {
    find "$objects" -path "$objects/$1/*.o" -o -path "$objects/Unity/unity_$1_*.o"
}
compiler=$(folder_objects compiler)
runtime=$(folder_objects runtime)
[ -n "$compiler" ] || fail "no objects of the compiler"
[ -n "$runtime" ] || fail "no objects of the runtime"
# shellcheck disable=SC2086
nm --defined-only $compiler | awk 'NF == 3 && $2 ~ /[TWDBRVu]/ {print $3}' | sort -u > "$work/defined.compiler"
# Strong definitions only: an inline function or template the runtime instantiates is defined
# wherever it is used.
# shellcheck disable=SC2086
nm --defined-only $runtime | awk 'NF == 3 && $2 ~ /[TDBR]/ {print $3}' | sort -u > "$work/defined.runtime"
# shellcheck disable=SC2086
nm -u $compiler | awk '{print $NF}' | sort -u > "$work/used.compiler"
[ -s "$work/used.compiler" ] && [ -s "$work/defined.runtime" ] || fail "nm listed no symbols"
# The probe sees a use across the two: the runtime uses what the compiler defines.
# shellcheck disable=SC2086
nm -u $runtime | awk '{print $NF}' | sort -u | comm -12 - "$work/defined.compiler" > "$work/downward"
[ -s "$work/downward" ] || fail "the runtime uses nothing the compiler defines (the probe sees no link)"
comm -23 "$work/used.compiler" "$work/defined.compiler" | comm -12 - "$work/defined.runtime" > "$work/upward"
if [ -s "$work/upward" ]; then
    c++filt < "$work/upward" >&2
    fail "the compiler uses symbols of the runtime"
fi
echo "compiler and runtime test passed"
