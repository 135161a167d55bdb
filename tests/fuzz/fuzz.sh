#!/usr/bin/env bash
# Runs every libFuzzer target of a fuzz build (see `make fuzz`) side by side, each for the given
# number of seconds, starting from the generated seed corpus. New inputs collect in
# BUILD/fuzz-corpus/<target>, findings (crash-*, leak-*, timeout-*, oom-*) in BUILD/findings/<target>,
# beside the inputs that merely ran long (slow-unit-*, reported, not failures). Prints how long
# each target ran and how many inputs it executed; fails while findings lie there (remove them
# once dealt with).
#
#   bash tests/fuzz/fuzz.sh build-fuzz 60

set -uo pipefail
build=${1:-build-fuzz}
seconds=${2:-60}
root=$(cd "$(dirname "$0")/../.." && pwd)
fuzzdir=$build/tests/fuzz
targets=(read expr list cmd)

export ASAN_OPTIONS=detect_leaks=1:halt_on_error=1:abort_on_error=0
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export LSAN_OPTIONS=suppressions=$root/tests/lsan.supp:print_suppressions=0

for t in "${targets[@]}"; do
    mkdir -p "$build/fuzz-corpus/$t" "$build/findings/$t" "$build/fuzz-logs"
    (
        start=$(date +%s)
        "$fuzzdir/fuzz_$t" -max_total_time="$seconds" -max_len=4096 -timeout=10 \
            -rss_limit_mb=2048 -malloc_limit_mb=2048 -print_final_stats=1 \
            -artifact_prefix="$build/findings/$t/" \
            "$build/fuzz-corpus/$t" "$fuzzdir/corpus/$t" > "$build/fuzz-logs/$t.log" 2>&1
        echo "$? $(( $(date +%s) - start ))" > "$build/fuzz-logs/$t.status"
    ) &
done
wait

failed=0
for t in "${targets[@]}"; do
    read -r code elapsed < "$build/fuzz-logs/$t.status"
    execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$build/fuzz-logs/$t.log" | tail -1)
    findings=$(find "$build/findings/$t" -type f \( -name 'crash-*' -o -name 'leak-*' -o -name 'timeout-*' -o -name 'oom-*' \) | wc -l)
    slow=$(find "$build/findings/$t" -type f -name 'slow-unit-*' | wc -l)
    printf 'fuzz_%-5s %5d s %12s executions  exit %d  findings %d  slow inputs %d\n' \
        "$t" "$elapsed" "${execs:-?}" "$code" "$findings" "$slow"
    if [ "$code" != 0 ] || [ "$findings" != 0 ]; then
        failed=1
        grep -m1 -A12 -E '==ERROR|runtime error|ALARM|out-of-memory|deadly signal' "$build/fuzz-logs/$t.log" | sed 's/^/    /'
        find "$build/findings/$t" -type f | sed 's/^/    finding: /'
    fi
done
exit $failed
