#!/usr/bin/env bash
# make tcl9: a Tcl 9.0 to build and test the package with beside 8.6, inside the build tree.
#
#   fetchTcl9.sh [build-dir]        (build by default; everything goes to build-dir/tcl9)
#
# A system with tclsh9.0 and tcl9.0-dev (Debian 13 and later) is used as it is. Elsewhere the
# Debian packages libtcl9.0, tcl9.0 and tcl9.0-dev of the suite $TCL9_SUITE (trixie by default)
# are downloaded through a private apt list on the system's own mirror (or $TCL9_MIRROR),
# verified by the Debian archive keyring, and unpacked under build-dir/tcl9/root; the system's apt
# set-up is left alone.
# Debian 12's glibc (2.36) lacks the one symbol version the library takes from 2.38, fmod's, so
# that requirement is relaxed to the old fmod, which computes the same. bin/tclsh9.0 runs the
# unpacked shell with its library, init.tcl and modules (tcltest) found.
#
# The result is tcl9.env (shell) and tcl9.cmake (CMake), written last, naming TCL9_ROOT, the
# headers, the stub library, tclConfig.sh and the shell. When they exist and the shell works, a
# new run only says so. Where the packages cannot be had (no network, no such suite) the script
# says why on one line starting "Tcl 9 is not available" and exits 0, so that a Tcl 9 run can be
# skipped; any failure after the download exits non-zero.
set -euo pipefail

build=${1:-build}
mkdir -p "$build/tcl9"
out=$(cd "$build/tcl9" && pwd)
suite=${TCL9_SUITE:-trixie}
packages=(libtcl9.0 tcl9.0 tcl9.0-dev)
keyring=/usr/share/keyrings/debian-archive-keyring.gpg
envFile=$out/tcl9.env
cmakeFile=$out/tcl9.cmake

# With TCL9_OPTIONAL=1 (as `make test` runs it) a failure after the download is reported the same
# way as packages that cannot be had, so that a change of Debian's packages skips the Tcl 9 run
# with its reason instead of failing the 8.6 one.
fail() {
    if [ "${TCL9_OPTIONAL:-0}" = 1 ]; then unavailable "could not be set up: $*"; fi
    echo "tcl9: $*" >&2
    exit 1
}
unavailable() { rm -rf "$envFile" "$cmakeFile" "$out/apt" "$out/debs.partial"; echo "Tcl 9 is not available: $*"; exit 0; }
if [ "${TCL9_OPTIONAL:-0}" = 1 ]; then
    set -E
    trap 'unavailable "could not be set up: a step failed at line $LINENO of $0"' ERR
fi

# Prints the patchlevel, fmod(7.5,2) and the tcltest version the shell $1 gives, one a line.
probe() {
    echo 'puts [info patchlevel]; puts [expr {fmod(7.5,2)}]; puts [package require tcltest]' \
        | "$1" 2>&1
}

# Checks the shell $1 and that the files of the environment exist; fails with what is wrong.
# Sets version to the patchlevel.
verify() {
    local got
    got=$(probe "$1") || fail "$1 does not run: $got"
    case $got in
        9.0.*$'\n'1.5$'\n'2.*) version=${got%%$'\n'*} ;;
        *) fail "$1 gives, for its patchlevel, fmod(7.5,2) and tcltest:"$'\n'"$got" ;;
    esac
    for f in "$includeDir/tcl.h" "$stubLibrary" "$library" "$config"; do
        [ -f "$f" ] || fail "$f is missing"
    done
}

write_env() {
    cat > "$envFile.new" <<EOF
# Written by cmake/fetchTcl9.sh ($origin).
TCL9_VERSION=$version
TCL9_ROOT=$prefix
TCL9_INCLUDE_DIR=$includeDir
TCL9_LIB_DIR=$libDir
TCL9_LIBRARY=$library
TCL9_STUB_LIBRARY=$stubLibrary
TCL9_CONFIG=$config
TCL9_TCLSH=$tclsh
EOF
    sed -e '/^#/d' -e 's/^\([^=]*\)=\(.*\)$/set(\1 "\2")/' "$envFile.new" \
        | { echo "# Written by cmake/fetchTcl9.sh ($origin)."; cat; } > "$cmakeFile"
    mv "$envFile.new" "$envFile"
    echo "Tcl $version ($origin): $tclsh"
    echo "  settings for the build: $envFile, $cmakeFile"
}

