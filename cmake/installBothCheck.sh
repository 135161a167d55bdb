#!/bin/sh
# One installed package directory for both Tcls: the 8.6 build tree and the Tcl 9 one are installed
# into one staging directory under one prefix, and each tclsh then finds Nalvex there through the
# one package index, loads the library of its own version and computes with it. A client extension
# is built for each version with nothing but what that version's pkg-config file says (nalvex,
# tcl9nalvex) and loaded through the stubs table beside the installed package.
#
#   installBothCheck.sh cmake tcl8-build tcl9-build source-dir prefix libdir pkgdir tclsh8 tclsh9 cc
#
# libdir and pkgdir are relative to the prefix, as CMAKE_INSTALL_LIBDIR and NALVEX_TCL_PKGDIR are.
set -eu
cmake=$1 build8=$2 build9=$3 src=$4 prefix=$5 libdir=$6 pkgdir=$7 tclsh8=$8 tclsh9=$9 cc=${10}
stage=$build9/install-both-stage
root=$stage$prefix
fail() { echo "install_both: $*"; exit 1; }

[ -f "$build8/CMakeCache.txt" ] || fail "no 8.6 build tree at $build8 (make test9 builds it)"
rm -rf "$stage"
for build in "$build8" "$build9"; do
    DESTDIR=$stage "$cmake" --install "$build" --prefix "$prefix" > /dev/null \
        || fail "cmake --install $build failed"
done

# The two builds write the same index; the directory holds it and both libraries, nothing else.
for build in "$build8" "$build9"; do
    cmp "$build/pkgIndex.tcl" "$root/$pkgdir/pkgIndex.tcl" || fail "$build/pkgIndex.tcl is not the one installed"
done
files=$(cd "$root/$pkgdir" && ls | tr '\n' ' ')
[ "$files" = "libnalvex4.0.so libtcl9nalvex4.0.so pkgIndex.tcl " ] \
    || fail "the package directory holds: $files"

export PKG_CONFIG_PATH="$root/$libdir/pkgconfig"
# tclsh, pkg-config name and library file of each version.
check() {
    tclsh=$1 pc=$2 library=$3
    flags=$(pkg-config --define-variable=prefix="$root" --cflags --libs "$pc") || fail "pkg-config $pc failed"
    client=$stage/lib${pc%nalvex}clientboth.so
    # shellcheck disable=SC2086  # the flags are words
    "$cc" -std=c99 -Wall -Wextra -Werror -pedantic -shared -fPIC -o "$client" \
        "$src/examples/client/nalvexClient.c" $flags -Wl,--no-undefined || fail "the $pc client does not build"
    out=$(TCLLIBPATH="$root/$(dirname "$pkgdir")" "$tclsh" <<TCL
puts [package require Nalvex]
puts [lindex [lsearch -inline -index 1 [info loaded] Nalvex] 0]
nalvex::create m -initial {{1 2} {3 4.5}}
m *= scalar 2
puts [m]
load $client Nalvexclientstubs
m reshape 4
m apply stubcube
puts "[nalvexclientstubs::sum m] [m]"
TCL
    ) || fail "$tclsh gave: $out"
    expected="4.0
$root/$pkgdir/$library
{2.0 4.0} {6.0 9.0}
1017.0 8.0 64.0 216.0 729.0"
    [ "$out" = "$expected" ] || fail "$tclsh gave:
$out
instead of:
$expected"
    echo "install_both: $("$tclsh" <<'TCL'
puts "Tcl [info patchlevel]"
TCL
) loads $library from $root/$pkgdir"
}
check "$tclsh8" nalvex libnalvex4.0.so
check "$tclsh9" tcl9nalvex libtcl9nalvex4.0.so
rm -rf "$stage"
echo "install_both: ok"
