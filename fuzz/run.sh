#!/usr/bin/env bash
# Runs every fuzz target of a fuzz build for SECONDS each, one after the other,
# starting from the seed corpus (the unit-test tables) plus whatever earlier
# runs in the same build directory found. Fails if any target finds a crash,
# a leak, undefined behaviour or a broken property; the input that did it is
# left in BUILD/artifacts/.
#
# Usage: fuzz/run.sh BUILD SECONDS [TARGET...]
#   BUILD    a build of fuzz/ (CC=clang-16 CXX=clang++-16 cmake -S fuzz -B BUILD)
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
build="$(cd "$1" && pwd)"
seconds="$2"
shift 2
targets=("$@")
if [[ ${#targets[@]} -eq 0 ]]; then
    for t in "$build"/fuzz_*; do [[ -x $t && -f $t ]] && targets+=("$(basename "$t")"); done
fi
host="$(sed -n 's/^FUZZ_SERVICE_URL:STRING=https:\/\///p' "$build/CMakeCache.txt")"

/usr/bin/python3 "$here/seeds.py" "$build/corpus" "$host"
mkdir -p "$build/artifacts" "$build/logs"
# Leaks are failures too; a report names the input through the artifact.
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:symbolize=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"

status=0
printf '%-20s %12s %8s %8s %8s %s\n' target executions cov ft corpus result
for t in "${targets[@]}"; do
    log="$build/logs/$t.log"
    mkdir -p "$build/corpus/$t"
    rc=0
    "$build/$t" -max_total_time="$seconds" -print_final_stats=1 -timeout=10 -rss_limit_mb=2048 \
        -artifact_prefix="$build/artifacts/$t-" "$build/corpus/$t" >"$log" 2>&1 || rc=$?
    execs="$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)"
    last="$(grep -E '^#[0-9]+' "$log" | tail -1 || true)"
    cov="$(sed -n 's/.* cov: \([0-9]*\).*/\1/p' <<<"$last")"
    ft="$(sed -n 's/.* ft: \([0-9]*\).*/\1/p' <<<"$last")"
    corp="$(sed -n 's/.* corp: \([0-9]*\).*/\1/p' <<<"$last")"
    result=ok
    if [[ $rc -ne 0 ]]; then
        result="FAILED (exit $rc, log $log)"
        status=1
    fi
    printf '%-20s %12s %8s %8s %8s %s\n' "$t" "${execs:-?}" "${cov:-?}" "${ft:-?}" "${corp:-?}" "$result"
    if [[ $rc -ne 0 ]]; then
        grep -E 'property failed|detail:|ERROR: |SUMMARY: |runtime error' "$log" | head -20 >&2 || true
    fi
done
exit "$status"
