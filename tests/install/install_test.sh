#!/bin/sh
# The install: `cmake --install` of the build into a fresh prefix, the files it must hold (five
# libraries and the platform library they share, with their SONAME, RUNPATHs inside the prefix,
# the headers, the editor with its folder, desktop entry, icon and file kinds, pkg-config files
# and the CMake package), then programs built against the prefix alone: with pkg-config and with
# find_package, one that creates a database, adds an object and reads it back, and an early-bound
# client of the automation server registered by the installed quarnregsvr (quarnixlib: the
# header and quarncom, never the server library); with find_package also a program that links
# every target; with pkg-config also a scripting host that answers a script's message box and a
# security prompt with its own handler.  Last, every library exports only what its public
# headers declare (the automation server its entry points), and the optimised platform and
# COM libraries (a Release build of them from the sources) export no test hook and no
# internal.
# Usage: install_test.sh <build folder> <work folder> <version> <source folder> [compiler and linker flags]
set -eu
build="$1"; work="$2"; version="$3"; source="$4"; shift 4; flags="$*"
here="$(cd "$(dirname "$0")" && pwd)"
rm -rf "$work"; mkdir -p "$work"
prefix="$work/prefix"
fail() { echo "FAIL: $*" >&2; exit 1; }

cmake --install "$build" --prefix "$prefix" > "$work/install.log" || { cat "$work/install.log"; fail "cmake --install"; }
libdir="$prefix/lib"
for lib in quarnix packwell wendal quarncom quarnixlib; do
    file="$libdir/lib$lib.so.$version"
    test -f "$file" || fail "missing $file"
    test -L "$libdir/lib$lib.so" || fail "missing link lib$lib.so"
    readelf -d "$file" | grep -q "(SONAME).*\[lib$lib.so.$version\]" || fail "SONAME of lib$lib"
    test -f "$libdir/pkgconfig/$lib.pc" || fail "missing $lib.pc"
done
file="$libdir/libquarnplatform.so.$version"
test -f "$file" || fail "missing $file"
readelf -d "$file" | grep -q "(SONAME).*\[libquarnplatform.so.$version\]" || fail "SONAME of libquarnplatform"
for lib in quarnix packwell wendal quarncom quarnixlib; do
    readelf -d "$libdir/lib$lib.so.$version" | grep -q "(NEEDED).*\[libquarnplatform.so.$version\]" ||
        fail "lib$lib does not link the platform library"
done
editor="$libdir/quarnstore/qrneditor"
test -x "$editor" || fail "missing $editor"
test "$(readlink -f "$prefix/bin/qrneditor")" = "$(readlink -f "$editor")" || fail "bin/qrneditor is not the editor"
for lib in quarnix packwell; do
    test "$(readlink -f "$libdir/quarnstore/lib$lib.so")" = "$(readlink -f "$libdir/lib$lib.so.$version")" ||
        fail "lib$lib.so beside the editor"
done
test -d "$libdir/quarnstore/WendalLibraries" || fail "missing the script library folder"
for header in quarnix.h packwell.h wendal.h; do
    test -f "$prefix/include/quarnstore/$header" || fail "missing $header"
done
test -f "$prefix/share/applications/qrneditor.desktop" || fail "missing the desktop entry"
# The entry starts the editor by its full path under the prefix (PATH need not hold it), with
# the icon installed in the prefix's hicolor theme.
grep -qxF "Exec=\"$prefix/bin/qrneditor\" %f" "$prefix/share/applications/qrneditor.desktop" ||
    fail "the desktop entry does not start $prefix/bin/qrneditor"
