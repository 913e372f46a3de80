#!/bin/sh
# The engine's layers, in order: core, log, index, table, facade.  Two rules hold:
# - includes: with a layer's include root (src/engine/layers/<layer> in the build), a header of
#   a higher layer does not compile;
# - symbols: no layer's objects use a function or object that only a higher layer defines.
# Usage: layers_test.sh <compiler> <source folder> <build folder>
set -eu
compiler="$1"; source="$2"; build="$3"
work="$build/tests/engine_layers"
rm -rf "$work"; mkdir -p "$work"
fail() { echo "FAIL: $*" >&2; exit 1; }

# One header of each layer (the facade has none).
header_core=core/result.h
header_log=log/logfile.h
header_index=index/indexfile.h
header_table=table/objects.h
compiles() { # layer header
    printf '#include "%s"\n' "$2" > "$work/probe.cpp"
    "$compiler" -std=c++20 -fsyntax-only -I "$build/src/engine/layers/$1" -I "$source/src" -I "$source/include" \
        "$work/probe.cpp" 2> "$work/probe.log"
}
# The probe itself works: a layer's own header compiles (the build compiles every layer against
# the headers below it).
compiles core "$header_core" || { cat "$work/probe.log"; fail "core cannot include $header_core"; }
set -- core log index table facade
while [ $# -gt 0 ]; do
    layer="$1"; shift
    for upper in "$@"; do
        [ "$upper" = facade ] && continue
        eval "header=\$header_$upper"
        if compiles "$layer" "$header"; then fail "$layer includes $header of the higher layer $upper"; fi
    done
done

# Symbols: what each layer's objects leave undefined against what each higher layer defines.
objects() { find "$build/src/engine/CMakeFiles/quarnix_$1.dir" -name '*.o'; }
for layer in core log index table facade; do
    objs=$(objects "$layer")
    [ -n "$objs" ] || fail "no objects of the layer $layer"
    # shellcheck disable=SC2086
    nm --defined-only $objs | awk 'NF == 3 && $2 ~ /[TWDBRV]/ {print $3}' | sort -u > "$work/defined.$layer"
    # shellcheck disable=SC2086
    nm -u $objs | awk '{print $NF}' | sort -u > "$work/used.$layer"
done
# A symbol that the layer or one below defines (templates and inline functions are defined
# wherever they are used) is no upward use.
: > "$work/below"
set -- core log index table facade
while [ $# -gt 1 ]; do
    layer="$1"; shift
    sort -u "$work/below" "$work/defined.$layer" -o "$work/below"
    comm -23 "$work/used.$layer" "$work/below" > "$work/open.$layer"
    for upper in "$@"; do
        comm -12 "$work/open.$layer" "$work/defined.$upper" > "$work/upward"
        if [ -s "$work/upward" ]; then
            c++filt < "$work/upward" >&2
            fail "the $layer layer uses symbols of the $upper layer"
        fi
    done
done
echo "engine layers test passed"
