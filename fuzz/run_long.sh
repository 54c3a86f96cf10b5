#!/usr/bin/env bash
# The long fuzz run: builds fuzz/ with clang-16 into build-fuzz (or $1) and runs
# every target for 10 minutes (or $2 seconds), keeping the corpus it grows in
# BUILD/corpus for the next run. Prints executions, coverage and the result of
# each target; any crash, leak or broken property fails the run.
#
# Usage: fuzz/run_long.sh [BUILD [SECONDS]]
set -euo pipefail
cd "$(dirname "$0")/.."
build="${1:-build-fuzz}"
seconds="${2:-600}"
CC=clang-16 CXX=clang++-16 cmake -S fuzz -B "$build" -DFUZZ_SERVICE_URL=https://tavrine.test >/dev/null
cmake --build "$build" -j"$(nproc)"
exec fuzz/run.sh "$build" "$seconds"