grep -qx "Icon=qrneditor" "$prefix/share/applications/qrneditor.desktop" || fail "the desktop entry has no icon"
test -f "$prefix/share/icons/hicolor/scalable/apps/qrneditor.svg" || fail "missing the editor's icon"
test -f "$prefix/share/mime/packages/qrneditor-mime.xml" || fail "missing the MIME types"
test -f "$libdir/cmake/Quarnstore/QuarnstoreConfig.cmake" || fail "missing the CMake package"
# RUNPATHs: inside the prefix, never the build tree; every library of ours resolves there.
build_abs="$(cd "$build" && pwd)"
for file in "$editor" "$libdir"/lib*.so."$version"; do
    if readelf -d "$file" | grep -E "R(UN)?PATH" | grep -q "$build_abs"; then fail "$file keeps a build-tree RUNPATH"; fi
    ldd "$file" | grep -E "lib(quarnix|packwell|wendal|quarncom|quarnixlib|quarnplatform)\.so" | while read -r name arrow path rest; do
        case "$path" in "$libdir"/*) ;; *) fail "$file finds $name at $path" ;; esac
    done
done

# quarnregsvr starts from the prefix alone and registers the installed server in a registry
# of the test's own.
regsvr="$prefix/bin/quarnregsvr"
test -x "$regsvr" || fail "missing $regsvr"
readelf -d "$regsvr" | grep -E "R(UN)?PATH" | grep -q '\[\$ORIGIN/\.\./lib\]' || fail "quarnregsvr's RUNPATH is not \$ORIGIN/../lib"
QUARN_REGISTRY_DIR="$work/registry"; export QUARN_REGISTRY_DIR
mkdir -p "$QUARN_REGISTRY_DIR"
env -u LD_LIBRARY_PATH "$regsvr" --user "$libdir/libquarnixlib.so.$version" || fail "the installed quarnregsvr"

# The pkg-config consumers.
PKG_CONFIG_PATH="$libdir/pkgconfig"; export PKG_CONFIG_PATH
for lib in quarnix packwell wendal quarncom quarnixlib; do
    test "$(pkg-config --modversion "$lib")" = "$version" || fail "pkg-config $lib"
done
mkdir -p "$work/pkg-config" "$work/db-pkg-config" "$work/db-find-package"
# shellcheck disable=SC2046,SC2086
c++ -std=c++20 $flags "$here/consumer.cpp" -o "$work/pkg-config/consumer" $(pkg-config --cflags --libs quarnix) \
    -Wl,-rpath,"$libdir" || fail "the pkg-config consumer does not build"
"$work/pkg-config/consumer" "$work/db-pkg-config" | tee "$work/pkg-config.out"
grep -qx "read back: 42 installed" "$work/pkg-config.out" || fail "the pkg-config consumer"
# A client of the automation server links quarncom, not the server.
case " $(pkg-config --libs quarnixlib) " in *-lquarnixlib*) fail "quarnixlib.pc links the server into clients" ;; esac
# shellcheck disable=SC2046,SC2086
c++ -std=c++20 $flags "$source/tests/com_include_client/client.cpp" -o "$work/pkg-config/com_client" \
    $(pkg-config --cflags --libs quarnixlib) -Wl,-rpath,"$libdir" || fail "the pkg-config client of quarnixlib does not build"
readelf -d "$work/pkg-config/com_client" | grep -q "(NEEDED).*libquarnixlib" && fail "the client needs the server library"
mkdir -p "$work/db-com-pkg-config"
"$work/pkg-config/com_client" "$work/db-com-pkg-config" || fail "the pkg-config client of quarnixlib"

# The find_package consumer.
cmake -S "$here/find_package" -B "$work/find-package" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" \
      -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_EXE_LINKER_FLAGS="$flags" > "$work/find-package.log" ||
    { cat "$work/find-package.log"; fail "find_package(Quarnstore)"; }
cmake --build "$work/find-package" > "$work/find-package-build.log" ||
    { cat "$work/find-package-build.log"; fail "the find_package consumer does not build"; }
"$work/find-package/consumer" "$work/db-find-package" | tee "$work/find-package.out"
grep -qx "read back: 42 installed" "$work/find-package.out" || fail "the find_package consumer"
# A host of the scripting engine built against the prefix alone: its own message box shows a
# script's box and answers a security prompt.
mkdir -p "$work/host-prompts"
# shellcheck disable=SC2046,SC2086
c++ -std=c++20 $flags "$here/../../examples/host_prompts.cpp" -o "$work/host-prompts/host_prompts" \
    $(pkg-config --cflags --libs wendal) -Wl,-rpath,"$libdir" || fail "the scripting host does not build"
"$work/host-prompts/host_prompts" "$work/host-prompts" | tee "$work/host-prompts.out"
grep -qx "host prompts: ok" "$work/host-prompts.out" || fail "the scripting host's prompts"
"$work/find-package/every_target" | tee "$work/every-target.out"
grep -qx "every target: quarnix packwell wendal quarncom" "$work/every-target.out" || fail "the program of every target"
mkdir -p "$work/db-com-find-package"
"$work/find-package/com_client" "$work/db-com-find-package" || fail "the find_package client of quarnixlib"
env -u LD_LIBRARY_PATH "$regsvr" -u --user "$libdir/libquarnixlib.so.$version" || fail "quarnregsvr -u"
"$work/find-package/com_client" --absent || fail "the server is still registered"
# The version rule: the same major number, an older minor one, is accepted; another major not.
cmake -S "$here/find_package" -B "$work/find-package-5" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" \
      -DQUARN_ASK_VERSION=5 > "$work/find-package-5.log" 2>&1 && fail "find_package(Quarnstore 5) accepted 4.8"

# Exports.  Every symbol a library exports must be declared by the headers given: a function or
# variable its own name; a member, a virtual table or type information each of its classes or
# namespaces and its own name; an instantiation of the standard library each class or
# namespace of ours it is made over (the standard library's names and the built-in types need
# no declaration).  The sanitizers' symbols and the loader's markers are left out.  Prints
# what is not declared.
undeclared_exports() {
    lib="$1"; shift
    nm -D --defined-only "$lib" | awk 'NF == 3 {print $3}' |
        grep -v -E '^(_init|_fini|_edata|_end|__bss_start)$|^_*(asan|ubsan|lsan|sancov|odr_asan)' > "$work/mangled.txt" || true
    c++filt < "$work/mangled.txt" > "$work/demangled.txt"
    cat "$@" | tr -c 'A-Za-z0-9_' '\n' | grep -v '^$' | sort -u > "$work/declared.txt"
    paste "$work/mangled.txt" "$work/demangled.txt" | awk -F '\t' -v declared="$work/declared.txt" '
        BEGIN { while ((getline word < declared) > 0) known[word] = 1 }
        {
            n = 0
            if ($1 ~ /^_Z(GVZ|Z|T[VIS])?N?K?(St|9__gnu_cxx)/) {
                # The standard library: its qualifiers outside std and the capitalised names.
                # A qualifier right after one of std (std::type_info::) is std'"'"'s too.
                rest = $2; chain = 0
                while (match(rest, /[A-Za-z_][A-Za-z0-9_]*(::)?/)) {
                    word = substr(rest, RSTART, RLENGTH)
                    follows = RSTART == 1
                    rest = substr(rest, RSTART + RLENGTH)
                    if (word ~ /::$/) {
                        word = substr(word, 1, length(word) - 2)
                        chain = word ~ /^(std|_.*)$/ || (follows && chain)
                        if (chain) continue
                    } else {
                        chain = 0
                        if (word !~ /^[A-Z]/) continue
                    }
                    words[++n] = word
                }
            } else {
                # The qualified name without template arguments, ABI tags, arguments and the
                # return type of a template; each of its parts.
                s = $2
                sub(/^(typeinfo name for|typeinfo for|vtable for|VTT for|guard variable for) /, "", s)
                gsub(/\[abi:[a-z0-9]*\]/, "", s)
                while (gsub(/<[^<>]*>/, "", s)) {}
                sub(/\(.*/, "", s)
                sub(/.* /, "", s)
                gsub(/~/, "", s)
                m = split(s, parts, "::")
                for (i = 1; i <= m; i++) if (parts[i] != "" && parts[i] !~ /^operator/) words[++n] = parts[i]
            }
            for (i = 1; i <= n; i++) if (!(words[i] in known)) { print $2; break }
            delete words
        }'
}
# What a library exports beyond the declarations of its public headers (the test fails on any).
check_exports() {
    lib="$1"; shift
    undeclared_exports "$lib" "$@" > "$work/undeclared.txt"
    if [ -s "$work/undeclared.txt" ]; then
        cat "$work/undeclared.txt"
        fail "$lib exports what its public headers do not declare"
    fi
}
# The libraries of the prefix (built with the test configuration, whose visibility is the
# Release one): the engine, archive and scripting libraries and the COM runtime export what
# their headers in include/ declare; the automation server its five entry points.
check_exports "$libdir/libquarnix.so.$version" "$source/include/quarnix.h" "$source/include/quarnixrecord.h"
check_exports "$libdir/libpackwell.so.$version" "$source/include/packwell.h"
check_exports "$libdir/libwendal.so.$version" "$source/include/wendal.h"
check_exports "$libdir/libquarncom.so.$version" "$source/include/quarncom.h"
printf '%s\n' DllCanUnloadNow DllGetClassObject DllInstall DllRegisterServer DllUnregisterServer > "$work/server_entries.txt"
check_exports "$libdir/libquarnixlib.so.$version" "$work/server_entries.txt"

