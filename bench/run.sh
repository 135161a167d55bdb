#!/usr/bin/env bash
# make bench: builds the package in release mode, installs NumPy with OpenBLAS when needed, and
# runs every workload for Nalvex and for NumPy in one go, then prints the table and writes it as
# JSON under the build directory. QUICK=1 runs smaller sizes.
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
cmake --build "$build" -j "$(nproc)" --target nalvex > /dev/null

mkdir -p build
out=build/bench
mkdir -p "$out"
export OPENBLAS_NUM_THREADS=1
for mode in table scaling; do
    extra=()
    [ "$mode" = scaling ] && extra=(-scaling)
    TCLLIBPATH="$PWD/$build" tclsh bench/nalvex.tcl "${quick[@]}" "${extra[@]}" > "$out/nalvex-$mode.jsonl"
    /usr/bin/python3 bench/numpy_side.py "${quick[@]}" "${extra[@]}" > "$out/numpy-$mode.jsonl"
    echo
    [ "$mode" = scaling ] && echo "Scaling (cost as the size grows):"
    /usr/bin/python3 bench/report.py bench/workloads.json "$out/nalvex-$mode.jsonl" "$out/numpy-$mode.jsonl" "$out/$mode.json"
done
echo
echo "JSON: $out/table.json, $out/scaling.json"
