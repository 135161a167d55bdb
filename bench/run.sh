#!/usr/bin/env bash
# make bench: builds the package in release mode, installs NumPy with OpenBLAS when needed, and
# runs every workload for Nalvex and for NumPy in one go, then prints the table and writes it as
# JSON under the build directory. QUICK=1 runs smaller sizes. Where `make tcl9` gets a Tcl 9.0,
# the workloads of the list values (workloads.json's "tcl9") are timed again under it, from a
# release tree of its own, as rows of their own in the same table.
set -euo pipefail
cd "$(dirname "$0")/.."
build=build-release
quick=()
[ "${QUICK:-0}" = 1 ] && quick=(-quick)

if ! /usr/bin/python3 -c 'import numpy' 2>/dev/null || ! dpkg-query -W -f='${Status}' libopenblas0-pthread 2>/dev/null | grep -q 'install ok installed'; then
    if [ "$(id -u)" = 0 ]; then
        apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq python3-numpy libopenblas0-pthread
    else
        echo "NumPy with OpenBLAS is needed. Run:"; echo "  sudo apt-get install -y python3-numpy libopenblas0-pthread"; exit 1
    fi
fi

cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DNALVEX_TESTS=OFF > /dev/null
cmake --build "$build" -j "${JOBS:-$(nproc)}" --target nalvex > /dev/null

build9=build-release-tcl9
tcl9Settings=$PWD/build/tcl9/tcl9.cmake
tcl9Note=
mkdir -p build
fetchLog=build/tcl9-fetch.log
make -s tcl9 > "$fetchLog" 2>&1 || true
if [ -f "$tcl9Settings" ]; then
    cmake -S . -B "$build9" -DCMAKE_BUILD_TYPE=Release -DNALVEX_TCL9=ON -DNALVEX_TESTS=OFF \
        -DTCL9_SETTINGS="$tcl9Settings" > /dev/null
    cmake --build "$build9" -j "${JOBS:-$(nproc)}" --target nalvex > /dev/null
    . build/tcl9/tcl9.env
else
    tcl9Note="Tcl 9.0 rows skipped: $(grep -m1 'not available' "$fetchLog" || tail -n1 "$fetchLog")"
fi
rm -f "$fetchLog"

out=build/bench
mkdir -p "$out"
export OPENBLAS_NUM_THREADS=1
for mode in table scaling; do
    extra=()
    [ "$mode" = scaling ] && extra=(-scaling)
    TCLLIBPATH="$PWD/$build" tclsh bench/nalvex.tcl "${quick[@]}" "${extra[@]}" > "$out/nalvex-$mode.jsonl"
    tcl9Rows=()
    if [ "$mode" = table ] && [ -z "$tcl9Note" ]; then
        only=$(/usr/bin/python3 -c 'import json, sys; print(",".join(json.load(open(sys.argv[1]))["tcl9"]))' bench/workloads.json)
        TCLLIBPATH="$PWD/$build9" "$TCL9_TCLSH" bench/nalvex.tcl "${quick[@]}" -only "$only" > "$out/nalvex9-$mode.jsonl"
        tcl9Rows=("$out/nalvex9-$mode.jsonl")
    fi
    /usr/bin/python3 bench/numpy_side.py "${quick[@]}" "${extra[@]}" > "$out/numpy-$mode.jsonl"
    echo
    [ "$mode" = scaling ] && echo "Scaling (cost as the size grows):"
    /usr/bin/python3 bench/report.py bench/workloads.json "$out/nalvex-$mode.jsonl" "$out/numpy-$mode.jsonl" "$out/$mode.json" "${tcl9Rows[@]}"
    [ "$mode" = table ] && [ -n "$tcl9Note" ] && echo "$tcl9Note"
done
echo
echo "JSON: $out/table.json, $out/scaling.json"