# One value of a tclConfig.sh, as the file quotes it.
config_value() { sed -n "s/^$2='\(.*\)'\$/\1/p" "$1"; }

# --- a run before this one finished ---------------------------------------------------------
if [ -f "$envFile" ]; then
    tclsh=$(sed -n 's/^TCL9_TCLSH=//p' "$envFile")
    got=$(probe "$tclsh" || true)
    if [ "${got#9.0.}" != "$got" ]; then
        echo "Tcl ${got%%$'\n'*} is ready: $tclsh ($envFile)"
        exit 0
    fi
    rm -f "$envFile" "$cmakeFile"
fi

# --- the system's own Tcl 9 -----------------------------------------------------------------
systemTclsh=$(command -v tclsh9.0 || true)
case $(readlink -f "${systemTclsh:-/}") in "$out"/*) systemTclsh= ;; esac
config=
for f in /usr/lib/*/tcl9.0/tclConfig.sh /usr/lib/tcl9.0/tclConfig.sh /usr/local/lib/tclConfig.sh; do
    if [ -f "$f" ] && [ "$(config_value "$f" TCL_MAJOR_VERSION)" = 9 ] \
        && [ -n "$(config_value "$f" TCL_STUB_LIB_PATH)" ]; then
        config=$f
        break
    fi
