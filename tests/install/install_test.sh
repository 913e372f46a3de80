#!/bin/sh
# The install: `cmake --install` of the build into a fresh prefix, the files it must hold (five
# libraries and the platform library they share, with their SONAME, RUNPATHs inside the prefix,
# the headers, the editor with its folder, desktop entry and file kinds, pkg-config files and the
# CMake package), then two programs built against the prefix alone, one with pkg-config and one
# with find_package, that create a database, add an object and read it back, and a scripting
# host that answers a script's message box and a security prompt with its own handler.
# Usage: install_test.sh <build folder> <work folder> <version> [compiler and linker flags]
set -eu
build="$1"; work="$2"; version="$3"; shift 3; flags="$*"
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

# The pkg-config consumer.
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
echo "install test passed"
