#!/usr/bin/env bash
# make bench: builds the package in release mode, installs NumPy with OpenBLAS when needed, and
# times every workload for Nalvex and for NumPy, then prints two tables and writes them as JSON
# under the build directory: every row on one thread a side, and the rows that can run in
# parallel with T threads (BENCH_THREADS, by default the CPUs of the affinity mask, at most 8).
# QUICK=1 runs smaller sizes; BENCH_PASSES sets how many processes each side runs in (2, QUICK 1),
# BENCH_BUDGET the seconds of timed runs a row takes at least (1, QUICK 0.05).
# Where `make tcl9` gets a Tcl 9.0, the workloads of the list values (workloads.json's "tcl9") are
# timed again under it, from a release tree of its own, as rows of their own in the first table.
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
cmake --build "$build" -j "${JOBS:-4}" --target nalvex > /dev/null

build9=build-release-tcl9
tcl9Settings=$PWD/build/tcl9/tcl9.cmake
tcl9Note=
mkdir -p build
fetchLog=build/tcl9-fetch.log
make -s tcl9 > "$fetchLog" 2>&1 || true
if [ -f "$tcl9Settings" ]; then
    cmake -S . -B "$build9" -DCMAKE_BUILD_TYPE=Release -DNALVEX_TCL9=ON -DNALVEX_TESTS=OFF \
        -DTCL9_SETTINGS="$tcl9Settings" > /dev/null
    cmake --build "$build9" -j "${JOBS:-4}" --target nalvex > /dev/null
    . build/tcl9/tcl9.env
else
    tcl9Note="Tcl 9.0 rows skipped: $(grep -m1 'not available' "$fetchLog" || tail -n1 "$fetchLog")"
fi
rm -f "$fetchLog"

out=build/bench
mkdir -p "$out"
rm -f "$out"/*.jsonl
# Both sides keep their allocations: glibc would otherwise trim the top of its heap and hand
# blocks of a few MB back to the system after each call, and re-fault them on the next one (NumPy's
# einsum temporaries are the row that shows it). 32 MiB is the largest mmap threshold glibc takes.
export MALLOC_MMAP_THRESHOLD_=33554432 MALLOC_TRIM_THRESHOLD_=268435456
export BENCH_SCRATCH="$PWD/$out/scratch"
mkdir -p "$BENCH_SCRATCH"
# T threads for the threaded table: the CPUs this process may run on, at most 8.
cpus=$(nproc)
threads=${BENCH_THREADS:-$(( cpus < 8 ? cpus : 8 ))}
# Each side runs in PASSES processes, alternating, and every row counts its best over them: one
# process that lands on a slow CPU does not make its side slow.
passes=${BENCH_PASSES:-$([ "${QUICK:-0}" = 1 ] && echo 1 || echo 2)}
# Every row, on both sides, runs on for a second of timed runs (BENCH_BUDGET; QUICK 0.05): the
# host's other load comes in bursts of a few seconds, and a row timed for a quarter of a second
# could fall into one on one side only.
export BENCH_BUDGET=${BENCH_BUDGET:-$([ "${QUICK:-0}" = 1 ] && echo 0.05 || echo 1)}
ids() { /usr/bin/python3 -c 'import json, sys; spec = json.load(open(sys.argv[1])); print(",".join(w["id"] for w in spec["workloads"] if sys.argv[2] in w))' bench/workloads.json "$1"; }
threadedIds=$(ids threaded)
numpyThreadedIds=$(ids numpy_threads)
tcl9Ids=$(/usr/bin/python3 -c 'import json, sys; print(",".join(json.load(open(sys.argv[1]))["tcl9"]))' bench/workloads.json)
nalvex() { OPENBLAS_NUM_THREADS=1 TCLLIBPATH="$PWD/$build" tclsh bench/nalvex.tcl "${quick[@]}" "$@"; }
numpy() { local t=$1; shift; OPENBLAS_NUM_THREADS=$t OMP_NUM_THREADS=$t /usr/bin/python3 bench/numpy_side.py "${quick[@]}" "$@"; }
single=(); singleNp=(); tcl9Rows=(); threaded=(); threadedNp=()
for pass in $(seq 1 "$passes"); do
    echo "pass $pass of $passes: single thread" >&2
    nalvex -threads 1 > "$out/nalvex-single-$pass.jsonl"
    single+=("$out/nalvex-single-$pass.jsonl")
    if [ -z "$tcl9Note" ]; then
        OPENBLAS_NUM_THREADS=1 TCLLIBPATH="$PWD/$build9" "$TCL9_TCLSH" bench/nalvex.tcl "${quick[@]}" -threads 1 \
            -only "$tcl9Ids" > "$out/nalvex9-single-$pass.jsonl"
        tcl9Rows+=("$out/nalvex9-single-$pass.jsonl")
    fi
    numpy 1 > "$out/numpy-single-$pass.jsonl"
    singleNp+=("$out/numpy-single-$pass.jsonl")
    if [ "$threads" -gt 1 ]; then
        echo "pass $pass of $passes: $threads threads" >&2
        nalvex -threads "$threads" -only "$threadedIds" > "$out/nalvex-threaded-$pass.jsonl"
        threaded+=("$out/nalvex-threaded-$pass.jsonl")
        numpy "$threads" -threads "$threads" -only "$numpyThreadedIds" > "$out/numpy-threaded-$pass.jsonl"
        threadedNp+=("$out/numpy-threaded-$pass.jsonl")
    fi
done
echo "scaling" >&2
# The scaling table is no target: its rows keep the scripts' quarter of a second.
BENCH_BUDGET= nalvex -threads 1 -scaling > "$out/nalvex-scaling.jsonl"
BENCH_BUDGET= numpy 1 -scaling > "$out/numpy-scaling.jsonl"
rm -rf "$BENCH_SCRATCH"

args=(bench/workloads.json "$out/table.json" --nalvex "${single[@]}" --numpy "${singleNp[@]}")
[ ${#tcl9Rows[@]} -gt 0 ] && args+=(--tcl9 "${tcl9Rows[@]}")
[ ${#threaded[@]} -gt 0 ] && args+=(--threads "$threads" --nalvex-threaded "${threaded[@]}" --numpy-threaded "${threadedNp[@]}")
echo
/usr/bin/python3 bench/report.py "${args[@]}"
[ -n "$tcl9Note" ] && echo "$tcl9Note"
[ "$threads" -gt 1 ] || echo "Threaded table skipped: one thread (BENCH_THREADS or the CPUs of this process)."
echo
/usr/bin/python3 bench/report.py bench/workloads.json "$out/scaling.json" --nalvex "$out/nalvex-scaling.jsonl" \
    --numpy "$out/numpy-scaling.jsonl" --title "Scaling (cost as the size grows), single thread"
echo
echo "JSON: $out/table.json, $out/scaling.json"