done
if [ -n "$systemTclsh" ] && [ -n "$config" ]; then
    origin=system
    prefix=$(config_value "$config" TCL_PREFIX)
    includeDir=$(config_value "$config" TCL_INCLUDE_SPEC)
    includeDir=${includeDir#-I}
    stubLibrary=$(config_value "$config" TCL_STUB_LIB_PATH)
    libDir=$(dirname "$stubLibrary")
    library=$libDir/$(config_value "$config" TCL_LIB_FILE)
    mkdir -p "$out/bin"
    ln -sfn "$systemTclsh" "$out/bin/tclsh9.0"
    tclsh=$out/bin/tclsh9.0
    verify "$tclsh"
    write_env
    exit 0
fi
if [ -n "$systemTclsh" ] || [ -n "$config" ]; then
    echo "tcl9: the system has ${systemTclsh:-$config} but not the rest of Tcl 9 (tcl9.0 and" \
        "tcl9.0-dev); using Debian's packages in $out instead"
fi

# --- Debian's packages, downloaded ----------------------------------------------------------
command -v apt-get > /dev/null || unavailable "there is no apt-get to download Debian's packages with"
[ -f "$keyring" ] || unavailable "$keyring (debian-archive-keyring) is missing, so a download cannot be verified"

# The first mirror of the system's sources that is not the security archive ($TCL9_MIRROR if set).
mirror=${TCL9_MIRROR:-}
[ -n "$mirror" ] || mirror=$(
    { sed -n 's/^URIs:[[:space:]]*//p' /etc/apt/sources.list.d/*.sources 2>/dev/null | tr ' ' '\n'
      sed -n 's/^deb[[:space:]]\+\(\[[^]]*\][[:space:]]\+\)\?\([^[:space:]]\+\).*/\2/p' \
          /etc/apt/sources.list /etc/apt/sources.list.d/*.list 2>/dev/null
    } | grep -v -e '-security' -e '^$' | head -n 1 || true
)
mirror=${mirror:-http://deb.debian.org/debian}

debs=$out/debs
if ! ls "$debs"/tcl9.0-dev_*.deb "$debs"/tcl9.0_*.deb "$debs"/libtcl9.0_*.deb > /dev/null 2>&1; then
    apt=$out/apt
    rm -rf "$apt" "$debs.partial"
    mkdir -p "$apt/lists/partial" "$apt/archives/partial" "$apt/cache" "$apt/parts" "$debs.partial"
    echo "deb [signed-by=$keyring] $mirror $suite main" > "$apt/sources.list"
    options=(-q -o "Dir::Etc::sourcelist=$apt/sources.list" -o "Dir::Etc::sourceparts=$apt/parts"
             -o "Dir::Etc::preferences=$apt/preferences" -o "Dir::Etc::preferencesparts=$apt/parts"
             -o "Dir::State::Lists=$apt/lists" -o "Dir::Cache=$apt/cache"
             -o "Dir::Cache::archives=$apt/archives" -o APT::Update::Error-Mode=any)
    # As root apt would hand the download to its unprivileged user, who cannot write into the
    # build tree, then fall back to root with a warning; it is told to stay root from the start.
    [ "$(id -u)" = 0 ] && options+=(-o APT::Sandbox::User=root)
    echo "tcl9: downloading ${packages[*]} ($suite) from $mirror"
    log=$out/apt.log
    reason() { { grep '^E: ' "$log" || grep '^W: ' "$log" || tail -n 1 "$log"; } | head -n 1 | sed 's/^[EW]: //'; }
    apt-get "${options[@]}" update > "$log" 2>&1 \
        || unavailable "apt-get update of $mirror $suite failed: $(reason) (see $log)"
    (cd "$debs.partial" && apt-get "${options[@]}" download "${packages[@]}") >> "$log" 2>&1 \
        || unavailable "apt-get download from $mirror $suite failed: $(reason) (see $log)"
    rm -rf "$debs" "$apt"
    mv "$debs.partial" "$debs"
fi

# --- unpacked, relaxed, wrapped -------------------------------------------------------------
# What follows works on files that were downloaded: a failure here is a real one.
libDeb=("$debs"/libtcl9.0_*.deb)
origin="Debian's $suite packages $(dpkg-deb -f "${libDeb[0]}" Version)"
root=$out/root
prefix=$root/usr
rm -rf "$root"
mkdir -p "$root"
for deb in "$debs"/*.deb; do
    dpkg-deb -x "$deb" "$root" || fail "cannot unpack $deb (remove $debs to download again)"
done
library=$(find "$root/usr/lib" -name libtcl9.0.so -type f | head -n 1)
[ -n "$library" ] || fail "the packages have no libtcl9.0.so"
libDir=$(dirname "$library")
stubLibrary=$libDir/libtclstub9.0.a
includeDir=$root/usr/include/tcl9.0
config=$libDir/tcl9.0/tclConfig.sh
initTcl=$(find "$root/usr" -name init.tcl -path '*tcl9.0*' | head -n 1)
tcltest=$(find "$root/usr" -name 'tcltest-*.tm' | head -n 1)
[ -n "$initTcl" ] || fail "the packages have no init.tcl"
[ -n "$tcltest" ] || fail "the packages have no tcltest module"
[ -f "$config" ] || fail "the packages have no $config"

# The library's other needs come from the system: libtommath1 (Debian 12 has it) and the C library.
need=()
dpkg-query -W -f='${Status}' libtommath1 2>/dev/null | grep -q 'install ok installed' || need+=(libtommath1)
glibc=$(getconf GNU_LIBC_VERSION 2>/dev/null | sed 's/^glibc //' || true)
relax=no
if [ "$(printf '%s\n' 2.38 "${glibc:-0}" | sort -V | head -n 1)" != 2.38 ]; then
    relax=yes
    python=$(command -v /usr/bin/python3 python3 | head -n 1 || true)
    [ -n "$python" ] || need+=(python3)
fi
if [ ${#need[@]} -gt 0 ]; then
    if [ "$(id -u)" = 0 ]; then
        echo "Installing: ${need[*]}"
        if ! { apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${need[@]}"; }; then
            fail "cannot install ${need[*]}"
        fi
        python=$(command -v /usr/bin/python3 python3 | head -n 1 || true)
    else
        fail "Tcl 9 needs packages that are missing. Run:"$'\n'"  sudo apt-get install -y ${need[*]}"
    fi
fi

if [ $relax = yes ]; then
    # The version need of libm's GLIBC_2.38 is renamed GLIBC_2.2.5 (name and hash), and the one
    # symbol that took it, fmod, is made unversioned, so that it binds to the fmod glibc 2.36 has.
    "$python" - "$library" libm.so.6 GLIBC_2.38 GLIBC_2.2.5 fmod <<'PY' || fail "cannot relax the glibc 2.38 need of $library"
import struct, sys

path, needFile, old, new, symbol = sys.argv[1:]
data = bytearray(open(path, 'rb').read())
if data[:4] != b'\x7fELF' or data[4] != 2 or data[5] != 1:
    sys.exit(f'{path}: not a 64-bit little-endian ELF file')

shoff, = struct.unpack_from('<Q', data, 0x28)
shentsize, shnum = struct.unpack_from('<HH', data, 0x3a)
sections = [struct.unpack_from('<IIQQQQIIQQ', data, shoff + i * shentsize) for i in range(shnum)]
def of_type(t):
    found = [s for s in sections if s[1] == t]
    if len(found) != 1:
        sys.exit(f'{path}: expected one section of type {t:#x}, found {len(found)}')
    return found[0]
dynsym, verneed, versym = of_type(11), of_type(0x6ffffffe), of_type(0x6fffffff)
strtab = sections[dynsym[6]][4]
def string(offset):
    start = strtab + offset
    return data[start:data.index(0, start)].decode()
def elf_hash(name):
    h = 0
    for c in name.encode():
        h = (h << 4) + c
        g = h & 0xf0000000
        if g:
            h ^= g >> 24
        h &= ~g
    return h & 0xffffffff

# The version needs: (file, name, offset of the entry, vna_name, vna_other) for each.
needs = []
pos = verneed[4]
for _ in range(verneed[7]):
    _, cnt, vnFile, vnAux, vnNext = struct.unpack_from('<HHIII', data, pos)
    aux = pos + vnAux
    for _ in range(cnt):
        _, _, other, name, auxNext = struct.unpack_from('<IHHII', data, aux)
        needs.append((string(vnFile), string(name), aux, name, other))
        aux += auxNext
    pos += vnNext

target = [n for n in needs if n[0] == needFile and n[1] == old]
if not target:
    print(f'{path}: no {old} need of {needFile} (already relaxed)')
    sys.exit(0)
replacement = [n for n in needs if n[1] == new]
if not replacement:
    sys.exit(f'{path}: no {new} name to reuse')
_, _, aux, _, index = target[0]

symbols = []
count = dynsym[5] // 24
for i in range(count):
    name, = struct.unpack_from('<I', data, dynsym[4] + i * 24)
    ver, = struct.unpack_from('<H', data, versym[4] + i * 2)
    if ver & 0x7fff == index:
        symbols.append((i, string(name)))
if [s for _, s in symbols] != [symbol]:
    sys.exit(f'{path}: {old} of {needFile} is taken by {[s for _, s in symbols]}, not {symbol} alone')

for i, _ in symbols:
    struct.pack_into('<H', data, versym[4] + i * 2, 1)
struct.pack_into('<I', data, aux, elf_hash(new))
struct.pack_into('<I', data, aux + 8, replacement[0][3])
open(path, 'wb').write(data)
print(f'tcl9: {path}: {symbol} no longer needs {old} of {needFile}')
PY
fi

# tclConfig.sh and tcl9.0.pc, relocated to the unpacked tree, and the one-line Debian forwarder
# beside the former, which asks dpkg-architecture where it is. The package path stays as it is: it
# is what the shell has built in.
sed -i -E "/^(#|TCL_PACKAGE_PATH=)/!s#(^|[^A-Za-z0-9_./]|-[IL])/usr([/' ]|\$)#\\1$root/usr\\2#g" "$config" "$libDir/pkgconfig/tcl9.0.pc"
if [ -f "$root/usr/lib/tcl9.0/tclConfig.sh" ] && [ "$root/usr/lib/tcl9.0/tclConfig.sh" != "$config" ]; then
    printf '#! /bin/sh\n. %s\n' "$config" > "$root/usr/lib/tcl9.0/tclConfig.sh"
fi

mkdir -p "$out/bin"
tclsh=$out/bin/tclsh9.0
cat > "$tclsh" <<EOF
#!/bin/sh
# Debian's tclsh9.0, unpacked in $root, with its library, init.tcl and modules.
LD_LIBRARY_PATH=$libDir\${LD_LIBRARY_PATH:+:\$LD_LIBRARY_PATH}
TCL_LIBRARY=$(dirname "$initTcl")
TCL9_0_TM_PATH=$(dirname "$tcltest")
export LD_LIBRARY_PATH TCL_LIBRARY TCL9_0_TM_PATH
exec "$root/usr/bin/tclsh9.0" "\$@"
EOF
chmod +x "$tclsh"
verify "$tclsh"
write_env