# The optimised libraries: no test hook, no internal of the platform layer (what its headers
# in src/platform declare, without the test hooks' header), the COM runtime as above.  They are
# compiled in unity batches (QUARN_UNITY), in a third of the processor time: the batches keep
# file-local names file-local and leave the exports as they are.
cmake -S "$source" -B "$work/release" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUARN_BUILD_TESTS=OFF \
      -DQUARN_BUILD_BENCH=OFF -DQUARN_UNITY=ON > "$work/release.log" || { cat "$work/release.log"; fail "configuring the Release build"; }
cmake --build "$work/release" --parallel 4 --target qplatform quarncom > "$work/release-build.log" ||
    { tail -40 "$work/release-build.log"; fail "the Release build"; }
for lib in "$work/release/src/platform/libquarnplatform.so" "$work/release/src/com/libquarncom.so"; do
    nm -D --defined-only -C "$lib" > "$work/exports.txt"
    if grep -E "platform_test::|winimpl::|hive::(Parse|Serialize|Fold|Image|Key|Value)|ComObjectRoot|ServerModule" "$work/exports.txt"; then
        fail "$lib exports a test hook or an internal"
    fi
done
find "$source/src/platform" -name '*.h' ! -name testhooks.h > "$work/platform_headers.txt"
# shellcheck disable=SC2046
check_exports "$work/release/src/platform/libquarnplatform.so" $(cat "$work/platform_headers.txt")
check_exports "$work/release/src/com/libquarncom.so" "$source/include/quarncom.h"
nm -D --defined-only -C "$work/release/src/platform/libquarnplatform.so" | grep -q " CreateFileW(" ||
    fail "the platform library no longer exports its interface"
nm -D --defined-only -C "$work/release/src/platform/libquarnplatform.so" | grep -q " RegOpenKeyExW" ||
    fail "the platform library does not export the registry"
echo "install test passed"
