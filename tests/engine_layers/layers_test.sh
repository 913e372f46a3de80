#!/bin/sh
# The engine's layers, in order: core, log, index, table, facade (format/ lies below them all).
# Three rules hold:
# - include roots: with the include folders the build gives a layer's files (read from the
#   build's compile commands), a header of a higher layer does not compile in any spelling;
# - sources: no file of a layer includes a file of a higher layer, however the include is
#   spelled: each include is found as the compiler finds it (a quoted include beside the
#   including file first, then in the include folders) and the layer of the file found decides.
#   Relative spellings ("../table/x.h") are found beside the file whatever the roots are, so
#   only this scan refuses them;
# - symbols: no layer's objects use a function or object that only a higher layer defines.
# Usage: layers_test.sh <compiler> <source folder> <build folder>
set -eu
compiler="$1"; source="$2"; build="$3"
work="$build/tests/engine_layers"
rm -rf "$work"; mkdir -p "$work"
fail() { echo "FAIL: $*" >&2; exit 1; }
engine=$(readlink -f "$source/src/engine")

# The rank of a layer in $rank; format/ is below every layer.  The helpers below set variables
# rather than print: the scan asks for some thousand includes, and the subshells that printing
# helpers need were most of this test's processor time.
set_rank() {
    case "$1" in
        format) rank=0 ;; core) rank=1 ;; log) rank=2 ;; index) rank=3 ;; table) rank=4 ;;
        facade) rank=5 ;; *) fail "unknown layer $1" ;;
    esac
}
# The include folders of a layer's files, one a line, from the build's compile command of one
# of them or of one of the layer's unity sources, which include them (-I, -iquote and -isystem,
# in order).
roots_of() {
    grep -m1 -E "\"command\":.* -c ($source/src/engine/$1/[^/ ]*\.cpp|[^ ]*/quarnix_$1\.dir/Unity/[^/ ]*\.cxx)\"" \
        "$build/compile_commands.json" |
        tr ' ' '\n' | awk 'take {print; take = 0; next}
                           /^-I./ {print substr($0, 3); next}
                           /^(-I|-iquote|-isystem)$/ {take = 1}' > "$work/roots.$1"
    [ -s "$work/roots.$1" ] || fail "no compile command for the layer $1"
}
# Sets found_in to the layer of the file an include finds, or to nothing when it finds none in
# the engine.
# set_found_layer <layer> <folder of the including file> <"name or <name>
set_found_layer() {
    name="${3#?}"; found=""; found_in=""
    if [ "${3%"$name"}" = '"' ] && [ -e "$2/$name" ]; then found="$2/$name"; fi
    if [ -z "$found" ]; then
        while read -r root; do
            if [ -e "$root/$name" ]; then found="$root/$name"; break; fi
        done < "$work/roots.$1"
    fi
    [ -n "$found" ] || return 0
    real=$(readlink -f "$found")
    case "$real" in
        "$engine"/*/*) rest="${real#"$engine"/}"; found_in="${rest%%/*}" ;;
    esac
}
# The same, printed.
found_layer() {
    set_found_layer "$@"
    [ -z "$found_in" ] || echo "$found_in"
}
# Whether an include from a file of <layer> in <folder> reaches a higher layer.
upward() { # layer folder include
    set_found_layer "$1" "$2" "$3"
    [ -n "$found_in" ] || return 1
    set_rank "$found_in"; target_rank=$rank
    set_rank "$1"
    [ "$target_rank" -gt "$rank" ]
}
compiles() { # layer spelling
    printf '#include "%s"\n' "$2" > "$work/probe.cpp"
    # shellcheck disable=SC2046
    "$compiler" -std=c++20 -fsyntax-only $(sed 's/^/-I/' "$work/roots.$1") \
        "$work/probe.cpp" 2> "$work/probe.log"
}
for layer in core log index table facade; do roots_of "$layer"; done
cp "$work/roots.core" "$work/roots.format"

# One header of each layer (the facade has none).
header_core=core/result.h
header_log=log/logfile.h
header_index=index/indexfile.h
header_table=table/objects.h
# The probes themselves work: a layer's own header compiles and is found in its own layer (the
# build compiles every layer against the headers below it).
compiles core "$header_core" || { cat "$work/probe.log"; fail "core cannot include $header_core"; }
[ "$(found_layer core "$engine/core" "\"$header_core")" = core ] || fail "the scan does not find $header_core"
[ "$(found_layer core "$engine/core" '"result.h')" = core ] || fail "the scan does not find result.h beside a core file"
set -- core log index table facade
while [ $# -gt 0 ]; do
    layer="$1"; shift
    for upper in "$@"; do
        [ "$upper" = facade ] && continue
        eval "header=\$header_$upper"
        for spelling in "$header" "engine/$header" "src/engine/$header"; do
            if compiles "$layer" "$spelling"; then
                fail "$layer includes \"$spelling\" of the higher layer $upper"
            fi
        done
        # Spellings through "..", from a file of the lower layer or through a root's link: they
        # reach the header, and the scan refuses them.
        for spelling in "../$header" "./../$header" "../../engine/$header" \
                        "../../../src/engine/$header" "$layer/../$header" "platform/../engine/$header"; do
            upward "$layer" "$engine/$layer" "\"$spelling" ||
                fail "the scan lets $layer include \"$spelling\" of the higher layer $upper"
        done
        upward "$layer" "$engine/$layer" "<$layer/../$header" ||
            fail "the scan lets $layer include <$layer/../$header> of the higher layer $upper"
    done
done

# Sources: every include of every file, found as the compiler finds it.
for layer in format core log index table facade; do
    for file in "$engine/$layer"/*; do
        sed -nE 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*(["<][^">]+)[">].*/\1/p' "$file" > "$work/includes"
        while read -r include; do
            if upward "$layer" "$engine/$layer" "$include"; then
                fail "$file includes $include of the higher layer $(found_layer "$layer" "$engine/$layer" "$include")"
            fi
        done < "$work/includes"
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
