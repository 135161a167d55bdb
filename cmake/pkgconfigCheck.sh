#!/bin/sh
# The pkg-config file end to end: the build tree is installed into a staging directory, the client
# extension of examples/client is compiled with nothing but what `pkg-config --cflags --libs
# nalvex` says (its prefix pointed at the staging directory), and loaded beside the installed
# package by a tclsh that finds that package through the installed package index alone. The
# build against Tcl 9 has its own file, tcl9nalvex.pc, and library, libtcl9nalvex4.0.so.
#
#   pkgconfigCheck.sh cmake build-dir source-dir prefix full-libdir tclsh cc pc-name library-file
set -eu
cmake=$1 build=$2 src=$3 prefix=$4 libdir=$5 tclsh=$6 cc=$7 pc=$8 library=$9
stage=$build/pkgconfig-stage
rm -rf "$stage"
DESTDIR=$stage "$cmake" --install "$build" > /dev/null

fail() { echo "pkgconfig: $*"; exit 1; }
cmp "$build/$pc.pc" "$stage$libdir/pkgconfig/$pc.pc" || fail "the installed $pc.pc differs"

export PKG_CONFIG_PATH="$build"
[ "$(pkg-config --variable=prefix "$pc")" = "$prefix" ] || fail "prefix is not $prefix"
staged="--define-variable=prefix=$stage$prefix"
flags=$(pkg-config "$staged" --cflags --libs "$pc")
echo "pkg-config --cflags --libs $pc (prefix at the staging directory): $flags"
pkgdir=$(pkg-config "$staged" --variable=pkgdir "$pc")
[ -f "$pkgdir/$library" ] || fail "no $library in pkgdir $pkgdir"

# shellcheck disable=SC2086  # the flags are words
"$cc" -std=c99 -Wall -Wextra -Werror -pedantic -shared -fPIC -o "$stage/libclientpc.so" \
    "$src/examples/client/nalvexClient.c" $flags -Wl,--no-undefined

out=$(TCLLIBPATH="$(dirname "$pkgdir")" "$tclsh" <<TCL
package require Nalvex
load $stage/libclientpc.so Nalvexclientstubs
nalvex::create v -initial {1 2 3.5}
puts "[file dirname [lindex [lsearch -inline -index 1 [info loaded] Nalvex] 0]]"
puts "[nalvexclientstubs::sum v] [v apply stubcube; v]"
TCL
)
expected="$pkgdir
6.5 1.0 8.0 42.875"
[ "$out" = "$expected" ] || fail "the client built with these flags gave:
$out
instead of:
$expected"
rm -rf "$stage"
echo "pkgconfig: ok"
